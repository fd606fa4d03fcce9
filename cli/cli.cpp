// The vornxfer commands: send, receive, loopback, ports.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "cli_internal.h"
#include "vornxfer_cli.h"
#include "xfer_protocols.h"

namespace fs = std::filesystem;

namespace vornxfer {
namespace {

// The port numbers the tool uses: one for a device or standard I/O, two
// for the ends of the loopback line.
constexpr int32_t kPort = 1;
constexpr int32_t kLoopSender = 1;
constexpr int32_t kLoopReceiver = 2;
constexpr int32_t kDefaultBaud = 115200;
constexpr size_t kMaxPath = 255;  // what the record's filename holds

// The library's defaults at load time.  Every run sets all of them, so
// that one run in a process (the tests run many) does not leak its options
// into the next.
constexpr int32_t kDefaultRetries = XFER_DEFAULT_RETRY_LIMIT;
constexpr int32_t kDefaultRxTicks = XFER_DEFAULT_RX_TIMEOUT;
constexpr int32_t kDefaultTxTicks = XFER_DEFAULT_TX_TIMEOUT;

struct Protocol {
    const char *name;
    int32_t code;
};
constexpr std::array<Protocol, 8> kProtocols{{
    {"xmodem", PROTO_XMODEM},
    {"xmodem-1k", PROTO_XMODEM_1K},
    {"xmodem-1k2", PROTO_XMODEM_1K2},
    {"ymodem", PROTO_YMODEM},
    {"xmodem-1k-g", PROTO_XMODEM_1K_G},
    {"ymodem-g", PROTO_YMODEM_G},
    {"zmodem", PROTO_ZMODEM},
    {"xmodem-checksum", PROTO_XMODEM_CHECKSUM},
}};

std::string protocol_names()
{
    std::string names;
    for (const Protocol &p : kProtocols)
        names += (names.empty() ? "" : ", ") + std::string(p.name);
    return names;
}

std::optional<int32_t> parse_protocol(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const Protocol &p : kProtocols) {
        if (text == p.name || text == std::to_string(p.code))
            return p.code;
    }
    return std::nullopt;
}

const char *protocol_name(int32_t code)
{
    for (const Protocol &p : kProtocols) {
        if (p.code == code)
            return p.name;
    }
    return "?";
}

// Batch protocols name their files on the line; the others carry one file
// and no name.
bool is_batch(int32_t protocol)
{
    return xfer_protocol_is_batch(protocol) != 0;
}

// The block an XMODEM sender fills up with 0x1A; a batch announces the size.
int pad_block(int32_t protocol)
{
    if (is_batch(protocol))
        return 0;
    return xfer_protocol_block_len(protocol);
}

struct Options {
    std::string protocol = "zmodem";
    std::string device;
    bool stdio = false;
    int32_t baud = -1;
    double ber = 0.0;
    uint32_t seed = 1;
    std::string existing;
    double timeout = 0.0;
    int32_t retries = 0;
    bool quiet = false;
    std::vector<std::string> paths;
    // Whether --timeout and --retries were given: every value given is
    // checked, none stands for "the default".  Each command has its own
    // options; only the parsed command's can have been given.
    std::vector<const CLI::Option *> timeout_options, retries_options;
    bool timeout_given = false;
    bool retries_given = false;

    int32_t code = 0;  // the protocol, once checked

