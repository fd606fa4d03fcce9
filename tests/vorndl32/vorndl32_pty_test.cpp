// The POSIX device backend against a pseudo-terminal: the test holds the
// master and plays the far end of the line, the port opens the slave as
// its device.  The kernel moves the bytes, so these waits are real, but
// they are short polls bounded at a couple of seconds.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "pty_baud.h"
#include "vorn_pty.h"
#include "vorndl32.h"
#include "vorndl32/vorndl32_testing.h"
#include "support/fake_tree.h"

namespace {

constexpr int32_t kPort = 5;

class PtyDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_set_virtual(0);
        master_ = vorn_pty_open(slave_, sizeof slave_);
        ASSERT_GE(master_, 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        port_close(kPort);
        vorn_pty_close(master_);
    }

    // Waits until want bytes are waiting (or the line is down).  A status
    // query reports what the port has taken in; the system is asked in a
    // wait, as an engine with nothing to read waits.
    static int32_t wait_for(int32_t want)
    {
        PortStatus s{};
        for (int i = 0; i < 2000; ++i) {
            if (port_getstatus(kPort, &s) != 0 || s.rx_waiting >= want)
                break;
            port_wait(kPort, PORT_WAIT_INPUT, 1);
        }
        return s.rx_waiting;
    }
    // A look at the system without waiting, as a wait begins.
    static void look() { port_wait(kPort, PORT_WAIT_INPUT, 0); }
    // Takes n bytes from the master, pumping the port while they trickle out.
    std::vector<uint8_t> take(size_t n)
    {
        std::vector<uint8_t> got;
        uint8_t buf[512];
        for (int i = 0; i < 2000 && got.size() < n; ++i) {
            int r = vorn_pty_read(master_, buf, (int)sizeof buf, 1);
            if (r < 0)
                break;
            got.insert(got.end(), buf, buf + r);
            PortStatus s;
            port_getstatus(kPort, &s);
        }
        return got;
    }

    int master_ = -1;
    char slave_[128] = {};
};

std::vector<uint8_t> all_byte_values()
{
    // The bytes a terminal likes to eat first (NUL, XON, XOFF, CAN, DEL,
    // 0xFF, CR, ^C, ^Z), then every value.
    std::vector<uint8_t> v = {0x00, 0x11, 0x13, 0x18, 0x7F, 0xFF, 0x0D, 0x0A, 0x03, 0x1A};
    for (int i = 0; i < 256; ++i)
        v.push_back((uint8_t)i);
    return v;
}

TEST_F(PtyDevice, RawEightBitCleanBothWays)
{
    for (int32_t baud : {9600, 19200, 115200}) {
        SCOPED_TRACE(baud);
        int tty_baud = 0, raw = 0;
        ASSERT_EQ(vorn_tty_cook(slave_), 0) << std::strerror(errno);
        ASSERT_EQ(vorn_tty_settings(slave_, &tty_baud, &raw), 0);
        ASSERT_EQ(raw, 0);
        ASSERT_EQ(port_open_device(kPort, slave_, baud, 0, 0), 0);
        ASSERT_EQ(vorn_tty_settings(slave_, &tty_baud, &raw), 0) << std::strerror(errno);
        EXPECT_EQ(tty_baud, baud);
        EXPECT_NE(raw, 0) << "raw, 8N1, no flow control";
        PortStatus s{};
        ASSERT_EQ(port_getstatus(kPort, &s), 0);
        EXPECT_EQ(s.baud_rate, (uint32_t)baud);
        EXPECT_EQ(s.tx_queue_size, PORT_DEFAULT_QUEUE);
        EXPECT_EQ(s.line_status, LINE_OK);
        EXPECT_EQ(port_lookup(kPort)->get_port_record(kPort)->line_status & LINE_OK, LINE_OK);

        const std::vector<uint8_t> data = all_byte_values();
        // Far end to port.
        ASSERT_EQ(vorn_pty_write(master_, data.data(), (int)data.size()), (int)data.size());
        ASSERT_EQ(wait_for((int32_t)data.size()), (int32_t)data.size());
        std::vector<uint8_t> got(data.size());
        ASSERT_EQ(port_read(kPort, (int32_t)got.size(), got.data()), 0);
        EXPECT_EQ(got, data);
        // Port to far end.
        ASSERT_EQ(port_write(kPort, (int32_t)data.size(), data.data()), 0);
        EXPECT_EQ(take(data.size()), data);
        ASSERT_EQ(port_close(kPort), 0);

        // Closing gives the terminal back as it was.
        ASSERT_EQ(vorn_tty_settings(slave_, &tty_baud, &raw), 0);
        EXPECT_EQ(raw, 0);
        EXPECT_EQ(tty_baud, 38400);
    }
}

