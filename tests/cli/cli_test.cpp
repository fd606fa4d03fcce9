// The vornxfer tool, run in-process: bad input, loopback transfers, the
// options that reach the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/leak_check.h"
#include "support/tempdir.h"
#include "vornxf32.h"
#include "cli_internal.h"
#include "files/xfer_files.h"
#include "vornxfer_cli.h"
#include "cli/cli_run.h"

namespace fs = std::filesystem;

namespace {

using cli_test::Outcome;
using cli_test::vornxfer;

// The tool by another name, as a link to it calls it.
Outcome called(const std::string &name, std::vector<std::string> args)
{
    args.insert(args.begin(), "/usr/libexec/vornxfer/" + name);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    int status = vornxfer_run(static_cast<int>(args.size()), argv.data(), out, err, false);
    return {status, out.str(), err.str()};
}

std::string pattern_bytes(size_t size, uint32_t seed)
{
    std::string data(size, '\0');
    for (char &c : data) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return data;
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A source directory with a small batch and an empty receive directory.
// Loopbacks run on the virtual clock: line time and time-outs take no real
// time, and the noise of a seed hits the same bytes every run.
class Files : public vorn_test::NoLeaks {
protected:
    void SetUp() override
    {
        vorn_test::NoLeaks::SetUp();
        clock_set_virtual(1);
        fs::create_directory(src());
        fs::create_directory(dst());
        write_file(src("a.bin"), pattern_bytes(3000, 1));
        write_file(src("b.txt"), pattern_bytes(20000, 2));
        write_file(src("empty"), "");
    }
    void TearDown() override
    {
        clock_set_virtual(0);
        vorn_test::NoLeaks::TearDown();  // no file or search left open by the tool
    }
    std::string src(const std::string &name = "") const
    {
        return name.empty() ? tmp.file("src") : (fs::path(tmp.file("src")) / name).string();
    }
    std::string dst(const std::string &name = "") const
    {
        return name.empty() ? tmp.file("dst") : (fs::path(tmp.file("dst")) / name).string();
    }
    std::string all() const { return (fs::path(src()) / "*").string(); }
    std::vector<std::string> received() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dst()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    vorn_test::TempDir tmp;
};

// ---- Bad input ---------------------------------------------------------

struct BadInput {
    const char *what;
    std::vector<std::string> args;  // "SRC", "DST", "ALL" stand for the fixture's paths
    int status;
    const char *message;
};

class BadInputTest : public Files, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, OneLineAndExitStatus)
{
    const BadInput &c = GetParam();
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
        if (a == "SRC") args.push_back(src());
        else if (a == "DST") args.push_back(dst());
        else if (a == "ALL") args.push_back(all());
        else if (a.starts_with("SRC/")) args.push_back(src(a.substr(4)));
        else if (a.starts_with("DST/")) args.push_back(dst(a.substr(4)));
        else args.push_back(a);
    }
    Outcome r = vornxfer(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("vornxfer: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(received().empty());
}

// Every case that names a device names one that does not exist: the input
// is checked before any line is opened, so its message wins.
INSTANTIATE_TEST_SUITE_P(Cli, BadInputTest, ::testing::Values(
    BadInput{"no_command", {}, 64, "give a command"},
    BadInput{"unknown_command", {"fetch"}, 64, "fetch"},
    BadInput{"unknown_option", {"send", "-p", "ymodem", "--stdio", "--speed", "9600", "SRC/a.bin"}, 64, "--speed"},
    BadInput{"unknown_protocol", {"send", "-p", "kermit", "--stdio", "SRC/a.bin"}, 64, "unknown protocol 'kermit'"},
    BadInput{"protocol_code_8", {"loopback", "-p", "8", "SRC/a.bin", "DST"}, 64, "unknown protocol '8'"},
    BadInput{"no_line", {"send", "-p", "ymodem", "SRC/a.bin"}, 64, "--device PATH or --stdio"},
    BadInput{"device_and_stdio", {"receive", "-p", "ymodem", "--stdio", "--device", "/dev/none", "DST"}, 64, "excludes"},
    BadInput{"bad_existing", {"receive", "-p", "ymodem", "--stdio", "--existing", "keep", "DST"}, 64, "unknown --existing 'keep'"},
    BadInput{"bad_timeout", {"loopback", "-p", "ymodem", "--timeout", "-2", "ALL", "DST"}, 64, "--timeout"},
    // Every value given is checked; none stands for the default.
    BadInput{"timeout_0", {"loopback", "-p", "ymodem", "--timeout", "0", "ALL", "DST"}, 64, "--timeout must be between 1 and 3600"},
    BadInput{"timeout_nan", {"loopback", "-p", "ymodem", "--timeout", "nan", "ALL", "DST"}, 64, "--timeout must be between 1 and 3600"},
    BadInput{"timeout_too_short", {"loopback", "-p", "ymodem", "--timeout", "0.5", "ALL", "DST"}, 64, "between 1 and 3600"},
    BadInput{"retries_minus_1", {"loopback", "-p", "ymodem", "--retries", "-1", "ALL", "DST"}, 64, "--retries must be between 0 and 1000"},
    BadInput{"bad_retries", {"loopback", "-p", "ymodem", "--retries", "many", "ALL", "DST"}, 64, "--retries"},
    BadInput{"bad_ber", {"loopback", "-p", "ymodem", "--ber", "2", "ALL", "DST"}, 64, "--ber"},
    BadInput{"window_too_small", {"send", "--stdio", "--window", "1023", "SRC/a.bin"}, 64, "--window takes 0 (no limit) or 1024 to 1073741824 bytes, not '1023'"},
    BadInput{"window_too_large", {"loopback", "--window", "1073741825", "ALL", "DST"}, 64, "not '1073741825'"},
    BadInput{"window_not_a_number", {"loopback", "--window", "16K", "ALL", "DST"}, 64, "not '16K'"},
    BadInput{"window_negative", {"loopback", "--window", "-5", "ALL", "DST"}, 64, "--window"},
    BadInput{"window_huge_digits", {"loopback", "--window", "99999999999999999999", "ALL", "DST"}, 64, "--window takes"},
    BadInput{"window_not_zmodem", {"loopback", "-p", "ymodem", "--window", "4096", "ALL", "DST"}, 64, "--window bounds a zmodem send; ymodem has no window"},
    BadInput{"window_on_receive", {"receive", "--stdio", "--window", "4096", "DST"}, 64, "--window"},
    BadInput{"pattern_matches_nothing", {"send", "-p", "ymodem", "--device", "/dev/none", "SRC/*.log"}, 66, "no file matches"},
    BadInput{"file_missing", {"loopback", "-p", "xmodem", "SRC/c.bin", "DST"}, 66, "does not exist"},
    BadInput{"directory_as_file", {"send", "-p", "ymodem", "--device", "/dev/none", "SRC"}, 66, "is a directory"},
    BadInput{"xmodem_batch", {"loopback", "-p", "xmodem-1k", "ALL", "DST"}, 64, "sends one file, but"},
    BadInput{"xmodem_two_names", {"send", "-p", "xmodem", "--stdio", "SRC/a.bin", "SRC/b.txt"}, 64, "sends one file, not 2"},
    BadInput{"send_name_twice", {"send", "-p", "ymodem", "--stdio", "SRC/a.bin", "ALL"}, 64, "named twice"},
    BadInput{"send_two_under_one_name", {"send", "-p", "zmodem", "--stdio", "SRC/a.bin", "DST/../src/a.bin"}, 64, "under one name"},
    BadInput{"send_second_matches_nothing", {"send", "-p", "ymodem", "--device", "/dev/none", "SRC/a.bin", "SRC/*.log"}, 66, "no file matches"},
    BadInput{"stdin_without_name", {"send", "-p", "zmodem", "--device", "/dev/none", "-"}, 64, "give the name it goes under with --name"},
    BadInput{"stdin_name_with_path", {"send", "--name", "../x", "--device", "/dev/none", "-"}, 64, "plain file name, not '../x'"},
    BadInput{"stdin_on_stdio", {"send", "--name", "x", "--stdio", "-"}, 64, "standard input is the line"},
    BadInput{"stdin_with_files", {"send", "--name", "x", "--device", "/dev/none", "-", "SRC/a.bin"}, 64, "sent alone"},
    BadInput{"stdin_no_line", {"send", "--name", "x", "-"}, 64, "send needs --device PATH"},
    BadInput{"name_without_stdin", {"send", "--name", "x", "--device", "/dev/none", "SRC/a.bin"}, 64, "--name names standard input"},
    BadInput{"xmodem_receive_needs_a_file", {"receive", "-p", "xmodem", "--stdio"}, 64, "give the file to write"},
    BadInput{"receive_dir_missing", {"receive", "-p", "ymodem", "--device", "/dev/none", "DST/sub/"}, 66, "does not exist"},
    BadInput{"receive_dir_missing_no_separator", {"receive", "-p", "ymodem", "--device", "/dev/none", "DST/sub"}, 66, "receive directory"},
    BadInput{"receive_dir_is_a_file", {"receive", "-p", "ymodem-g", "--stdio", "SRC/a.bin"}, 66, "is not a directory"},
    BadInput{"receive_file_dir_missing", {"receive", "-p", "xmodem", "--stdio", "DST/sub/x.bin"}, 66, "does not exist"},
    BadInput{"xmodem_into_directory", {"receive", "-p", "xmodem", "--stdio", "DST"}, 64, "is a directory"},
    BadInput{"loopback_dir_missing", {"loopback", "-p", "ymodem", "ALL", "DST/sub"}, 66, "does not exist"},
    BadInput{"loopback_no_dir", {"loopback", "-p", "ymodem", "ALL"}, 64, "PATTERN to send and a DIR"},
    BadInput{"loopback_into_source", {"loopback", "-p", "ymodem", "ALL", "SRC"}, 64, "holds the files being sent"}),
    [](const auto &info) { return std::string(info.param.what); });

// ---- The lrzsz names ------------------------------------------------------

// Under an lrzsz name the tool takes that program's options; what it cannot
// take is one clear line and 64, before the line is touched.
TEST(Cli, LrzszNamesCheckTheirOptions)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {"sz", {"-Q", "x"}, "sz: unknown option -Q"},
        {"sz", {"--tcp-server", "x"}, "sz: unknown option --tcp-server"},
        {"sz", {"-c", "reboot"}, "sz: unknown option -c"},  // no remote commands
        {"rz", {"-k"}, "rz: unknown option -k"},
        {"sz", {"-q"}, "sz: give the files to send"},
        {"rx", {"-c"}, "rx: give the one file to write"},
        {"rb", {"name.bin"}, "'name.bin' is not taken"},
        {"rz", {"-t", "5"}, "-t takes tenths of a second, 10 to 36000, not '5'"},
        {"sz", {"-t"}, "-t needs a value"},
        {"sz", {"-w", "x", "a"}, "-w takes a positive number of bytes"},
        {"sz", {"-w", "512", "a"}, "sz: -w takes 1024 to 1073741824 bytes, not '512'"},
    };
    for (const Case &c : cases) {
        Outcome r = called(c.name, c.args);
        EXPECT_EQ(r.status, 64) << c.name << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    Outcome help = called("SB.EXE", {"--help"});
    if (fs::path::preferred_separator == '/') {
        EXPECT_EQ(help.out.find("usage: sb"), std::string::npos) << "names have case and no .exe here: not sb";
    } else {
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("usage: sb [OPTIONS] FILE..."), std::string::npos) << help.out;
    }
    Outcome combined = called("rx", {"-vvh"});
    EXPECT_EQ(combined.status, 0) << combined.err;
    EXPECT_NE(combined.out.find("usage: rx [OPTIONS] FILE"), std::string::npos) << combined.out;
    // Options with no effect are said to have none, not silently taken.
    Outcome noted = called("sz", {"-y8", "--windowsize=4096", "/nonexistent/x"});
    EXPECT_NE(noted.err.find("sz: note: -8, -y have no effect here"), std::string::npos) << noted.err;
    EXPECT_EQ(noted.status, 66) << noted.err;
    // A window is ZMODEM's: sz -X waits for each block anyway.
    Outcome xmodem = called("sz", {"-X", "-w", "4096", "/nonexistent/x"});
    EXPECT_NE(xmodem.err.find("sz: note: -w has no effect here"), std::string::npos) << xmodem.err;
}

