// The tool's command line: the protocol names, the options of each
// command, and the entry points that parse them and run the command.
#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "vornxfer_cli.h"
#include "xfer_protocols.h"

namespace vornxfer {
// The codes and their names are the library's table (xfer_protocols.h);
// the tool only reads it.
std::string protocol_names()
{
    std::string names;
    // Codes run from 0 to the count without gaps, and each must have a name, because building a
    // std::string from a null pointer is undefined.
    for (int32_t code = 0; code < XFER_PROTOCOL_COUNT; ++code)
        names += (names.empty() ? "" : ", ") + std::string(xfer_protocol_name(code));
    return names;
}

// "0-7": the codes a user may give instead of a name.
std::string protocol_codes()
{
    return "0-" + std::to_string(XFER_PROTOCOL_COUNT - 1);
}

// Takes its own copy since it lowers the text in place: "ZModem" matches "zmodem". Codes match as
// exact decimal text, so "07" is not taken for 7. Unknown text gives an empty result, and
// reporting it is left to the caller.
std::optional<int32_t> parse_protocol(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (int32_t code = 0; code < XFER_PROTOCOL_COUNT; ++code) {
        if (text == xfer_protocol_name(code) || text == std::to_string(code))
            return code;
    }
    return std::nullopt;
}

const char *protocol_name(int32_t code)
{
    // A code without a name yields "?", so callers can print the result without a test for null.
    const char *name = xfer_protocol_name(code);
    return name != nullptr ? name : "?";
}

bool is_batch(int32_t protocol)
{
    return xfer_protocol_is_batch(protocol) != 0;
}

// The block an XMODEM sender fills up with 0x1A; a batch announces the size.
int pad_block(int32_t protocol)
{
    // 0 tells the caller that there is nothing to fill up, so the batch test has to come before
    // the block length is asked for.
    if (is_batch(protocol))
        return 0;
    return xfer_protocol_block_len(protocol);
}

namespace {

// ---- Arguments -------------------------------------------------------

void add_protocol(CLI::App *cmd, Options &o)
{
    cmd->add_option("-p,--protocol", o.protocol,
                    "protocol: " + protocol_names() + ", or its code " + protocol_codes() + " (default zmodem)");
}

// Ticks as the seconds a user gives: "10", "2.5".
std::string seconds_text(int32_t ticks)
{
    std::string text = std::to_string(ticks / TICKS_PER_SECOND);
    // The remainder is multiplied before the division, which would otherwise give 0. If a second
    // had 60 ticks, 150 ticks would leave 30, then 30 * 10 / 60 = 5, and the text would be "2.5".
    // Finer parts are cut off, not rounded.
    int32_t tenths = (ticks % TICKS_PER_SECOND) * 10 / TICKS_PER_SECOND;
    return tenths == 0 ? text : text + "." + std::to_string(tenths);
}

void add_common(CLI::App *cmd, Options &o)
{
    // The commands share one Options, but each call creates a separate option object. The pointers
    // are kept so that run can ask after parsing whether the user gave the option, which the value
    // alone cannot tell when it equals the default.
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
    auto *flow = cmd->add_option("--flow", o.flow,
                                 "flow control of the device: none (default), rtscts (hardware), "
                                 "or xonxoff (software; zmodem only)");
    // Standard input and output have no device settings, so combining --stdio with one of these
    // three is a parse error and ends as bad usage.
    device->excludes(stdio);
    baud->excludes(stdio);
    flow->excludes(stdio);
}

void add_existing(CLI::App *cmd, Options &o)
{
    cmd->add_option("--existing", o.existing,
                    "a received file whose name exists: resume (default; the library gives the "
                    "new file a unique name), overwrite, rename, or skip (refuse the file)");
}

void add_window(CLI::App *cmd, Options &o)
{
    cmd->add_option("--window", o.window,
                    "zmodem: bytes sent ahead of the receiver's acknowledgement, " + std::to_string(kMinWindow) +
                        " to " + std::to_string(kMaxWindow) +
                        ", or 0 for no limit beyond the receiver's buffer (default: " + kDefaultWindowText + ")")
        ->type_name("BYTES");
}

std::string first_lower(std::string text)
{
    // Lowers a sentence's capital but leaves abbreviations alone: "Unknown" becomes "unknown",
    // while "USB" stays because its second letter is a capital. The size test guards the access to
    // that letter.
    if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Declares the commands, parses, then runs the one that was chosen. The commands bind their
// options to the same Options object, which works because exactly one command is accepted per run.
int run(int argc, char **argv, const Context &c)
{
    Options o;
    CLI::App app{"vornxfer: files over a serial line with XMODEM, YMODEM and ZMODEM", "vornxfer"};
    // On Windows CLI11 would otherwise read a word that starts with '/' as an option, and a path
    // written that way could not be given.
    app.allow_windows_style_options(false);
    app.require_subcommand(1, 1);
    app.set_version_flag("--version", "vornxfer 1.0.0");
    app.footer("Exit status: the transfer's status (0 complete, 1 failed, 2 file error, 3 aborted, "
               "5 cancelled, 12 out of memory, 13 line down); 64 bad usage, 65 loopback files differ, "
               "66 nothing to send or no such file or directory, 74 the line would not open.");

    CLI::App *send = app.add_subcommand(
        "send", "send files and the files patterns match as one batch, or standard input (-)");
    add_protocol(send, o);
    add_line(send, o);
    add_common(send, o);
    add_window(send, o);
    send->add_option("--name", o.stdin_name,
                     "with FILE '-': the name standard input is sent under (its size is announced)");
    send->add_option("FILE|PATTERN", o.paths,
                     "files or wildcard patterns ('logs/*.txt'), sent in the order given as one batch")
        ->required()
        ->type_name("");

    CLI::App *receive = app.add_subcommand("receive", "receive into a directory (batch) or a file (XMODEM)");
    add_protocol(receive, o);
    add_line(receive, o);
    add_existing(receive, o);
    add_common(receive, o);
    receive->add_option("PATH", o.paths,
                        "directory for a batch (default: the current one, as rz), file to write for XMODEM")
        ->expected(0, 1);

    // Loopback declares its own --baud and does not use add_line, because its line is simulated
    // and has neither a device nor flow control.
    CLI::App *loopback = app.add_subcommand(
        "loopback", "send PATTERN over a simulated line to DIR and compare what arrives");
    add_protocol(loopback, o);
    loopback->add_option("--baud", o.baud, "line rate in bits per second (default unlimited)");
    loopback->add_option("--ber", o.ber, "bit error rate of the line, e.g. 1e-5 (default 0)");
    loopback->add_option("--seed", o.seed, "seed of the line noise (default 1)");
    add_existing(loopback, o);
    add_window(loopback, o);
    add_common(loopback, o);
    loopback->add_option("PATTERN... DIR", o.paths, "files or patterns to send, then the directory to receive into")
        ->required()
        ->type_name("");

    CLI::App *ports = app.add_subcommand(
        "ports", "list the serial devices of this machine with what identifies them (USB ids, "
                 "serial number, product, /dev/serial/by-id name)");
    // A directory standing for / where sysfs is read: for tests and for
    // looking at another system's tree.
    ports->add_option("--system-root", o.system_root)->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 also throws for --help and --version, with exit code 0. These are normal results,
        // so the library prints them itself and they do not go through the error wording below.
        if (e.get_exit_code() == 0)
            return app.exit(e, c.out, c.err);
        // Holds the command the user had reached, so that the closing hint reads "vornxfer send
        // --help" and not just "vornxfer --help".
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
        // The words left over are those of the command that was reached, or of the tool itself if
        // there was none. In the second case the first of them is taken as a mistyped command. A
        // leftover word without a dash after a valid command keeps CLI11's own message.
        std::vector<std::string> stray = at->remaining();
        if (at == &app && !stray.empty())
            what = "unknown command '" + stray.front() + "' (use send, receive, loopback or ports)";
        else if (at == &app)
            what = "give a command: send, receive, loopback or ports";
        else if (!stray.empty() && stray.front().starts_with("-"))
            what = "unknown option " + stray.front();
        // Errors are printed here and not by app.exit, which gives them one line, the same form as
        // the tool's other messages, and the usage status instead of CLI11's own codes.
        c.err << "vornxfer: " << first_lower(what) << " (see 'vornxfer" << where << " --help')\n";
        return VX_EXIT_USAGE;
    }
    // The options of the commands that were not chosen have a count of 0, so looping over the
    // whole list gives the answer for the chosen one.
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
    // One command is certain to have been parsed by now, so what remains after the three tests is
    // ports.
    return cmd_ports(c, o.system_root);
}

} // namespace
} // namespace vornxfer