TEST_F(PtyDevice, HangUpClearsLineOk)
{
    ASSERT_EQ(port_open_device(kPort, slave_, 9600, 0, 0), 0);
    PortRecord *r = port_lookup(kPort)->get_port_record(kPort);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(vorn_pty_write(master_, "last", 4), 4);
    ASSERT_EQ(wait_for(4), 4);
    vorn_pty_close(master_);
    master_ = -1;

    look();
    PortStatus s{};
    port_getstatus(kPort, &s);
    EXPECT_EQ(r->line_status & LINE_OK, 0u);
    EXPECT_EQ(s.line_status, 0);
    uint8_t buf[8] = {};
    EXPECT_EQ(port_write(kPort, 1, buf), PORT_ERR_HANGUP);
    ASSERT_EQ(port_read(kPort, 4, buf), 0) << "what arrived before the hang-up is kept";
    EXPECT_EQ(std::string((char *)buf, 4), "last");
    EXPECT_EQ(port_read(kPort, 1, buf), PORT_ERR_HANGUP);
    EXPECT_EQ(port_getstatus(kPort, &s), PORT_ERR_HANGUP);
    EXPECT_EQ(port_close(kPort), 0);
}

// Input is fetched in bulk: a read that returns less than it asked for has
// emptied the system's queue, and until a poll reports more the port asks
// with one poll of no time (a look), leaves it to a wait's own poll, or,
// pushing output, does not ask at all.  An acknowledged block thus costs
// its wait, its read and the answer's write (a pty keeps no output count
// worth asking).  None of it may delay input that follows a short read, or
// hide a hang-up.
TEST_F(PtyDevice, BulkInputAsksLittleAndMissesNothing)
{
    using namespace std::chrono;
    ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
    auto calls = [] {
        PortStatus s{};
        port_getstatus(kPort, &s);
        return s.system_calls;
    };
    auto waiting = [] {
        PortStatus s{};
        port_getstatus(kPort, &s);
        return s.rx_waiting;
    };
    std::vector<uint8_t> block(1029), got(block.size());
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (uint8_t)(i * 31 + 7);
    const int master = master_;

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // The far end answers a little later, as a sender after an ACK.
        std::thread far([&] {
            std::this_thread::sleep_for(milliseconds(5));
            vorn_pty_write(master, block.data(), (int)block.size());
        });
        uint32_t c0 = calls(), waits = 0;
        while (waiting() < (int32_t)block.size() && waits < 100) {
            EXPECT_EQ(port_wait(kPort, PORT_WAIT_INPUT, 5000), 0);
            ++waits;
        }
        far.join();
        ASSERT_EQ(port_read(kPort, (int32_t)got.size(), got.data()), 0);
        EXPECT_EQ(got, block);
        EXPECT_LE(calls() - c0, 2 * waits) << "a poll and a read for each piece, over " << waits << " wait(s)";

        c0 = calls();
        ASSERT_EQ(port_write(kPort, 1, "\x06"), 0);
        EXPECT_EQ(port_wait(kPort, PORT_WAIT_ROOM, 0), 0);
        EXPECT_EQ(calls() - c0, 1u) << "pushing the answer is its write alone";
        uint8_t ack = 0;
        EXPECT_EQ(vorn_pty_read(master, &ack, 1, 2000), 1);
        EXPECT_EQ(ack, 0x06);

        c0 = calls();
        look();
        EXPECT_EQ(calls() - c0, 1u) << "a look at the quiet line is one poll";
    }

    // Input that comes after a short read is found by a look, without a
    // wait, and by a wait at once when it is there already.
    ASSERT_EQ(vorn_pty_write(master, "more", 4), 4);
    for (int i = 0; i < 2000 && waiting() < 4; ++i) {
        look();
        std::this_thread::sleep_for(microseconds(500));
    }
    ASSERT_EQ(waiting(), 4);
    ASSERT_EQ(port_read(kPort, 4, got.data()), 0);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(vorn_pty_write(master, block.data(), 100), 100);
        std::this_thread::sleep_for(milliseconds(5));
        const uint32_t c0 = calls();
        const auto t0 = steady_clock::now();
        ASSERT_EQ(port_wait(kPort, PORT_WAIT_INPUT, 5000), 0);
        EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
        EXPECT_LE(calls() - c0, 2u);
        ASSERT_EQ(waiting(), 100);
        ASSERT_EQ(port_read(kPort, 100, got.data()), 0);
    }

    // The far end goes (a pty's hang-up discards what was still in flight):
    // the wait that follows the bulk reads sees it at once.
    vorn_pty_close(master);
    master_ = -1;
    const auto t0 = steady_clock::now();
    EXPECT_EQ(port_wait(kPort, PORT_WAIT_INPUT, 5000), PORT_ERR_HANGUP);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(2000)) << "seen at once, not after the time-out";
    EXPECT_EQ(port_lookup(kPort)->get_port_record(kPort)->line_status & LINE_OK, 0u);
    EXPECT_EQ(port_write(kPort, 1, "x"), PORT_ERR_HANGUP);
}

