// The tool under the names of the lrzsz programs (sz rz sb rb sx rx, by
// symbolic links): each runs as that program does, on standard input and
// output, with its common options, so that terminal programs and scripts
// written for lrzsz run unchanged.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"

namespace vornxfer {
namespace {

// Windows names know no case and programs end in ".exe".
constexpr bool kFoldCase = std::filesystem::path::preferred_separator != '/';

// The name is compared with the base name of argv[0]. The protocol is just the starting value,
// since -X, --ymodem and -Z can replace it, while the direction stays fixed for the run and
// decides which options are accepted.
struct Program {
    const char *name;
    int32_t direction;
    int32_t protocol;
};

constexpr Program kPrograms[] = {
    {"sz", DIR_SEND, PROTO_ZMODEM},    {"rz", DIR_RECEIVE, PROTO_ZMODEM},
    {"sb", DIR_SEND, PROTO_YMODEM},    {"rb", DIR_RECEIVE, PROTO_YMODEM},
    {"sx", DIR_SEND, PROTO_XMODEM},    {"rx", DIR_RECEIVE, PROTO_XMODEM},
};

// The program name argv[0] calls for: its base name, without ".exe" and
// in lower case where names know no case.
std::string invoked_as(const char *argv0)
{
    // A null argv[0] becomes an empty name, which matches no entry of kPrograms, so the tool then
    // runs under its own command line.
    std::string name = argv0 == nullptr ? "" : argv0;
    // Both separators count on either platform. For "/usr/bin/sz" the last one is at index 8, so
    // nine characters are erased and "sz" is left. A name without a separator is kept whole.
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos)
        name.erase(0, cut + 1);
    if (kFoldCase) {
        // Lower case has to come before the suffix test, so that "RZ.EXE" becomes "rz.exe" and
        // then "rz". The lambda takes unsigned char because std::tolower is undefined for negative
        // char values.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.size() > 4 && name.ends_with(".exe"))
            name.resize(name.size() - 4);
    }
    return name;
}

// One option of the lrzsz programs: its short letter, long name, whether
// it takes a value, and which programs take it ('s' senders, 'r'
// receivers).
struct Flag {
    // '\0' marks an option with a long name alone. No character inside an argument word can equal
    // it, so the short-option lookup cannot hit such an entry.
    char letter;
    const char *name;
    bool value;
    // Parse searches this string for its role letter, so an option of the other side is reported
    // as unknown, as "rz -k" is.
    const char *who;
};

// A new entry also needs its own case in take(): a letter without one falls to the default branch
// there and selects YMODEM.
constexpr Flag kFlags[] = {
    {'y', "overwrite", false, "sr"},
    {'E', "rename", false, "sr"},
    {'p', "protect", false, "sr"},
    {'r', "resume", false, "sr"},
    {'q', "quiet", false, "sr"},
    {'v', "verbose", false, "sr"},
    {'b', "binary", false, "sr"},
    {'e', "escape", false, "sr"},
    {'k', "1k", false, "s"},
    {'c', "with-crc", false, "r"},
    {'8', "try-8k", false, "s"},
    {'w', "windowsize", true, "sr"},
    {'l', "framelen", true, "s"},
    {'t', "timeout", true, "sr"},
    {'X', "xmodem", false, "sr"},
    {'\0', "ymodem", false, "sr"},
    {'Z', "zmodem", false, "sr"},
    {'h', "help", false, "sr"},
};

// The text follows the program's own name and protocol, not the options parsed, so "sz -X --help"
// still describes ZMODEM. The receivers of a batch show no operand because run_program refuses
// names for them.
std::string usage(const Program &p)
{
    bool send = p.direction == DIR_SEND;
    std::string text = std::string("usage: ") + p.name + " [OPTIONS] " +
                       (send ? (p.protocol == PROTO_XMODEM ? "FILE" : "FILE...")
                             : (p.protocol == PROTO_XMODEM ? "FILE" : "")) +
                       "\n";
    text += std::string(send ? "Sends" : "Receives") + " files with " +
            (p.protocol == PROTO_ZMODEM ? "ZMODEM" : p.protocol == PROTO_YMODEM ? "YMODEM" : "XMODEM") +
            " on standard input and output (vornxfer as " + p.name + ").\n";
    if (send)
        text += "  -y, -E, -p, -r     accepted; the receiver decides what becomes of a file it has\n";
    else
        text += "  -y, --overwrite    a file of the name exists: replace it\n"
                "  -E, --rename       ... store under a new name\n"
                "  -p, --protect      ... refuse the file (the default)\n"
                "  -r, --resume       ... resume an interrupted file (ZMODEM)\n";
    text += "  -q, --quiet        no summary\n"
            "  -v, --verbose      the summary (the default; -vv the same)\n"
            "  -b, --binary       binary (the only mode)\n"
            "  -e, --escape       escape every control byte (ZMODEM; a receiver asks the sender too)\n";
    if (send)
        text += "  -k, --1k           1024-byte blocks (XMODEM)\n"
                "  -8, --try-8k       accepted; subpackets stay at most 1024 bytes\n"
                "  -l, --framelen N   accepted; frames are not limited\n";
    else
        text += "  -c, --with-crc     CRC-16 (XMODEM; it is asked for first in any case)\n";
    if (send && p.protocol == PROTO_ZMODEM)
        text += "  -w, --windowsize N at most N bytes unacknowledged on the line (" + std::to_string(kMinWindow) +
                " to " + std::to_string(kMaxWindow) + ";\n                     default: " + kDefaultWindowText +
                ")\n";
    else
        text += "  -w, --windowsize N accepted; the window is not limited\n";
    text += ""
            "  -t, --timeout N    time-out in tenths of a second (10 to 36000)\n"
            "  -X, --xmodem, --ymodem, -Z, --zmodem   the protocol\n"
            "(the lrzsz names are links to vornxfer; 'vornxfer --help' for its own commands)\n";
    return text;
}

// Collects the command line before it is turned into Options. A later option overwrites what an
// earlier one set, and the settings that depend on the final protocol are resolved in run_program
// once parsing has ended.
struct Parsed {
    int32_t protocol = 0;
    bool one_k = false;
    std::string existing;
    std::string existing_flag;  // the option that chose it
    bool quiet = false;
    bool escape = false;
    std::string window;  // sz -w
    // -1 means that no time-out was given. take() stores nothing below 10, so the test for a
    // positive value in run_program is enough.
    int32_t tenths = -1;
    bool help = false;
    std::vector<std::string> names;
    std::vector<std::string> ignored;  // accepted, no effect: said once
};

// Applies one option that parse has already matched to this program. The value is checked here and
// not in parse, because the range depends on the letter and, for -w, on the direction. An empty
// result means success.
std::optional<Failure> take(const Program &p, const Flag &flag, const std::string &value, Parsed &out)
{
    // The whole text must be a number: "50x" fails because end stops at the 'x', and the empty
    // text is refused by its own test. On overflow strtol returns the largest or smallest long,
    // which lies outside the ranges used here.
    auto number = [&](long lo, long hi) -> std::optional<long> {
        char *end = nullptr;
        long n = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n < lo || n > hi)
            return std::nullopt;
        return n;
    };
    // Messages use the short form even when the long one was typed, so a bad "--timeout" is
    // reported as "-t". The notes in run_program depend on this form too.
    std::string shown = flag.letter ? std::string("-") + flag.letter : std::string("--") + flag.name;
    if (std::string("yEpr").find(flag.letter) != std::string::npos && flag.letter != '\0')
        out.existing_flag = shown;
    switch (flag.letter) {
    case 'y': out.existing = "overwrite"; break;
    case 'E': out.existing = "rename"; break;
    case 'p': out.existing = "skip"; break;
    case 'r': out.existing = "resume"; break;
    case 'q': out.quiet = true; break;
    // -v takes back an earlier -q, so the last of the two wins: "-qv" prints the summary and "-vq"
    // does not.
    case 'v': out.quiet = false; break;
    case 'b': break;
    case 'e': out.escape = true; break;
    case 'k': out.one_k = true; break;
    case 'c': break;  // the receivers ask for CRC-16 first
    case '8': out.ignored.push_back(shown); break;
    case 'w':
    case 'l':
        // This check also covers the uses that have no effect, so "rz -w abc" is an error and not
        // a note. The narrower range below applies to a sender's -w alone.
        if (!number(1, 1L << 30))
            return Failure{std::string(p.name) + ": " + shown + " takes a positive number of bytes, not '" + value + "'",
                           VX_EXIT_USAGE};
        // A ZMODEM sender's window is ours too; a receiver announces no
        // buffer size, and frames are not limited.
        if (flag.letter == 'w' && p.direction == DIR_SEND) {
            if (!number(kMinWindow, kMaxWindow))
                return Failure{std::string(p.name) + ": " + shown + " takes " + std::to_string(kMinWindow) + " to " +
                                   std::to_string(kMaxWindow) + " bytes, not '" + value + "'",
                               VX_EXIT_USAGE};
            // The text is kept, not the number, because the window option is handed on as text. An
            // empty string therefore means that none was given.
            out.window = value;
        } else
            out.ignored.push_back(shown);
        break;
    case 't': {
        // 10 to 36000 tenths are 1 to 3600 seconds, the range that --timeout of the tool's own
        // commands states.
        auto n = number(10, 36000);
        if (!n)
            return Failure{std::string(p.name) + ": " + shown + " takes tenths of a second, 10 to 36000, not '" +
                               value + "'",
                           VX_EXIT_USAGE};
        out.tenths = static_cast<int32_t>(*n);
        break;
    }
    // This handles -k before -X. The other order, and sx with -k alone, is handled in run_program
    // after parsing, so "-kX" and "-Xk" both end at the 1024-byte variant.
    case 'X': out.protocol = out.one_k ? PROTO_XMODEM_1K : PROTO_XMODEM; break;
    case 'Z': out.protocol = PROTO_ZMODEM; break;
    case 'h': out.help = true; break;
    default: out.protocol = PROTO_YMODEM; break;  // --ymodem
    }
    return std::nullopt;
}

