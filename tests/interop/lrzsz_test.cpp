// Our XMODEM/YMODEM engines against lrzsz (sx rx sb rb) over
// pseudo-terminals, in real time, both directions.
//
// The line is two pseudo-terminals and a relay between their masters, as
// two serial ports and a null-modem cable: our end opens one slave as a
// serial device, the peer program gets the other slave as its standard
// input and output.  One pty would not do: both of its ends share one set
// of terminal settings, and sb switches on signal characters and XON/XOFF
// for YMODEM-G, which would then eat bytes on our side of the line.
//
// The drain shim is preloaded into the peer, so that its closing tcdrain()
// waits until we have read what it wrote, as on a UART; and the relay keeps
// our side of the line up until we have read everything, then hangs it up,
// so that a peer that has gone away ends a transfer that still waits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/xfer_harness.h"
#include "vorn_proc.h"
#include "vorn_pty.h"
#include "vornplat_testing.h"
#include "vornxf32.h"

namespace fs = std::filesystem;
using vorn_test::Bytes;

namespace {

constexpr int32_t kPort = 7;
constexpr int kHardLimitMs = 30000;    // one transfer, whatever happens
constexpr int kPeerExitMs = 10000;     // a peer that is done, to exit
// 2021-03-04 05:06:08 UTC: even seconds, since DOS dates keep two-second steps.
constexpr int64_t kDate = 1614834368;

bool on_path(const char *program)
{
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::error_code ec;
        if (!dir.empty() && fs::exists(fs::path(dir) / program, ec))
            return true;
    }
    return false;
}

bool have_lrzsz()
{
    for (const char *p : {"sx", "rx", "sb", "rb"})
        if (!on_path(p))
            return false;
    return true;
}

// The received copy of an XMODEM file may run on with 0x1A fill to the
// end of its last block.
::testing::AssertionResult same_file(const std::string &source, const std::string &copy, size_t block = 0)
{
    Bytes a, b;
    if (!vorn_test::read_file(source, a))
        return ::testing::AssertionFailure() << "cannot read " << source;
    if (!vorn_test::read_file(copy, b))
        return ::testing::AssertionFailure() << "not received: " << copy;
    if (b.size() < a.size() || !std::equal(a.begin(), a.end(), b.begin()))
        return ::testing::AssertionFailure() << copy << ": " << b.size() << " bytes, differs from the "
                                             << a.size() << " sent";
    size_t extra = b.size() - a.size();
    if (extra != 0 && (block == 0 || extra >= block ||
                       std::any_of(b.begin() + static_cast<long>(a.size()), b.end(),
                                   [](uint8_t c) { return c != 0x1a; })))
        return ::testing::AssertionFailure() << copy << ": " << extra << " bytes past the end";
    return ::testing::AssertionSuccess();
}

// The transfer being run, for the progress callback, which has no context
// of its own.
class Lrzsz;
Lrzsz *g_running = nullptr;

