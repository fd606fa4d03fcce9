// The progress line and the summary of the vornxfer tool.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli_internal.h"
#include "xfer_protocols.h"

namespace vornxfer {

namespace {

// A redraw at most this often (microseconds); the loop reports every step
// that moves.
constexpr uint64_t kRedrawInterval = 100000;
constexpr size_t kNameWidth = 40;

// The characters the receivers put at the end of a name to make it unique.
constexpr const char *kUniqueChars = "#$%^&()_-{}";

} // namespace

std::string printable(const std::string &name)
{
    std::string out;
    const auto *b = reinterpret_cast<const unsigned char *>(name.data());
    const size_t n = name.size();
    auto escape = [&out](unsigned char c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = b[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F)
                escape(c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence is kept whole when it is valid and no C1 control.
        size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        uint32_t cp = len == 2 ? c & 0x1Fu : len == 3 ? c & 0x0Fu : c & 0x07u;
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (b[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (b[i + k] & 0x3Fu);
        }
        ok = ok && cp >= 0xA0 && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
             !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            escape(c);
            ++i;
            continue;
        }
        out.append(name, i, len);
        i += len;
    }
    return out;
}

Unit unit_for(int64_t largest)
{
    if (largest < 10 * 1024)
        return Unit::bytes;
    if (largest < 10LL * 1024 * 1024)
        return Unit::kib;
    return Unit::mib;
}

std::string format_in(int64_t bytes, Unit unit)
{
    char text[32];
    switch (unit) {
    case Unit::bytes: std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes)); break;
    case Unit::kib: std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0); break;
    default: std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); break;
    }
    return text;
}

std::string format_bytes(int64_t bytes)
{
    return format_in(bytes, unit_for(bytes));
}

std::string rate_text(double bytes_per_second)
{
    const auto rate = static_cast<int64_t>(bytes_per_second);
    if (rate < 1024)
        return format_in(rate, Unit::bytes) + "/s";
    return format_in(rate, rate < 10LL * 1024 * 1024 ? Unit::kib : Unit::mib) + "/s";
}

std::string file_error_text(int32_t code)
{
    // The Win32 codes the file services keep on every platform.
    switch (code) {
    case 0: return "";
    case 2: return "no such file";
    case 3: return "no such directory";
    case 4: return "too many open files";
    case 5: return "permission denied";
    case 32: return "the file is in use";
    case 39:
    case 112: return "no space left on device";
    case 80:
    case 183: return "a file of that name exists";
    case 123: return "the name it was sent under names no file here";
    case 206: return "the name is too long for the receive directory (255 characters with it)";
    case 267: return "not a directory";
    default: return "system error " + std::to_string(code);
    }
}

std::string status_text(int status)
{
    switch (status) {
    case XFER_OK: return "complete";
    case XFER_FAILED: return "failed: the line failed, a wait ran out or the retries were used up";
    case XFER_FILE_ERROR:
        return "file error: a local file could not be opened, created, read or written, "
               "or may not be replaced";
    case XFER_ABORTED: return "aborted: the protocol gave up (too many errors or a bad header)";
    case XFER_CANCELED: return "cancelled by the other side";
    case XFER_NO_MEMORY: return "out of memory";
    case XFER_STOPPED: return "stopped: the line went down";
    default: return "ended with status " + std::to_string(status);
    }
}

Session::Session(int32_t direction, const std::string &filename, std::ostream *line)
    : direction_(direction), initial_(filename), line_(line), start_(clock_now_us()), end_(start_)
{
}

// The pattern a sender starts with, and the bare directory a batch receiver
// starts with, are no files of their own.
bool Session::placeholder(const std::string &name) const
{
    return base_name(name).empty() || (name == initial_ && has_wildcard(initial_));
}