// Reads the words from left to right, options and file names in any mix, and stops at the first
// failure. Out may then be partly filled, and run_program does not use it further.
std::optional<Failure> parse(const Program &p, int argc, char **argv, Parsed &out)
{
    const char role = p.direction == DIR_SEND ? 's' : 'r';
    auto unknown = [&](const std::string &what) {
        return Failure{std::string(p.name) + ": unknown option " + what + " (see '" + p.name + " --help')",
                       VX_EXIT_USAGE};
    };
    // The pointer refers to the static table kFlags, so it stays valid after the lookup returns.
    auto find = [&](auto match) -> const Flag * {
        for (const Flag &f : kFlags) {
            if (match(f) && std::string(f.who).find(role) != std::string::npos)
                return &f;
        }
        return nullptr;
    };
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // A lone "-" is a name, which is how standard input is given. Because options_end is
        // tested first, a second "--" is taken as a file name too.
        if (options_end || arg == "-" || !arg.starts_with("-")) {
            out.names.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg.starts_with("--")) {
            std::string name = arg.substr(2), value;
            size_t eq = name.find('=');
            // The first '=' splits the word: "--timeout=50" gives the name "timeout" and the value
            // "50". Further '=' characters stay in the value.
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            }
            const Flag *flag = find([&](const Flag &f) { return name == f.name; });
            if (flag == nullptr)
                return unknown("--" + name);
            // The test is for the '=' and not for an empty value. "--timeout=" thus reaches take()
            // with an empty value and is refused there, instead of swallowing the next word.
            if (flag->value && eq == std::string::npos) {
                if (i + 1 >= argc)
                    return Failure{std::string(p.name) + ": --" + name + " needs a value", VX_EXIT_USAGE};
                value = argv[++i];
            }
            if (auto f = take(p, *flag, value, out))
                return f;
            continue;
        }
        // Short options, several in one word ("-vv", "-yq", "-t50").
        for (size_t k = 1; k < arg.size(); k++) {
            const char letter = arg[k];
            const Flag *flag = find([&](const Flag &f) { return f.letter == letter; });
            if (flag == nullptr)
                return unknown(std::string("-") + letter);
            std::string value;
            if (flag->value) {
                // The rest of the word is the value if there is any: in "-yt50", y is applied
                // first and t then gets "50". With "-t 50" the next word is used up, even if it
                // starts with a dash.
                if (k + 1 < arg.size())
                    value = arg.substr(k + 1);
                else if (i + 1 < argc)
                    value = argv[++i];
                else
                    return Failure{std::string(p.name) + ": -" + letter + " needs a value", VX_EXIT_USAGE};
                // The remaining letters were the value, so the loop over this word must end here.
                // Otherwise the digits of "-t50" would be looked up as options.
                k = arg.size();
            }
            if (auto f = take(p, *flag, value, out))
                return f;
        }
    }
    return std::nullopt;
}

