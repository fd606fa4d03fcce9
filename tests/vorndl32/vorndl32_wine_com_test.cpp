// The Win32 device backend on two COM ports joined by a null-modem cable
// (under Wine: two pseudo-terminals linked by socat, see wine-com.sh).
// The ports' names come from VORN_WINE_COM_A and VORN_WINE_COM_B; without
// them the tests are skipped.  The bytes cross real devices, so the waits
// are real, in short polls bounded at a few seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorndl32.h"

namespace {

constexpr int32_t kA = 10;
constexpr int32_t kB = 11;

class ComPorts : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_set_virtual(0);
        const char *a = std::getenv("VORN_WINE_COM_A");
        const char *b = std::getenv("VORN_WINE_COM_B");
        if (!a || !b)
            GTEST_SKIP() << "no COM ports given (VORN_WINE_COM_A, VORN_WINE_COM_B)";
        a_ = a;
        b_ = b;
        ASSERT_EQ(open(kA, a_, 19200), 0);
        ASSERT_EQ(open(kB, b_, 19200), 0);
    }
    void TearDown() override
    {
        port_close(kA);
        port_close(kB);
    }
    static int32_t open(int32_t port, const std::string &name, int32_t baud)
    {
        int32_t rc = port_open_device(port, name.c_str(), baud, 0, 0);
        if (rc != 0) {
            char text[256];
            port_error_text(rc, text, sizeof text);
            ADD_FAILURE() << name << ": " << text;
        }
        return rc;
    }

    // Moves data from one port to the other as a sender and a receiver
    // would: never more than the room last reported, never more than is
    // waiting.  Returns what arrived.
    static std::vector<uint8_t> move(int32_t from, int32_t to, const std::vector<uint8_t> &data)
    {
        std::vector<uint8_t> got;
        size_t sent = 0;
        for (int idle = 0; idle < 5000 && got.size() < data.size();) {
            bool busy = false;
            PortStatus s{};
            if (sent < data.size()) {
                if (port_getstatus(from, &s) != 0)
                    break;
                int32_t room = s.tx_queue_size - s.tx_waiting;
                EXPECT_GE(room, 0);
                EXPECT_LE(s.tx_waiting, s.tx_queue_size);
                int32_t n = (int32_t)std::min<size_t>((size_t)std::max(room, 0), data.size() - sent);
                if (n > 0) {
                    EXPECT_EQ(port_write(from, n, data.data() + sent), 0);
                    sent += (size_t)n;
                    busy = true;
                }
            }
            if (port_getstatus(to, &s) != 0)
                break;
            if (s.rx_waiting > 0) {
                std::vector<uint8_t> buf((size_t)s.rx_waiting);
                EXPECT_EQ(port_read(to, s.rx_waiting, buf.data()), 0);
                got.insert(got.end(), buf.begin(), buf.end());
                busy = true;
            }
            if (busy) {
                idle = 0;
            } else {
                // The ports stage what is written and ask the driver only in
                // a wait: one of no time hands the staged bytes over, the
                // other takes in what has come.
                port_wait(from, PORT_WAIT_ROOM, 0);
                port_wait(to, PORT_WAIT_INPUT, 1);
                ++idle;
            }
        }
        return got;
    }

    // Opens both ports again with queues large enough for reads that
    // gather many pieces of a burst.
    void reopen_large()
    {
        port_close(kA);
        port_close(kB);
        ASSERT_EQ(port_open_device(kA, a_.c_str(), 115200, 65536, 65536), 0);
        ASSERT_EQ(port_open_device(kB, b_.c_str(), 115200, 65536, 65536), 0);
    }

    // Writes data out of a port as fast as it takes it, on a thread of its
    // own, until all is written and sent, the port fails or stop is set.
    static std::thread stream(int32_t from, const std::vector<uint8_t> &data, const std::atomic<bool> &stop)
    {
        return std::thread([from, &data, &stop] {
            size_t sent = 0;
            PortStatus s{};
            while (!stop && port_getstatus(from, &s) == 0 && (sent < data.size() || s.tx_waiting > 0)) {
                int32_t n = (int32_t)std::min<size_t>((size_t)std::max(s.tx_queue_size - s.tx_waiting, 0),
                                                      data.size() - sent);
                if (n > 0) {
                    if (port_write(from, n, data.data() + sent) != 0)
                        return;
                    sent += (size_t)n;
                }
                port_wait(from, PORT_WAIT_ROOM, 50);
            }
        });
    }

    // Reads what arrives on a port into got until it holds want bytes, the
    // port fails or nothing comes for quiet_ms.
    static void take(int32_t to, std::vector<uint8_t> &got, size_t want, uint32_t quiet_ms)
    {
        while (got.size() < want) {
            if (port_wait(to, PORT_WAIT_INPUT, quiet_ms) != 0)
                return;
            PortStatus s{};
            if (port_getstatus(to, &s) != 0 || s.rx_waiting <= 0)
                return;
            size_t at = got.size();
            got.resize(at + (size_t)s.rx_waiting);
            if (port_read(to, s.rx_waiting, got.data() + at) != 0) {
                got.resize(at);
                return;
            }
        }
    }

    // One byte written on from and pushed out wakes a wait for input on to
    // within limit (not the wait's own 5 s), and arrives.
    static void expect_lone_byte_wakes(int32_t from, int32_t to, std::chrono::milliseconds limit)
    {
        const uint8_t x = 'x';
        ASSERT_EQ(port_write(from, 1, &x), 0);
        port_wait(from, PORT_WAIT_ROOM, 0);   // hands the byte over
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(port_wait(to, PORT_WAIT_INPUT, 5000), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, limit) << "woken, not timed out";
        uint8_t b = 0;
        ASSERT_EQ(port_read(to, 1, &b), 0);
        EXPECT_EQ(b, 'x');
    }

    static std::vector<uint8_t> pattern(size_t n)
    {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = (uint8_t)(i * 131 + i / 509);
        return data;
    }

    std::string a_, b_;
};