namespace {

// The outer frame of both entry points: exceptions end here as a message and a status, so they do
// not pass into the caller.
int run_guarded(int argc, char **argv, const vornxfer::Context &c)
{
    try {
        // The lrzsz names come first because their options follow other rules than the CLI11
        // commands. The condition tests whether a status is present, not its value, so a status of
        // 0 returns here as well.
        if (auto status = vornxfer::run_as_lrzsz(argc, argv, c))
            return *status;
        return vornxfer::run(argc, argv, c);
    } catch (const std::exception &e) {
        c.err << "vornxfer: internal error: " << e.what() << '\n';
    } catch (...) {
        c.err << "vornxfer: internal error\n";
    }
    return VX_EXIT_SOFTWARE;
}

} // namespace

// For callers that bring their own streams: they say whether the error stream is a terminal, and
// the last member of Context keeps its default.
int vornxfer_run(int argc, char **argv, std::ostream &out, std::ostream &err, bool err_is_terminal)
{
    return run_guarded(argc, argv, vornxfer::Context{out, err, err_is_terminal});
}

int vornxfer_main(int argc, char **argv, std::ostream &out, std::ostream &err)
{
    // The two questions about the process's standard error make sense just when err is that very
    // stream, so the addresses are compared. With another stream both answers are false and the
    // functions are not called.
    bool real_stderr = &err == &std::cerr;
    return run_guarded(argc, argv,
                       vornxfer::Context{out, err, real_stderr && vornxfer::stderr_is_terminal(),
                                         real_stderr && vornxfer::stderr_is_stdio_line()});
}
