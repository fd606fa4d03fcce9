// Naming rules of POSIX file systems: only '/' and NUL are special in a
// name, so received names lose just the wildcards the search would act on.
#include "../files_platform.h"

const char xfer_wildcard_chars[] = "*?";

bool xfer_name_char_unsafe(unsigned char c) {
    return c == '*' || c == '?';
}

bool xfer_name_reserved(const char *, int32_t) {
    return false;
}
