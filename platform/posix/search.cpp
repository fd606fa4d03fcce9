// Directory search: FindFirstFileA, FindNextFileA, FindClose.
#include "kernel.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace vornplat {

// The entries that matched, read and stat'ed when the search opens.
struct Search : Object {
    std::vector<WIN32_FIND_DATAA> entries;
    // Index of the entry the next FindNextFileA call returns.
    size_t next = 0;
};

} // namespace vornplat

using namespace vornplat;

namespace {

// '*' any run of characters, '?' exactly one; case-sensitive.
bool glob_match(const char *p, const char *n) {
    // `star` is the last '*' met and `resume` the place in the name where the text it covers ends
    // for now. Going back to the latest star is enough, so no recursion is needed.
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*n) {
        // A '*' in the pattern is kept out of the literal comparison, or a '*' in the name would
        // use it up as an ordinary character.
        if (*p == '?' || (*p && *p != '*' && *p == *n)) {
            ++p;
            ++n;
        } else if (*p == '*') {
            // The star first covers nothing.
            star = p++;
            resume = n;
        } else if (star) {
            // On a mismatch the last star covers one more character and matching restarts behind
            // it. For "*ab" on "aab", the second 'a' fails against 'b', so the star takes the
            // first 'a' and "ab" then matches.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // With the name used up, leftover stars match the empty rest.
    while (*p == '*')
        ++p;
    return *p == '\0';
}

// As on Windows, a trailing ".*" also matches a name without that dot, so
// that "*.*" matches every name and "name.*" matches "name" too.
bool name_matches(const std::string &pattern, const char *name) {
    if (glob_match(pattern.c_str(), name))
        return true;
    // The second try drops the last two characters, so "a*.*" is matched as "a*". The length test
    // keeps len - 2 from wrapping.
    const size_t len = pattern.size();
    return len >= 2 && pattern.compare(len - 2, 2, ".*") == 0 &&
           glob_match(pattern.substr(0, len - 2).c_str(), name);
}

// Stats dir/name (following links) into an entry; false for a dangling link
// or a name that does not fit.
bool make_entry(const std::string &dir, const char *name, WIN32_FIND_DATAA *out) {
    const size_t len = std::strlen(name);
    // The name must leave room for its terminating zero in cFileName.
    if (len >= MAX_PATH)
        return false;
    const std::string full = dir.empty()         ? std::string(name)
                             : dir.back() == '/' ? dir + name
                                                 : dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0)
        return false;
    // Clears the fields not set below and the bytes behind the name.
    std::memset(out, 0, sizeof *out);
    out->dwFileAttributes = attributes_of(st.st_mode, name);
    // POSIX stat data has no creation time, so the modification time stands in for it.
    out->ftCreationTime = filetime_from_timespec(st.st_mtim);
    out->ftLastAccessTime = filetime_from_timespec(st.st_atim);
    out->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    // Directories and other non-regular files report size 0. A file of 5368709120 bytes is split
    // into high word 1 and low word 0x40000000.
    const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out->nFileSizeLow = static_cast<DWORD>(size);
    std::memcpy(out->cFileName, name, len + 1);
    return true;
}

// Passed to handle_remove_if by FindClose, so that a file handle is refused there.
bool is_search(const Object &o) { return dynamic_cast<const Search *>(&o) != nullptr; }

} // namespace

extern "C" {

// Collects all matches before returning, so files added or deleted later don't change what
// FindNextFileA reports.
HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *data) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The directory part is everything before the last '/': "" for the
    // current directory, "/" for the root.
    const std::string whole(pattern);
    const size_t cut = whole.find_last_of('/');
    const std::string dir = cut == std::string::npos ? std::string()
                            : cut == 0               ? std::string("/")
                                                     : whole.substr(0, cut);
    const std::string name = cut == std::string::npos ? whole : whole.substr(cut + 1);

    auto search = std::make_shared<Search>();
    WIN32_FIND_DATAA entry;
    if (name.find_first_of("*?") == std::string::npos) {
        // No wildcard: exactly that name.
        if (!name.empty() && make_entry(dir, name.c_str(), &entry))
            search->entries.push_back(entry);
        struct stat st;
        // Nothing was found, so this tells a missing directory from a missing file. An empty `dir`
        // is the current directory and needs no test.
        if (search->entries.empty() && !dir.empty() &&
            (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        DIR *d = ::opendir(dir.empty() ? "." : dir.c_str());
        if (!d) {
            // Without a path, errno_to_error would turn ENOENT into "file not found"; ENOTDIR
            // makes it "path not found".
            set_errno_error(errno == ENOENT ? ENOTDIR : errno);
            return INVALID_HANDLE_VALUE;
        }
        // Entries keep the order readdir gives; "." and ".." are not filtered out.
        while (const struct dirent *de = ::readdir(d)) {
            if (name_matches(name, de->d_name) && make_entry(dir, de->d_name, &entry))
                search->entries.push_back(entry);
        }
        ::closedir(d);
    }
    if (search->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = search->entries[0];
    // Entry 0 goes out through `data`. This must be set before the move below, which leaves
    // `search` empty.
    search->next = 1;
    HANDLE handle = handle_add(std::move(search));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// The shared reference keeps the entries alive if another thread calls FindClose meanwhile.
BOOL FindNextFileA(HANDLE handle, WIN32_FIND_DATAA *data) {
    auto search = handle_as<Search>(handle);
    if (!search) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Running out does not close the search; the handle stays valid until FindClose.
    if (search->next >= search->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *data = search->entries[search->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    if (!handle_remove_if(handle, is_search)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