int run_program(const Program &p, int argc, char **argv, const Context &c)
{
    Parsed parsed;
    parsed.protocol = p.protocol;
    // lrzsz's receivers leave a file that exists alone unless told.
    parsed.existing = "skip";
    if (auto f = parse(p, argc, argv, parsed))
        return c.fail(*f);
    // Help comes after the complete parse, so a bad option beside it is still an error, but before
    // the checks on file names, so that "sz --help" needs no file.
    if (parsed.help) {
        c.out << usage(p);
        return VX_EXIT_OK;
    }
    int32_t code = parsed.protocol;
    if (code == PROTO_XMODEM && parsed.one_k)
        code = PROTO_XMODEM_1K;

    Options o;
    // The options carry the protocol as text. parse_protocol accepts a code in decimal digits as
    // well as a name.
    o.protocol = std::to_string(code);
    o.stdio = true;
    o.quiet = parsed.quiet;
    o.existing = parsed.existing;
    // 25 tenths become 2.5 seconds. The given flag is set by hand because the option counting done
    // for the tool's own commands does not happen on this path.
    if (parsed.tenths > 0) {
        o.timeout = parsed.tenths / 10.0;
        o.timeout_given = true;
    }
    // This waits until parsing is over because a later -X or -Z may still change the protocol.
    if (code == PROTO_ZMODEM)
        o.window = parsed.window;
    else if (!parsed.window.empty())
        parsed.ignored.push_back("-w");  // XMODEM and YMODEM wait for every block anyway
    if (parsed.escape && code == PROTO_ZMODEM)
        o.escape_all = true;
    else if (parsed.escape)
        parsed.ignored.push_back("-e");  // XMODEM and YMODEM escape nothing
    if (p.direction == DIR_SEND) {
        // What becomes of a file that exists is the receiver's choice with
        // this sender: it offers every file without a request.
        if (!parsed.existing_flag.empty())
            parsed.ignored.push_back(parsed.existing_flag);
        if (parsed.names.empty())
            return c.fail({std::string(p.name) + ": give the files to send (see '" + p.name + " --help')",
                           VX_EXIT_USAGE});
        o.paths = parsed.names;
    } else {
        // A protocol without a batch carries no file name, so exactly one must be given here. A
        // batch brings its own names, and a name on the command line is refused rather than
        // silently dropped.
        if (xfer_protocol_is_batch(code) == 0) {
            if (parsed.names.size() != 1)
                return c.fail({std::string(p.name) + ": give the one file to write (XMODEM carries no name)",
                               VX_EXIT_USAGE});
        } else if (!parsed.names.empty()) {
            return c.fail({std::string(p.name) + ": the files arrive under the names they are sent with, into "
                               "the current directory; '" + printable(parsed.names.front()) + "' is not taken",
                           VX_EXIT_USAGE});
        }
        o.paths = parsed.names.empty() ? std::vector<std::string>{"."} : parsed.names;
    }
    // The note goes to the error stream, since standard output is the line of the transfer and
    // extra text would mix with the protocol's bytes.
    if (!parsed.quiet && !parsed.ignored.empty()) {
        std::string list;
        for (const std::string &flag : parsed.ignored) {
            // Drops repeats: "-l 512 -l 1024" records "-l" twice and lists it once. Searching for
            // a substring is enough because the entries are a dash and one letter.
            if (list.find(flag) == std::string::npos)
                list += (list.empty() ? "" : ", ") + flag;
        }
        c.err << p.name << ": note: " << list << (parsed.ignored.size() == 1 ? " has" : " have")
              << " no effect here\n";
    }
    return p.direction == DIR_SEND ? cmd_send(c, o) : cmd_receive(c, o);
}

} // namespace

// An empty result means that the program was not called by one of the lrzsz names, and the caller
// goes on with the tool's own command line. The comparison is exact, so "vornxfer" itself gets
// there.
std::optional<int> run_as_lrzsz(int argc, char **argv, const Context &c)
{
    std::string name = invoked_as(argc > 0 ? argv[0] : nullptr);
    for (const Program &p : kPrograms) {
        if (name == p.name)
            return run_program(p, argc, argv, c);
    }
    return std::nullopt;
}

} // namespace vornxfer