    int32_t rx_ticks() const
    {
        return timeout_given ? static_cast<int32_t>(std::lround(timeout * TICKS_PER_SECOND))
                   : kDefaultRxTicks;
    }
    int32_t retry_limit() const
    {
        return retries_given ? retries : kDefaultRetries;
    }
};

// The shortest time-out: a 1 KiB block and its answer must fit in it at the
// line rates these protocols are used at, and the receiver's quiet wait
// after an error (a quarter of it) must still span the gap between bytes.
constexpr double kMinTimeout = 1.0;
constexpr double kMaxTimeout = 3600.0;
constexpr int32_t kMaxRetries = 1000;

// One failure: a line for the user and the exit status.
struct Failure {
    std::string message;
    int status;
};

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

std::string port_reason(int32_t code)
{
    char text[256];
    port_error_text(code, text, sizeof text);
    return text;
}

// ---- Checks before a line is opened --------------------------------

std::optional<Failure> check_common(Options &o)
{
    auto code = parse_protocol(o.protocol);
    if (!code)
        return Failure{"unknown protocol '" + o.protocol + "' (use " + protocol_names() + ", or 0-7)",
                       VX_EXIT_USAGE};
    o.code = *code;
    if (o.timeout_given && !(o.timeout >= kMinTimeout && o.timeout <= kMaxTimeout))
        return Failure{"--timeout must be between 1 and 3600 seconds", VX_EXIT_USAGE};
    if (o.retries_given && (o.retries < 0 || o.retries > kMaxRetries))
        return Failure{"--retries must be between 0 and 1000 (0: no retry after the first try)",
                       VX_EXIT_USAGE};
    if (!o.existing.empty() && o.existing != "resume" && o.existing != "overwrite" &&
        o.existing != "rename" && o.existing != "skip")
        return Failure{"unknown --existing '" + o.existing + "' (use resume, overwrite, rename or skip)",
                       VX_EXIT_USAGE};
    return std::nullopt;
}

std::optional<Failure> check_path_length(const std::string &path)
{
    if (path.size() > kMaxPath)
        return Failure{"path too long (at most " + std::to_string(kMaxPath) + " characters): " + path,
                       VX_EXIT_USAGE};
    return std::nullopt;
}

// The files a send of pattern will take, or why there are none.
std::optional<Failure> check_sources(const std::string &pattern, int32_t protocol,
                                     std::vector<std::string> &files)
{
    if (auto f = check_path_length(pattern))
        return f;
    files = expand_pattern(pattern);
    if (files.empty())
        return Failure{explain_no_match(pattern), VX_EXIT_NO_INPUT};
    if (!is_batch(protocol) && files.size() > 1)
        return Failure{std::string(protocol_name(protocol)) + " sends one file, but '" + pattern +
                           "' matches " + std::to_string(files.size()) +
                           "; use ymodem or zmodem for a batch",
                       VX_EXIT_USAGE};
    for (const std::string &file : files) {
        if (auto why = unreadable(file))
            return Failure{"cannot read '" + printable(file) + "': " + *why, VX_EXIT_NO_INPUT};
    }
    return std::nullopt;
}

std::optional<Failure> check_directory(const std::string &dir)
{
    std::error_code ec;
    fs::file_status st = fs::status(dir.empty() ? std::string(".") : dir, ec);
    if (ec || !fs::exists(st))
        return Failure{"receive directory '" + dir + "' does not exist", VX_EXIT_NO_INPUT};
    if (!fs::is_directory(st))
        return Failure{"'" + dir + "' is not a directory", VX_EXIT_NO_INPUT};
    return std::nullopt;
}

// The name handed to a receiver: a directory (with its separator) for a
// batch, into which the announced names go; the file itself for XMODEM.
std::optional<Failure> receive_target(const std::string &path, int32_t protocol, std::string &target)
{
    std::error_code ec;
    bool ends_in_separator = !path.empty() && (path.back() == '/' ||
                             path.back() == static_cast<char>(fs::path::preferred_separator));
    if (fs::is_directory(path, ec)) {
        if (!is_batch(protocol))
            return Failure{"'" + path + "' is a directory; " + protocol_name(protocol) +
                               " carries no file name, so give the file to write, e.g. '" +
                               with_separator(path) + "file.bin'",
                           VX_EXIT_USAGE};
        target = with_separator(path);
    } else if (is_batch(protocol) || ends_in_separator) {
        // A batch names its files itself: the path is the directory they go
        // into, and nothing else will do (the library would take only its
        // directory part, one level up).
        if (fs::exists(path, ec))
            return Failure{"'" + path + "' is not a directory; " + protocol_name(protocol) +
                               " receives into a directory",
                           VX_EXIT_NO_INPUT};
        return Failure{"receive directory '" + path + "' does not exist", VX_EXIT_NO_INPUT};
    } else {
        if (auto f = check_directory(dir_part(path)))
            return f;
        target = path;
    }
    return check_path_length(target);
}

// ---- Parameters and ports --------------------------------------------

// The line check is always on: a line that goes down (a hang-up, or the
// port closed by an interrupt) ends the transfer at once.
void apply_parameters(const Options &o)
{
    uint32_t flags = XF_RESUME;
    if (o.existing == "overwrite")
        flags = XF_OVERWRITE;
    else if (o.existing == "rename")
        flags = XF_RENAME;
    else if (o.existing == "skip")
        flags = 0;
    SetXferParameters(PARAM_RECV_FLAGS, static_cast<int32_t>(flags));
    SetXferParameters(PARAM_SEND_FLAGS, 0);

    SetXferParameters(PARAM_RECV_RETRY_LIMIT, o.retry_limit());
    SetXferParameters(PARAM_SEND_RETRY_LIMIT, o.retry_limit());

    int32_t rx = o.rx_ticks();
    int32_t tx = rx == kDefaultRxTicks ? kDefaultTxTicks : std::max<int32_t>(1, rx / 2);
    SetXferParameters(PARAM_RECV_RX_TIMEOUT, rx);
    SetXferParameters(PARAM_SEND_RX_TIMEOUT, rx);
    SetXferParameters(PARAM_RECV_TX_TIMEOUT, tx);
    SetXferParameters(PARAM_SEND_TX_TIMEOUT, tx);
    SetXferParameters(PARAM_LINE_CHECK, 1);
}

std::optional<Failure> open_line(const Options &o, const char *command)
{
    if (!o.stdio && o.device.empty())
        return Failure{std::string(command) + " needs --device PATH or --stdio", VX_EXIT_USAGE};
    if (o.baud == 0 || o.baud < -1)
        return Failure{"--baud must be a positive number of bits per second", VX_EXIT_USAGE};
    int32_t r = o.stdio ? port_open_stdio(kPort, 0, 0)
                        : port_open_device(kPort, o.device.c_str(), o.baud > 0 ? o.baud : kDefaultBaud, 0, 0);
    if (r != 0)
        return Failure{"cannot open " + (o.stdio ? std::string("standard input and output") : o.device) + ": " +
                           port_reason(r),
                       VX_EXIT_PORT};
    return std::nullopt;
}

// ---- Commands --------------------------------------------------------

struct Context {
    std::ostream &out;
    std::ostream &err;
    bool terminal;
    bool err_is_stdio = false;  // standard error is the terminal --stdio uses as the line