TEST_F(ComPorts, EightBitCleanBothWays)
{
    std::vector<uint8_t> data = {0x00, 0x11, 0x13, 0x18, 0x7F, 0xFF, 0x0D, 0x0A, 0x1A};
    for (int i = 0; i < 256; ++i)
        data.push_back((uint8_t)i);
    EXPECT_EQ(move(kA, kB, data), data);
    EXPECT_EQ(move(kB, kA, data), data);

    PortStatus s{};
    ASSERT_EQ(port_getstatus(kA, &s), 0);
    EXPECT_EQ(s.baud_rate, 19200u);
    EXPECT_EQ(s.line_status, LINE_OK);
    EXPECT_EQ(s.tx_queue_size, PORT_DEFAULT_QUEUE);
    EXPECT_EQ(s.bytes_written, (uint32_t)data.size());
    EXPECT_EQ(s.bytes_read, (uint32_t)data.size());
}

TEST_F(ComPorts, BlockLargerThanTheQueues)
{
    std::vector<uint8_t> data(40000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (uint8_t)(i * 31 + i / 251);
    EXPECT_EQ(move(kA, kB, data), data);
}

// Lone bytes (a receiver's answers) go out one a turn, some behind a
// larger write still on its way, and arrive all and in order.
TEST_F(ComPorts, LoneBytesKeepTheirPlace)
{
    std::vector<uint8_t> sent;
    const std::vector<uint8_t> block = pattern(3000);
    for (int i = 0; i < 120; ++i) {
        if (i % 40 == 7) {
            ASSERT_EQ(port_write(kA, (int32_t)block.size(), block.data()), 0);
            sent.insert(sent.end(), block.begin(), block.end());
        }
        const uint8_t b = (uint8_t)(0x06 + i);
        ASSERT_EQ(port_write(kA, 1, &b), 0);
        sent.push_back(b);
        port_wait(kA, PORT_WAIT_ROOM, 0);   // hands what is staged over
    }
    std::vector<uint8_t> got;
    take(kB, got, sent.size(), 3000);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size();
}

// A stream that piles up in the driver before it is read: the reads that
// then gather several pieces of it at once hand over every byte in order,
// and once the stream has ended a single byte still arrives at once.
TEST_F(ComPorts, BurstArrivesWholeAndInOrder)
{
    using namespace std::chrono;
    reopen_large();
    const std::vector<uint8_t> data = pattern(300000);
    std::atomic<bool> stop{false};
    std::thread sender = stream(kB, data, stop);
    std::this_thread::sleep_for(milliseconds(50));   // the driver fills up
    std::vector<uint8_t> got;
    take(kA, got, data.size(), 3000);
    stop = true;
    sender.join();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);

    std::this_thread::sleep_for(milliseconds(30));
    expect_lone_byte_wakes(kB, kA, milliseconds(1000));
}