void Session::report(int32_t name_changed, int32_t rate, const Ftpcb &record)
{
    reports_++;
    last_state_ = record.state;
    size_t len = 0;
    while (len < sizeof record.filename && record.filename[len] != '\0')
        len++;
    std::string name(record.filename, len);
    // A sender names a file once its search has found it: before that the
    // record holds the pattern as given, and no size.  The name the search
    // writes may be the very same text, so the first report after it starts
    // the file.
    if (direction_ == DIR_SEND) {
        if ((record.flags & XF_SEARCH_STARTED) == 0)
            return;
        if (files_.empty() && !between_files_ && !placeholder(name))
            name_changed = 1;
    }
    if ((record.flags & XF_FILE_SKIPPED) && placeholder(name))
        note_declined(name, record);
    if (direction_ == DIR_RECEIVE)
        last_declines_ = record.crc_requests;
    if (name_changed != 0 && placeholder(name)) {
        // Back to the pattern or the directory: the batch is between files
        // or at its end, and what the record counts now is no file's.
        between_files_ = true;
        return;
    }
    if (name_changed != 0) {
        between_files_ = false;
        // A receiver that finds the name taken changes its last character
        // before any data arrives: still the same file.
        FileSeen *last = files_.empty() ? nullptr : &files_.back();
        size_t n = name.size();
        bool renamed = last != nullptr && last->bytes == 0 && last->path.size() == n &&
                       last->path.compare(0, n - 1, name, 0, n - 1) == 0 &&
                       std::string_view(kUniqueChars).find(name[n - 1]) != std::string_view::npos;
        if (renamed) {
            if (last->sent_name.empty())
                last->sent_name = base_name(last->path);
            last->exists_taken = true;
            last->path = name;
        } else {
            if (last != nullptr) {
                last->complete = true;  // the next file begins only after this one ended
                settle(*last);
            }
            end_line();
            FileSeen next;
            next.path = name;
            next.started = clock_now_us();
            files_.push_back(next);
            if (direction_ == DIR_RECEIVE) {
                note_sent_name(files_.back(), record);
                note_files_left(record);
            }
        }
    }
    if ((record.flags & XF_FILE_SKIPPED) && !placeholder(name))
        note_declined(name, record);
    if (files_.empty() || between_files_)
        return;
    FileSeen &file = files_.back();
    // An engine that has finished a file clears its counters before the
    // name moves on: that is no step back of the file itself.
    if (name_changed == 0 && record.byte_count == 0 && file.bytes > 0)
        return;
    last_rate_ = rate;
    file.bytes = record.byte_count;
    file.last_seen = clock_now_us();
    // A resume starts the file where the other side asked for it; the
    // bytes before were never sent here and then.
    if (record.start_offset > 0 && record.start_offset <= record.byte_count)
        file.resumed_at = record.start_offset;
    file.errors = std::max(file.errors, record.error_count);
    if (direction_ == DIR_SEND)
        file.size = record.find.found_size;
    else if (record.file_size != 0)
        file.size = record.file_size;
    draw(rate, name_changed != 0);
}

// The engine says the file it names was declined (XF_FILE_SKIPPED): the
// receiver has it already or may not replace it, or (a receiver whose
// filename is back at its directory) the name it was sent under cannot be
// used here.  Such a name is still in the buffer, its reason kept as the
// last file error; crc_requests moves with every decline.
void Session::note_declined(const std::string &name, const Ftpcb &record)
{
    if (!placeholder(name)) {
        if (!files_.empty() && files_.back().path == name && files_.back().bytes == 0) {
            files_.back().skipped = true;
            files_.back().complete = false;
        }
        return;
    }
    if (direction_ != DIR_RECEIVE || record.crc_requests == last_declines_ || record.buffer == nullptr)
        return;
    if (!files_.empty() && !files_.back().complete && !files_.back().skipped) {
        // A new offer is read only once the file before it has ended.
        files_.back().complete = true;
        settle(files_.back());
    }
    end_line();
    const char *text = reinterpret_cast<const char *>(record.buffer);
    const void *nul = std::memchr(text, 0, XFER_HEADER_MAX);
    FileSeen refused;
    refused.sent_name = nul == nullptr ? std::string() : std::string(text, static_cast<const char *>(nul));
    refused.skipped = true;
    refused.refused = file_error_text(dos_lasterror());
    if (refused.refused.empty())
        refused.refused = "the name cannot be used here";
    files_.push_back(refused);
    between_files_ = true;
}

