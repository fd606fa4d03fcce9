// The checks made before a line is opened, and the library's parameters
// and the line a command runs on.
#include <algorithm>
#include <filesystem>
#include <map>

#include "commands.h"

namespace fs = std::filesystem;

namespace vornxfer {

// Checks the options shared by the commands and stops at the first failure, which it returns;
// nullopt means all passed. It also writes to o: code is stored before the window checks because
// they depend on it, and window_bytes comes last. After a failure, o may therefore be only partly
// filled in.
std::optional<Failure> check_common(Options &o)
{
    auto code = parse_protocol(o.protocol);
    if (!code)
        return Failure{"unknown protocol '" + o.protocol + "' (use " + protocol_names() + ", or " + protocol_codes() + ")",
                       VX_EXIT_USAGE};
    o.code = *code;
    // Written as a negated range so that a NaN fails too: NaN compares false with both limits,
    // whereas "below the minimum or above the maximum" would let it through.
    if (o.timeout_given && !(o.timeout >= kMinTimeout && o.timeout <= kMaxTimeout))
        return Failure{"--timeout must be between 1 and 3600 seconds", VX_EXIT_USAGE};
    if (o.retries_given && (o.retries < 0 || o.retries > kMaxRetries))
        return Failure{"--retries must be between 0 and 1000 (0: no retry after the first try)",
                       VX_EXIT_USAGE};
    // An empty value means the option was not given, and apply_parameters then resumes.
    if (!o.existing.empty() && o.existing != "resume" && o.existing != "overwrite" &&
        o.existing != "rename" && o.existing != "skip")
        return Failure{"unknown --existing '" + o.existing + "' (use resume, overwrite, rename or skip)",
                       VX_EXIT_USAGE};
    // The default applies only when no window was given. An explicit "0" is not empty, so it skips
    // this and stays "no limit".
    if (o.window.empty() && o.code == PROTO_ZMODEM)
        o.window_bytes = kDefaultWindow;
    if (!o.window.empty()) {
        const std::string range = "--window takes 0 (no limit) or " + std::to_string(kMinWindow) + " to " +
                                  std::to_string(kMaxWindow) + " bytes, not '" + printable(o.window) + "'";
        // Digits only, because std::stoull would accept a minus sign and wrap the value round. Ten
        // digits at most, so the number cannot exceed 9999999999, which fits unsigned long long,
        // and stoull cannot throw.
        if (o.window.find_first_not_of("0123456789") != std::string::npos || o.window.size() > 10)
            return Failure{range, VX_EXIT_USAGE};
        const unsigned long long n = std::stoull(o.window);
        if (n != 0 && (n < kMinWindow || n > kMaxWindow))
            return Failure{range, VX_EXIT_USAGE};
        // Zero passes with every protocol, since it asks for no bound; only a real limit needs
        // zmodem.
        if (n != 0 && o.code != PROTO_ZMODEM)
            return Failure{std::string("--window bounds a zmodem send; ") + protocol_name(o.code) +
                               " has no window",
                           VX_EXIT_USAGE};
        // By now n is 0 or within the window range, so a ten-digit input too big for 32 bits, such
        // as 9999999999, has to be refused above, before this narrowing.
        o.window_bytes = static_cast<uint32_t>(n);
    }
    return std::nullopt;
}

// A path of exactly kMaxPath characters still passes. The check serves both the pattern of a send
// and the finished target of a receive.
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
    // Every match is tried here, so one unreadable file fails the command before anything is sent.
    for (const std::string &file : files) {
        if (auto why = unreadable(file))
            return Failure{"cannot read '" + printable(file) + "': " + *why, VX_EXIT_NO_INPUT};
    }
    return std::nullopt;
}

// Expands the patterns in the order given into one list, and refuses any two files that would
// reach the receiver under the same name. On failure, files may already hold the matches of
// earlier patterns, so use it only after nullopt.
std::optional<Failure> check_batch(const std::vector<std::string> &patterns, int32_t protocol,
                                   std::vector<std::string> &files)
{
    files.clear();
    std::map<std::string, std::string> by_name;  // the name a file arrives under, and the file
    for (const std::string &pattern : patterns) {
        std::vector<std::string> found;
        if (auto f = check_sources(pattern, protocol, found))
            return f;
        for (const std::string &file : found) {
            // emplace leaves an existing entry alone, so when the name is taken, at points to the
            // earlier file. With logs/a.txt and then old/a.txt, both keyed a.txt, at->second is
            // still logs/a.txt and both paths can go in the message.
            auto [at, fresh] = by_name.emplace(base_name(file), file);
            if (!fresh && at->second == file)
                return Failure{"'" + printable(file) + "' is named twice", VX_EXIT_USAGE};
            if (!fresh)
                return Failure{"'" + printable(at->second) + "' and '" + printable(file) +
                                   "' would arrive under one name, '" + printable(at->first) +
                                   "'; send them in two batches",
                               VX_EXIT_USAGE};
            files.push_back(file);
        }
    }
    // check_sources only sees one pattern at a time. Two patterns matching one file each pass it,
    // and the total is caught here.
    if (!is_batch(protocol) && files.size() > 1)
        return Failure{std::string(protocol_name(protocol)) + " sends one file, not " +
                           std::to_string(files.size()) + "; use ymodem or zmodem for a batch",
                       VX_EXIT_USAGE};
    return std::nullopt;
}

