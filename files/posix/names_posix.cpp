// Naming rules of POSIX file systems: only '/' and NUL are special in a
// name, so received names lose the wildcards the search would act on, and
// the control bytes (below 0x20, and DEL) that would reach a terminal when
// the name is listed: a sender must not drive the user's screen.
#include "../files_platform.h"

const char xfer_wildcard_chars[] = "*?";

bool xfer_name_char_unsafe(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '*' || c == '?';
}

int32_t xfer_name_local_form(char *, int32_t len) {
    return len;
}