// A purge and a close while a stream comes in (a read that gathers it is
// in flight) end at once, and the port opened again works.
TEST_F(ComPorts, PurgeAndCloseDuringABurst)
{
    using namespace std::chrono;
    reopen_large();
    const std::vector<uint8_t> data = pattern(1 << 20);
    std::atomic<bool> stop{false};
    std::thread sender = stream(kB, data, stop);
    std::this_thread::sleep_for(milliseconds(50));
    std::vector<uint8_t> got;
    take(kA, got, 100000, 3000);
    ASSERT_GE(got.size(), 100000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));

    auto t0 = steady_clock::now();
    ASSERT_EQ(port_purge(kA, PURGE_RX), 0);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
    got.clear();
    take(kA, got, 100000, 3000);
    EXPECT_GE(got.size(), 100000u) << "input goes on after the purge";

    t0 = steady_clock::now();
    ASSERT_EQ(port_close(kA), 0);
    EXPECT_LT(steady_clock::now() - t0, milliseconds(1000));
    stop = true;
    sender.join();
    // The rest of the stream: what the sender still holds is purged, what
    // is on the cable read away.
    ASSERT_EQ(port_purge(kB, PURGE_TX), 0);
    ASSERT_EQ(port_open_device(kA, a_.c_str(), 115200, 65536, 65536), 0);
    got.clear();
    take(kA, got, SIZE_MAX, 300);
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(move(kB, kA, hello), hello);
}

// Flow control is set on the device (a pseudo-terminal behind the COM port
// carries no modem lines, so RTS/CTS lets every byte through); XON/XOFF
// would take 0x11 and 0x13 out of the data, so only other bytes go here.
// The port is opened again with each kind, as the tool does.
TEST_F(ComPorts, FlowControlKinds)
{
    std::vector<uint8_t> data;
    for (int i = 0; i < 3000; ++i)
        if ((uint8_t)i != 0x11 && (uint8_t)i != 0x13)
            data.push_back((uint8_t)i);
    for (int32_t flow : {PORT_FLOW_RTSCTS, PORT_FLOW_XONXOFF, PORT_FLOW_NONE}) {
        SCOPED_TRACE(flow);
        port_close(kA);
        ASSERT_EQ(port_open_device_flow(kA, a_.c_str(), 19200, flow, 0, 0), 0);
        EXPECT_EQ(move(kA, kB, data), data);
        EXPECT_EQ(move(kB, kA, data), data);
    }
}

// A rate the driver refuses is told as such, and the port stays closed.
TEST_F(ComPorts, RefusedBaudIsNamed)
{
    port_close(kA);
    int32_t rc = port_open_device_flow(kA, a_.c_str(), 123457, PORT_FLOW_NONE, 0, 0);
    if (rc == 0)
        GTEST_SKIP() << "this driver takes 123457 baud";
    EXPECT_EQ(rc, PORT_ERR_BAD_BAUD);
    PortStatus s{};
    EXPECT_EQ(port_getstatus(kA, &s), PORT_ERR_BAD_PORT);
    EXPECT_EQ(open(kA, a_, 19200), 0);
}

TEST_F(ComPorts, Purge)
{
    const uint8_t junk[64] = {1, 2, 3};
    ASSERT_EQ(port_write(kA, (int32_t)sizeof junk, junk), 0);
    port_wait(kA, PORT_WAIT_ROOM, 0);   // hands the staged bytes over
    PortStatus s{};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(port_getstatus(kB, &s), 0);
        if (s.rx_waiting == (int32_t)sizeof junk)
            break;
        port_wait(kB, PORT_WAIT_INPUT, 1);
    }
    ASSERT_EQ(s.rx_waiting, (int32_t)sizeof junk);
    ASSERT_EQ(port_purge(kB, PURGE_RX), 0);
    ASSERT_EQ(port_getstatus(kB, &s), 0);
    EXPECT_EQ(s.rx_waiting, 0);
    // The line still works after the purge.
    const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(move(kA, kB, hello), hello);

    // A port number that is open cannot be opened again.
    EXPECT_EQ(port_open_device(kA, a_.c_str(), 9600, 0, 0), PORT_ERR_IN_USE);
    ASSERT_EQ(port_getstatus(kA, &s), 0);
    EXPECT_EQ(s.baud_rate, 19200u);
}

// port_wait on a COM port: it lasts its time when nothing comes, and ends
// once the byte from the other port has arrived.
TEST_F(ComPorts, WaitForInput)
{
    using namespace std::chrono;
    auto t0 = steady_clock::now();
    EXPECT_EQ(port_wait(kB, PORT_WAIT_INPUT, 40), PORT_ERR_TIMEOUT);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(35));   // whole milliseconds are waited
    EXPECT_EQ(port_wait(kA, PORT_WAIT_ROOM, 20), 0) << "an empty queue has room";

    expect_lone_byte_wakes(kA, kB, milliseconds(4000));
}

