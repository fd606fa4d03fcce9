// The commands that run on a device or standard I/O: send, receive and
// ports, and the transfer and its ending that loopback shares.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "commands.h"

namespace vornxfer {
namespace {

// ---- Progress callback ----------------------------------------------

// The callback has no context of its own; the record's port finds the
// session.  Each entry is set before its transfer starts and cleared after
// it ended, on the thread that runs it.
std::array<Session *, PORT_COUNT> g_sessions{};
// The window each port's send takes, set and cleared with its session.
std::array<uint32_t, PORT_COUNT> g_windows{};

int32_t VORN_API on_progress(int32_t name_changed, char *, int32_t, int32_t, int32_t, int32_t rate,
                             Ftpcb *record)
{
    if (record != nullptr && record->port >= 0 && record->port < PORT_COUNT &&
        g_sessions[static_cast<size_t>(record->port)] != nullptr) {
        // The blocking loop builds its record from the process defaults,
        // which have no window; the first report comes after the first
        // step, which only invites the receiver (ZRQINIT), so the window is
        // in place long before the sender reads it for its first data.
        // OP_INIT cleared it; the sender only reads it.
        const uint32_t window = g_windows[static_cast<size_t>(record->port)];
        if (window != 0)
            record->zfile_trans = window;
        try {
            g_sessions[static_cast<size_t>(record->port)]->report(name_changed, rate, *record);
        } catch (...) {
            // Nothing may leave the callback into the library; only the
            // progress line suffers.
        }
    }
    return 0;
}

// Why a file error happened, as the user can act on it: the system's reason
// the library kept, or what the tool can tell from what it saw.
std::string file_error_reason(const Options &o, int32_t direction, const Session &session)
{
    const FileSeen *last = session.files().empty() ? nullptr : &session.files().back();
    std::string name = last != nullptr && !last->path.empty() ? "'" + printable(last->path) + "': " : "";
    if (int32_t code = dos_lasterror(); code != 0)
        return (code == 206 ? std::string() : name) + file_error_text(code);
    if (direction == DIR_SEND && last != nullptr && last->size >= 0 && last->bytes < last->size)
        return name + "it shrank while it was sent (the other side was told to cancel)";
    if (direction == DIR_RECEIVE && o.existing == "skip")
        return name + "a file of that name exists and --existing skip refuses it";
    return "";
}

} // namespace

int32_t run_transfer(int32_t port, int32_t direction, int32_t protocol, const std::string &filename,
                     Session &session, const std::vector<std::string> &patterns, uint32_t window)
{
    std::vector<char> name(filename.begin(), filename.end());
    name.push_back('\0');
    // Several patterns go out as one batch: the library takes them from
    // the port's list in turn.  The list is the port's until it is taken
    // away again, so it is, whichever way the transfer ends.
    struct ListGuard {
        int32_t port = -1;
        ~ListGuard()
        {
            if (port >= 0)
                vornxfer_sendlist(port, nullptr, 0);
        }
    } list;
    if (patterns.size() > 1) {
        std::vector<const char *> texts;
        for (const std::string &p : patterns)
            texts.push_back(p.c_str());
        if (vornxfer_sendlist(port, texts.data(), static_cast<int32_t>(texts.size())) != 0) {
            session.finish(XFER_FAILED);
            return XFER_FAILED;
        }
        list.port = port;
    }
    g_sessions[static_cast<size_t>(port)] = &session;
    g_windows[static_cast<size_t>(port)] = direction == DIR_SEND && protocol == PROTO_ZMODEM ? window : 0;
    int32_t status = vornxfer_sfiles(port, direction, protocol, name.data(), on_progress);
    g_sessions[static_cast<size_t>(port)] = nullptr;
    g_windows[static_cast<size_t>(port)] = 0;
    session.finish(status);
    return status;
}

int finish_transfer(const Context &c, const Options &o, const char *verb, int32_t direction,
                    int32_t status, const Session &session, bool interrupted, Ends ends)
{
    const Session *receiver = direction == DIR_RECEIVE ? &session : ends.receiver;
    if (direction == DIR_RECEIVE)
        ends.file_error_side = DIR_RECEIVE;
    std::string reason;
    if (interrupted)
        reason = "cancelled here (interrupt); the other side was told to cancel";
    else if (!ends.reason.empty())
        reason = ends.reason;
    else if (status == XFER_FILE_ERROR)
        reason = file_error_reason(o, ends.file_error_side,
                                   ends.file_error_side == DIR_RECEIVE && receiver ? *receiver : session);
    // All of it in one write: two ends on one terminal must not cut into
    // each other's lines.
    std::string text;
    if (o.quiet) {
        // No summary, but a failure still says why.
        if (status != XFER_OK)
            text = "vornxfer: " + outcome_text(status, reason) + "\n";
    } else {
        text = "vornxfer: " + summary(verb, session, status, reason) + "\n";
        if (receiver != nullptr) {
            for (const std::string &line : renamed_lines(*receiver))
                text += "vornxfer: " + line + "\n";
            if (status == XFER_OK && !is_batch(o.code) && receiver->total_bytes() == 0)
                text += std::string("vornxfer: the sender's file was empty; ") + protocol_name(o.code) +
                        " cannot tell that from no file, so none was made\n";
        }
    }
    if (!text.empty())
        c.err << text << std::flush;
    return status;
}

namespace {

// The interrupt watcher stops a transfer by closing its port, which wakes
// the transfer's wait; nothing writes a stop request from another thread.
// So an idle transfer sleeps until the line or its time-out wakes it.
void stop_by_close(int32_t port)
{
    PortHandlers *handlers = port_lookup(port);
    PortRecord *record = handlers && handlers->get_port_record ? handlers->get_port_record(port) : nullptr;
    if (record && record->xfer_area)
        record->xfer_area->xfer_control |= PORT_STOP_BY_CLOSE;
}

// A send or receive over a device or standard I/O, interruptible.
// patterns: a send's names and patterns, in order.
int run_on_line(const Context &c, const Options &o, const char *command, int32_t direction,
                const std::string &filename, const std::vector<std::string> &patterns = {},
                size_t expected_files = 0)
{
    InterruptWatch interrupts(kPort);
    if (auto f = open_line(o, command))
        return c.fail(*f);
    stop_by_close(kPort);
    apply_parameters(o);
    Session session(direction, filename, c.line(o));
    session.expect_files(expected_files);
    session.note(direction == DIR_SEND ? "waiting for the receiver..." : "waiting for the sender...");
    int32_t status = run_transfer(kPort, direction, o.code, filename, session, patterns, o.window_bytes);
    bool interrupted = interrupts.stop();
    Ends ends;
    ends.reason = no_answer_reason(kPort, direction, status);
    port_close(kPort);
    if (interrupted)
        status = XFER_CANCELED;
    return finish_transfer(c, o, direction == DIR_SEND ? "sent" : "received", direction, status, session,
                           interrupted, ends);
}

} // namespace

namespace {

// Standard input spooled to a file of its own, so that it goes out as a
// file of known size under the name given; removed whichever way the send
// ends.
class Spool {
public:
    ~Spool()
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    // The path of the file, or a failure.
    std::optional<Failure> fill(const std::string &name, std::string &path)
    {
        std::string why;
        auto dir = make_private_directory(why);
        if (!dir)
            return Failure{"cannot make a temporary directory for standard input: " + why, VX_EXIT_SOFTWARE};
        dir_ = *dir;
        path = with_separator(local_path(dir_)) + name;
        if (auto f = check_path_length(path))
            return f;
        binary_standard_input();
        std::FILE *out = std::fopen(path.c_str(), "wb");
        if (out == nullptr)
            return Failure{"cannot spool standard input to '" + path + "': " + std::strerror(errno), VX_EXIT_SOFTWARE};
        std::vector<char> buffer(1 << 16);
        bool bad = false;
        for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0;)
            bad = bad || std::fwrite(buffer.data(), 1, n, out) != n;
        const bool read_error = std::ferror(stdin) != 0;
        bad = std::fclose(out) != 0 || bad;
        if (read_error)
            return Failure{"cannot read standard input", VX_EXIT_NO_INPUT};
        if (bad)
            return Failure{"cannot spool standard input to '" + path + "' (is the disk full?)", VX_EXIT_SOFTWARE};
        return std::nullopt;
    }

private:
    std::string dir_;
};

// A name for standard input, as the receiver will store it: one plain name.
std::optional<Failure> check_stdin_name(const Options &o)
{
    const std::string &name = o.stdin_name;
    if (name.empty())
        return Failure{is_batch(o.code) ? "FILE '-' sends standard input: give the name it goes under with --name"
                                        : "--name must not be empty",
                       VX_EXIT_USAGE};
    if (name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
        return Failure{"--name must be a plain file name, not '" + printable(name) + "'", VX_EXIT_USAGE};
    if (o.stdio)
        return Failure{"with --stdio standard input is the line; '-' cannot be sent over it", VX_EXIT_USAGE};
    return std::nullopt;
}

} // namespace

int cmd_send(const Context &c, Options &o)
{
    if (auto f = check_common(o))
        return c.fail(*f);
    const bool from_stdin = std::find(o.paths.begin(), o.paths.end(), "-") != o.paths.end();
    if (!from_stdin && !o.stdin_name.empty())
        return c.fail({"--name names standard input, sent as FILE '-'", VX_EXIT_USAGE});
    if (from_stdin) {
        if (o.paths.size() != 1)
            return c.fail({"'-' (standard input) is sent alone, not with other files", VX_EXIT_USAGE});
        if (!is_batch(o.code) && o.stdin_name.empty())
            o.stdin_name = "stdin";  // XMODEM sends no name; the file only needs one here
        if (auto f = check_stdin_name(o))
            return c.fail(*f);
        if (o.device.empty())  // said before the input is read, not after
            return c.fail({"send needs --device PATH (standard input is the file)", VX_EXIT_USAGE});
        Spool spool;
        std::string path;
        {
            // Ctrl-C while the input is read ends the tool as it ends a send.
            InterruptWatch interrupts(kPort);
            auto f = spool.fill(o.stdin_name, path);
            if (interrupts.stop())
                return c.fail({"cancelled here (interrupt) while standard input was read", XFER_CANCELED});
            if (f)
                return c.fail(*f);
        }
        return run_on_line(c, o, "send", DIR_SEND, path, {path}, 1);
    }
    std::vector<std::string> patterns;
    for (const std::string &path : o.paths)
        patterns.push_back(local_path(path));
    std::vector<std::string> files;
    if (auto f = check_batch(patterns, o.code, files))
        return c.fail(*f);
    return run_on_line(c, o, "send", DIR_SEND, patterns.front(), patterns, files.size());
}

int cmd_receive(const Context &c, Options &o)
{
    if (auto f = check_common(o))
        return c.fail(*f);
    if (o.paths.empty() && !is_batch(o.code))
        return c.fail({std::string(protocol_name(o.code)) + " carries no file name: give the file to write",
                       VX_EXIT_USAGE});
    // A batch goes where the tool runs unless told otherwise, as rz does
    // (picocom's receive command adds nothing when the user just presses
    // Enter).
    std::string target;
    if (auto f = receive_target(local_path(o.paths.empty() ? std::string(".") : o.paths.front()), o.code, target))
        return c.fail(*f);
    return run_on_line(c, o, "receive", DIR_RECEIVE, target);
}

} // namespace vornxfer