// A hang-up after a bulk read, while the port only pushes output (an
// answer), is not lost: the push or the next look for input reports it.
TEST_F(PtyDevice, HangUpWhilePushingOutputIsSeen)
{
    ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
    ASSERT_EQ(vorn_pty_write(master_, "block", 5), 5);
    ASSERT_EQ(wait_for(5), 5);
    uint8_t buf[8];
    ASSERT_EQ(port_read(kPort, 5, buf), 0);
    vorn_pty_close(master_);
    master_ = -1;
    ASSERT_EQ(port_write(kPort, 1, "\x06"), 0);
    const int32_t pushed = port_wait(kPort, PORT_WAIT_ROOM, 0);
    EXPECT_TRUE(pushed == 0 || pushed == PORT_ERR_HANGUP) << pushed;
    look();
    EXPECT_EQ(port_lookup(kPort)->get_port_record(kPort)->line_status & LINE_OK, 0u);
    EXPECT_EQ(port_wait(kPort, PORT_WAIT_INPUT, 5000), PORT_ERR_HANGUP);
}

// Standard input and output on a terminal, as when the tool runs as a
// terminal program's transfer command.  While the pseudo-terminal stands
// in for them, nothing may print, so the results are checked afterwards.
TEST_F(PtyDevice, StandardInputAndOutput)
{
    ASSERT_EQ(vorn_tty_cook(slave_), 0);
    const std::vector<uint8_t> data = all_byte_values();
    ASSERT_EQ(vorn_stdio_swap(slave_), 0) << std::strerror(errno);
    int32_t open_rc = port_open_stdio(kPort, 0, 0);
    int raw_open = 0, raw_closed = 0, baud = 0;
    vorn_tty_settings(slave_, &baud, &raw_open);
    int wrote = vorn_pty_write(master_, data.data(), (int)data.size());
    int32_t waiting = wait_for((int32_t)data.size());
    std::vector<uint8_t> in(data.size());
    int32_t read_rc = port_read(kPort, (int32_t)in.size(), in.data());
    int32_t write_rc = port_write(kPort, (int32_t)data.size(), data.data());
    std::vector<uint8_t> out = take(data.size());
    vorn_pty_close(master_);   // the terminal goes away
    master_ = -1;
    look();
    PortStatus s{};
    int32_t hangup_rc = port_getstatus(kPort, &s);
    int32_t close_rc = port_close(kPort);
    vorn_tty_settings(slave_, &baud, &raw_closed);
    ASSERT_EQ(vorn_stdio_restore(), 0);

    ASSERT_EQ(open_rc, 0);
    EXPECT_NE(raw_open, 0) << "a terminal is put into raw mode";
    EXPECT_EQ(wrote, (int)data.size());
    EXPECT_EQ(waiting, (int32_t)data.size());
    EXPECT_EQ(read_rc, 0);
    EXPECT_EQ(in, data);
    EXPECT_EQ(write_rc, 0);
    EXPECT_EQ(out, data);
    EXPECT_EQ(hangup_rc, PORT_ERR_HANGUP);
    EXPECT_EQ(s.line_status, 0);
    EXPECT_EQ(close_rc, 0);
    EXPECT_EQ(raw_closed, 0) << "and given back as it was";
}

