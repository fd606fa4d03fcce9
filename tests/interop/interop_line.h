// interop_line.h - one serial line between our engines and a peer program,
// in real time, for the interop tests.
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
//
// The vornxfer tool can take our end instead, as a process of its own on
// our slave (--device) or with that slave as its standard input and output
// (--stdio), as a user or a terminal program runs it.
#ifndef VORN_INTEROP_LINE_H
#define VORN_INTEROP_LINE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "support/xfer_harness.h"
#include "vorn_proc.h"
#include "vorn_pty.h"
#include "vornxf32.h"

namespace vorn_interop {

namespace fs = std::filesystem;
using vorn_test::Bytes;

constexpr int32_t kPort = 7;
constexpr int kHardLimitMs = 30000;    // one transfer, whatever happens
constexpr int kPeerExitMs = 10000;     // a peer that is done, to exit
// 2021-03-04 05:06:08 UTC: even seconds, since DOS dates keep two-second steps.
constexpr int64_t kDate = 1614834368;

inline bool on_path(const char *program)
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

inline bool have_programs(std::initializer_list<const char *> programs)
{
    return std::all_of(programs.begin(), programs.end(), on_path);
}

// The received copy of an XMODEM file may run on with 0x1A fill to the
// end of its last block.
inline ::testing::AssertionResult same_file(const std::string &source, const std::string &copy, size_t block = 0)
{
    Bytes a, b;
    if (!vorn_test::read_file(source, a))
        return ::testing::AssertionFailure() << "cannot read " << source;
    if (!vorn_test::read_file(copy, b))
        return ::testing::AssertionFailure() << "not received: " << copy;
    if (b.size() < a.size() || !std::equal(a.begin(), a.end(), b.begin())) {
        size_t at = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + static_cast<long>(std::min(a.size(), b.size())),
                                                      b.begin()).first - a.begin());
        return ::testing::AssertionFailure() << copy << ": " << b.size() << " bytes, differs from the "
                                             << a.size() << " sent from offset " << at;
    }
    size_t extra = b.size() - a.size();
    if (extra != 0 && (block == 0 || extra >= block ||
                       std::any_of(b.begin() + static_cast<long>(a.size()), b.end(),
                                   [](uint8_t c) { return c != 0x1a; })))
        return ::testing::AssertionFailure() << copy << ": " << extra << " bytes past the end";
    return ::testing::AssertionSuccess();
}

class Line;
// The transfer being run, for the progress callback, which has no context
// of its own.
inline Line *g_running = nullptr;