    std::ostream *line(const Options &o) const
    {
        return terminal && !o.quiet && !(o.stdio && err_is_stdio) ? &err : nullptr;
    }
    int fail(const Failure &f) const
    {
        err << "vornxfer: " << f.message << '\n';
        return f.status;
    }
};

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

// The end of a transfer for the user: the summary of session, the files
// the receiving end stored under another name than the sent one, and why a
// file error happened.  The receiving end is session itself for a receive;
// a loopback passes its receiver, and the end whose file error it was.
struct Ends {
    const Session *receiver = nullptr;
    int32_t file_error_side = DIR_SEND;
};

int finish_transfer(const Context &c, const Options &o, const char *verb, int32_t direction,
                    int32_t status, const Session &session, bool interrupted = false, Ends ends = {})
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

// ---- Interrupts ------------------------------------------------------

// Ctrl-C or SIGTERM (on Windows the console's Ctrl-C and Ctrl-Break) while
// a transfer runs on a device or standard I/O: the other side is told to
// cancel, the line is closed (which gives a terminal its settings back),
// and the tool ends with XFER_CANCELED, all within a fraction of a second.
// The handler only sets a flag; a watcher thread does the rest, through the
// port library, which takes calls from any thread.  Closing the port makes
// the transfer's next step find the line down, so it ends at once.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
}

// What the blocking loop of the library sends when a user cancels: CAN ten
// times, more than every protocol needs to give up.
constexpr uint8_t kCancelBytes[10] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18};

class InterruptWatch {
public:
    explicit InterruptWatch(int32_t port) : port_(port)
    {
        g_interrupted = 0;
        old_int_ = std::signal(SIGINT, on_interrupt);
        old_term_ = std::signal(SIGTERM, on_interrupt);
        thread_ = std::thread([this] { watch(); });
    }
    ~InterruptWatch()
    {
        stop();
        std::signal(SIGINT, old_int_ == SIG_ERR ? SIG_DFL : old_int_);
        std::signal(SIGTERM, old_term_ == SIG_ERR ? SIG_DFL : old_term_);
    }
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