// ---- Paths as typed -----------------------------------------------------

// Windows users spell a backslash '/', and Win32 takes it, but the library
// splits local paths at backslash and colon only: the tool turns each '/'
// into a backslash and leaves every other byte as typed (names are in the
// system's code page).  On POSIX the path stays as it is.
constexpr bool kWindowsPaths = fs::path::preferred_separator != '/';
constexpr char kSep = static_cast<char>(fs::path::preferred_separator);

TEST(Cli, LocalPathsSplitWhereTheUserMeant)
{
    struct Local {
        const char *typed, *on_windows;
    };
    const Local locals[] = {
        {"in/", "in\\"},
        {"in/sub/", "in\\sub\\"},
        {"out/*.bin", "out\\*.bin"},
        {"C:/x/caf\xe9.bin", "C:\\x\\caf\xe9.bin"},
        {"a\\b/c", "a\\b\\c"},
        {"plain.bin", "plain.bin"},
    };
    for (const Local &c : locals)
        EXPECT_EQ(vornxfer::local_path(c.typed), kWindowsPaths ? c.on_windows : c.typed) << c.typed;

    // Directory part and name, split as the library splits a local path.
    struct Split {
        const char *path, *dir_on_windows, *dir_on_posix;
    };
    const Split splits[] = {
        {"in\\x.bin", "in\\", ""},
        {"in/x.bin", "in/", "in/"},
        {"C:x.bin", "C:", ""},
        {"/x.bin", "/", "/"},
        {"x.bin", "", ""},
        {"in/", "in/", "in/"},
    };
    for (const Split &c : splits) {
        std::string dir = kWindowsPaths ? c.dir_on_windows : c.dir_on_posix;
        EXPECT_EQ(vornxfer::dir_part(c.path), dir) << c.path;
        EXPECT_EQ(vornxfer::base_name(c.path), std::string(c.path).substr(dir.size())) << c.path;
    }
    EXPECT_EQ(vornxfer::with_separator("in"), std::string("in") + kSep);
    EXPECT_EQ(vornxfer::with_separator("in/"), "in/");
    EXPECT_EQ(vornxfer::with_separator("C:"), kWindowsPaths ? "C:" : "C:/");
}