// port_wait on a device sleeps in the system's poll: the far end's write or
// hang-up wakes it at once, and waiting with nothing coming costs next to
// no processor time.
TEST_F(PtyDevice, WaitWakesOnInputAndHangUp)
{
    using namespace std::chrono;
    ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
    EXPECT_EQ(port_wait(kPort, PORT_WAIT_ROOM, 20), 0) << "an empty queue has room";

    // Idle, as a receiver's byte layer waits: ten waits of 20 ms.
    const std::clock_t cpu0 = std::clock();
    auto t0 = steady_clock::now();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(port_wait(kPort, PORT_WAIT_INPUT, 20), PORT_ERR_TIMEOUT);
    const auto idle = steady_clock::now() - t0;
    const double cpu_ms = 1000.0 * double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    EXPECT_GE(idle, milliseconds(190));
    EXPECT_LT(cpu_ms, 20.0) << "the waits sleep, they do not spin";

    const int master = master_;
    std::thread writer([master] {
        std::this_thread::sleep_for(milliseconds(30));
        vorn_pty_write(master, "x", 1);
    });
    t0 = steady_clock::now();
    EXPECT_EQ(port_wait(kPort, PORT_WAIT_INPUT, 10000), 0);
    auto waited = steady_clock::now() - t0;
    writer.join();
    EXPECT_GE(waited, milliseconds(25));
    EXPECT_LT(waited, milliseconds(5000)) << "woken, not timed out";
    uint8_t b = 0;
    ASSERT_EQ(port_read(kPort, 1, &b), 0);
    EXPECT_EQ(b, 'x');

    master_ = -1;
    std::thread closer([master] {
        std::this_thread::sleep_for(milliseconds(30));
        vorn_pty_close(master);
    });
    t0 = steady_clock::now();
    EXPECT_EQ(port_wait(kPort, PORT_WAIT_INPUT, 10000), PORT_ERR_HANGUP);
    waited = steady_clock::now() - t0;
    closer.join();
    EXPECT_LT(waited, milliseconds(5000)) << "woken by the hang-up";
}

// The wait hook of the close tests: the first wait to block has its port
// closed by another thread just before.
struct Closer {
    int32_t port;
    int calls = 0;
    int32_t rc = -1;
};

void VORN_API close_in_hook(void *ctx)
{
    auto *c = static_cast<Closer *>(ctx);
    if (c->calls++ == 0)
        std::thread([c] { c->rc = port_close(c->port); }).join();
}

// A port closed by another thread ends a wait on it at once, also when the
// close falls after the wait's last look at the port and before it blocks
// (the test hook runs there): the tool's Ctrl-C watcher closes the port
// under a transfer that is about to sleep.  One line, and six (the
// kernel-kept wait set), for port_wait and port_poll.
TEST_F(PtyDevice, CloseJustBeforeTheWaitBlocksEndsIt)
{
    using namespace std::chrono;
    struct Case {
        const char *name;
        int lines;
        bool poll;
    };
    const Case cases[] = {{"port_wait", 1, false}, {"port_poll, one line", 1, true}, {"port_poll, six lines", 6, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<int> masters(k.lines);
        std::vector<PortPoll> items(k.lines);
        for (int i = 0; i < k.lines; ++i) {
            char slave[128] = {};
            ASSERT_GE(masters[i] = vorn_pty_open(slave, sizeof slave), 0);
            ASSERT_EQ(port_open_device(kPort + i, slave, 115200, 0, 0), 0);
            items[i] = {kPort + i, PORT_WAIT_INPUT, 0};
        }
        Closer closer{kPort};
        port_testing_set_wait_hook(close_in_hook, &closer);
        const auto t0 = steady_clock::now();
        int32_t rc = k.poll ? port_poll(k.lines, items.data(), 4000) : port_wait(kPort, PORT_WAIT_INPUT, 4000);
        const auto waited = steady_clock::now() - t0;
        port_testing_set_wait_hook(nullptr, nullptr);
        EXPECT_GE(closer.calls, 1) << "the wait reached its system wait";
        EXPECT_EQ(closer.rc, 0);
        EXPECT_LT(waited, milliseconds(1000)) << "woken by the close, not by the time-out";
        if (k.poll) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(items[0].ready, PORT_READY_ERROR);
        } else {
            EXPECT_EQ(rc, PORT_ERR_BAD_PORT);
        }
        for (int i = 0; i < k.lines; ++i) {
            port_close(kPort + i);
            vorn_pty_close(masters[i]);
        }
    }
}

