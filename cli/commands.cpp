// The commands that run on a device or standard I/O: send, receive and
// ports, and the transfer and its ending that loopback shares.
#include <array>

#include "commands.h"

namespace vornxfer {
namespace {

// ---- Progress callback ----------------------------------------------

// The callback has no context of its own; the record's port finds the
// session.  Each entry is set before its transfer starts and cleared after
// it ended, on the thread that runs it.
std::array<Session *, PORT_COUNT> g_sessions{};

int32_t VORN_API on_progress(int32_t name_changed, char *, int32_t, int32_t, int32_t, int32_t rate,
                             Ftpcb *record)
{
    if (record != nullptr && record->port >= 0 && record->port < PORT_COUNT &&
        g_sessions[static_cast<size_t>(record->port)] != nullptr) {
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
                     Session &session)
{
    std::vector<char> name(filename.begin(), filename.end());
    name.push_back('\0');
    g_sessions[static_cast<size_t>(port)] = &session;
    int32_t status = vornxfer_sfiles(port, direction, protocol, name.data(), on_progress);
    g_sessions[static_cast<size_t>(port)] = nullptr;
    session.finish(status);
    return status;
}

int finish_transfer(const Context &c, const Options &o, const char *verb, int32_t direction,
                    int32_t status, const Session &session, bool interrupted, Ends ends)
{
    if (o.quiet)
        return status;
    const Session *receiver = direction == DIR_RECEIVE ? &session : ends.receiver;
    if (direction == DIR_RECEIVE)
        ends.file_error_side = DIR_RECEIVE;
    std::string reason;
    if (interrupted)
        reason = "interrupted here; the other side was told to cancel";
    else if (status == XFER_FILE_ERROR)
        reason = file_error_reason(o, ends.file_error_side,
                                   ends.file_error_side == DIR_RECEIVE && receiver ? *receiver : session);
    c.err << "vornxfer: " << summary(verb, session, status, reason) << '\n';
    if (receiver != nullptr) {
        for (const std::string &line : renamed_lines(*receiver))
            c.err << "vornxfer: " << line << '\n';
        if (status == XFER_OK && !is_batch(o.code) && receiver->total_bytes() == 0)
            c.err << "vornxfer: the sender's file was empty; " << protocol_name(o.code)
                  << " cannot tell that from no file, so none was made\n";
    }
    return status;
}

namespace {

// A send or receive over a device or standard I/O, interruptible.
int run_on_line(const Context &c, const Options &o, const char *command, int32_t direction,
                const std::string &filename)
{
    InterruptWatch interrupts(kPort);
    if (auto f = open_line(o, command))
        return c.fail(*f);
    apply_parameters(o);
    Session session(direction, filename, c.line(o));
    int32_t status = run_transfer(kPort, direction, o.code, filename, session);
    bool interrupted = interrupts.stop();
    port_close(kPort);
    if (interrupted)
        status = XFER_CANCELED;
    return finish_transfer(c, o, direction == DIR_SEND ? "sent" : "received", direction, status, session,
                           interrupted);
}

} // namespace

int cmd_send(const Context &c, Options &o)
{
    if (auto f = check_common(o))
        return c.fail(*f);
    if (o.paths.size() != 1)
        return c.fail({"send takes one file or pattern, not " + std::to_string(o.paths.size()) +
                           "; quote a wildcard ('dir/*.log') so that vornxfer expands it, not the shell",
                       VX_EXIT_USAGE});
    std::string pattern = local_path(o.paths[0]);
    std::vector<std::string> files;
    if (auto f = check_sources(pattern, o.code, files))
        return c.fail(*f);
    return run_on_line(c, o, "send", DIR_SEND, pattern);
}

int cmd_receive(const Context &c, Options &o)
{
    if (auto f = check_common(o))
        return c.fail(*f);
    std::string target;
    if (auto f = receive_target(local_path(o.paths.at(0)), o.code, target))
        return c.fail(*f);
    return run_on_line(c, o, "receive", DIR_RECEIVE, target);
}

int cmd_ports(const Context &c)
{
    std::vector<char> text(16384);
    int32_t n = port_list_devices(text.data(), static_cast<int32_t>(text.size()));
    if (n < 0)
        return c.fail({"cannot list the serial devices: " + port_reason(-n), VX_EXIT_PORT});
    if (n == 0) {
        c.err << "vornxfer: no serial devices found\n";
        return VX_EXIT_OK;
    }
    c.out << text.data();
    return VX_EXIT_OK;
}

} // namespace vornxfer