class Lrzsz : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_lrzsz())
            GTEST_SKIP() << "lrzsz (sx rx sb rb) is not installed: these tests need it as the peer "
                            "(scripts/test-all.sh installs it)";
        fs::create_directory(src());
        fs::create_directory(dst());
        char path[128];
        ours_master_ = vorn_pty_open(path, sizeof path);
        ASSERT_GE(ours_master_, 0);
        slave_ = path;
        // The shim counts through this descriptor what we have not read yet.
        drain_fd_ = vorn_tty_open(path);
        ASSERT_GE(drain_fd_, 0);
        peer_master_ = vorn_pty_open(path, sizeof path);
        ASSERT_GE(peer_master_, 0);
        peer_fd_ = vorn_tty_open(path);
        ASSERT_GE(peer_fd_, 0);
        relay_ = std::thread([this] { relay(); });

        SetXferParameters(PARAM_LINE_CHECK, 1);
        // A start request lost to the peer's first flush costs this long.
        SetXferParameters(PARAM_RECV_RX_TIMEOUT, 2 * TICKS_PER_SECOND);
        SetXferParameters(PARAM_RECV_TX_TIMEOUT, 1 * TICKS_PER_SECOND);
    }

    void TearDown() override
    {
        if (pid_ > 0)
            vorn_proc_kill(pid_);
        stop_ = true;
        if (relay_.joinable())
            relay_.join();
        port_close(kPort);
        vorn_fd_close(peer_fd_);
        vorn_fd_close(drain_fd_);
        vorn_pty_close(peer_master_);
        vorn_pty_close(ours_master_);
        SetXferParameters(PARAM_LINE_CHECK, 0);
        SetXferParameters(PARAM_RECV_RX_TIMEOUT, 180);
        SetXferParameters(PARAM_RECV_TX_TIMEOUT, 90);
    }

    // The cable.  Once the peer has closed its end and we have read all it
    // sent, our end is hung up.
    void relay()
    {
        char buf[4096];
        int quiet_ms = -1;
        while (!stop_) {
            int n = vorn_pty_read(peer_master_, buf, sizeof buf, 2);
            if (n > 0 && ours_master_ >= 0)
                vorn_pty_write(ours_master_, buf, n);
            if (n < 0 && peer_started_ && quiet_ms < 0)
                quiet_ms = 0;
            if (ours_master_ < 0) {
                vorn_pty_read(peer_master_, buf, sizeof buf, 2);
                continue;
            }
            int m = vorn_pty_read(ours_master_, buf, sizeof buf, n > 0 ? 0 : 2);
            if (m > 0 && quiet_ms < 0)
                vorn_pty_write(peer_master_, buf, m);
            if (quiet_ms >= 0) {
                quiet_ms = vorn_tty_unread(drain_fd_) > 0 ? 0 : quiet_ms + 4;
                if (quiet_ms >= 200) {
                    vorn_pty_close(ours_master_);
                    ours_master_ = -1;
                }
            }
        }
    }

    std::string src(const std::string &name = "") const { return tmp_.file("src") + (name.empty() ? "" : "/" + name); }
    std::string dst(const std::string &name = "") const { return tmp_.file("dst") + (name.empty() ? "" : "/" + name); }

    void make(const std::string &name, size_t size, uint32_t seed)
    {
        ASSERT_TRUE(vorn_test::write_file(src(name), vorn_test::random_bytes(size, seed)));
        ASSERT_TRUE(vorn_test::set_mtime(src(name), kDate + seed * 2));
    }

    void open_ours() { ASSERT_EQ(port_open_device(kPort, slave_.c_str(), 115200, 0, 0), 0); }

    // Starts a program on the peer's end of the line.  Only the peer keeps
    // that end open afterwards, so that the relay sees it go.
    void start(const std::vector<std::string> &args, const std::string &cwd)
    {
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        std::string preload = std::string("LD_PRELOAD=") + VORN_UART_SHIM;
        std::string fd = "VORN_UART_FD=" + std::to_string(drain_fd_);
        const char *env[] = {preload.c_str(), fd.c_str(), nullptr};
        log_ = tmp_.file(args[0] + ".log");
        pid_ = vorn_proc_start(argv.data(), peer_fd_, cwd.c_str(), env, drain_fd_, log_.c_str());
        ASSERT_GT(pid_, 0);
        peer_started_ = true;
        vorn_fd_close(peer_fd_);
        peer_fd_ = -1;
    }

    // Our sender's first step clears the line's queues: a peer's start
    // request that came before it would be lost and wait for the peer's
    // next try.  So a sender's peer starts from the first report, which
    // follows that step.
    static int32_t VORN_API on_report(int32_t, char *, int32_t bytes, int32_t, int32_t, int32_t, Ftpcb *)
    {

        Lrzsz *t = g_running;
        if (t != nullptr && t->starter_) {
            auto start = std::move(t->starter_);
            t->starter_ = nullptr;
            start();
        }
        if (t != nullptr && t->progress_)
            t->progress_(bytes);
        return 0;
    }

    // Runs our end as a blocking transfer.  A hung transfer is ended by
    // killing the peer: the line goes down and the line check stops us.
    int32_t run_ours(int32_t direction, int32_t code, const std::string &name)
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lk(m);
            if (!cv.wait_for(lk, std::chrono::milliseconds(kHardLimitMs), [&] { return done; }) && pid_ > 0) {
                hung_ = true;
                vorn_proc_signal(pid_, 9);
            }
        });
        std::vector<char> text(name.begin(), name.end());
        text.push_back('\0');
        g_running = this;
        int32_t status = vornxfer_sfiles(kPort, direction, code, text.data(), on_report);
        g_running = nullptr;
        {
            std::lock_guard<std::mutex> lk(m);
            done = true;
        }
        cv.notify_one();
        watchdog.join();
        return status;
    }

    // The peer's exit status; a peer that does not end is killed (-1).
    int peer_exit(int limit_ms = kPeerExitMs)
    {
        int r = vorn_proc_wait(pid_, limit_ms);
        if (r < 0) {
            hung_ = true;
            vorn_proc_kill(pid_);
        }
        pid_ = -1;
        return r;
    }

    std::string peer_log() const
    {
        std::ifstream in(log_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return (hung_ ? "HUNG, peer killed; " : "") + std::string("peer said: ") + text;
    }

    static void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    vorn_test::TempDir tmp_;
    std::string slave_;
    std::string log_;
    int ours_master_ = -1;  // the relay's side of our end; -1 once hung up
    int peer_master_ = -1;
    int peer_fd_ = -1;      // the peer's end, until the peer holds it
    int drain_fd_ = -1;
    std::atomic<bool> peer_started_{false};
    std::atomic<bool> stop_{false};
    std::thread relay_;
    int pid_ = -1;
    bool hung_ = false;
    std::function<void()> starter_;  // starts the peer at the first report
    std::function<void(int32_t)> progress_;  // sees the byte count of every report
};

