// Naming rules of Windows file systems: received names must not act as
// patterns (the DOS wildcards '<', '>' and '"' included), carry control
// bytes (DEL too), or name a device.
#include "../files_platform.h"

#include <cctype>
#include <cstring>

const char xfer_wildcard_chars[] = "*?<>\"";

bool xfer_name_char_unsafe(unsigned char c) {
    return c < 0x20 || c == 0x7F || std::strchr("*?<>|\"", c) != nullptr;
}

namespace {

bool same_ci(const char *a, int32_t len, const char *word) {
    const int32_t n = static_cast<int32_t>(std::strlen(word));
    if (len != n)
        return false;
    for (int32_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != word[i])
            return false;
    return true;
}

// COM1-COM9 / LPT1-LPT9; the superscript digits 1, 2 and 3 of the ANSI
// code page name the same devices.
bool numbered_device(const char *a, int32_t len) {
    if (len != 4 || !(same_ci(a, 3, "COM") || same_ci(a, 3, "LPT")))
        return false;
    const unsigned char d = static_cast<unsigned char>(a[3]);
    return (d >= '1' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

} // namespace

int32_t xfer_name_local_form(char *name, int32_t len) {
    // Windows drops trailing dots and spaces ("trailing. " is stored as
    // "trailing"): the path says so from the start.  A name made only of
    // them is no name at all.
    while (len > 0 && (name[len - 1] == '.' || name[len - 1] == ' '))
        --len;
    name[len] = '\0';
    if (len == 0)
        return 0;
    // A device name is reserved with any extension, and with spaces before
    // the extension: "con", "NUL.txt", "Aux .log".  Stored with a '_' in
    // front it is an ordinary file.
    int32_t base = 0;
    while (base < len && name[base] != '.')
        ++base;
    while (base > 0 && name[base - 1] == ' ')
        --base;
    static const char *const devices[] = {"CON", "NUL", "AUX", "PRN", "CONIN$", "CONOUT$"};
    bool device = numbered_device(name, base);
    for (const char *d : devices)
        device = device || same_ci(name, base, d);
    if (!device)
        return len;
    std::memmove(name + 1, name, static_cast<size_t>(len) + 1);
    name[0] = '_';
    return len + 1;
}
