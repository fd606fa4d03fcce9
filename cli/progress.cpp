// The progress line and the summary of the vornxfer tool.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "cli_internal.h"

namespace vornxfer {

namespace {

// A redraw at most this often (microseconds); the loop reports every step
// that moves.
constexpr uint64_t kRedrawInterval = 100000;
constexpr size_t kNameWidth = 40;

// The characters the receivers put at the end of a name to make it unique.
constexpr const char *kUniqueChars = "#$%^&()_-{}";

} // namespace

std::string format_bytes(int64_t bytes)
{
    char text[32];
    if (bytes < 10 * 1024)
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    else if (bytes < 10LL * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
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
    case XFER_CANCELED: return "canceled by the other side";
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
            last->path = name;
        } else {
            if (last != nullptr)
                settle(*last);
            end_line();
            files_.push_back(FileSeen{name});
        }
    }
    if (files_.empty() || between_files_)
        return;
    FileSeen &file = files_.back();
    // An engine that has finished a file clears its counters before the
    // name moves on: that is no step back of the file itself.
    if (name_changed == 0 && record.byte_count == 0 && file.bytes > 0)
        return;
    last_rate_ = rate;
    file.bytes = record.byte_count;
    file.errors = std::max(file.errors, record.error_count);
    if (direction_ == DIR_SEND)
        file.size = record.find.found_size;
    else if (record.file_size != 0)
        file.size = record.file_size;
    draw(rate, name_changed != 0);
}

// The step that completes a file is not reported (the loop falls silent
// when a file is done), so a finished file's count is taken from its size.
void Session::settle(FileSeen &file)
{
    if (file.size >= 0) {
        file.bytes = file.size;
        return;
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(file.path, ec);
    if (!ec)
        file.bytes = static_cast<int64_t>(size);
}

void Session::draw(int32_t rate, bool force)
{
    if (line_ == nullptr || files_.empty())
        return;
    uint64_t now = clock_now_us();
    if (!force && line_open_ && now - last_draw_ < kRedrawInterval)
        return;
    last_draw_ = now;
    const FileSeen &file = files_.back();
    std::string name = base_name(file.path);
    if (name.size() > kNameWidth)
        name = name.substr(0, kNameWidth - 3) + "...";
    std::string text = name + "  " + format_bytes(file.bytes);
    if (file.size >= 0) {
        text += " / " + format_bytes(file.size);
        if (file.size > 0) {
            int64_t pct = file.bytes * 100 / file.size;
            text += "  " + std::to_string(pct > 100 ? 100 : pct) + "%";
        }
    }
    text += "  " + format_bytes(rate < 0 ? 0 : rate) + "/s";
    text += "  " + std::to_string(file.errors) + (file.errors == 1 ? " error" : " errors");
    size_t width = text.size();
    if (width < drawn_width_)
        text.append(drawn_width_ - width, ' ');
    drawn_width_ = width;
    *line_ << '\r' << text << std::flush;
    line_open_ = true;
}

void Session::end_line()
{
    if (!line_open_)
        return;
    draw(last_rate_, true);
    *line_ << '\n' << std::flush;
    line_open_ = false;
    drawn_width_ = 0;
}

void Session::finish(int status)
{
    end_ = clock_now_us();
    if (status == XFER_OK && !files_.empty())
        settle(files_.back());
    end_line();
}

int64_t Session::total_bytes() const
{
    int64_t total = 0;
    for (const FileSeen &file : files_)
        total += file.bytes;
    return total;
}

double Session::seconds() const
{
    return end_ > start_ ? static_cast<double>(end_ - start_) / 1e6 : 0.0;
}

std::string summary(const char *verb, const Session &session, int status)
{
    size_t n = session.files().size();
    int64_t bytes = session.total_bytes();
    double secs = session.seconds();
    char time[64];
    std::snprintf(time, sizeof time, "%.1f s", secs);
    std::string text = std::string(verb) + " " + std::to_string(n) + (n == 1 ? " file, " : " files, ") +
                       format_bytes(bytes) + " in " + time;
    if (secs >= 0.05 && bytes > 0)
        text += " (" + format_bytes(static_cast<int64_t>(static_cast<double>(bytes) / secs)) + "/s)";
    int64_t errors = 0;
    for (const FileSeen &file : session.files())
        errors += file.errors;
    if (errors > 0)
        text += ", " + std::to_string(errors) + (errors == 1 ? " error" : " errors");
    text += ": " + status_text(status);
    if (status != XFER_OK)
        text += " (status " + std::to_string(status) + ")";
    return text;
}

} // namespace vornxfer