// ---- XMODEM, one file ---------------------------------------------------

struct XCase {
    const char *name;
    int32_t code;                  // our protocol code
    std::vector<std::string> peer; // the peer's command, the file name last
    size_t block;                  // block size of the fill the copy may carry
};

std::ostream &operator<<(std::ostream &os, const XCase &c) { return os << c.name; }

class XmodemSend : public Lrzsz, public ::testing::WithParamInterface<XCase> {};
class XmodemReceive : public Lrzsz, public ::testing::WithParamInterface<XCase> {};

// Our sender to rx: rx asks with NAK (checksum), rx -c with 'C'.
TEST_P(XmodemSend, PeerReceivesTheFileIntact)
{
    const XCase &c = GetParam();
    make("data.bin", 3000, 1);
    open_ours();
    std::vector<std::string> peer = c.peer;
    peer.push_back("copy.bin");
    starter_ = [this, peer] { start(peer, dst()); };
    int32_t status = run_ours(DIR_SEND, c.code, src("data.bin"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(same_file(src("data.bin"), dst("copy.bin"), c.block));
}

INSTANTIATE_TEST_SUITE_P(Interop, XmodemSend, ::testing::Values(
    XCase{"xmodem_to_rx_checksum", PROTO_XMODEM, {"rx"}, 128},
    XCase{"xmodem_to_rx_crc", PROTO_XMODEM, {"rx", "-c"}, 128},
    XCase{"xmodem_checksum_to_rx", PROTO_XMODEM_CHECKSUM, {"rx"}, 128},
    XCase{"xmodem_1k_to_rx_crc", PROTO_XMODEM_1K, {"rx", "-c"}, 1024},
    XCase{"xmodem_1k2_to_rx_crc", PROTO_XMODEM_1K2, {"rx", "-c"}, 1024}),
    [](const auto &info) { return std::string(info.param.name); });

// sx and sx -k to our receiver: 'C' (codes 0, 1) or NAK (code 7).
TEST_P(XmodemReceive, FileArrivesIntact)
{
    const XCase &c = GetParam();
    make("data.bin", 3000, 2);
    open_ours();
    std::vector<std::string> peer = c.peer;
    peer.push_back("data.bin");
    start(peer, src());
    pause_ms(150);
    int32_t status = run_ours(DIR_RECEIVE, c.code, dst("copy.bin"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(same_file(src("data.bin"), dst("copy.bin"), c.block));
}

INSTANTIATE_TEST_SUITE_P(Interop, XmodemReceive, ::testing::Values(
    XCase{"sx_to_xmodem", PROTO_XMODEM, {"sx"}, 128},
    XCase{"sx_to_xmodem_checksum", PROTO_XMODEM_CHECKSUM, {"sx"}, 128},
    XCase{"sx_k_to_xmodem_1k", PROTO_XMODEM_1K, {"sx", "-k"}, 1024}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- YMODEM batches -------------------------------------------------------

// Three files, one of them empty; 1300 bytes end in a part block.
const char *const kBatch[] = {"alpha.bin", "empty.txt", "omega.dat"};

class Ymodem : public Lrzsz {
protected:
    void make_batch()
    {
        make("alpha.bin", 5000, 3);
        make("empty.txt", 0, 4);
        make("omega.dat", 1300, 5);
    }
    void expect_batch_arrived()
    {
        for (const char *name : kBatch) {
            EXPECT_TRUE(same_file(src(name), dst(name))) << name;
            EXPECT_EQ(vorn_test::get_mtime(dst(name)), vorn_test::get_mtime(src(name))) << name;
        }
    }
};

struct YCase {
    const char *name;
    int32_t code;
    std::vector<std::string> peer;
};

class YmodemSend : public Ymodem, public ::testing::WithParamInterface<YCase> {};
class YmodemReceive : public Ymodem, public ::testing::WithParamInterface<YCase> {};

// Our sender to rb, which always asks with 'C': YMODEM-G then goes
// acknowledged.
TEST_P(YmodemSend, PeerReceivesTheBatchWithItsDates)
{
    const YCase &c = GetParam();
    make_batch();
    open_ours();
    starter_ = [this, &c] { start(c.peer, dst()); };
    int32_t status = run_ours(DIR_SEND, c.code, src("*"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
}

INSTANTIATE_TEST_SUITE_P(Interop, YmodemSend, ::testing::Values(
    YCase{"ymodem_to_rb", PROTO_YMODEM, {"rb"}},
    YCase{"ymodem_g_to_rb", PROTO_YMODEM_G, {"rb"}}),
    [](const auto &info) { return std::string(info.param.name); });

// sb and sb -k to our receiver; sb honours the 'G' of YMODEM-G.
TEST_P(YmodemReceive, BatchArrivesWithItsDates)
{
    const YCase &c = GetParam();
    make_batch();
    open_ours();
    std::vector<std::string> peer = c.peer;
    for (const char *name : kBatch)
        peer.push_back(name);
    start(peer, src());
    pause_ms(150);
    int32_t status = run_ours(DIR_RECEIVE, c.code, dst() + "/");
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
}

INSTANTIATE_TEST_SUITE_P(Interop, YmodemReceive, ::testing::Values(
    YCase{"sb_to_ymodem", PROTO_YMODEM, {"sb"}},
    YCase{"sb_k_to_ymodem", PROTO_YMODEM, {"sb", "-k"}},
    YCase{"sb_to_ymodem_g", PROTO_YMODEM_G, {"sb"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The vornxfer tool against lrzsz ---------------------------------------

// The tool runs as a process of its own on the slave, as a user runs it.
class Tool : public Ymodem {
protected:
    void TearDown() override
    {
        if (tool_ > 0)
            vorn_proc_kill(tool_);
        Ymodem::TearDown();
    }

    // With io_fd the tool's standard input and output are that terminal;
    // with err_on_line its standard error is our end of the line too.
    void start_tool(const std::vector<std::string> &args, int io_fd = -1, bool err_on_line = false)
    {
        std::vector<std::string> all{VORN_TOOL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<const char *> argv;
        for (const std::string &a : all)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        tool_log_ = tmp_.file("vornxfer.log");
        tool_ = vorn_proc_start(argv.data(), io_fd, nullptr, nullptr, -1,
                                err_on_line ? slave_.c_str() : tool_log_.c_str());
        ASSERT_GT(tool_, 0);
    }

    // Waits until the tool has put the line to its rate, i.e. opened it.
    void await_tool_on_line()
    {
        for (int waited = 0; vorn_tty_speed(drain_fd_) != 115200; waited += 5) {
            ASSERT_LT(waited, 5000) << "the tool did not open " << slave_;
            pause_ms(5);
        }
    }

    int tool_exit()
    {
        int r = vorn_proc_wait(tool_, kHardLimitMs);
        if (r < 0) {
            vorn_proc_kill(tool_);
            // Its peer goes too, so that nothing is left waiting.
            if (pid_ > 0)
                vorn_proc_signal(pid_, 9);
        }
        tool_ = -1;
        return r;
    }

    std::string tool_log() const
    {
        std::ifstream in(tool_log_);
        return "vornxfer said: " + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    int tool_ = -1;
    std::string tool_log_;
};

TEST_F(Tool, SendsAYmodemBatchToRb)
{
    make_batch();
    start_tool({"send", "-p", "ymodem", "--device", slave_, src("*")});
    await_tool_on_line();
    pause_ms(100);
    start({"rb"}, dst());
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
    EXPECT_NE(tool_log().find("sent 3 files"), std::string::npos) << tool_log();
}

TEST_F(Tool, ReceivesAYmodemBatchFromSb)
{
    make_batch();
    std::vector<std::string> peer{"sb"};
    for (const char *name : kBatch)
        peer.push_back(name);
    start(peer, src());
    pause_ms(150);
    start_tool({"receive", "-p", "ymodem", "--timeout", "2", "--device", slave_, dst()});
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
    EXPECT_NE(tool_log().find("received 3 files"), std::string::npos) << tool_log();
}

// As a terminal program runs it: the line is the tool's standard input and
// output, and here its standard error as well, a terminal on which no
// progress line may be drawn (it would go into the transfer).
TEST_F(Tool, ReceivesOverStandardIoFromSb)
{
    make_batch();
    std::vector<std::string> peer{"sb"};
    for (const char *name : kBatch)
        peer.push_back(name);
    start(peer, src());
    pause_ms(150);
    int line = vorn_tty_open(slave_.c_str());
    ASSERT_GE(line, 0);
    start_tool({"receive", "-p", "ymodem", "--timeout", "2", "--stdio", dst()}, line, true);
    vorn_fd_close(line);
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
}

// ---- The peer failing mid-file ---------------------------------------------

// The peer is killed (the line hangs up as the program's end closes) or
// interrupted (lrzsz then sends its cancel sequence) once a part of the file
// has gone.  Our end must end with a failure status, in good time, with at
// most a prefix of the file on disk, and nothing left open.
struct PeerFault {
    const char *name;
    int32_t direction;              // ours
    int32_t code;
    std::vector<std::string> peer;  // a receiving peer gets no file name
    int signal;                     // 9: killed, 2: interrupted
};

std::ostream &operator<<(std::ostream &os, const PeerFault &c) { return os << c.name; }

class PeerFails : public Lrzsz, public ::testing::WithParamInterface<PeerFault> {};

TEST_P(PeerFails, OursEndsWithAFailureAndAPrefixAtMost)
{
    const PeerFault &c = GetParam();
    make("big.bin", 4u << 20, 9);
    open_ours();
    const uint32_t handles = vornplat_open_handles();
    const uint32_t blocks = vornplat_global_blocks();
    bool signalled = false;
    progress_ = [&](int32_t bytes) {
        if (!signalled && bytes >= 64 * 1024 && pid_ > 0) {
            signalled = true;
            vorn_proc_signal(pid_, c.signal);
        }
    };
    int32_t status;
    const auto started = std::chrono::steady_clock::now();
    if (c.direction == DIR_SEND) {
        starter_ = [this, &c] { start(c.peer, dst()); };
        status = run_ours(DIR_SEND, c.code, src("big.bin"));
    } else {
        std::vector<std::string> peer = c.peer;
        peer.push_back("big.bin");
        start(peer, src());
        pause_ms(150);
        status = run_ours(DIR_RECEIVE, c.code, c.code == PROTO_YMODEM ? dst() + "/" : dst("big.bin"));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() / 1000.0;
    const int peer_status = peer_exit();
    EXPECT_EQ(vornplat_open_handles(), handles) << "a file or search left open";
    EXPECT_EQ(vornplat_global_blocks(), blocks) << "global memory left allocated";
    std::printf("| %-28s | ours %d | peer exit %d | %.1f s |\n", c.name, status, peer_status, seconds);
    ASSERT_TRUE(signalled) << "the transfer ended before the peer was hit; " << peer_log();
    EXPECT_FALSE(hung_) << peer_log();
    EXPECT_NE(status, XFER_OK) << peer_log();
    EXPECT_NE(peer_status, 0) << peer_log();
    // What arrived (either end's copy) is a prefix of the file.
    Bytes sent, got;
    ASSERT_TRUE(vorn_test::read_file(src("big.bin"), sent));
    if (vorn_test::read_file(dst("big.bin"), got)) {
        EXPECT_LT(got.size(), sent.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "not a prefix of the file sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, PeerFails, ::testing::Values(
    PeerFault{"sb_killed", DIR_RECEIVE, PROTO_YMODEM, {"sb"}, 9},
    PeerFault{"sb_interrupted", DIR_RECEIVE, PROTO_YMODEM, {"sb"}, 2},
    PeerFault{"sx_killed", DIR_RECEIVE, PROTO_XMODEM_1K, {"sx", "-k"}, 9},
    PeerFault{"rb_killed", DIR_SEND, PROTO_YMODEM, {"rb"}, 9},
    PeerFault{"rb_interrupted", DIR_SEND, PROTO_YMODEM, {"rb"}, 2},
    PeerFault{"rx_interrupted", DIR_SEND, PROTO_XMODEM_1K, {"rx", "-c", "big.bin"}, 2}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