class Line : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(src());
        fs::create_directory(dst());
        connect();
        SetXferParameters(PARAM_LINE_CHECK, 1);
        // A start request lost to the peer's first flush costs this long.
        SetXferParameters(PARAM_RECV_RX_TIMEOUT, 2 * TICKS_PER_SECOND);
        SetXferParameters(PARAM_RECV_TX_TIMEOUT, 1 * TICKS_PER_SECOND);
    }

    void TearDown() override
    {
        if (tool_ > 0)
            vorn_proc_kill(tool_);
        disconnect();
        SetXferParameters(PARAM_LINE_CHECK, 0);
        SetXferParameters(PARAM_RECV_RX_TIMEOUT, 180);
        SetXferParameters(PARAM_RECV_TX_TIMEOUT, 90);
        SetXferParameters(PARAM_RECV_FLAGS, static_cast<int32_t>(XF_RESUME));
    }

    // A new cable with nobody on it.
    void connect()
    {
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
        stop_ = false;
        peer_started_ = false;
        from_peer_ = Wire{};
        to_peer_ = Wire{};
        damage_from_peer_.clear();
        damage_to_peer_.clear();
        relay_ = std::thread([this] { relay(); });
    }

    // Ends the peer, the relay and both ends of the cable.
    void disconnect()
    {
        if (pid_ > 0)
            vorn_proc_kill(pid_);
        pid_ = -1;
        stop_ = true;
        if (relay_.joinable())
            relay_.join();
        port_close(kPort);
        vorn_fd_close(peer_fd_);
        vorn_fd_close(drain_fd_);
        vorn_pty_close(peer_master_);
        vorn_pty_close(ours_master_);
        peer_fd_ = drain_fd_ = peer_master_ = ours_master_ = -1;
    }

    // The cable.  Once the peer has closed its end and we have read all it
    // sent, our end is hung up.
    void relay()
    {
        char buf[4096];
        int quiet_ms = -1;
        while (!stop_) {
            int n = vorn_pty_read(peer_master_, buf, sizeof buf, 2);
            if (n > 0 && ours_master_ >= 0) {
                pass(from_peer_, damage_from_peer_, buf, n);
                vorn_pty_write(ours_master_, buf, n);
            }
            if (n < 0 && peer_started_ && quiet_ms < 0)
                quiet_ms = 0;
            if (ours_master_ < 0) {
                vorn_pty_read(peer_master_, buf, sizeof buf, 2);
                continue;
            }
            int m = vorn_pty_read(ours_master_, buf, sizeof buf, n > 0 ? 0 : 2);
            if (m > 0 && quiet_ms < 0) {
                pass(to_peer_, damage_to_peer_, buf, m);
                vorn_pty_write(peer_master_, buf, m);
            }
            if (quiet_ms >= 0) {
                quiet_ms = vorn_tty_unread(drain_fd_) > 0 ? 0 : quiet_ms + 4;
                if (quiet_ms >= 200) {
                    vorn_pty_close(ours_master_);
                    ours_master_ = -1;
                }
            }
        }
    }

    // What went over the cable each way, the first kWireKept bytes of it,
    // as the far end got it: the bytes at the offsets of damage (counted
    // from the start of that direction) arrive with their bits inverted.
    static constexpr size_t kWireKept = 8u << 20;
    struct Wire {
        Bytes kept;
        size_t passed = 0;
    };
    void pass(Wire &wire, const std::vector<size_t> &damage, char *buf, int n)
    {
        std::lock_guard<std::mutex> lk(wire_lock_);
        for (size_t at : damage)
            if (at >= wire.passed && at < wire.passed + static_cast<size_t>(n))
                buf[at - wire.passed] = static_cast<char>(~buf[at - wire.passed]);
        wire.passed += static_cast<size_t>(n);
        size_t take = std::min(static_cast<size_t>(n), kWireKept - std::min(kWireKept, wire.kept.size()));
        wire.kept.insert(wire.kept.end(), buf, buf + take);
    }
    // Set before the transfer starts.
    void damage(std::vector<size_t> from_peer, std::vector<size_t> to_peer)
    {
        std::lock_guard<std::mutex> lk(wire_lock_);
        damage_from_peer_ = std::move(from_peer);
        damage_to_peer_ = std::move(to_peer);
    }
    Bytes wire_from_peer()
    {
        std::lock_guard<std::mutex> lk(wire_lock_);
        return from_peer_.kept;
    }
    Bytes wire_to_peer()
    {
        std::lock_guard<std::mutex> lk(wire_lock_);
        return to_peer_.kept;
    }

    std::string src(const std::string &name = "") const { return tmp_.file("src") + (name.empty() ? "" : "/" + name); }
    std::string dst(const std::string &name = "") const { return tmp_.file("dst") + (name.empty() ? "" : "/" + name); }

    void make(const std::string &name, size_t size, uint32_t seed)
    {
        ASSERT_TRUE(vorn_test::write_file(src(name), vorn_test::random_bytes(size, seed)));
        ASSERT_TRUE(vorn_test::set_mtime(src(name), kDate + seed * 2));
    }

    // Two files for the header facts: an odd-second time each and the
    // modes 0640 and 0755, which both ends must keep (the umask of the
    // tests lets both through).
    void make_moded()
    {
        make("odd.bin", 3000, 7);
        make("tool.sh", 200, 8);
        ASSERT_TRUE(vorn_test::set_mtime(src("odd.bin"), kDate + 1));
        ASSERT_TRUE(vorn_test::set_mtime(src("tool.sh"), kDate + 3));
        fs::permissions(src("odd.bin"), fs::perms(0640));
        fs::permissions(src("tool.sh"), fs::perms(0755));
    }
    void expect_moded_arrived()
    {
        for (const char *name : {"odd.bin", "tool.sh"}) {
            EXPECT_TRUE(same_file(src(name), dst(name))) << name;
            EXPECT_EQ(vorn_test::get_mtime(dst(name)), vorn_test::get_mtime(src(name))) << name;
            EXPECT_EQ(fs::status(dst(name)).permissions(), fs::status(src(name)).permissions()) << name;
        }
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
        log_ = tmp_.file(fs::path(args[0]).filename().string() + ".log");
        pid_ = vorn_proc_start(argv.data(), peer_fd_, cwd.c_str(), env, drain_fd_, log_.c_str());
        ASSERT_GT(pid_, 0);
        peer_started_ = true;
        vorn_fd_close(peer_fd_);
        peer_fd_ = -1;
    }

    // Our sender's first step clears the line's queues: a peer's start
    // request that came before it would be lost and wait for the peer's
    // next try.  So a sender's peer starts from the first report, which
    // follows that step.  Every report also goes to on_progress_.
    static int32_t VORN_API on_report(int32_t, char *, int32_t, int32_t, int32_t, int32_t, Ftpcb *record)
    {
        Line *t = g_running;
        if (t != nullptr && t->starter_) {
            auto start = std::move(t->starter_);
            t->starter_ = nullptr;
            start();
        }
        if (t != nullptr && t->on_progress_ && record != nullptr)
            t->on_progress_(*record);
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

    // ---- the vornxfer tool on our end ----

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

    // Starts the tool with our slave as its standard input and output.
    void start_tool_on_stdio(const std::vector<std::string> &args, bool err_on_line = false)
    {
        int line = vorn_tty_open(slave_.c_str());
        ASSERT_GE(line, 0);
        start_tool(args, line, err_on_line);
        vorn_fd_close(line);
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
    std::mutex wire_lock_;
    Wire from_peer_, to_peer_;
    std::vector<size_t> damage_from_peer_, damage_to_peer_;
    int pid_ = -1;
    bool hung_ = false;
    std::function<void()> starter_;  // starts the peer at the first report
    std::function<void(const Ftpcb &)> on_progress_;  // sees every report
    int tool_ = -1;
    std::string tool_log_;
};

} // namespace vorn_interop

#endif