// A wait for input alone still hands on what the system could not take
// yet: a far end that answers only once it has everything would otherwise
// wait for us while we wait for it, until the time-out.
TEST_F(PtyDevice, WaitForInputHandsOnStagedOutput)
{
    using namespace std::chrono;
    for (int how = 0; how < 2; ++how) {
        SCOPED_TRACE(how == 0 ? "port_wait" : "port_poll");
        ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 65536), 0);
        std::vector<uint8_t> data(60000);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = (uint8_t)(i * 13 + (size_t)how);
        // More than the system holds: the rest stays in the port's queue.
        for (size_t at = 0; at < data.size(); at += 1000) {
            ASSERT_EQ(port_write(kPort, 1000, data.data() + at), 0);
            look();
        }
        PortStatus s{};
        ASSERT_EQ(port_getstatus(kPort, &s), 0);
        ASSERT_GT(s.tx_waiting, 0);
        const int master = master_;
        std::thread far([master, &data] {
            std::vector<uint8_t> got;
            uint8_t buf[4096];
            while (got.size() < data.size()) {
                const int r = vorn_pty_read(master, buf, (int)sizeof buf, 5000);
                if (r <= 0)
                    break;
                got.insert(got.end(), buf, buf + r);
            }
            if (got == data)
                vorn_pty_write(master, "k", 1);
        });
        const auto t0 = steady_clock::now();
        int32_t rc;
        if (how == 0) {
            rc = port_wait(kPort, PORT_WAIT_INPUT, 4000);
        } else {
            PortPoll it = {kPort, PORT_WAIT_INPUT, 0};
            rc = port_poll(1, &it, 4000) == 1 && it.ready == PORT_WAIT_INPUT ? 0 : -1;
        }
        const auto waited = steady_clock::now() - t0;
        far.join();
        EXPECT_EQ(rc, 0) << "the answer came";
        EXPECT_LT(waited, milliseconds(3000)) << "not only after the time-out";
        port_close(kPort);
    }
}

