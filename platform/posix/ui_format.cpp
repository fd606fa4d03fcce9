// wsprintfA of the headless platform: the conversions the library's
// texts use, at most 1024 characters as on Win32.
#include "ui_internal.h"

using namespace vornplat_ui;

extern "C" {

// Builds the whole text in a growing string, one conversion at a time, and copies it to buffer at
// the end, so the length limit is applied once. Each conversion is read as flags, width,
// precision, size letter and type; its value becomes body, which append_padded fits to the width.
// The return value is the length without the NUL, and a null format gives an empty text.
int WINAPIV wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    constexpr size_t kLimit = 1024;
    std::string out;
    va_list ap;
    va_start(ap, format);
    for (const char *p = format; p && *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            continue;
        }
        bool left = false;
        char pad = ' ';
        for (; *p == '-' || *p == '0'; ++p) {
            if (*p == '-') left = true;
            else pad = '0';
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int precision = -1;
        if (*p == '.') {
            precision = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p) precision = precision * 10 + (*p - '0');
        }
        if (*p == 'l' || *p == 'h') ++p;  // long is 32 bits here, as on Win32
        char text[32];
        std::string body;
        switch (*p) {
        case 'd':
        case 'i':
            std::snprintf(text, sizeof text, "%d", va_arg(ap, int));
            body = text;
            break;
        case 'u':
        case 'x':
        case 'X': {
            const char conversion[] = {'%', *p, '\0'};
            std::snprintf(text, sizeof text, conversion, va_arg(ap, unsigned));
            body = text;
            break;
        }
        case 'c':
            body = std::string(1, static_cast<char>(va_arg(ap, int)));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            body = s ? s : "(null)";
            // Precision is applied to strings only: %.3s of abcdef gives abc, and -1 means none
            // was given.
            if (precision >= 0 && body.size() > static_cast<size_t>(precision)) body.resize(static_cast<size_t>(precision));
            pad = ' ';
            break;
        }
        // The format ended inside a conversion: stepping back lets the loop's ++p land on the NUL
        // again and stop, instead of running past it.
        case '\0':
            --p;
            continue;
        default:
            body = std::string(1, *p);
            break;
        }
        append_padded(out, body, width, left, pad);
    }
    va_end(ap);
    // At most 1023 characters and the NUL, so buffer must have room for 1024 bytes.
    if (out.size() > kLimit - 1) out.resize(kLimit - 1);
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<int>(out.size());
}

}  // extern "C"