// A batch receiver has just read the name from block 0 (or the ZMODEM file
// header): it is still in the buffer.  It is taken as the sent name only
// when it is what the local name was made from (the same length, equal but
// where the library replaced a byte with '_'), so that a buffer holding
// something else is never shown as a name.
void Session::note_sent_name(FileSeen &file, const Ftpcb &record) const
{
    if (record.buffer == nullptr)
        return;
    const char *text = reinterpret_cast<const char *>(record.buffer);
    const void *nul = std::memchr(text, 0, XFER_HEADER_MAX);
    if (nul == nullptr)
        return;
    const std::string sent(text, static_cast<const char *>(nul));
    std::string part = sent;
    size_t cut = part.find_last_of("/\\:");
    if (cut != std::string::npos)
        part.erase(0, cut + 1);
    const std::string local = base_name(file.path);
    if (part.empty() || sent == local)
        return;
    // The forms the library stores a name under: its directory parts (and
    // anything before a colon) dropped, bytes replaced with '_', a '_' in
    // front of a device name, trailing dots and spaces dropped (Windows).
    auto same_but_underscores = [](const std::string &a, const std::string &b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i] != b[i] && b[i] != '_')
                return false;
        return true;
    };
    std::string trimmed = part;
    while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.back() == ' '))
        trimmed.pop_back();
    // A unique name (the last character replaced) because the name was
    // taken: the file before it in this batch may have had the same name.
    if (part.size() == local.size() && part.compare(0, part.size() - 1, local, 0, local.size() - 1) == 0 &&
        std::string_view(kUniqueChars).find(local.back()) != std::string_view::npos) {
        file.sent_name = sent;
        file.exists_taken = true;
        return;
    }
    for (const std::string &form : {part, trimmed}) {
        if (form.empty())
            continue;
        if (same_but_underscores(form, local) ||
            (local.size() == form.size() + 1 && local[0] == '_' && same_but_underscores(form, local.substr(1)))) {
            file.sent_name = sent;
            return;
        }
    }
}

// A sender that counts its batch says in the file's header how many files
// are left, this one included ("name\0size mtime mode serial left bytes",
// as sz writes it): the receiver then knows "file 2 of 3" too.
void Session::note_files_left(const Ftpcb &record)
{
    if (record.buffer == nullptr)
        return;
    const char *text = reinterpret_cast<const char *>(record.buffer);
    const char *end = text + XFER_HEADER_MAX;
    const char *nul = static_cast<const char *>(std::memchr(text, 0, XFER_HEADER_MAX));
    if (nul == nullptr)
        return;
    const char *info_end = static_cast<const char *>(std::memchr(nul + 1, 0, static_cast<size_t>(end - nul - 1)));
    if (info_end == nullptr)
        return;
    std::string info(nul + 1, info_end);
    char *p = info.data();
    // size, date, mode, serial number: skipped (their digits, whatever
    // their base, are all a skip needs).
    for (int field = 0; field < 4; field++) {
        char *after = nullptr;
        std::strtoull(p, &after, 10);
        if (after == p)
            return;
        p = after;
    }
    char *after = nullptr;
    unsigned long long left = std::strtoull(p, &after, 10);
    if (after == p || left == 0 || left > 1000000)
        return;
    expected_ = files_.size() - 1 + static_cast<size_t>(left);
}

