// commands.h - the tool's commands and what they share: the options a
// command line gives, the checks made before a line is opened, and the
// pieces each command is built of.
#ifndef VORNXFER_COMMANDS_H
#define VORNXFER_COMMANDS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli_internal.h"
#include "vornxf32.h"
#include "vornxfer_cli.h"
#include "xfer_protocols.h"

namespace CLI {
class Option;
}

namespace vornxfer {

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

// ---- options.cpp -----------------------------------------------------

std::string protocol_names();
std::string protocol_codes();
std::optional<int32_t> parse_protocol(std::string text);
const char *protocol_name(int32_t code);
// Batch protocols name their files on the line; the others carry one file
// and no name.
bool is_batch(int32_t protocol);
// The block an XMODEM sender fills up with 0x1A; a batch announces the size.
int pad_block(int32_t protocol);

struct Options {
    std::string protocol = "zmodem";
    std::string device;
    bool stdio = false;
    int32_t baud = -1;
    double ber = 0.0;
    uint32_t seed = 1;
    std::string existing;
    std::string flow;         // --flow: none, rtscts, xonxoff
    std::string system_root;  // ports --system-root
    double timeout = 0.0;
    int32_t retries = 0;
    bool quiet = false;
    std::string stdin_name;  // send: the name of standard input sent as a file
    bool escape_all = false; // ZMODEM: escape every control byte (sz/rz -e)
    // ZMODEM send: bytes that may be on their way unacknowledged (--window,
    // sz -w); empty: not given (kDefaultWindow, the adaptive window), "0":
    // no limit.
    // window_bytes once checked.
    std::string window;
    uint32_t window_bytes = 0;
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
        // Rounded by hand: the checked time-out is positive, and the tool
        // does not load the maths library for one call.
        return timeout_given ? static_cast<int32_t>(timeout * TICKS_PER_SECOND + 0.5) : kDefaultRxTicks;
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
// A window smaller than a subpacket would stop the sender after each one.
constexpr uint32_t kMinWindow = 1024;
constexpr uint32_t kMaxWindow = 1u << 30;
// The window a ZMODEM send takes unless told otherwise: one that adapts
// to the line.  On a line that holds whatever is written (a terminal
// server, an ssh hop) an unbounded sender fills it with the whole file,
// and every error then costs all of that again; 32 KiB halved the losses
// there.  On a fast pty that holds more than that in flight a fixed 32 KiB
// stalled the sender at every window, so the library's adaptive window
// starts there and grows (to 1 MiB) while the receiver confirms a window's
// worth within a fifth of a second, which a serial line never does.
constexpr uint32_t kDefaultWindow = XF_ZM_WINDOW_AUTO;
// How the help texts name that default.
constexpr const char *kDefaultWindowText = "adapts to the line, 32 KiB to 1 MiB";

// One failure: a line for the user and the exit status.
struct Failure {
    std::string message;
    int status;
};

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

// ---- checks.cpp: checks before a line is opened ----------------------

std::optional<Failure> check_common(Options &o);
std::optional<Failure> check_path_length(const std::string &path);
// The files a send of pattern will take, or why there are none.
std::optional<Failure> check_sources(const std::string &pattern, int32_t protocol,
                                     std::vector<std::string> &files);
// The files a send of several patterns takes in one batch, in order, or
// why it cannot go: a pattern that matches nothing, more than one file for
// a protocol that sends one, two files that would arrive under one name.
std::optional<Failure> check_batch(const std::vector<std::string> &patterns, int32_t protocol,
                                   std::vector<std::string> &files);
std::optional<Failure> check_directory(const std::string &dir);
// The name handed to a receiver: a directory (with its separator) for a
// batch, into which the announced names go; the file itself for XMODEM.
std::optional<Failure> receive_target(const std::string &path, int32_t protocol, std::string &target);
// The library's parameters for a run of o.
void apply_parameters(const Options &o);
// Opens kPort as o asks: a device or standard I/O.
std::optional<Failure> open_line(const Options &o, const char *command);
std::string port_reason(int32_t code);

// ---- interrupt.cpp ---------------------------------------------------

// Ctrl-C or SIGTERM (on Windows the console's Ctrl-C and Ctrl-Break) while
// a transfer runs on port: the other side is told to cancel and the port
// is closed, so that the transfer's next step finds the line down.
class InterruptWatch {
public:
    explicit InterruptWatch(int32_t port);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch &) = delete;
    InterruptWatch &operator=(const InterruptWatch &) = delete;

    // Waits for the watcher (it may be closing the line) and tells whether
    // the transfer was interrupted.
    bool stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- commands.cpp ----------------------------------------------------

// One blocking transfer on port with session watching its progress.
// patterns: more than one are sent as one batch, in order (filename is
// then the first).
// window: a ZMODEM send's window in bytes (0: none), given to the working
// record before any data goes out.
int32_t run_transfer(int32_t port, int32_t direction, int32_t protocol, const std::string &filename,
                     Session &session, const std::vector<std::string> &patterns = {}, uint32_t window = 0);

// The end of a transfer for the user: the summary of session, the files
// the receiving end stored under another name than the sent one, and why a
// file error happened.  The receiving end is session itself for a receive;
// a loopback passes its receiver, and the end whose file error it was.
struct Ends {
    const Session *receiver = nullptr;
    int32_t file_error_side = DIR_SEND;
    std::string reason = {};  // what the tool saw that says more than the status
};

int finish_transfer(const Context &c, const Options &o, const char *verb, int32_t direction,
                    int32_t status, const Session &session, bool interrupted = false, Ends ends = {});

int cmd_send(const Context &c, Options &o);
int cmd_receive(const Context &c, Options &o);

// ---- ports.cpp -------------------------------------------------------

// system_root: a directory standing for / where sysfs is read (tests).
int cmd_ports(const Context &c, const std::string &system_root = "");

// ---- serial.cpp ------------------------------------------------------

// The port library's flow control for --flow, or why it cannot be had.
std::optional<Failure> check_flow(const Options &o, int32_t &flow);
// Why a device would not open, in words that name what the user gave.
std::string open_reason(int32_t code, int32_t baud);
// "no receiver answered" for a send that failed with nothing at all read
// from port; empty otherwise.
std::string no_answer_reason(int32_t port, int32_t direction, int32_t status);

// ---- lrzsz.cpp -------------------------------------------------------

// The tool called by the name of an lrzsz program (sz rz sb rb sx rx):
// runs as that program and gives its exit status; nothing for any other
// name.
std::optional<int> run_as_lrzsz(int argc, char **argv, const Context &c);

// ---- loopback.cpp ----------------------------------------------------

int cmd_loopback(const Context &c, Options &o);

} // namespace vornxfer

#endif