// One wait over several devices names every one that is ready and reads
// only those: a quiet line costs the waiter no read of its own.  What an
// idle port has staged goes out with the wait, and a hang-up is named too.
// Six lines: enough for the kernel-kept wait set; a device opened where a
// closed one was (its descriptor number again) is waited for all the same.
TEST_F(PtyDevice, PollOverDevicesReadsOnlyTheReadyOnes)
{
    using namespace std::chrono;
    constexpr int kLines = 6;
    int32_t ports[kLines];
    int masters[kLines];
    char slaves[kLines][128] = {};
    for (int i = 0; i < kLines; ++i) {
        ports[i] = kPort + i;
        if (i == 0) {
            masters[0] = master_;
            std::strcpy(slaves[0], slave_);
        } else {
            ASSERT_GE(masters[i] = vorn_pty_open(slaves[i], sizeof slaves[i]), 0);
        }
        ASSERT_EQ(port_open_device(ports[i], slaves[i], 115200, 0, 0), 0);
    }
    auto calls = [](int32_t port) {
        PortStatus s{};
        port_getstatus(port, &s);
        return s.system_calls;
    };
    PortPoll items[kLines];
    auto arm = [&](int32_t what) {
        for (int i = 0; i < kLines; ++i)
            items[i] = {ports[i], what, -1};
    };
    // Waits until every line in want has been named ready for input; what
    // each line was named over the rounds.  A line named once keeps its
    // byte, so later rounds return at once: the rounds are bounded in time
    // (a loaded machine may take a while to deliver the other byte).
    auto gather = [&](std::initializer_list<int> want) {
        std::vector<int32_t> seen(kLines, 0);
        for (const auto give_up = steady_clock::now() + seconds(5); steady_clock::now() < give_up;
             std::this_thread::sleep_for(microseconds(200))) {
            bool all = true;
            for (int i : want)
                all = all && seen[(size_t)i] != 0;
            if (all)
                break;
            arm(PORT_WAIT_INPUT);
            EXPECT_GE(port_poll(kLines, items, 500), 1);
            for (int i = 0; i < kLines; ++i)
                seen[(size_t)i] |= items[i].ready;
        }
        return seen;
    };

    PortPoll bad[1] = {{kPort, 8, 0}};
    EXPECT_EQ(port_poll(1, bad, 0), -PORT_ERR_BAD_ARG);
    EXPECT_EQ(port_poll(0, items, 0), -PORT_ERR_BAD_ARG);
    EXPECT_EQ(port_poll(1, nullptr, 0), -PORT_ERR_BAD_ARG);

    arm(PORT_WAIT_INPUT);
    auto t0 = steady_clock::now();
    EXPECT_EQ(port_poll(kLines, items, 40), 0);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(39));
    for (const PortPoll &it : items)
        EXPECT_EQ(it.ready, 0);

    // Lines 1 and 4 get input; line 0 stays quiet and is not read.  The
    // wait may wake at the first of the two: then the second follows.
    const uint32_t quiet = calls(ports[0]);
    vorn_pty_write(masters[1], "a", 1);
    vorn_pty_write(masters[4], "b", 1);
    std::vector<int32_t> seen = gather({1, 4});
    EXPECT_EQ(seen, (std::vector<int32_t>{0, PORT_WAIT_INPUT, 0, 0, PORT_WAIT_INPUT, 0}));
    EXPECT_EQ(calls(ports[0]), quiet) << "the quiet device was not read";
    uint8_t b = 0;
    ASSERT_EQ(port_read(ports[4], 1, &b), 0);
    EXPECT_EQ(b, 'b');
    // Line 1's byte is still unread: named again at once, and nobody else.
    arm(PORT_WAIT_INPUT);
    EXPECT_EQ(port_poll(kLines, items, 0), 1);
    EXPECT_EQ(items[1].ready, PORT_WAIT_INPUT);
    // Input that arrives on another line meanwhile is named beside it: a
    // line with input to hand does not hide the others.
    vorn_pty_write(masters[3], "d", 1);
    std::this_thread::sleep_for(milliseconds(50));
    arm(PORT_WAIT_INPUT);
    EXPECT_EQ(port_poll(kLines, items, 0), 2);
    EXPECT_EQ(items[1].ready, PORT_WAIT_INPUT);
    EXPECT_EQ(items[3].ready, PORT_WAIT_INPUT);
    ASSERT_EQ(port_read(ports[3], 1, &b), 0);
    EXPECT_EQ(b, 'd');
    ASSERT_EQ(port_read(ports[1], 1, &b), 0);

    // Room in an empty queue is there at once; a byte staged on a port
    // that waits for input leaves with the wait.
    items[0] = {ports[0], PORT_WAIT_ROOM, 0};
    EXPECT_EQ(port_poll(1, items, 0), 1);
    EXPECT_EQ(items[0].ready, PORT_WAIT_ROOM);
    ASSERT_EQ(port_write(ports[0], 1, "z"), 0);
    arm(PORT_WAIT_INPUT);
    EXPECT_EQ(port_poll(kLines, items, 0), 0);
    uint8_t out[4];
    EXPECT_EQ(vorn_pty_read(masters[0], out, sizeof out, 1000), 1);
    EXPECT_EQ(out[0], 'z');

    // Line 2 closes and a new device opens on its port, most likely on the
    // same descriptor number: its input is seen.
    port_close(ports[2]);
    vorn_pty_close(masters[2]);
    ASSERT_GE(masters[2] = vorn_pty_open(slaves[2], sizeof slaves[2]), 0);
    ASSERT_EQ(port_open_device(ports[2], slaves[2], 115200, 0, 0), 0);
    vorn_pty_write(masters[2], "c", 1);
    seen = gather({2});
    EXPECT_EQ(seen[2], PORT_WAIT_INPUT);

    // A far end that hangs up wakes the wait and is named as an error.
    std::thread closer([m = masters[0]] {
        std::this_thread::sleep_for(milliseconds(30));
        vorn_pty_close(m);
    });
    master_ = -1;
    ASSERT_EQ(port_read(ports[2], 1, &b), 0);
    arm(PORT_WAIT_INPUT);
    t0 = steady_clock::now();
    EXPECT_EQ(port_poll(kLines, items, 10000), 1);
    closer.join();
    EXPECT_LT(steady_clock::now() - t0, milliseconds(5000)) << "woken by the hang-up";
    EXPECT_EQ(items[0].ready, PORT_READY_ERROR);
    EXPECT_EQ(items[3].ready, 0);
    for (int i = 1; i < kLines; ++i) {
        port_close(ports[i]);
        vorn_pty_close(masters[i]);
    }
}

// The library's own I/O answers status queries and takes writes without a
// system call; the staged bytes go to the system in large pieces, all of
// them at the latest with a wait, and in their order.
TEST_F(PtyDevice, StatusAndWritesCostNoSystemCalls)
{
    ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
    PortStatus s{};
    ASSERT_EQ(port_getstatus(kPort, &s), 0);
    const uint32_t calls = s.system_calls;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(port_getstatus(kPort, &s), 0);
    EXPECT_EQ(s.system_calls, calls) << "status queries ask the system nothing";

    std::vector<uint8_t> data(2000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 7);
    for (size_t at = 0; at < data.size(); at += 50) {
        ASSERT_EQ(port_getstatus(kPort, &s), 0);
        ASSERT_EQ(port_write(kPort, 50, data.data() + at), 0);
    }
    ASSERT_EQ(port_getstatus(kPort, &s), 0);
    // Forty chunks in a tight loop: a piece at most when a millisecond has
    // passed between two of them (a busy machine), never one per chunk.
    EXPECT_LE(s.system_writes, 5u);
    EXPECT_EQ(port_wait(kPort, PORT_WAIT_ROOM, 0), 0);
    ASSERT_EQ(port_getstatus(kPort, &s), 0);
    EXPECT_GE(s.system_writes, 1u);
    EXPECT_EQ(take(data.size()), data);
}

