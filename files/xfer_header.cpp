// The file header text of YMODEM block 0 and the ZMODEM ZFILE subpacket:
//   name NUL size SP time NUL
// (size in decimal, time in octal seconds since 1970), its DOS date and time
// conversions and the number text routines.
#include "xfer_files.h"
#include "files_platform.h"
#include "xfer_protocols.h"

#include <cstring>

namespace {

constexpr int32_t kHeaderMax = XFER_HEADER_MAX;  // the header text's part of the buffer
constexpr int32_t kPathMax = 255;      // characters of filename
constexpr uint32_t kDays1980 = 3652;   // 1970-01-01 to 1980-01-01
constexpr int32_t kPieceMax = 15;      // bytes taken of the size and time pieces

const uint16_t kDaysBefore[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool is_gap(char c) {
    return c == '\0' || c == ' ';
}

// Unsigned 32-bit decimal of text[0..len): a sign, any other non-digit or a
// value beyond 32 bits means the size is unknown (0).
uint32_t parse_size(const char *text, int32_t len) {
    uint32_t value = 0;
    for (int32_t i = 0; i < len; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
        if (digit > 9 || value > (0xFFFFFFFFu - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

// A mode piece: 1 to 7 octal digits (0177777 holds type and permission
// bits); 0 for anything else.
uint32_t parse_mode(const char *text, int32_t len) {
    if (len <= 0 || len > 7)
        return 0;
    uint32_t value = 0;
    for (int32_t i = 0; i < len; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
        if (digit > 7)
            return 0;
        value = value * 8 + digit;
    }
    return value;
}

} // namespace

extern "C" {

int32_t xfer_buildheader(Ftpcb *record) {
    if (!record || !record->buffer)
        return -1;
    char *out = reinterpret_cast<char *>(record->buffer);
    const int32_t clear = record->block_len < kHeaderMax ? record->block_len : kHeaderMax;
    xfer_memset(out, 0, clear);
    if (record->filename[0] == '\0')
        return -1;
    // filename holds a NUL within its 256 bytes, so the longest text is
    // 255 + 1 + 10 + 1 + 11 + 1 = 279 bytes.
    const char *name = record->filename + xfer_dirprefix(record->filename);
    int32_t n = xfer_strlen(name) + 1;
    std::memcpy(out, name, static_cast<size_t>(n));
    xfer_itoa(record->find.found_size, out + n, 10);
    n += xfer_strlen(out + n);
    // A file without a usable date (the search reports date 0 for one
    // written before 1980) goes out without the time piece: the text ends
    // after the size, and the receiver keeps its own date for the file,
    // rather than reading 37777777777 (the year 2106).
    uint32_t seconds = xfer_dostounix(record->find.found_date & 0xFFFFu,
                                      record->find.found_time & 0xFFFFu);
    if (seconds == 0xFFFFFFFFu)
        return n + 1;
    // The search's words count seconds in twos; the open file itself gives
    // the odd second they dropped.
    uint32_t exact = 0;
    if (xfer_filetime_seconds(record->file_handle, &exact) == 0 && exact / 2 == seconds / 2)
        seconds = exact;
    out[n++] = ' ';
    xfer_utooct(seconds, out + n);
    n += xfer_strlen(out + n);
    // The mode follows the time, in octal with its file type as the Unix
    // peers send it (100644), so that they and we can keep it.
    const uint32_t mode = xfer_platform_filemode(record->file_handle);
    if (mode != 0) {
        out[n++] = ' ';
        xfer_utooct(mode, out + n);
        n += xfer_strlen(out + n);
    }
    return n + 1;
}

// The received name ends at its first NUL (a space belongs to the name);
// the pieces after it are separated by NUL or space bytes, and every scan
// stops at the received length.
int32_t xfer_parseheader(Ftpcb *record, int32_t length) {
    if (!record)
        return -1;
    record->file_size = 0;
    if (!record->buffer || length <= 0)
        return -1;
    const char *in = reinterpret_cast<const char *>(record->buffer);
    const int32_t end = length < kHeaderMax ? length : kHeaderMax;

    int32_t name_end = 0;
    while (name_end < end && in[name_end] != '\0')
        ++name_end;
    // Only the last component counts, so a sender never reaches outside
    // the receiving directory.
    int32_t start = 0;
    for (int32_t i = 0; i < name_end; ++i)
        if (in[i] == '/' || in[i] == '\\' || in[i] == ':')
            start = i + 1;

    // The local name: the received name part after the receiver's prefix,
    // with the bytes that would act as patterns, specials or terminal
    // controls replaced, in the form the file system stores it under.  A
    // name that does not fit whole is refused: a file stored under a cut
    // name ("report_jan.csv" as "re") is lost to its owner, and two cut
    // names may collide.  Either refusal leaves its reason as the last
    // file error.
    const int32_t p = xfer_dirprefix(record->filename);
    int32_t len = name_end - start;
    if (len > kPathMax) {
        xfer_setfileerror(XFER_ERROR_NAME_TOO_LONG);
        return XFER_HEADER_TOO_LONG;
    }
    char part[kPathMax + 2];
    for (int32_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[start + i]);
        part[i] = xfer_name_char_unsafe(c) ? '_' : static_cast<char>(c);
    }
    part[len] = '\0';
    if (len > 0 && std::strcmp(part, ".") != 0 && std::strcmp(part, "..") != 0)
        len = xfer_name_local_form(part, len);
    else
        len = 0;
    if (len == 0) {
        xfer_setfileerror(XFER_ERROR_INVALID_NAME);
        return XFER_HEADER_NO_NAME;
    }
    if (len > kPathMax - p) {
        xfer_setfileerror(XFER_ERROR_NAME_TOO_LONG);
        return XFER_HEADER_TOO_LONG;
    }
    std::memcpy(record->filename + p, part, static_cast<size_t>(len) + 1);

    // The size piece starts after the name's NUL, never inside the name.
    int32_t cursor = name_end;
    while (cursor < end && is_gap(in[cursor]))
        ++cursor;
    if (cursor >= end)
        return 0;
    int32_t piece = cursor;
    while (cursor < end && !is_gap(in[cursor]))
        ++cursor;
    // At most 15 bytes of the piece count (no true size needs more than
    // 10 digits); the rest of an overlong piece is passed over, not read
    // as the time.
    const int32_t size_len = cursor - piece < kPieceMax ? cursor - piece : kPieceMax;
    record->file_size = parse_size(in + piece, size_len);

    while (cursor < end && is_gap(in[cursor]))
        ++cursor;
    if (cursor >= end)
        return 0;
    piece = cursor;
    while (cursor < end && !is_gap(in[cursor]))
        ++cursor;
    char octal[kPieceMax + 1];
    const int32_t take = cursor - piece < kPieceMax ? cursor - piece : kPieceMax;
    std::memcpy(octal, in + piece, static_cast<size_t>(take));
    octal[take] = '\0';
    uint16_t date, time;
    const uint32_t seconds = xfer_octtou(octal);
    xfer_unixtodos(seconds, &date, &time);
    // The time word drops the odd second; the flag beside it keeps it.
    const uint32_t odd = date != 0 && (seconds & 1) ? XF_TIME_ODD_SECOND : 0;
    record->file_date = (record->file_date & 0xFFFF0000u) | date;
    record->file_time = (record->file_time & 0xFFFE0000u) | time | odd;

    // The mode piece, when the sender gives one: octal digits only (a piece
    // of anything else, or 0, says nothing), of which the permission bits
    // are kept for the close.
    while (cursor < end && is_gap(in[cursor]))
        ++cursor;
    piece = cursor;
    while (cursor < end && !is_gap(in[cursor]))
        ++cursor;
    const uint32_t mode = parse_mode(in + piece, cursor - piece);
    record->file_date &= ~(XF_DATE_MODE | (0777u << XF_DATE_MODE_SHIFT));
    if (mode != 0)
        record->file_date |= XF_DATE_MODE | ((mode & 0777u) << XF_DATE_MODE_SHIFT);
    return 0;
}

uint32_t xfer_dostounix(uint32_t date, uint32_t time) {
    const uint32_t y = (date >> 9) & 0x7F;
    const uint32_t m = (date >> 5) & 0x0F;
    const uint32_t d = date & 0x1F;
    if (m == 0 || m > 12)
        return 0xFFFFFFFFu;
    int64_t days = int64_t{kDays1980} + 365 * y + y / 4 + kDaysBefore[m] + int64_t{d} - 1;
    if (!(y % 4 == 0 && m <= 2))
        ++days;
    const uint32_t h = (time >> 11) & 0x1F;
    const uint32_t mi = (time >> 5) & 0x3F;
    const uint32_t s = (time & 0x1F) * 2;
    const int64_t seconds = ((days * 24 + h) * 60 + mi) * 60 + s;
    // DOS words reach 2107, 32-bit seconds only 2106-02-07 06:28:15.  A
    // later date has no seconds value; wrapping it would announce a date
    // in the 1970s.  Every true result is even, so 0xFFFFFFFF is never one.
    return seconds > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(seconds);
}

void xfer_unixtodos(uint32_t seconds, uint16_t *date, uint16_t *time) {
    uint32_t days = seconds / 86400;
    const uint32_t rest = seconds % 86400;
    uint16_t d = 0, t = 0;
    if (days >= kDays1980) {
        days -= kDays1980;
        // Every year a multiple of 4 from 1980 is a leap year (2100 too).
        uint32_t year = (days / 1461) * 4;
        days %= 1461;
        if (days >= 366) {
            days -= 366;
            year += 1 + days / 365;
            days %= 365;
        }
        const bool leap = year % 4 == 0;
        uint32_t month = 1;
        while (month < 12) {
            const uint32_t next = kDaysBefore[month + 1] + (leap && month + 1 > 2 ? 1 : 0);
            if (days < next)
                break;
            ++month;
        }
        const uint32_t before = kDaysBefore[month] + (leap && month > 2 ? 1 : 0);
        d = static_cast<uint16_t>(year * 512 + month * 32 + (days - before + 1));
        t = static_cast<uint16_t>((rest / 3600) * 2048 + ((rest % 3600) / 60) * 32 +
                                  (rest % 60) / 2);
    }
    if (date) *date = d;
    if (time) *time = t;
}

char *xfer_itoa(uint32_t value, char *text, int32_t radix) {
    static const char digits[] = "0123456789ABCDEF";
    const uint32_t base = radix >= 2 && radix <= 16 ? static_cast<uint32_t>(radix) : 10u;
    char reversed[33];
    int32_t n = 0;
    do {
        reversed[n++] = digits[value % base];
        value /= base;
    } while (value != 0);
    for (int32_t i = 0; i < n; ++i)
        text[i] = reversed[n - 1 - i];
    text[n] = '\0';
    return text;
}

int32_t xfer_atoi(const char *text) {
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    }
    uint32_t value = 0;  // wraps as 32-bit arithmetic does
    for (; *text; ++text) {
        const unsigned digit = static_cast<unsigned char>(*text) - '0';
        if (digit > 9)
            return 0;
        value = value * 10 + digit;
    }
    return static_cast<int32_t>(negative ? 0u - value : value);
}

char *xfer_utooct(uint32_t value, char *text) {
    return xfer_itoa(value, text, 8);
}

uint32_t xfer_octtou(const char *text) {
    uint32_t value = 0;
    for (; *text; ++text)
        value = (value << 3) |
                static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*text)) - 48);
    return value;
}

} // extern "C"
