// The vornxfer tool as a process on a pseudo-terminal: whatever way it
// ends, the terminal it used as the line gets its own settings back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"
#include "vorn_proc.h"
#include "vorn_pty.h"

namespace {

namespace fs = std::filesystem;

std::string settings(int fd)
{
    char text[512];
    if (vorn_tty_snapshot(fd, text, sizeof text) != 0)
        return "(unreadable)";
    return text;
}

class ToolOnTerminal : public ::testing::Test {
protected:
    void SetUp() override
    {
        char slave[128];
        master_ = vorn_pty_open(slave, sizeof slave);
        ASSERT_GE(master_, 0);
        slave_ = slave;
        fd_ = vorn_tty_open(slave);
        ASSERT_GE(fd_, 0);
        // The state a user leaves a port in, far from the raw 8N1 the tool
        // needs.
        ASSERT_EQ(vorn_tty_cooked(fd_), 0);
        before_ = settings(fd_);
    }
    void TearDown() override
    {
        if (pid_ > 0)
            vorn_proc_kill(pid_);
        vorn_fd_close(fd_);
        vorn_pty_close(master_);
    }

    void start(const std::vector<std::string> &args, bool stdio)
    {
        std::vector<std::string> all{VORN_TOOL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<const char *> argv;
        for (const std::string &a : all)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        pid_ = vorn_proc_start(argv.data(), stdio ? fd_ : -1, nullptr, nullptr, -1, nullptr);
        ASSERT_GT(pid_, 0);
    }

    // Waits until the tool has made the line raw (echo and line editing
    // gone from what it was).
    void await_raw()
    {
        for (int waited = 0; settings(fd_) == before_; waited += 5) {
            ASSERT_LT(waited, 5000) << "the tool never took the line over";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int end(int limit_ms = 5000)
    {
        int r = vorn_proc_wait(pid_, limit_ms);
        if (r < 0)
            vorn_proc_kill(pid_);
        pid_ = -1;
        return r;
    }

    vorn_test::TempDir tmp_;
    std::string slave_;
    int master_ = -1;
    int fd_ = -1;
    int pid_ = -1;
    std::string before_;
};

struct Way {
    const char *name;
    bool stdio;   // the line is standard input and output, else --device
    int signal;   // 0: the transfer ends by itself (the peer cancels)
};

class WayOut : public ToolOnTerminal, public ::testing::WithParamInterface<Way> {};

// Whatever the way out, the terminal gets its settings back.  Ctrl-C and
// SIGTERM are a cancel: the other side gets the cancel bytes at once, and
// the tool ends with the canceled status (5) well within a second.  A
// hang-up leaves nobody to tell.
TEST_P(WayOut, RestoresTheTerminal)
{
    const Way &w = GetParam();
    std::string target = tmp_.file("x.bin");
    if (w.stdio)
        start({"receive", "-p", "xmodem", "--stdio", target}, true);
    else
        start({"receive", "-p", "xmodem", "--device", slave_, "--baud", "19200", target}, false);
    await_raw();
    // The tool has asked for the file (it clears the line before it asks).
    unsigned char request = 0;
    ASSERT_EQ(vorn_pty_read(master_, &request, 1, 5000), 1);
    EXPECT_EQ(request, 'C');
    int status;
    if (w.signal == vorn_sighup()) {
        vorn_proc_signal(pid_, w.signal);
        status = end();
        EXPECT_EQ(status, 128 + w.signal);
    } else if (w.signal != 0) {
        vorn_proc_signal(pid_, w.signal);
        std::string line;
        unsigned char b = 0;
        while (line.find("\x18\x18") == std::string::npos && vorn_pty_read(master_, &b, 1, 1000) == 1)
            line += static_cast<char>(b);
        EXPECT_NE(line.find("\x18\x18"), std::string::npos) << "no cancel reached the other side";
        status = end(1000);
        EXPECT_EQ(status, 5) << "canceled, within a second";
    } else {
        // The far end gives up: CAN CAN ends the transfer.
        const unsigned char cancel[] = {0x18, 0x18, 0x18, 0x18, 0x18};
        ASSERT_EQ(vorn_pty_write(master_, cancel, sizeof cancel), static_cast<int>(sizeof cancel));
        status = end();
        EXPECT_GT(status, 0);
        EXPECT_LT(status, 64) << "a transfer status, not a usage error";
    }
    EXPECT_EQ(settings(fd_), before_);
}

INSTANTIATE_TEST_SUITE_P(Cli, WayOut, ::testing::Values(
    Way{"device_canceled_by_peer", false, 0},
    Way{"device_sigint", false, vorn_sigint()},
    Way{"device_sigterm", false, vorn_sigterm()},
    Way{"device_sighup", false, vorn_sighup()},
    Way{"stdio_canceled_by_peer", true, 0},
    Way{"stdio_sigint", true, vorn_sigint()},
    Way{"stdio_sigterm", true, vorn_sigterm()}),
    [](const auto &info) { return std::string(info.param.name); });

// A loopback runs on the real clock: Ctrl-C ends it as it ends a send,
// cancelled (5) with the summary saying so, not killed by the signal.
TEST(Loopback, InterruptedEndsCancelledWithItsSummary)
{
    vorn_test::TempDir tmp;
    fs::create_directory(tmp.file("dst"));  // before the tool runs
    std::string source = tmp.file("big.bin");
    std::ofstream(source, std::ios::binary) << std::string(200000, 'x');
    std::string log = tmp.file("err.log");
    std::string dst = tmp.file("dst");
    const char *argv[] = {VORN_TOOL, "loopback", "--baud", "9600", source.c_str(), dst.c_str(), nullptr};
    int pid = vorn_proc_start(argv, -1, nullptr, nullptr, -1, log.c_str());
    ASSERT_GT(pid, 0);
    // Once the receiving end has made the file, the transfer runs.
    std::error_code ec;
    for (int waited = 0; !fs::exists(tmp.file("dst/big.bin"), ec); waited += 5) {
        ASSERT_LT(waited, 5000) << "the loopback never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    vorn_proc_signal(pid, vorn_sigint());
    int status = vorn_proc_wait(pid, 2000);
    if (status < 0)
        vorn_proc_kill(pid);
    EXPECT_EQ(status, 5);
    std::ifstream in(log);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find("cancelled here (interrupt)"), std::string::npos) << err;
    EXPECT_EQ(err.find("by the other side"), std::string::npos) << err;
}

} // namespace
