// Local file naming: the wildcard search of the senders, the existence
// check and unique names of the receivers, and the plain string routines.
#include "winapi.h"
#include "xfer_files.h"
#include "files_platform.h"

#include <cstring>

namespace {

constexpr int32_t kNameBuffer = 256;  // filename and every name buffer

// Length of everything up to and including the last of separators in path.
int32_t after_last_of(const char *path, const char *separators) {
    if (!path)
        return 0;
    int32_t prefix = 0;
    for (int32_t i = 0; path[i]; ++i)
        if (std::strchr(separators, path[i]))
            prefix = i + 1;
    return prefix;
}

// True when the last component of name would match more than one entry.
bool has_wildcard(const char *name) {
    return std::strpbrk(name + xfer_dirprefix(name), xfer_wildcard_chars) != nullptr;
}

} // namespace

extern "C" {

int32_t xfer_dirprefix(const char *path) {
    return after_last_of(path, VORN_PATH_SEPARATORS);
}

// Every sender's separators count, whatever the local ones are.
int32_t xfer_received_name_offset(const char *name) {
    return after_last_of(name, "/\\:");
}

int32_t xfer_findfile(int32_t mode, Ftpcb *record) {
    if (!record || !record->search_name || record->search_name[0] == '\0')
        return -1;
    char *name = record->search_name;
    const int32_t p = xfer_dirprefix(name);
    const bool single = mode == 0 && !has_wildcard(name);
    int32_t r = mode == 0 ? dos_getfirstfile(&record->find, 0, name)
                          : dos_getnextfile(&record->find);
    // dos_getnextfile already skips names that do not fit after this prefix
    // in search_path; the name buffer has the same 256 bytes and prefix, so
    // this loop only guards a buffer whose prefix differs from the pattern's.
    while (r == 0 && p + xfer_strlen(record->find.found_name) >= kNameBuffer)
        r = dos_getnextfile(&record->find);
    if (r != 0)
        return -1;
    xfer_strcpy(name + p, record->find.found_name);
    // A name without wildcards matches one entry at most: the search has
    // nothing more to give, so it is released now.  An existence check or a
    // unique-name probe therefore never leaves a search open, and a mode-1
    // call after it answers -1 without a platform call.
    if (single)
        xfer_endsearch(&record->find);
    return 0;
}

int32_t xfer_uniquename(Ftpcb *record) {
    static const char candidates[] = "#$%^&()_-{}";
    if (!record)
        return -1;
    const int32_t len = xfer_strlen(record->filename);
    if (len < 1)
        return -1;
    record->search_name = record->filename;
    for (const char *c = candidates; *c; ++c) {
        record->filename[len - 1] = *c;
        const int32_t taken = xfer_findfile(0, record);
        xfer_endsearch(&record->find);  // every probe releases its search
        if (taken != 0)
            return 0;
        // The probe wrote the existing name as the directory stores it;
        // the next candidate replaces the last character of that.
    }
    return -1;
}

int32_t xfer_strlen(const char *s) {
    return static_cast<int32_t>(std::strlen(s));
}

int32_t xfer_strcmp(const char *a, const char *b) {
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<int32_t>(static_cast<signed char>(*a)) -
           static_cast<int32_t>(static_cast<signed char>(*b));
}

char *xfer_strcpy(char *destination, const char *source) {
    return std::strcpy(destination, source);
}

void *xfer_memset(void *destination, int32_t byte, int32_t count) {
    if (count > 0)
        std::memset(destination, byte, static_cast<size_t>(count));
    return destination;
}

} // extern "C"