// Every local path of every command spelt with '/' only, as a Windows user
// types it: the files go where the user meant, and the messages show the
// path as the library got it.
TEST_F(Files, SlashedPathsReachTheLibraryConverted)
{
    auto slashed = [](std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    };
    const std::string name = "caf\xe9.bin";  // a code-page byte, not UTF-8
    write_file(src() + kSep + name, pattern_bytes(768, 5));  // whole XMODEM blocks: no fill
    fs::create_directory(dst("sub"));
    const std::string sub = dst() + kSep + "sub" + kSep;
    const std::string none = dst() + kSep + "no-such-device";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string message;           // in the tool's messages
        std::vector<std::string> got;  // names in DST/sub afterwards
    };
    const Case cases[] = {
        {"batch pattern and directory",
         {"loopback", "-p", "ymodem", slashed(src()) + "/*.bin", slashed(dst()) + "/sub/"}, 0,
         "2 files received intact", {"a.bin", name}},
        {"xmodem file into a directory without separator",
         {"loopback", "-p", "xmodem", slashed(src()) + "/" + name, slashed(dst()) + "/sub"}, 0,
         "1 file received intact", {name}},
        {"send pattern", {"send", "-p", "ymodem", "--device", none, slashed(src()) + "/*.bin"}, VX_EXIT_PORT,
         "cannot open " + none, {}},
        {"receive directory", {"receive", "-p", "ymodem", "--device", none, slashed(dst()) + "/sub/"}, VX_EXIT_PORT,
         "cannot open " + none, {}},
        {"missing receive directory", {"receive", "-p", "ymodem", "--stdio", slashed(dst()) + "/nodir/"}, VX_EXIT_NO_INPUT,
         "receive directory '" + dst() + kSep + "nodir" + kSep + "' does not exist", {}},
        {"missing directory of an xmodem file", {"receive", "-p", "xmodem", "--stdio", slashed(dst()) + "/nodir/x.bin"},
         VX_EXIT_NO_INPUT, "receive directory '" + dst() + kSep + "nodir" + kSep + "' does not exist", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &e : fs::directory_iterator(dst("sub")))
            fs::remove(e.path());
        Outcome r = vornxfer(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
        EXPECT_EQ(received(), (std::vector<std::string>{"sub"})) << "a file landed beside the directory";
        size_t files = 0;
        for ([[maybe_unused]] const auto &e : fs::directory_iterator(dst("sub")))
            files++;
        EXPECT_EQ(files, c.got.size());
        for (const std::string &got : c.got)
            EXPECT_TRUE(read_file(sub + got) == read_file(src() + kSep + got)) << got << " differs or is missing";
    }
}

