// cli_internal.h - the pieces of the vornxfer tool.
#ifndef VORNXFER_CLI_INTERNAL_H
#define VORNXFER_CLI_INTERNAL_H

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vornxf32.h"

namespace vornxfer {

// ---- terminal_posix.cpp / terminal_win32.cpp -------------------------
bool stderr_is_terminal();
// The queue size the tool opens a device with (0: the library's default).
int32_t device_queue();
// Standard error is the very terminal that --stdio makes the line: a
// progress line there would go into the transfer.
bool stderr_is_stdio_line();
// A wake-up that the interrupt handler gives and the interrupt watcher
// blocks on, so that the watcher sleeps until there is something to do.
// Giving it is safe inside a signal handler; one watcher at a time.
void interrupt_wake_open();
void interrupt_wake_give();
// Blocks until the wake-up has been given since the last wait returned.
void interrupt_wake_wait();
void interrupt_wake_close();

// ---- spool_posix.cpp / spool_win32.cpp -------------------------------
// A new directory only this user may enter, for a file the tool makes
// itself; its path, or nothing with the reason in why.
std::optional<std::string> make_private_directory(std::string &why);
// Standard input read as bytes (no text-mode translation).
void binary_standard_input();

// ---- files.cpp -------------------------------------------------------
// A path the user gave, as the library wants it: on Windows every '/'
// turned into a backslash, byte for byte; unchanged on POSIX.
std::string local_path(const std::string &path);
bool has_wildcard(const std::string &path);
// The name after the last separator, and what comes before it (the
// separator included; empty for a bare name), split as the library splits.
std::string base_name(const std::string &path);
std::string dir_part(const std::string &path);
// dir with a separator at its end, for a name to follow.
std::string with_separator(const std::string &dir);

// The files a pattern matches, found with the library's own directory search
// so that the list is exactly what a sender will find.
std::vector<std::string> expand_pattern(const std::string &pattern);

// Why a pattern that matched nothing matched nothing, as one sentence.
std::string explain_no_match(const std::string &pattern);

// Empty when the file can be opened for reading, else the system's reason.
std::optional<std::string> unreadable(const std::string &path);

// Compares a received file with its source.  pad_block > 0 allows the
// received copy to run on with 0x1A fill, less than one block of it (XMODEM
// sends whole blocks and has no way to say where the file ends).
// Empty when they match, else what differs.
std::optional<std::string> compare_files(const std::string &source, const std::string &received,
                                         int pad_block);

// ---- progress.cpp ----------------------------------------------------
// A name the tool did not make itself (received, or read from a directory)
// as it may be shown on a terminal: bytes below 0x20, DEL, C1 controls and
// bytes that are no valid UTF-8 become \xHH, so a name cannot drive the
// user's terminal.
std::string printable(const std::string &name);

// One unit for every figure of a line: B, KiB or MiB, chosen by the
// largest figure the line shows.
enum class Unit { bytes, kib, mib };
Unit unit_for(int64_t largest);
std::string format_in(int64_t bytes, Unit unit);
std::string format_bytes(int64_t bytes);  // in its own unit
// A rate in the unit that suits it, whatever the line's other figures:
// "512 B/s", "17.0 KiB/s", "11.2 MiB/s".
std::string rate_text(double bytes_per_second);
std::string status_text(int status);

// The reason of a file error the library kept (dos_lasterror), as words;
// empty for 0.
std::string file_error_text(int32_t code);

struct FileSeen {
    std::string path;
    std::string sent_name;  // the name the other side gave or was asked for, when it differs
    int64_t bytes = 0;      // last byte count reported: bytes sent, or written
    int64_t size = -1;      // announced or found size, -1 when unknown
    int32_t errors = 0;
    bool complete = false;  // the file was finished (the next one began, or the transfer ended well)
    bool exists_taken = false;  // renamed because a file of its name existed
    bool skipped = false;   // the receiver declined it before any data (ZMODEM's ZSKIP)
    std::string refused;    // received: why its name could not be used (path then empty)
    int64_t resumed_at = 0; // where the transfer of the file began (a resume), 0 from the start
    uint64_t started = 0;   // clock reading when the file began
    uint64_t last_seen = 0; // clock reading of its last report
};

// What one end of a transfer saw through the progress callback, and the
// progress line it draws.
class Session {
public:
    Session(int32_t direction, const std::string &filename, std::ostream *line);

    // The progress callback's view of one report.
    void report(int32_t name_changed, int32_t rate, const Ftpcb &record);
    // Ends the progress line; the final figures of the files are settled
    // here (a file's last step is never reported, see settle).
    void finish(int status);
    // Shows text on the progress line until the first file's figures
    // replace it (serial.cpp): what the transfer is waiting for.
    void note(const std::string &text);

    // The number of files the transfer will carry, when it is known (a
    // sender's list), for "file 2 of 3".
    void expect_files(size_t count) { expected_ = count; }

    const std::vector<FileSeen> &files() const { return files_; }
    int32_t direction() const { return direction_; }
    int64_t total_bytes() const;
    int32_t reports() const { return reports_; }
    int32_t first_state() const { return first_state_; }
    int32_t last_state() const { return last_state_; }
    double seconds() const;
    // Bytes per second over the files' own time: neither the bytes that
    // were on disk before a resume nor the wait before the first file
    // count.  -1 when too little time passed to tell.
    double rate() const;

private:
    bool placeholder(const std::string &name) const;
    void note_sent_name(FileSeen &file, const Ftpcb &record) const;
    void note_files_left(const Ftpcb &record);
    void note_declined(const std::string &name, const Ftpcb &record);
    void draw(int32_t rate, bool force);
    void end_line();
    void settle(FileSeen &file);

    int32_t direction_;
    std::string initial_;
    std::ostream *line_;
    std::vector<FileSeen> files_;
    int32_t reports_ = 0;
    int32_t first_state_ = -1;
    int32_t last_state_ = -1;
    int32_t last_rate_ = 0;
    size_t expected_ = 0;
    int32_t last_declines_ = 0;  // the receiver's crc_requests at the last report
    size_t drawn_width_ = 0;
    bool line_open_ = false;
    bool between_files_ = false;
    // Readings of the port library's clock (microseconds), so that a
    // transfer on the virtual clock shows its simulated duration.
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    uint64_t last_draw_ = 0;
};

// The one-line summary: "sent 3 files, 12.0 KiB in 1.2 s (10.0 KiB/s): complete".
// Only finished files are counted; a file cut short is named apart.  reason,
// when not empty, replaces the generic words of the status.
std::string summary(const char *verb, const Session &session, int status,
                    const std::string &reason = "");

// How a transfer ended, as the summary ends: "complete", or the status's
// words with reason in place of their generic part, and the status.
std::string outcome_text(int status, const std::string &reason = "");

// One line for each file whose local name differs from the name it was
// sent under (renamed because the name existed, or with bytes replaced).
std::vector<std::string> renamed_lines(const Session &session);

} // namespace vornxfer

#endif