// The file's count is the last one reported: the bytes a sender read and
// sent, or a receiver wrote.  A receiver's file that was never made (XMODEM
// makes none for an empty file) is no file received.
void Session::settle(FileSeen &file)
{
    if (direction_ == DIR_SEND && file.complete && file.bytes == 0 && file.size > 0) {
        // Ended with none of its bytes sent: the receiver declined it (a
        // ZMODEM receiver's ZSKIP, for a file it already has).
        file.complete = false;
        file.skipped = true;
        return;
    }
    if (file.skipped) {
        file.complete = false;
        return;
    }
    std::error_code ec;
    if (direction_ == DIR_RECEIVE && !std::filesystem::is_regular_file(file.path, ec)) {
        file.bytes = 0;
        file.complete = false;
        file.path.clear();
    }
}

namespace {

// Bytes per second of one file, from when it began; -1 before a tenth of a
// second has passed (too little to tell).
double file_rate(const FileSeen &file, uint64_t now)
{
    if (now <= file.started || now - file.started < 100000)
        return -1.0;
    const int64_t moved = std::max<int64_t>(0, file.bytes - file.resumed_at);
    return static_cast<double>(moved) * 1e6 / static_cast<double>(now - file.started);
}

// "0:07", "12:34", "1:02:03".
std::string clock_text(int64_t seconds)
{
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

} // namespace

// "file 2 of 3  b.txt  12.0 KiB / 19.5 KiB  61%  17.0 KiB/s  ETA 0:01  0 errors",
// with "resumed at 376.0 KiB" after the percentage for a resumed file.
void Session::draw(int32_t, bool force)
{
    if (line_ == nullptr || files_.empty())
        return;
    uint64_t now = clock_now_us();
    if (!force && line_open_ && now - last_draw_ < kRedrawInterval)
        return;
    last_draw_ = now;
    const FileSeen &file = files_.back();
    std::string name = printable(base_name(file.path));
    if (name.size() > kNameWidth)
        name = name.substr(0, kNameWidth - 3) + "...";
    std::string text;
    if (expected_ > 1)
        text = "file " + std::to_string(std::min(files_.size(), expected_)) + " of " + std::to_string(expected_) + "  ";
    const Unit unit = unit_for(std::max(file.bytes, file.size));
    text += name + "  " + format_in(file.bytes, unit);
    if (file.size >= 0) {
        text += " / " + format_in(file.size, unit);
        if (file.size > 0) {
            int64_t pct = file.bytes * 100 / file.size;
            text += "  " + std::to_string(pct > 100 ? 100 : pct) + "%";
        }
    }
    if (file.resumed_at > 0)
        text += "  resumed at " + format_bytes(file.resumed_at);
    // The rate in a unit of its own: a slow line on a big file is
    // "17.0 KiB/s", not "0.0 MiB/s".
    const double rate = file_rate(file, file.last_seen != 0 ? file.last_seen : now);
    if (rate >= 0.0) {
        text += "  " + rate_text(rate);
        if (rate > 0.0 && file.size > file.bytes)
            text += "  ETA " + clock_text(static_cast<int64_t>(static_cast<double>(file.size - file.bytes) / rate + 0.5));
    }
    text += "  " + std::to_string(file.errors) + (file.errors == 1 ? " error" : " errors");
    size_t width = text.size();
    if (width < drawn_width_)
        text.append(drawn_width_ - width, ' ');
    drawn_width_ = width;
    *line_ << ('\r' + text) << std::flush;
    line_open_ = true;
}

void Session::end_line()
{
    if (!line_open_)
        return;
    // The line as the file ended, not as the clock reads after it.
    draw(last_rate_, true);
    *line_ << '\n' << std::flush;
    line_open_ = false;
    drawn_width_ = 0;
}

void Session::finish(int status)
{
    end_ = clock_now_us();
    // A received file whose every announced byte is on disk was finished,
    // whatever came after it (a later file refused, a sender that gave up
    // on its next file).
    std::error_code ec;
    const bool arrived = direction_ == DIR_RECEIVE && !files_.empty() && files_.back().size > 0 &&
                         files_.back().bytes == files_.back().size && !files_.back().path.empty() &&
                         std::filesystem::file_size(files_.back().path, ec) ==
                             static_cast<uintmax_t>(files_.back().size);
    if ((status == XFER_OK || arrived) && !files_.empty() && !files_.back().complete && !files_.back().skipped) {
        files_.back().complete = true;
        settle(files_.back());
    }
    end_line();
}

int64_t Session::total_bytes() const
{
    int64_t total = 0;
    for (const FileSeen &file : files_)
        total += file.bytes;
    return total;
}

double Session::rate() const
{
    int64_t moved = 0;
    uint64_t first = 0, last = 0;
    for (const FileSeen &file : files_) {
        moved += std::max<int64_t>(0, file.bytes - file.resumed_at);
        if (first == 0 || (file.started != 0 && file.started < first))
            first = file.started;
        last = std::max(last, file.last_seen);
    }
    if (first == 0 || last <= first || last - first < 50000)
        return -1.0;
    return static_cast<double>(moved) * 1e6 / static_cast<double>(last - first);
}

double Session::seconds() const
{
    return end_ > start_ ? static_cast<double>(end_ - start_) / 1e6 : 0.0;
}

std::string summary(const char *verb, const Session &session, int status, const std::string &reason)
{
    size_t done = 0;
    const FileSeen *cut = nullptr;  // a file begun but not finished
    for (const FileSeen &file : session.files()) {
        if (file.complete)
            done++;
        else if (file.bytes > 0)
            cut = &file;
    }
    int64_t bytes = session.total_bytes();
    double secs = session.seconds();
    const Unit unit = unit_for(bytes);
    char time[64];
    std::snprintf(time, sizeof time, "%.1f s", secs);
    std::string text = std::string(verb) + " ";
    const std::string part = cut == nullptr ? std::string()
                                            : format_in(cut->bytes, unit) + " of '" +
                                                  printable(base_name(cut->path)) + "' (not complete)";
    if (done == 0 && cut == nullptr) {
        text += std::string("no file in ") + time;
    } else {
        if (done == 0)
            text += part;
        else
            text += std::to_string(done) + (done == 1 ? " file" : " files") + (cut ? " and " + part : "") +
                    ", " + format_in(bytes, unit);
        text += std::string(" in ") + time;
        const double rate = session.rate();
        if (rate > 0.0)
            text += " (" + rate_text(rate) + ")";
    }
    int64_t errors = 0;
    for (const FileSeen &file : session.files())
        errors += file.errors;
    if (errors > 0)
        text += ", " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
    size_t skipped = 0;
    for (const FileSeen &file : session.files())
        skipped += file.skipped ? 1 : 0;
    if (skipped > 0)
        text += ", " + std::to_string(skipped) + (skipped == 1 ? " file" : " files") + " skipped" +
                (session.direction() == DIR_SEND ? " by the receiver" : "");
    return text + ": " + outcome_text(status, reason);
}

std::string outcome_text(int status, const std::string &reason)
{
    std::string text;
    if (reason.empty()) {
        text = status_text(status);
    } else if (status == XFER_CANCELED) {
        // Who cancelled is the reason itself: "cancelled here (interrupt)".
        text = reason;
    } else {
        std::string head = status_text(status);
        text = head.substr(0, head.find(':')) + ": " + reason;
    }
    if (status != XFER_OK)
        text += " (status " + std::to_string(status) + ")";
    return text;
}

std::vector<std::string> renamed_lines(const Session &session)
{
    std::vector<std::string> lines;
    for (const FileSeen &file : session.files()) {
        if (!file.refused.empty()) {
            lines.push_back("'" + printable(file.sent_name) + "' skipped: " + file.refused);
            continue;
        }
        if (file.sent_name.empty() || file.path.empty())
            continue;
        std::string line = "'" + printable(file.sent_name) + "' saved as '" + printable(file.path) + "'";
        line += file.exists_taken ? " (a file of that name exists)" : " (its name stored in a form this system takes)";
        if (!file.complete)
            line += file.skipped ? ", skipped" : ", not complete";
        lines.push_back(line);
    }
    return lines;
}

} // namespace vornxfer