TEST_F(Files, DeviceThatCannotBeOpenedGivesTheSystemsReason)
{
    std::string device = dst("no-such-device");
    Outcome r = vornxfer({"send", "-p", "ymodem", "--device", device, src("a.bin")});
    EXPECT_EQ(r.status, VX_EXIT_PORT);
    std::string head = "vornxfer: cannot open " + device + ": ";
    ASSERT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_GT(r.err.size(), head.size() + 3) << "no reason given: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Files, UnreadableFileIsRefusedBeforeTheLineOpens)
{
    fs::permissions(src("a.bin"), fs::perms::none);
    if (std::ifstream(src("a.bin"))) {
        fs::permissions(src("a.bin"), fs::perms::owner_all);
        GTEST_SKIP() << "these rights read any file";
    }
    Outcome r = vornxfer({"send", "-p", "ymodem", "--device", dst("none"), all()});
    fs::permissions(src("a.bin"), fs::perms::owner_all);
    EXPECT_EQ(r.status, VX_EXIT_NO_INPUT);
    EXPECT_NE(r.err.find("cannot read '" + src("a.bin") + "': "), std::string::npos) << r.err;
}

// ---- Loopback ----------------------------------------------------------

// The window reaches the sender through the tool's progress callback; with
// one smaller than the batch the sender must take ZACKs to go on, and the
// batch still arrives whole (the bound on what is in flight is the
// engine's, tested there).  0 is no window.
TEST_F(Files, ZmodemWindowedBatchArrivesIntact)
{
    for (const char *window : {"1024", "4096", "0"}) {
        SCOPED_TRACE(window);
        Outcome r = vornxfer({"loopback", "--baud", "115200", "--window", window, all(), dst()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("loopback: 3 files received intact"), std::string::npos) << r.out;
        std::filesystem::remove_all(dst());
        std::filesystem::create_directories(dst());
    }
}

TEST_F(Files, YmodemBatchArrivesIntact)
{
    Outcome r = vornxfer({"loopback", "-p", "ymodem", all(), dst()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("loopback: 3 files received intact"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("looped back 3 files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": complete"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress drawn on a non-terminal";
    ASSERT_EQ(received(), (std::vector<std::string>{"a.bin", "b.txt", "empty"}));
    for (const char *name : {"a.bin", "b.txt", "empty"})
        EXPECT_EQ(read_file(dst(name)), read_file(src(name))) << name;
}

// Several names and patterns go out as one batch in the order given, and
// a second run into the same directory meets the first one's files: kept
// (ZMODEM's receiver has them whole) or stored under new names (YMODEM),
// never reported as differing.
TEST_F(Files, NamesAndPatternsAsOneBatchInOrder)
{
    write_file(src("c.log"), pattern_bytes(500, 5));
    for (const char *protocol : {"zmodem", "ymodem"}) {
        SCOPED_TRACE(protocol);
        for (const auto &e : fs::directory_iterator(dst()))
            fs::remove(e.path());
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            Outcome r = vornxfer({"loopback", "-p", protocol, src("b.txt"), src("*.log"), src("a.bin"), dst()});
            ASSERT_EQ(r.status, 0) << r.err << r.out;
            EXPECT_NE(r.out.find("loopback: 3 files received intact"), std::string::npos) << r.out;
            size_t b = r.out.find("ok  b.txt"), c = r.out.find("ok  c.log"), a = r.out.find("ok  a.bin");
            EXPECT_TRUE(b < c && c < a && a != std::string::npos) << r.out;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') - (run == 1 && *protocol == 'y' ? 3 : 0), 1)
                << "one transfer, one summary: " << r.err;
        }
        EXPECT_EQ(received().size(), *protocol == 'z' ? 3u : 6u);
    }
}

// --quiet hides the summary of a good run, never why a run failed.
TEST_F(Files, QuietStillSaysWhyItFailed)
{
    ASSERT_EQ(vornxfer({"loopback", "-p", "ymodem", "--quiet", src("a.bin"), dst()}).status, 0);
    Outcome r = vornxfer({"loopback", "-p", "ymodem", "--quiet", "--existing", "skip", src("a.bin"), dst()});
    EXPECT_EQ(r.status, XFER_FILE_ERROR);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vornxfer: file error: '")) << r.err;
    EXPECT_NE(r.err.find("--existing skip refuses it (status 2)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("looped back"), std::string::npos) << r.err;
}

// XMODEM carries no name and pads the last block: the copy is DIR/<base
// name>, the source followed by 0x1A up to the 128-byte block.
TEST_F(Files, XmodemOneFileArrivesPadded)
{
    Outcome r = vornxfer({"loopback", "-p", "xmodem", src("a.bin"), dst()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 file received intact"), std::string::npos) << r.out;
    std::string sent = read_file(src("a.bin")), got = read_file(dst("a.bin"));
    ASSERT_EQ(got.size(), (sent.size() + 127) / 128 * 128);
    EXPECT_EQ(got.substr(0, sent.size()), sent);
    EXPECT_EQ(got.substr(sent.size()), std::string(got.size() - sent.size(), '\x1a'));
}

// Every XMODEM/YMODEM code through the tool: the copy lands under the
// source's name, with the fill of its protocol's block size, and the
// tool's own comparison accepts it.
struct Code {
    const char *name;
    size_t fill_block;  // 0: a batch protocol, which sends the exact size
};

class CodeTest : public Files, public ::testing::WithParamInterface<Code> {};

TEST_P(CodeTest, OneFileLoopsBackIntact)
{
    const Code &c = GetParam();
    Outcome r = vornxfer({"loopback", "-p", c.name, src("a.bin"), dst()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 file received intact"), std::string::npos) << r.out;
    std::string sent = read_file(src("a.bin")), got = read_file(dst("a.bin"));
    size_t size = c.fill_block == 0 ? sent.size() : (sent.size() + c.fill_block - 1) / c.fill_block * c.fill_block;
    ASSERT_EQ(got.size(), size);
    EXPECT_EQ(got.substr(0, sent.size()), sent);
    EXPECT_EQ(got.substr(sent.size()), std::string(size - sent.size(), '\x1a'));
}

INSTANTIATE_TEST_SUITE_P(Cli, CodeTest, ::testing::Values(
    Code{"xmodem", 128}, Code{"xmodem-1k", 1024}, Code{"xmodem-1k2", 1024}, Code{"ymodem", 0},
    Code{"xmodem-1k-g", 1024}, Code{"ymodem-g", 0}, Code{"7", 128}),
    [](const auto &info) {
        std::string name = info.param.name[0] == '7' ? "code_7" : info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(Files, NoisyLineStillDeliversWithErrorsCounted)
{
    Outcome r = vornxfer({"loopback", "-p", "ymodem", "--ber", "3e-5", "--seed", "7", "--timeout", "1",
                      src("b.txt"), dst()}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dst("b.txt")), read_file(src("b.txt")));
    EXPECT_EQ(r.err.find(" 0 errors\n"), std::string::npos) << "the noise hit nothing: " << r.err;
}

// A second loopback into the same directory meets the first one's files:
// --existing picks what the receiver does with them.
struct Existing {
    const char *option;  // empty: the default
    int status;
    std::vector<std::string> names;
    const char *message;  // in the tool's messages
};

class ExistingTest : public Files, public ::testing::WithParamInterface<Existing> {};

TEST_P(ExistingTest, SecondRunMeetsTheFirstOnesFile)
{
    const Existing &c = GetParam();
    ASSERT_EQ(vornxfer({"loopback", "-p", "ymodem", "--quiet", src("a.bin"), dst()}).status, 0);
    write_file(src("a.bin"), pattern_bytes(3000, 99));
    std::vector<std::string> args{"loopback", "-p", "ymodem", "--timeout", "1"};
    if (*c.option != '\0') {
        args.push_back("--existing");
        args.push_back(c.option);
    }
    args.push_back(src("a.bin"));
    args.push_back(dst());
    Outcome r = vornxfer(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(received(), c.names);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(read_file(dst(c.names.front())), read_file(src("a.bin")));
    }
}

INSTANTIATE_TEST_SUITE_P(Cli, ExistingTest, ::testing::Values(
    Existing{"", 0, {"a.bi#", "a.bin"}, "'a.bin' saved as '"},
    Existing{"rename", 0, {"a.bi#", "a.bin"}, "a.bi#' (a file of that name exists)"},
    Existing{"resume", 0, {"a.bi#", "a.bin"}, "a.bi#' (a file of that name exists)"},
    Existing{"overwrite", 0, {"a.bin"}, "looped back 1 file, 3000 B in"},
    // a refused file is no file received
    Existing{"skip", XFER_FILE_ERROR, {"a.bin"}, "no file in 0.0 s: file error: '"}),
    [](const auto &info) { return *info.param.option ? std::string(info.param.option) : std::string("default"); });

// Counts and units: an empty XMODEM file makes no file and is said so, one
// unit on a line, and the options that once broke a clean or a noisy line
// (--retries 0, the shortest --timeout) deliver.
TEST_F(Files, WhatTheSummarySays)
{
    write_file(src("big.bin"), pattern_bytes(300 * 1024, 3));
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"empty xmodem file", {"-p", "xmodem", src("empty")}, {"looped back 1 file, 0 B", "none was made"}},
        {"no retries", {"-p", "ymodem", "--retries", "0", src("b.txt")}, {"looped back 1 file, 19.5 KiB in", ": complete"}},
        {"shortest time-out on a noisy line",
         {"-p", "ymodem", "--baud", "115200", "--ber", "1e-5", "--seed", "1", "--timeout", "1", src("big.bin")},
         {"looped back 1 file, 300.0 KiB", "errors: complete"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &e : fs::directory_iterator(dst()))
            fs::remove(e.path());
        std::vector<std::string> args{"loopback"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(dst());
        Outcome r = vornxfer(args, true);
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string &text : c.said)
            EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        // a rate in a unit that suits it: KiB/s from 1 KiB/s, never a
        // "0.0" of a unit too large
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line, '\n');) {
            for (size_t from = 0; from < line.size();) {
                size_t end = line.find('\r', from);
                std::string piece = line.substr(from, end == std::string::npos ? std::string::npos : end - from);
                size_t unit = piece.find(" B/s");
                if (unit != std::string::npos) {
                    size_t digits = piece.rfind(' ', unit - 1) + 1;
                    EXPECT_LT(std::stoll(piece.substr(digits, unit - digits)), 1024) << piece;
                }
                EXPECT_EQ(piece.find(" 0.0 KiB/s"), std::string::npos) << piece;
                EXPECT_EQ(piece.find(" 0.0 MiB/s"), std::string::npos) << piece;
                from = end == std::string::npos ? line.size() : end + 1;
            }
        }
    }
}

// A received name that carries terminal controls: stored with them
// replaced, and every name the tool prints has them escaped.
TEST_F(Files, ControlBytesInNamesNeverReachTheTerminal)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names hold no control bytes; the receiver's replacement is tested with the header";
#endif
    const std::string name = "e\x1b]0;x\x07\x1b[2J\x7f.bin";
    write_file(src(name), "payload");
    Outcome r = vornxfer({"loopback", "-p", "ymodem", src(name), dst()}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received(), (std::vector<std::string>{"e_]0;x__[2J_.bin"}));
    for (const std::string *text : {&r.out, &r.err}) {
        for (char ch : *text)
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n' || ch == '\r') << int(ch);
    }
    EXPECT_NE(r.err.find("'e\\x1B]0;x\\x07\\x1B[2J\\x7F.bin' saved as '"), std::string::npos) << r.err;
    EXPECT_EQ(vornxfer::printable("caf\xc3\xa9 \xc2\x9b \xff"), "caf\xc3\xa9 \\xC2\\x9B \\xFF");
}

// Nothing sent is never "1 file"; a file cut short is named apart.
TEST(Cli, SummaryCountsOnlyFinishedFiles)
{
    vornxfer::Session none(DIR_SEND, "x/*.bin", nullptr);
    none.finish(XFER_FAILED);
    EXPECT_TRUE(vornxfer::summary("sent", none, XFER_FAILED).starts_with("sent no file in ")) << vornxfer::summary("sent", none, XFER_FAILED);

    vornxfer::Session cut(DIR_SEND, "x/*.bin", nullptr);
    Ftpcb record{};
    std::strcpy(record.filename, "x/a.bin");
    record.flags = XF_SEARCH_STARTED;
    record.find.found_size = 4096;
    record.byte_count = 1024;
    cut.report(1, 0, record);
    std::strcpy(record.filename, "x/b.bin");
    record.byte_count = 2048;
    cut.report(1, 0, record);
    cut.finish(XFER_FAILED);
    EXPECT_TRUE(vornxfer::summary("sent", cut, XFER_FAILED).starts_with("sent 1 file and 2048 B of 'b.bin' (not complete), 3072 B in "))
        << vornxfer::summary("sent", cut, XFER_FAILED);

    // Who cancelled is told apart.
    EXPECT_TRUE(vornxfer::summary("sent", none, XFER_CANCELED).ends_with(": cancelled by the other side (status 5)"))
        << vornxfer::summary("sent", none, XFER_CANCELED);
    const std::string here = vornxfer::summary("sent", none, XFER_CANCELED, "cancelled here (interrupt)");
    EXPECT_TRUE(here.ends_with(": cancelled here (interrupt) (status 5)")) << here;
    EXPECT_EQ(here.find("other side"), std::string::npos) << here;

    // A file the receiver declined (ZSKIP: no byte sent) is no file sent,
    // whether another follows it or it was the last.
    for (bool last : {false, true}) {
        vornxfer::Session skip(DIR_SEND, "x/*.bin", nullptr);
        Ftpcb r{};
        r.flags = XF_SEARCH_STARTED;
        const char *names[] = {"x/a.bin", "x/b.bin", "x/c.bin"};
        const int32_t sent[] = {4096, last ? 4096 : 0, last ? 0 : 4096};
        for (int i = 0; i < 3; ++i) {
            std::strcpy(r.filename, names[i]);
            r.find.found_size = 4096;
            r.byte_count = sent[i];
            skip.report(1, 0, r);
        }
        skip.finish(XFER_OK);
        const std::string text = vornxfer::summary("sent", skip, XFER_OK);
        EXPECT_TRUE(text.starts_with("sent 2 files, 8192 B in ")) << text;
        EXPECT_NE(text.find(", 1 file skipped by the receiver: complete"), std::string::npos) << text;
    }
}

// The progress line on the virtual clock: which file of how many, a rate
// in its own unit (a slow line on a big file), the time left, a resume said
// as one; and a summary rate that counts neither the bytes already on disk
// nor the wait before the first file.
TEST(Cli, ProgressLineReadsAsPeopleRead)
{
    clock_set_virtual(1);
    std::ostringstream line;
    vornxfer::Session s(DIR_SEND, "x/*", &line);
    s.expect_files(3);
    clock_sleep(8000);  // the receiver takes its time to ask
    Ftpcb r{};
    r.flags = XF_SEARCH_STARTED;
    std::strcpy(r.filename, "x/a.bin");
    r.find.found_size = 20u << 20;
    s.report(1, 0, r);
    clock_sleep(2000);
    r.byte_count = 2 * 17 * 1024;
    s.report(0, 0, r);
    std::string text = line.str();
    EXPECT_NE(text.find("\rfile 1 of 3  a.bin  0.0 MiB / 20.0 MiB  0%  17.0 KiB/s  ETA 20:03  0 errors"),
              std::string::npos) << text;

    std::strcpy(r.filename, "x/b.bin");
    r.find.found_size = 1u << 20;
    r.byte_count = 0;
    s.report(1, 0, r);
    r.byte_count = r.start_offset = 376 * 1024;
    s.report(0, 0, r);
    clock_sleep(1000);
    r.byte_count += 10 * 1024;
    s.report(0, 0, r);
    s.finish(XFER_OK);
    clock_set_virtual(0);
    text = line.str();
    EXPECT_NE(text.find("\rfile 2 of 3  b.bin  386.0 KiB / 1024.0 KiB  37%  resumed at 376.0 KiB  10.0 KiB/s  ETA 1:04"),
              std::string::npos) << text;
    EXPECT_EQ(text.find("error "), std::string::npos) << "a resume is no error: " << text;
    const std::string said = vornxfer::summary("sent", s, XFER_OK);
    EXPECT_NE(said.find(" in 11.0 s (14.7 KiB/s): complete"), std::string::npos) << said;

    // A receiver learns the count from a header that carries the files
    // left (as sz sends it); without one it shows none.
    for (bool counted : {true, false}) {
        std::ostringstream rx_line;
        vornxfer::Session rx(DIR_RECEIVE, "in/", &rx_line);
        uint8_t block[1024] = {};
        const std::string header = counted ? std::string("b.bin") + '\0' + "40000 14000000000 100644 0 2 50000"
                                           : std::string("b.bin") + '\0' + "40000 14000000000 100644";
        std::memcpy(block, header.data(), header.size());
        Ftpcb in{};
        in.buffer = block;
        std::strcpy(in.filename, "in/b.bin");
        in.file_size = 40000;
        rx.report(1, 0, in);
        rx.finish(XFER_FAILED);
        EXPECT_EQ(rx_line.str().find("\rfile 1 of 2  b.bin  0.0 KiB / 39.1 KiB") != std::string::npos, counted)
            << rx_line.str();
    }
}

// A receiver's view of a batch: a name that cannot be used is named with
// its reason and is no file received; a declined file is "skipped"; a file
// stored under another form of its name is listed; a file finished before
// the transfer failed counts as finished.
TEST(Cli, ReceiverSummaryNamesRefusedSkippedAndRenamedFiles)
{
    vorn_test::TempDir dir;
    const std::string d = dir.file("");
    for (const char *name : {"a.bin", "b.bin", "stream"})
        std::ofstream(dir.file(name), std::ios::binary) << "0123456789";
    std::vector<uint8_t> buffer(8192, 0);
    vornxfer::Session s(DIR_RECEIVE, d, nullptr);
    Ftpcb r{};
    r.buffer = buffer.data();
    auto offer = [&](const std::string &local, const std::string &sent, int32_t bytes, bool declined) {
        std::fill(buffer.begin(), buffer.end(), 0);
        std::memcpy(buffer.data(), sent.data(), sent.size());
        std::strcpy(r.filename, local.c_str());
        r.file_size = 10;
        r.byte_count = bytes;
        r.flags = declined ? XF_FILE_SKIPPED : 0;
        if (declined)
            r.crc_requests += 1;
        s.report(1, 0, r);
    };
    offer(d + "a.bin", "a.bin", 10, false);
    xfer_setfileerror(XFER_ERROR_INVALID_NAME);
    offer(d, "..", 0, true);
    xfer_setfileerror(XFER_ERROR_INVALID_NAME);
    offer(d, "dir/", 0, true);        // one after another, the name unchanged
    offer(d + "b.bin", "b.bin", 0, true);  // it is there already
    offer(d + "stream", "a.txt:stream", 10, false);
    s.finish(XFER_FILE_ERROR);
    const std::string text = vornxfer::summary("received", s, XFER_FILE_ERROR);
    EXPECT_TRUE(text.starts_with("received 2 files, 20 B in ")) << text;
    EXPECT_NE(text.find(", 3 files skipped: file error"), std::string::npos) << text;
    const std::vector<std::string> lines = vornxfer::renamed_lines(s);
    const std::vector<std::string> want = {
        "'..' skipped: the name it was sent under names no file here",
        "'dir/' skipped: the name it was sent under names no file here",
        "'a.txt:stream' saved as '" + d + "stream' (its name stored in a form this system takes)",
    };
    EXPECT_EQ(lines, want);
}

// On a terminal the progress line is redrawn in place; --quiet silences it
// and the summary, and a good loopback then prints nothing at all.
TEST_F(Files, ProgressOnTerminalAndQuiet)
{
    Outcome shown = vornxfer({"loopback", "-p", "ymodem", "--baud", "115200", src("b.txt"), dst()}, true);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find("\rb.txt  "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("19.5 KiB / 19.5 KiB  100%  "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("KiB/s  ETA 0:0"), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("100%  10.9 KiB/s  0 errors"), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("\nvornxfer: looped back 1 file"), std::string::npos) << shown.err;

    fs::remove(dst("b.txt"));
    Outcome quiet = vornxfer({"loopback", "-p", "ymodem", "--quiet", src("b.txt"), dst()}, true);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(read_file(dst("b.txt")), read_file(src("b.txt")));
}

// ZMODEM delivers the batch, the empty file too; it is also what the tool
// speaks without -p.
TEST_F(Files, ZmodemLoopbackIsTheDefault)
{
    Outcome r = vornxfer({"loopback", "--timeout", "1", all(), dst()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received(), (std::vector<std::string>{"a.bin", "b.txt", "empty"}));
    EXPECT_EQ(read_file(dst("a.bin")), read_file(src("a.bin")));
}

// The loopback verdict: a copy matches its source exactly, or with less
// than one block of 0x1A fill where XMODEM pads.
struct Compare {
    const char *what;
    std::string copy;  // the source is "abcdef"
    int pad_block;
    bool same;
};

TEST(Cli, LoopbackVerdictAllowsOnlyXmodemFill)
{
    const Compare cases[] = {
        {"identical", "abcdef", 0, true},
        {"one byte differs", "abcdXf", 128, false},
        {"short", "abcde", 128, false},
        {"fill to the block", "abcdef" + std::string(122, '\x1a'), 128, true},
        {"fill in a batch", "abcdef\x1a", 0, false},
        {"a whole block of fill", "abcdef" + std::string(128, '\x1a'), 128, false},
        {"other bytes past the end", "abcdef\x1a\x1a\x1b", 128, false},
    };
    vorn_test::TempDir tmp;
    write_file(tmp.file("source"), "abcdef");
    for (const Compare &c : cases) {
        write_file(tmp.file("copy"), c.copy);
        auto diff = vornxfer::compare_files(tmp.file("source"), tmp.file("copy"), c.pad_block);
        EXPECT_EQ(!diff.has_value(), c.same) << c.what << ": " << diff.value_or("");
    }
    auto missing = vornxfer::compare_files(tmp.file("source"), tmp.file("none"), 128);
    ASSERT_TRUE(missing.has_value());
    EXPECT_NE(missing->find("not received"), std::string::npos) << *missing;
}

TEST(Cli, PortsListsOrSaysThereAreNone)
{
    Outcome r = vornxfer({"ports"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(!r.out.empty() || r.err == "vornxfer: no serial devices found\n") << r.err;
}

} // namespace