TEST_F(PtyDevice, DevicesThatCannotBeOpened)
{
    struct Case {
        const char *path;
        int32_t baud;
        int32_t expected;
    } cases[] = {
        {"/nonexistent-dir/ttyX", 9600, PORT_ERR_SYSTEM + ENOENT},
        {"/dev/null", 9600, PORT_ERR_SYSTEM + ENOTTY},   // not a terminal
        {nullptr, 0, PORT_ERR_BAD_ARG},                  // no rate (path: the pty)
        {nullptr, -9600, PORT_ERR_BAD_ARG},
    };
    for (const Case &c : cases) {
        const char *path = c.path ? c.path : slave_;
        SCOPED_TRACE(path);
        int32_t rc = port_open_device(kPort, path, c.baud, 0, 0);
        EXPECT_EQ(rc, c.expected);
        if (rc >= PORT_ERR_SYSTEM) {
            char text[128];
            port_error_text(rc, text, sizeof text);
            EXPECT_STREQ(text, std::strerror(rc - PORT_ERR_SYSTEM));
        }
        PortStatus s;
        EXPECT_EQ(port_getstatus(kPort, &s), PORT_ERR_BAD_PORT) << "nothing left open";
    }
}

// Any rate the driver takes, the classic ones through their B-constants,
// the others as numbers; a pty takes them all, and keeps them in the
// settings both of its ends share.
TEST_F(PtyDevice, AnyRateTheDriverTakes)
{
    for (int32_t baud : {9600, 115200, 250000, 1000000, 12345, 3000000}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(port_open_device(kPort, slave_, baud, 0, 0), 0);
        EXPECT_EQ(pty_output_rate(master_), baud);
        port_close(kPort);
    }
}

// Flow control is the device's: RTS/CTS in the control flags, XON/XOFF in
// the input flags (both ways); closing gives the old settings back.
TEST_F(PtyDevice, FlowControl)
{
    struct termios before;
    ASSERT_EQ(tcgetattr(master_, &before), 0);
    struct Case { int32_t flow; bool rtscts; bool xonxoff; };
    const Case cases[] = {
        {PORT_FLOW_NONE, false, false},
        {PORT_FLOW_RTSCTS, true, false},
        {PORT_FLOW_XONXOFF, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flow);
        ASSERT_EQ(port_open_device_flow(kPort, slave_, 115200, c.flow, 0, 0), 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(master_, &t), 0);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
        port_close(kPort);
        ASSERT_EQ(tcgetattr(master_, &t), 0);
        EXPECT_EQ(t.c_iflag, before.c_iflag);
        EXPECT_EQ(t.c_cflag, before.c_cflag);
    }
    EXPECT_EQ(port_open_device_flow(kPort, slave_, 115200, 3, 0, 0), PORT_ERR_BAD_ARG);
    EXPECT_EQ(port_open_device_flow(kPort, slave_, 115200, -1, 0, 0), PORT_ERR_BAD_ARG);
}

// A device another program holds is refused, with who holds it: its UUCP
// lock file (a stale one, of a process that is gone, is taken over), its
// flock; our own lock file goes when the port closes.
class DeviceLocks : public PtyDevice {
protected:
    void SetUp() override
    {
        PtyDevice::SetUp();
        char tmpl[] = "/tmp/vorn-locks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        port_set_lock_dir(dir_.c_str());
        std::string name = slave_ + 5;   // below /dev/
        for (char &c : name)
            if (c == '/')
                c = '_';
        lock_ = dir_ + "/LCK.." + name;
    }
    void TearDown() override
    {
        PtyDevice::TearDown();
        port_set_lock_dir(nullptr);
        std::filesystem::remove_all(dir_);
    }
    void write_lock(long pid)
    {
        std::ofstream(lock_) << std::string(pid < 10 ? 9 : 0, ' ') << pid << "\n";
    }
    std::string read_lock()
    {
        std::ifstream in(lock_);
        std::stringstream ss;
        ss << in.rdbuf();
        return in ? ss.str() : std::string("(none)");
    }
    static std::string error_text(int32_t rc)
    {
        char text[512];
        port_error_text(rc, text, sizeof text);
        return text;
    }

    std::string dir_, lock_;
};