// A wait over both ports blocks on their events: it runs its whole time
// when nothing comes, and ends when a byte arrives on either of them or a
// port closes under it.
TEST_F(ComPorts, WaitOverSeveralPorts)
{
    using namespace std::chrono;
    const int32_t both[] = {kA, kB};
    const int32_t input[] = {PORT_WAIT_INPUT, PORT_WAIT_INPUT};
    auto t0 = steady_clock::now();
    EXPECT_EQ(port_wait_many(2, both, input, 40), -PORT_ERR_TIMEOUT);
    EXPECT_GE(steady_clock::now() - t0, milliseconds(35));
    const int32_t room_or_input[] = {PORT_WAIT_INPUT, PORT_WAIT_ROOM};
    EXPECT_EQ(port_wait_many(2, both, room_or_input, 20), 1) << "an empty queue has room";

    // Input on either port, the first one, then the second.
    for (int32_t to : {0, 1}) {
        SCOPED_TRACE(to);
        const uint8_t x = (uint8_t)('x' + to);
        int32_t from = both[1 - to];
        ASSERT_EQ(port_write(from, 1, &x), 0);
        port_wait(from, PORT_WAIT_ROOM, 0);   // hands the byte over
        t0 = steady_clock::now();
        EXPECT_EQ(port_wait_many(2, both, input, 5000), to);
        EXPECT_LT(steady_clock::now() - t0, milliseconds(4000)) << "woken, not timed out";
        uint8_t b = 0;
        ASSERT_EQ(port_read(both[to], 1, &b), 0);
        EXPECT_EQ(b, x);
    }

    // Another thread closes the second port during the wait.
    int32_t ready = -100;
    t0 = steady_clock::now();
    std::thread waiter([&] { ready = port_wait_many(2, both, input, 5000); });
    std::this_thread::sleep_for(milliseconds(100));
    port_close(kB);
    waiter.join();
    EXPECT_EQ(ready, 1) << "the closed port answers";
    EXPECT_LT(steady_clock::now() - t0, milliseconds(4000)) << "woken, not timed out";
}

// Pulling the cable (the pseudo-terminals go away) while a stream comes in:
// the ports lose LINE_OK, what had arrived can still be read (all of it a
// true start of the stream), then reads and writes fail, and the sender
// ends.  Defined last (tests run in the order of definition): the cable
// stays pulled.
TEST_F(ComPorts, HangUpClearsLineOk)
{
    using namespace std::chrono;
    const char *hangup = std::getenv("VORN_WINE_HANGUP");
    if (!hangup)
        GTEST_SKIP() << "no way to pull the cable (VORN_WINE_HANGUP)";
    reopen_large();
    const std::vector<uint8_t> data = pattern(4 << 20);
    std::atomic<bool> stop{false};
    std::thread sender = stream(kA, data, stop);
    std::vector<uint8_t> got;
    take(kB, got, 100000, 3000);
    ASSERT_GE(got.size(), 100000u);
    { std::ofstream(hangup) << "now\n"; }

    PortRecord *r = port_lookup(kB)->get_port_record(kB);
    ASSERT_NE(r, nullptr);
    // Bounded in time, not in turns: the line's errors are asked for every
    // 100 ms, and a turn may take no time at all.
    PortStatus s{};
    auto t0 = steady_clock::now();
    while ((r->line_status & LINE_OK) && steady_clock::now() - t0 < seconds(5)) {
        take(kB, got, SIZE_MAX, 1);
        port_getstatus(kB, &s);
        port_wait(kB, PORT_WAIT_INPUT, 1);   // where a hang-up is noticed
    }
    EXPECT_EQ(r->line_status & LINE_OK, 0u);
    uint8_t buf[8];
    EXPECT_NE(port_write(kB, 1, buf), 0);
    // What arrived before the hang-up is read out, then the reads fail.
    for (;;) {
        int32_t rc = port_read(kB, 1, buf);
        if (rc != 0) {
            EXPECT_EQ(rc, PORT_ERR_HANGUP);
            break;
        }
        got.push_back(buf[0]);
    }
    ASSERT_LT(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    EXPECT_EQ(port_getstatus(kB, &s), PORT_ERR_HANGUP);
    t0 = steady_clock::now();
    while (port_getstatus(kA, &s) == 0 && steady_clock::now() - t0 < seconds(5))
        port_wait(kA, PORT_WAIT_ROOM, 10);
    stop = true;
    sender.join();
}

} // namespace