    // Waits for the watcher (it may be closing the line) and tells whether
    // the transfer was interrupted.
    bool stop()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
        return fired_;
    }

private:
    void watch()
    {
        while (!done_) {
            if (g_interrupted != 0) {
                port_purge(port_, PURGE_BOTH);
                port_write(port_, static_cast<int32_t>(sizeof kCancelBytes), kCancelBytes);
                port_close(port_);  // sends what is queued, then lets go
                fired_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    int32_t port_;
    std::atomic<bool> done_{false};
    std::atomic<bool> fired_{false};
    void (*old_int_)(int) = SIG_DFL;
    void (*old_term_)(int) = SIG_DFL;
    std::thread thread_;
};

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

// The receiving end of the loopback line.  It runs as an agent of the
// port library's clock beside the sending end's blocking transfer, on the
// same thread: each end sleeps its own sleeps, as on two machines, and on
// the virtual clock a loopback takes no real time and runs the same way
// every time.
struct LoopReceiver {
    int32_t port = 0;
    int32_t protocol = 0;
    std::vector<char> name;
    Ftpcb record{};
    Session *session = nullptr;
    int32_t status = XFER_RUNNING;
    std::string last_name;
    int32_t last_bytes = 0;
    int32_t last_declines = 0;  // crc_requests: moves with every file declined
};

std::string record_name(const Ftpcb &record)
{
    size_t len = 0;
    while (len < sizeof record.filename && record.filename[len] != '\0')
        len++;
    return std::string(record.filename, len);
}

void receiver_end(LoopReceiver &rx, int32_t status)
{
    TransferFiles(OP_CLEANUP, rx.port, DIR_RECEIVE, rx.protocol, rx.name.data(), &rx.record);
    rx.status = status;
    // A receiver that gave up closes its end: the sender then sees the
    // line go down (its line check is on) instead of waiting out its
    // retries.
    if (status != XFER_OK)
        port_close(rx.port);
}

int32_t VORN_API receiver_step(void *context)
{
    LoopReceiver &rx = *static_cast<LoopReceiver *>(context);
    PortStatus st{};
    if (port_getstatus(rx.port, &st) != 0 || (st.line_status & LINE_OK) == 0) {
        receiver_end(rx, XFER_STOPPED);
        return 0;
    }
    int32_t status = TransferFiles(OP_STEP, rx.port, DIR_RECEIVE, rx.protocol, rx.name.data(), &rx.record);
    std::string name = record_name(rx.record);
    bool renamed = name != rx.last_name;
    if (renamed || rx.record.byte_count != rx.last_bytes || rx.record.crc_requests != rx.last_declines) {
        try {
            rx.session->report(renamed ? 1 : 0, 0, rx.record);
        } catch (...) {
            // Only the tool's bookkeeping failed; the transfer goes on.
        }
        rx.last_name = name;
        rx.last_bytes = rx.record.byte_count;
        rx.last_declines = rx.record.crc_requests;
    }
    if (status != XFER_RUNNING) {
        receiver_end(rx, status);
        return 0;
    }
    return 1;
}

// One pattern over the simulated line, sender and receiver each in their
// own transfer.
int loop_one(const Context &c, const Options &o, const std::string &pattern, const std::string &target,
             const std::string &dir, int &mismatches)
{
    SimLineConfig cfg{};
    cfg.baud = static_cast<uint32_t>(o.baud > 0 ? o.baud : 0);
    cfg.bit_error_rate = o.ber;
    cfg.seed = o.seed;
    int32_t r = port_open_simline(kLoopSender, kLoopReceiver, &cfg);
    if (r != 0)
        return c.fail({"cannot open the simulated line: " + port_reason(r), VX_EXIT_PORT});

    Session rx_session(DIR_RECEIVE, target, nullptr);
    LoopReceiver rx;
    rx.port = kLoopReceiver;
    rx.protocol = o.code;
    rx.name.assign(target.begin(), target.end());
    rx.name.push_back('\0');
    rx.session = &rx_session;
    // The agent must not outlive rx, whichever way this function is left.
    struct AgentGuard {
        int32_t id = 0;
        ~AgentGuard()
        {
            if (id > 0)
                clock_remove_agent(id);
        }
    } agent;
    r = TransferFiles(OP_INIT, rx.port, DIR_RECEIVE, rx.protocol, rx.name.data(), &rx.record);
    if (r != XFER_OK) {
        rx.status = r;
    } else {
        agent.id = clock_add_agent(receiver_step, &rx);
        if (agent.id <= 0)
            receiver_end(rx, XFER_NO_MEMORY);
    }

    Session tx(DIR_SEND, pattern, c.line(o));
    int32_t tx_status = rx.status == XFER_RUNNING ? run_transfer(kLoopSender, DIR_SEND, o.code, pattern, tx)
                                                  : XFER_STOPPED;
    if (tx_status != XFER_OK)
        port_close(kLoopSender);
    // The receiver may still be taking the sender's last bytes.  Its own
    // time-outs end it; past them it is given up.
    if (rx.status == XFER_RUNNING) {
        int32_t ticks = o.rx_ticks();
        int32_t retries = o.retry_limit();
        uint32_t limit_ms = static_cast<uint32_t>((retries + 2) * (ticks * 1000 / TICKS_PER_SECOND + 1000));
        clock_run_agents(limit_ms);
        if (rx.status == XFER_RUNNING) {
            clock_remove_agent(agent.id);
            agent.id = 0;
            receiver_end(rx, XFER_FAILED);
        }
    }
    int32_t rx_status = rx.status;
    port_close(kLoopSender);
    port_close(kLoopReceiver);
    rx_session.finish(rx_status);

    // One status for both ends.  A file error is a local decision of the
    // end that made it and the real cause; the other end then only sees a
    // cancel or the line going down.
    int32_t status = tx_status;
    if (rx_status == XFER_FILE_ERROR || tx_status == XFER_OK ||
        (tx_status == XFER_STOPPED && rx_status != XFER_OK))
        status = rx_status;
    if (tx_status == XFER_FILE_ERROR)
        status = tx_status;
    if (rx_status != XFER_OK && rx_status != status)
        c.err << "vornxfer: receiving end: " << status_text(rx_status) << '\n';
    Ends ends{&rx_session, rx_status == XFER_FILE_ERROR && tx_status != XFER_FILE_ERROR ? DIR_RECEIVE : DIR_SEND};
    finish_transfer(c, o, "looped back", DIR_SEND, status, tx, false, ends);
    if (status != XFER_OK)
        return status;

    // Every file sent against what arrived, in the order both ends saw them.
    const auto &sent = tx.files();
    const auto &got = rx_session.files();
    for (size_t i = 0; i < sent.size(); i++) {
        std::string received = i < got.size() ? got[i].path : with_separator(dir) + base_name(sent[i].path);
        // XMODEM makes no file for an empty one: nothing is its copy.
        std::error_code ec;
        if (pad_block(o.code) > 0 && fs::file_size(sent[i].path, ec) == 0 && !ec && !fs::exists(received, ec)) {
            if (!o.quiet)
                c.out << "  ok  " << printable(base_name(sent[i].path)) << " -> (none: empty)\n";
            continue;
        }
        auto diff = compare_files(sent[i].path, received, pad_block(o.code));
        if (diff) {
            mismatches++;
            c.err << "vornxfer: " << printable(base_name(sent[i].path)) << ": " << printable(*diff) << '\n';
        } else if (!o.quiet) {
            c.out << "  ok  " << printable(base_name(sent[i].path)) << " -> " << printable(received) << '\n';
        }
    }
    if (got.size() > sent.size()) {
        mismatches += static_cast<int>(got.size() - sent.size());
        c.err << "vornxfer: " << got.size() - sent.size() << " more file(s) arrived than were sent\n";
    }
    return XFER_OK;
}

int cmd_loopback(const Context &c, Options &o)
{
    if (auto f = check_common(o))
        return c.fail(*f);
    if (o.paths.size() < 2)
        return c.fail({"loopback needs a PATTERN to send and a DIR to receive into", VX_EXIT_USAGE});
    if (o.baud < -1)
        return c.fail({"--baud must be 0 (unlimited) or a number of bits per second", VX_EXIT_USAGE});
    if (!(o.ber >= 0.0 && o.ber <= 0.5))
        return c.fail({"--ber must be between 0 and 0.5", VX_EXIT_USAGE});
    std::string dir = local_path(o.paths.back());
    if (auto f = check_directory(dir))
        return c.fail(*f);

    // Every pattern is checked before the first goes out.
    struct Job {
        std::string pattern, target;
        std::vector<std::string> files;
    };
    std::vector<Job> jobs;
    for (size_t i = 0; i + 1 < o.paths.size(); i++) {
        Job job{local_path(o.paths[i]), "", {}};
        if (auto f = check_sources(job.pattern, o.code, job.files))
            return c.fail(*f);
        for (const std::string &file : job.files) {
            std::error_code ec;
            if (fs::equivalent(fs::path(file).parent_path().empty() ? fs::path(".") : fs::path(file).parent_path(),
                               dir, ec))
                return c.fail({"'" + dir + "' holds the files being sent; receive into another directory",
                               VX_EXIT_USAGE});
        }
        job.target = is_batch(o.code) ? with_separator(dir) : with_separator(dir) + base_name(job.files[0]);
        if (auto f = check_path_length(job.target))
            return c.fail(*f);
        jobs.push_back(std::move(job));
    }

    apply_parameters(o);
    int mismatches = 0;
    size_t files = 0;
    for (const Job &job : jobs) {
        int status = loop_one(c, o, job.pattern, job.target, dir, mismatches);
        if (status != XFER_OK)
            return status;
        files += job.files.size();
    }
    if (mismatches > 0) {
        c.err << "vornxfer: loopback: " << mismatches << " of " << files << " files differ\n";
        return VX_EXIT_DATA;
    }
    if (!o.quiet)
        c.out << "loopback: " << files << (files == 1 ? " file" : " files") << " received intact\n";
    return VX_EXIT_OK;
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

// ---- Arguments -------------------------------------------------------

void add_protocol(CLI::App *cmd, Options &o)
{
    cmd->add_option("-p,--protocol", o.protocol,
                    "protocol: " + protocol_names() + ", or its code 0-7 (default zmodem)");
}

// Ticks as the seconds a user gives: "10", "2.5".
std::string seconds_text(int32_t ticks)
{
    std::string text = std::to_string(ticks / TICKS_PER_SECOND);
    int32_t tenths = (ticks % TICKS_PER_SECOND) * 10 / TICKS_PER_SECOND;
    return tenths == 0 ? text : text + "." + std::to_string(tenths);
}

void add_common(CLI::App *cmd, Options &o)
{
    o.timeout_options.push_back(cmd->add_option("--timeout", o.timeout,
                                                 "seconds to wait for the other side before a retry, 1 to 3600 "
                                                 "(default " + seconds_text(kDefaultRxTicks) +
                                                     "; sending waits half of it for room on the line)"));
    o.retries_options.push_back(cmd->add_option("--retries", o.retries,
                                                 "retries of one exchange before giving up, 0 to 1000 (default " +
                                                     std::to_string(kDefaultRetries) + ")"));
    cmd->add_flag("--quiet", o.quiet, "no progress line and no summary");
}

void add_line(CLI::App *cmd, Options &o)
{
    auto *device = cmd->add_option("--device", o.device, "serial device: /dev/ttyUSB0, COM3, ...");
    auto *baud = cmd->add_option("--baud", o.baud, "bits per second (default 115200)");
    auto *stdio = cmd->add_flag("--stdio", o.stdio,
                                "use standard input and output as the line (a terminal program's "
                                "send or receive command)");
    device->excludes(stdio);
    baud->excludes(stdio);
}

void add_existing(CLI::App *cmd, Options &o)
{
    cmd->add_option("--existing", o.existing,
                    "a received file whose name exists: resume (default; the library gives the "
                    "new file a unique name), overwrite, rename, or skip (refuse the file)");
}

std::string first_lower(std::string text)
{
    if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

int run(int argc, char **argv, const Context &c)
{
    Options o;
    CLI::App app{"vornxfer: files over a serial line with XMODEM, YMODEM and ZMODEM", "vornxfer"};
    app.allow_windows_style_options(false);
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", "vornxfer 1.0.0");
    app.footer("Exit status: the transfer's status (0 complete, 1 failed, 2 file error, 3 aborted, "
               "5 canceled, 12 out of memory, 13 line down); 64 bad usage, 65 loopback files differ, "
               "66 nothing to send or no such file or directory, 74 the line would not open.");

    CLI::App *send = app.add_subcommand("send", "send a file, or the files a pattern matches");
    add_protocol(send, o);
    add_line(send, o);
    add_common(send, o);
    send->add_option("PATTERN", o.paths, "file or wildcard pattern ('logs/*.txt'; quote it)")->required();

    CLI::App *receive = app.add_subcommand("receive", "receive into a directory (batch) or a file (XMODEM)");
    add_protocol(receive, o);
    add_line(receive, o);
    add_existing(receive, o);
    add_common(receive, o);
    receive->add_option("PATH", o.paths, "directory for a batch, file to write for XMODEM")
        ->required()
        ->expected(1);

    CLI::App *loopback = app.add_subcommand(
        "loopback", "send PATTERN over a simulated line to DIR and compare what arrives");
    add_protocol(loopback, o);
    loopback->add_option("--baud", o.baud, "line rate in bits per second (default unlimited)");
    loopback->add_option("--ber", o.ber, "bit error rate of the line, e.g. 1e-5 (default 0)");
    loopback->add_option("--seed", o.seed, "seed of the line noise (default 1)");
    add_existing(loopback, o);
    add_common(loopback, o);
    loopback->add_option("PATTERN... DIR", o.paths, "files or patterns to send, then the directory to receive into")
        ->required()
        ->type_name("");

    CLI::App *ports = app.add_subcommand("ports", "list the serial devices of this machine");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0)
            return app.exit(e, c.out, c.err);
        std::string where;
        for (CLI::App *cmd : {send, receive, loopback, ports}) {
            if (cmd->parsed())
                where = " " + cmd->get_name();
        }
        // CLI11 checks required options before it looks at what it did not
        // understand; the stray word says more than what it crowded out.
        std::string what = e.what();
        CLI::App *at = &app;
        for (CLI::App *cmd : {send, receive, loopback, ports}) {
            if (cmd->parsed())
                at = cmd;
        }
        std::vector<std::string> stray = at->remaining();
        if (at == &app && !stray.empty())
            what = "unknown command '" + stray.front() + "' (use send, receive, loopback or ports)";
        else if (at == &app)
            what = "give a command: send, receive, loopback or ports";
        else if (!stray.empty() && stray.front().starts_with("-"))
            what = "unknown option " + stray.front();
        c.err << "vornxfer: " << first_lower(what) << " (see 'vornxfer" << where << " --help')\n";
        return VX_EXIT_USAGE;
    }
    for (const CLI::Option *opt : o.timeout_options)
        o.timeout_given = o.timeout_given || opt->count() > 0;
    for (const CLI::Option *opt : o.retries_options)
        o.retries_given = o.retries_given || opt->count() > 0;
    if (send->parsed())
        return cmd_send(c, o);
    if (receive->parsed())
        return cmd_receive(c, o);
    if (loopback->parsed())
        return cmd_loopback(c, o);
    return cmd_ports(c);
}

} // namespace
} // namespace vornxfer

namespace {

int run_guarded(int argc, char **argv, const vornxfer::Context &c)
{
    try {
        return vornxfer::run(argc, argv, c);
    } catch (const std::exception &e) {
        c.err << "vornxfer: internal error: " << e.what() << '\n';
    } catch (...) {
        c.err << "vornxfer: internal error\n";
    }
    return VX_EXIT_SOFTWARE;
}

} // namespace

int vornxfer_run(int argc, char **argv, std::ostream &out, std::ostream &err, bool err_is_terminal)
{
    return run_guarded(argc, argv, vornxfer::Context{out, err, err_is_terminal});
}

int vornxfer_main(int argc, char **argv, std::ostream &out, std::ostream &err)
{
    bool real_stderr = &err == &std::cerr;
    return run_guarded(argc, argv,
                       vornxfer::Context{out, err, real_stderr && vornxfer::stderr_is_terminal(),
                                         real_stderr && vornxfer::stderr_is_stdio_line()});
}
