// Local files of the vornxfer tool: patterns, checks before a transfer, and
// the comparison that ends a loopback.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cli_internal.h"

namespace fs = std::filesystem;

namespace vornxfer {

namespace {

// A local path's separators as the library reads them: '/' on POSIX,
// backslash and colon on Windows.  '/' counts on Windows too, so that a
// name still spelt as the user typed it splits where the user meant.
constexpr char kPreferred = static_cast<char>(fs::path::preferred_separator);
constexpr const char *kSeparators = kPreferred == '/' ? "/" : "/\\:";

size_t dir_prefix(const std::string &path)
{
    size_t last = path.find_last_of(kSeparators);
    return last == std::string::npos ? 0 : last + 1;
}

} // namespace

// Windows takes '/' for a backslash, and its users type it all the time,
// but the library splits a local path at backslash and colon only: "in/"
// would be no directory to it, and "out/*.bin" no pattern in out.  So every
// '/' becomes a backslash here, and nothing else changes: the path's other
// bytes are in the system's code page, which a round trip through
// std::filesystem::path would re-encode.  The identity on POSIX.
std::string local_path(const std::string &path)
{
    std::string local = path;
    std::replace(local.begin(), local.end(), '/', kPreferred);
    return local;
}

std::string base_name(const std::string &path)
{
    return path.substr(dir_prefix(path));
}

std::string dir_part(const std::string &path)
{
    return path.substr(0, dir_prefix(path));
}

// A directory that already ends in a separator keeps it; on Windows that
// includes a drive's colon ("C:" + name is a name in C:'s current directory).
std::string with_separator(const std::string &dir)
{
    if (!dir.empty() && dir_prefix(dir) == dir.size())
        return dir;
    return dir + kPreferred;
}

bool has_wildcard(const std::string &path)
{
    return base_name(path).find_first_of("*?") != std::string::npos;
}

std::vector<std::string> expand_pattern(const std::string &pattern)
{
    std::vector<std::string> found;
    FindRecord find;
    std::memset(&find, 0, sizeof find);
    find.find_handle = -1;
    // Mask 0: no hidden files, no directories, as the senders search.  Each
    // call leaves the found entry's full path in search_path; the search
    // closes itself when it returns -1.
    int32_t r = dos_getfirstfile(&find, 0, pattern.c_str());
    while (r == 0) {
        find.search_path[sizeof find.search_path - 1] = '\0';
        found.emplace_back(find.search_path);
        r = dos_getnextfile(&find);
    }
    return found;
}

std::string explain_no_match(const std::string &pattern)
{
    const std::string quoted = "'" + pattern + "'";
    if (has_wildcard(pattern))
        return "no file matches " + quoted + " (hidden files and directories are never sent)";
    std::error_code ec;
    fs::file_status st = fs::status(pattern, ec);
    if (ec || !fs::exists(st))
        return quoted + " does not exist";
    if (fs::is_directory(st))
        return quoted + " is a directory; to send the files in it give a pattern such as '" +
               with_separator(pattern) + "*" + "'";
    if (!fs::is_regular_file(st))
        return quoted + " is not a regular file";
    if (base_name(pattern).starts_with("."))
        return quoted + " is a hidden file; hidden files are never sent";
    return quoted + " cannot be sent (its date may lie outside 1980-2107)";
}

std::optional<std::string> unreadable(const std::string &path)
{
    errno = 0;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::string(errno != 0 ? std::strerror(errno) : "cannot be opened");
    // A directory opens on some systems; reading tells.
    char byte;
    bool bad = std::fread(&byte, 1, 1, f) != 1 && std::ferror(f) != 0;
    int e = errno;
    std::fclose(f);
    if (bad)
        return std::string(e != 0 ? std::strerror(e) : "read error");
    return std::nullopt;
}

namespace {

bool slurp(const std::string &path, std::string &data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

std::optional<std::string> compare_files(const std::string &source, const std::string &received,
                                         int pad_block)
{
    std::string a, b;
    if (!slurp(source, a))
        return "cannot read the source " + source;
    if (!slurp(received, b))
        return "not received (no " + received + ")";
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; i++) {
        if (a[i] != b[i])
            return "differs at byte " + std::to_string(i);
    }
    if (b.size() < a.size())
        return "short: " + std::to_string(b.size()) + " of " + std::to_string(a.size()) + " bytes";
    if (b.size() > a.size()) {
        size_t extra = b.size() - a.size();
        bool fill = pad_block > 0 && extra < static_cast<size_t>(pad_block);
        for (size_t i = a.size(); fill && i < b.size(); i++)
            fill = b[i] == '\x1a';
        if (!fill)
            return "long: " + std::to_string(b.size()) + " bytes for " + std::to_string(a.size());
    }
    return std::nullopt;
}

} // namespace vornxfer