TEST_F(DeviceLocks, OursWhileOpenGoneAfterClose)
{
    ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
    char own[16];
    std::snprintf(own, sizeof own, "%10ld\n", (long)getpid());
    EXPECT_EQ(read_lock(), own);
    // A second open of the same device, here on another port, is refused.
    const int32_t again = port_open_device(kPort + 1, slave_, 115200, 0, 0);
    EXPECT_EQ(again, PORT_ERR_DEVICE_BUSY);
    EXPECT_NE(error_text(again).find("in use by another program"), std::string::npos);
    port_close(kPort);
    EXPECT_FALSE(std::filesystem::exists(lock_));
}

TEST_F(DeviceLocks, LiveLockRefusedStaleLockTaken)
{
    write_lock(1);   // init: always alive
    const int32_t rc = port_open_device(kPort, slave_, 115200, 0, 0);
    EXPECT_EQ(rc, PORT_ERR_DEVICE_BUSY);
    EXPECT_EQ(error_text(rc), "the device is in use by another program (process 1 holds " + lock_ + ")");
    EXPECT_EQ(read_lock(), "         1\n");

    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    write_lock(child);   // its owner is gone
    ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
    EXPECT_NE(read_lock().find(std::to_string(getpid())), std::string::npos);
    port_close(kPort);
    EXPECT_FALSE(std::filesystem::exists(lock_));
}

TEST_F(DeviceLocks, FlockOfAnotherProgramAndNoLockDirectory)
{
    port_set_lock_dir((dir_ + "/missing").c_str());   // no lock file can be made: still opens
    ASSERT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
    port_close(kPort);

    const int other = open(slave_, O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    const int32_t rc = port_open_device(kPort, slave_, 115200, 0, 0);
    EXPECT_EQ(rc, PORT_ERR_DEVICE_BUSY);
    EXPECT_NE(error_text(rc).find("flock"), std::string::npos);
    close(other);
    EXPECT_EQ(port_open_device(kPort, slave_, 115200, 0, 0), 0);
}

// The device list with what identifies each device, read from a fake
// sysfs tree laid out as the kernel lays out a USB serial adapter (the tty
// below a port below an interface below the USB device), a CDC-ACM board
// (the tty below the interface), a UART and a ttyS node without one.
TEST(DescribeDevices, FromSysfs)
{
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/vorn-sysfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path root = tmpl;
    const auto put = vorn_test::put_file;
    const auto link = vorn_test::put_link;
    const fs::path usb = root / "sys/devices/pci0000:00/0000:00:14.0/usb1";
    vorn_test::put_usb_device(usb / "1-2", "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART");
    fs::create_directories(usb / "1-2/1-2:1.0/ttyUSB0");
    put(root / "sys/bus/usb-serial/drivers/ftdi_sio/uevent", "");
    link(usb / "1-2/1-2:1.0/ttyUSB0/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
    link(root / "sys/class/tty/ttyUSB0/device", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0");
    vorn_test::put_usb_device(usb / "1-3", "2e8a", "000a", "E6605838", "Raspberry Pi", "Pico");
    fs::create_directories(usb / "1-3/1-3:1.0");
    link(root / "sys/class/tty/ttyACM0/device", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0");
    fs::create_directories(root / "sys/devices/platform/serial8250/tty/ttyS0");
    put(root / "sys/bus/platform/drivers/serial8250/uevent", "");
    link(root / "sys/devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");
    put(root / "sys/class/tty/ttyS0/type", "4");
    link(root / "sys/class/tty/ttyS0/device", "../../../devices/platform/serial8250");
    put(root / "sys/class/tty/ttyS1/type", "0");   // no UART behind it
    link(root / "sys/class/tty/ttyS1/device", "../../../devices/platform/serial8250");
    put(root / "sys/class/tty/tty0/dev", "4:0");   // a console: no device
    link(root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");

    port_set_system_root(root.c_str());
    char text[2048];
    const int32_t n = port_describe_devices(text, sizeof text);
    port_set_system_root(nullptr);
    fs::remove_all(root);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(std::string(text),
              "/dev/ttyACM0\t2e8a:000a\tE6605838\tRaspberry Pi Pico\t\n"
              "/dev/ttyS0\t\t\tserial8250\t\n"
              "/dev/ttyUSB0\t0403:6001\tA50285BI\tFTDI FT232R USB UART\t"
              "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n");
    // Cut at the buffer, NUL-terminated.
    char small[8];
    port_set_system_root(nullptr);
    port_describe_devices(small, sizeof small);
    EXPECT_LT(std::strlen(small), sizeof small);
}

} // namespace