// An empty dir stands for the current directory. Symbolic links are followed, so a link to a
// directory is accepted.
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
    // Both separators count, as on Windows a path may end in either '/' or a backslash. A trailing
    // one marks a directory even for XMODEM, so a missing "out/" is reported as a missing
    // directory.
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
        // Only the parent directory must exist. The file itself may exist already; the flags set
        // in apply_parameters decide what happens then.
        if (auto f = check_directory(dir_part(path)))
            return f;
        target = path;
    }
    // The length is checked on the target, not on path, because adding a separator can make it
    // longer.
    return check_path_length(target);
}

// ---- Parameters and ports --------------------------------------------

// The line check is always on: a line that goes down (a hang-up, or the
// port closed by an interrupt) ends the transfer at once.
void apply_parameters(const Options &o)
{
    // Resume covers both "resume" and no --existing at all; "skip" is expressed by setting none of
    // the three flags.
    uint32_t flags = XF_RESUME;
    if (o.existing == "overwrite")
        flags = XF_OVERWRITE;
    else if (o.existing == "rename")
        flags = XF_RENAME;
    else if (o.existing == "skip")
        flags = 0;
    // Escaping every control byte is ZMODEM's; the other engines drop it.
    const uint32_t escape = o.escape_all && o.code == PROTO_ZMODEM ? XF_WR_ESC_ALL : 0u;
    SetXferParameters(PARAM_RECV_FLAGS, static_cast<int32_t>(flags | escape));
    SetXferParameters(PARAM_SEND_FLAGS, static_cast<int32_t>(escape));

    SetXferParameters(PARAM_RECV_RETRY_LIMIT, o.retry_limit());
    SetXferParameters(PARAM_SEND_RETRY_LIMIT, o.retry_limit());

    int32_t rx = o.rx_ticks();
    // The transmit time-out is half the receive one, but never 0: rx 90 gives 45, and rx 1 halves
    // to 0 and is raised to 1. A receive time-out equal to the default keeps the library's own
    // transmit default instead.
    int32_t tx = rx == kDefaultRxTicks ? kDefaultTxTicks : std::max<int32_t>(1, rx / 2);
    SetXferParameters(PARAM_RECV_RX_TIMEOUT, rx);
    SetXferParameters(PARAM_SEND_RX_TIMEOUT, rx);
    SetXferParameters(PARAM_RECV_TX_TIMEOUT, tx);
    SetXferParameters(PARAM_SEND_TX_TIMEOUT, tx);
    SetXferParameters(PARAM_LINE_CHECK, 1);
}

// Validates the line options, then opens kPort. On success the port is left open and closing it is
// up to the caller; command only names the subcommand in the message.
std::optional<Failure> open_line(const Options &o, const char *command)
{
    if (!o.stdio && o.device.empty())
        return Failure{std::string(command) + " needs --device PATH or --stdio", VX_EXIT_USAGE};
    // -1 is what baud holds when the option was not given, so it passes here and becomes
    // kDefaultBaud below.
    if (o.baud == 0 || o.baud < -1)
        return Failure{"--baud must be a positive number of bits per second", VX_EXIT_USAGE};
    int32_t flow = PORT_FLOW_NONE;
    if (auto f = check_flow(o, flow))
        return f;
    const int32_t baud = o.baud > 0 ? o.baud : kDefaultBaud;
    // Standard input and output take neither rate nor flow control, though check_flow has still
    // had its say by then.
    int32_t r = o.stdio ? port_open_stdio(kPort, 0, 0)
                        : port_open_device_flow(kPort, o.device.c_str(), baud, flow, device_queue(), device_queue());
    if (r != 0)
        return Failure{"cannot open " + (o.stdio ? std::string("standard input and output") : o.device) + ": " +
                           open_reason(r, baud),
                       VX_EXIT_PORT};
    return std::nullopt;
}
std::string port_reason(int32_t code)
{
    char text[256];
    port_error_text(code, text, sizeof text);
    return text;
}

} // namespace vornxfer
