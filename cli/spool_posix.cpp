// A private directory for standard input spooled to a file (POSIX).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "cli_internal.h"

namespace vornxfer {

std::optional<std::string> make_private_directory(std::string &why)
{
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::string pattern = (base / "vornxfer-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes it 0700 and never takes one that exists.
    if (mkdtemp(name.data()) == nullptr) {
        why = std::strerror(errno);
        return std::nullopt;
    }
    return std::string(name.data());
}

void binary_standard_input()
{
    // Bytes are bytes here.
}

} // namespace vornxfer
