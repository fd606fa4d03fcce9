// The port library on its own: bad input, the records, queues, the
// simulated line (rate, latency, noise, drops, hang-up), timers and the
// shared virtual clock with its agents.  Everything runs on the virtual
// clock; nothing waits in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vorndl32.h"

// The offsets callers rely on, on every target (the header pins them for
// 32-bit targets; none of them moves with the width of a pointer).
static_assert(sizeof(Timer) == 12);
static_assert(sizeof(PortStatus) == 192);
static_assert(offsetof(PortStatus, tx_queue_size) == 0x2c);
static_assert(offsetof(PortStatus, rx_waiting) == 0x48);
static_assert(offsetof(PortStatus, tx_waiting) == 0x4c);
static_assert(offsetof(PortRecord, line_status) == 0x64);
static_assert(offsetof(PortRecord, xfer_area) == 0xa0);
static_assert(offsetof(PortXferArea, progress_dialog) == 0xe8);
static_assert(offsetof(PortXferArea, xfer_control) == 0x104);
static_assert(offsetof(PortHandlers, get_port_record) == 0xe0);

namespace {

constexpr int32_t kA = 3;
constexpr int32_t kB = 4;

class PortLib : public ::testing::Test {
protected:
    void SetUp() override { clock_set_virtual(1); }
    void TearDown() override
    {
        port_close(kA);
        port_close(kB);
        clock_set_virtual(0);
    }

    static PortStatus status(int32_t port)
    {
        PortStatus s;
        std::memset(&s, 0xEE, sizeof s);
        EXPECT_EQ(port_getstatus(port, &s), 0) << "port " << port;
        return s;
    }
    static void open_line(const SimLineConfig &cfg) { ASSERT_EQ(port_open_simline(kA, kB, &cfg), 0); }
    static SimLineConfig line(uint32_t baud, int32_t rxq = 0, int32_t txq = 0)
    {
        SimLineConfig c{};
        c.baud = baud;
        c.rx_queue = rxq;
        c.tx_queue = txq;
        return c;
    }
    static std::vector<uint8_t> pattern(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = (uint8_t)(i * 7 + i / 256);
        return v;
    }
    static void write(int32_t port, const std::vector<uint8_t> &v)
    {
        ASSERT_EQ(port_write(port, (int32_t)v.size(), v.data()), 0);
    }
    // Reads everything that is waiting on port.
    static std::vector<uint8_t> drain(int32_t port)
    {
        PortStatus s{};
        std::vector<uint8_t> out;
        while (port_getstatus(port, &s) == 0 && s.rx_waiting > 0) {
            std::vector<uint8_t> buf((size_t)s.rx_waiting);
            EXPECT_EQ(port_read(port, s.rx_waiting, buf.data()), 0);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        return out;
    }
};

// ---- Bad input: an error code, never a crash ----------------------------

TEST_F(PortLib, BadInputGivesErrorCodes)
{
    open_line(SimLineConfig{});
    uint8_t buf[8] = {};
    PortStatus st{};
    SimLineConfig bad_ber{}, bad_drop{}, bad_queue{};
    bad_ber.bit_error_rate = 1.5;
    bad_drop.drop_rate = -0.1;
    bad_queue.rx_queue = -4;
    struct Case {
        const char *what;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"read, port -1", port_read(-1, 1, buf), PORT_ERR_BAD_PORT},
        {"read, port 64", port_read(PORT_COUNT, 1, buf), PORT_ERR_BAD_PORT},
        {"read, port not open", port_read(9, 1, buf), PORT_ERR_BAD_PORT},
        {"read, null buffer", port_read(kA, 1, nullptr), PORT_ERR_BAD_ARG},
        {"read, negative count", port_read(kA, -1, buf), PORT_ERR_BAD_ARG},
        {"read, more than waiting", port_read(kA, 1, buf), PORT_ERR_OVERFLOW},
        {"write, port -5", port_write(-5, 1, buf), PORT_ERR_BAD_PORT},
        {"write, port not open", port_write(9, 1, buf), PORT_ERR_BAD_PORT},
        {"write, null buffer", port_write(kA, 1, nullptr), PORT_ERR_BAD_ARG},
        {"write, negative count", port_write(kA, -100, buf), PORT_ERR_BAD_ARG},
        {"status, port 1000", port_getstatus(1000, &st), PORT_ERR_BAD_PORT},
        {"status, port not open", port_getstatus(9, &st), PORT_ERR_BAD_PORT},
        {"status, null block", port_getstatus(kA, nullptr), PORT_ERR_BAD_ARG},
        {"purge, port not open", port_purge(9, PURGE_BOTH), PORT_ERR_BAD_PORT},
        {"purge, mode 3", port_purge(kA, 3), PORT_ERR_BAD_ARG},
        {"purge, mode -1", port_purge(kA, -1), PORT_ERR_BAD_ARG},
        {"close, port not open", port_close(9), PORT_ERR_BAD_PORT},
        {"close, port -1", port_close(-1), PORT_ERR_BAD_PORT},
        {"simline, same port twice", port_open_simline(7, 7, nullptr), PORT_ERR_BAD_ARG},
        {"simline, port in use", port_open_simline(kA, 7, nullptr), PORT_ERR_IN_USE},
        {"simline, port out of range", port_open_simline(7, PORT_COUNT, nullptr), PORT_ERR_BAD_PORT},
        {"simline, bit-error rate 1.5", port_open_simline(7, 8, &bad_ber), PORT_ERR_BAD_ARG},
        {"simline, drop rate -0.1", port_open_simline(7, 8, &bad_drop), PORT_ERR_BAD_ARG},
        {"simline, negative queue", port_open_simline(7, 8, &bad_queue), PORT_ERR_BAD_ARG},
        {"device, null path", port_open_device(7, nullptr, 9600, 0, 0), PORT_ERR_BAD_ARG},
        {"device, zero baud", port_open_device(7, "x", 0, 0, 0), PORT_ERR_BAD_ARG},
        {"device, negative queue", port_open_device(7, "x", 9600, -1, 0), PORT_ERR_BAD_ARG},
        {"device, port in use", port_open_device(kA, "x", 9600, 0, 0), PORT_ERR_IN_USE},
        {"device, port out of range", port_open_device(-2, "x", 9600, 0, 0), PORT_ERR_BAD_PORT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;

    // Counts of 0 are passed by callers that only want the port refreshed.
    EXPECT_EQ(port_read(kA, 0, buf), 0);
    EXPECT_EQ(port_write(kA, 0, buf), 0);
    // Nothing of the failed opens is left open.
    EXPECT_EQ(port_getstatus(7, &st), PORT_ERR_BAD_PORT);
    EXPECT_EQ(port_getstatus(8, &st), PORT_ERR_BAD_PORT);

    // Null timers and agents.
    timer_start(5, nullptr);
    EXPECT_EQ(timer_running(nullptr), 0);
    EXPECT_LT(timer_elapsed(nullptr), 0);
    EXPECT_LT(clock_add_agent(nullptr, nullptr), 0);
    clock_remove_agent(12345);
}

TEST_F(PortLib, ErrorTexts)
{
    char text[128];
    std::vector<std::string> seen;
    for (int32_t code : {0, PORT_ERR_BAD_PORT, PORT_ERR_BAD_ARG, PORT_ERR_OVERFLOW, PORT_ERR_HANGUP,
                         PORT_ERR_IO, PORT_ERR_IN_USE, PORT_ERR_NO_MEMORY, PORT_ERR_TIMEOUT, 999}) {
        int32_t n = port_error_text(code, text, sizeof text);
        EXPECT_GT(n, 0) << code;
        EXPECT_EQ((size_t)n, std::strlen(text)) << code;
        for (const std::string &s : seen)
            EXPECT_NE(s, text) << code;
        seen.emplace_back(text);
    }
    // Cut, but always terminated within the size given.
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(port_error_text(PORT_ERR_HANGUP, text, 5), 4);
    EXPECT_EQ(text[4], '\0');
    EXPECT_EQ(port_error_text(PORT_ERR_HANGUP, nullptr, 5), 0);
    EXPECT_EQ(port_error_text(PORT_ERR_HANGUP, text, 0), 0);

    // A device that cannot be opened: the system's reason.
    int32_t rc = port_open_device(7, "vorn-no-such-device", 9600, 0, 0);
    ASSERT_GT(rc, PORT_ERR_SYSTEM);
    ASSERT_GT(port_error_text(rc, text, sizeof text), 0);
    EXPECT_EQ(std::string(text).find("unknown"), std::string::npos) << text;
}

// ---- Records ------------------------------------------------------------

TEST_F(PortLib, LookupAndRecords)
{
    for (int32_t port : {-1, 0, kA, PORT_COUNT - 1, PORT_COUNT, 100000}) {
        PortHandlers *h = port_lookup(port);
        ASSERT_NE(h, nullptr) << port;
        ASSERT_NE(h->get_port_record, nullptr) << port;
        EXPECT_EQ(h->get_port_record(port), nullptr) << "nothing is open: " << port;
    }
    GetPortRecordFn get = port_lookup(kA)->get_port_record;

    open_line(SimLineConfig{});
    PortRecord *r = get(kA);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->port, kA);
    EXPECT_EQ(r->line_status & LINE_OK, LINE_OK);
    ASSERT_NE(r->xfer_area, nullptr);
    EXPECT_EQ(r->xfer_area->progress_dialog, nullptr);
    EXPECT_EQ(r->xfer_area->xfer_control, 0u);
    ASSERT_NE(get(kB), nullptr);
    EXPECT_NE(get(kB)->xfer_area, r->xfer_area);

    // What a transfer leaves in the area does not outlive the port.
    r->xfer_area->xfer_control = PORT_SHOW_PROGRESS | PORT_STOP_REQUESTED;
    r->xfer_area->progress_dialog = r;
    ASSERT_EQ(port_close(kA), 0);
    EXPECT_EQ(get(kA), nullptr);
    ASSERT_EQ(port_close(kB), 0);
    open_line(SimLineConfig{});
    r = get(kA);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->xfer_area->xfer_control, 0u);
    EXPECT_EQ(r->xfer_area->progress_dialog, nullptr);
}

// ---- The other end closes ---------------------------------------------

TEST_F(PortLib, OtherEndClosingClearsLineOk)
{
    open_line(line(0));
    PortRecord *r = port_lookup(kA)->get_port_record(kA);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(status(kA).line_status, LINE_OK);
    ASSERT_EQ(port_close(kB), 0);
    EXPECT_EQ(r->line_status & LINE_OK, 0u) << "seen at once, before any call on A";
    PortStatus s{};
    EXPECT_EQ(port_getstatus(kA, &s), PORT_ERR_HANGUP);
    EXPECT_EQ(s.line_status, 0);
    EXPECT_EQ(s.tx_queue_size, PORT_DEFAULT_QUEUE) << "the block is filled all the same";
    uint8_t buf[4] = {};
    EXPECT_EQ(port_write(kA, 1, buf), PORT_ERR_HANGUP);
    EXPECT_EQ(port_read(kA, 1, buf), PORT_ERR_HANGUP);
    EXPECT_EQ(port_purge(kA, PURGE_BOTH), 0);
}

// A peer's last bytes are not cut off by its close: they drain at the line
// rate, and the line goes down when the last of them has arrived.
TEST_F(PortLib, LastBytesOfAClosingEndStillArrive)
{
    struct Case {
        uint32_t baud, latency_us;
        uint32_t arrive_ms;   // when the last of 96 bytes is in
    } cases[] = {{9600, 0, 100}, {0, 5000, 5}, {2400, 20000, 420}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.baud);
        clock_set_virtual(1);
        SimLineConfig cfg = line(c.baud);
        cfg.latency_us = c.latency_us;
        open_line(cfg);
        PortRecord *r = port_lookup(kA)->get_port_record(kA);
        const std::vector<uint8_t> last = pattern(96);
        write(kB, last);
        ASSERT_EQ(port_close(kB), 0);
        EXPECT_EQ(r->line_status & LINE_OK, LINE_OK) << "bytes are still on their way";

        clock_sleep(c.arrive_ms - 1);
        PortStatus s = status(kA);
        EXPECT_LT(s.rx_waiting, 96);
        EXPECT_EQ(s.line_status, LINE_OK);
        clock_sleep(1);
        s = status(kA);
        EXPECT_EQ(s.rx_waiting, 96);
        EXPECT_EQ(s.line_status, 0) << "nothing more to come";
        EXPECT_EQ(r->line_status & LINE_OK, 0u);
        uint8_t buf[96];
        EXPECT_EQ(port_write(kA, 1, buf), PORT_ERR_HANGUP);
        ASSERT_EQ(port_read(kA, 96, buf), 0) << "what arrived can still be read";
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 96), last);
        EXPECT_EQ(port_read(kA, 1, buf), PORT_ERR_HANGUP);
        port_close(kA);
    }
}

// ---- Queues ---------------------------------------------------------------

TEST_F(PortLib, QueueCapacitiesAreFixed)
{
    open_line(line(9600));   // slow: nothing leaves while the clock stands still
    PortStatus s = status(kA);
    EXPECT_EQ(s.tx_queue_size, PORT_DEFAULT_QUEUE);
    EXPECT_EQ(s.rx_queue_size, (uint32_t)PORT_DEFAULT_QUEUE);
    port_close(kA);
    port_close(kB);

    open_line(line(9600, 100, 200));
    std::vector<uint8_t> data = pattern(300);
    s = status(kA);
    ASSERT_EQ(s.tx_queue_size, 200);
    ASSERT_EQ(s.rx_queue_size, 100u);
    EXPECT_EQ(s.tx_waiting, 0);
    // Never more than the room last reported; all or nothing.
    EXPECT_EQ(port_write(kA, 201, data.data()), PORT_ERR_OVERFLOW);
    EXPECT_EQ(status(kA).tx_waiting, 0);
    ASSERT_EQ(port_write(kA, 150, data.data()), 0);
    s = status(kA);
    EXPECT_EQ(s.tx_waiting, 150);
    EXPECT_EQ(port_write(kA, s.tx_queue_size - s.tx_waiting + 1, data.data()), PORT_ERR_OVERFLOW);
    ASSERT_EQ(port_write(kA, s.tx_queue_size - s.tx_waiting, data.data() + 150), 0);
    EXPECT_EQ(status(kA).tx_waiting, 200);
    EXPECT_EQ(port_write(kA, 1, data.data()), PORT_ERR_OVERFLOW);

    clock_sleep(10);   // 9 bytes leave in 10 ms at 9600 baud
    s = status(kA);
    EXPECT_EQ(s.tx_queue_size, 200);
    EXPECT_EQ(s.tx_waiting, 191);
    EXPECT_EQ(status(kB).rx_waiting, 9);
    EXPECT_EQ(port_write(kA, 10, data.data()), PORT_ERR_OVERFLOW);
    EXPECT_EQ(port_write(kA, 9, data.data()), 0);
}

TEST_F(PortLib, FullReceiveQueueHoldsTheSenderAndLosesNothing)
{
    open_line(line(0, 100, 0));
    std::vector<uint8_t> data = pattern(250);
    write(kA, data);
    EXPECT_EQ(status(kB).rx_waiting, 100);
    EXPECT_EQ(status(kA).tx_waiting, 150);

    std::vector<uint8_t> got(250);
    ASSERT_EQ(port_read(kB, 30, got.data()), 0);   // a partial read makes room
    EXPECT_EQ(status(kB).rx_waiting, 100);
    EXPECT_EQ(status(kA).tx_waiting, 120);
    EXPECT_EQ(port_read(kB, 101, got.data() + 30), PORT_ERR_OVERFLOW);
    ASSERT_EQ(port_read(kB, 100, got.data() + 30), 0);
    ASSERT_EQ(port_read(kB, 100, got.data() + 130), 0);
    ASSERT_EQ(port_read(kB, 20, got.data() + 230), 0);
    EXPECT_EQ(got, data);
    PortStatus s = status(kB);
    EXPECT_EQ(s.rx_waiting, 0);
    EXPECT_EQ(s.bytes_read, 250u);
    EXPECT_EQ(s.rx_high_water, 100u);
    EXPECT_EQ(s.overruns, 0u);
}

// A look at the waiting input copies it in order, across the queue's wrap,
// and leaves it waiting; after a hang-up it still shows what is left.
TEST_F(PortLib, PeekShowsWaitingInputAndLeavesIt)
{
    open_line(line(0, 64));
    const std::vector<uint8_t> bytes = pattern(90);
    uint8_t buf[128];
    write(kB, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 40));
    ASSERT_EQ(port_read(kA, 30, buf), 0);
    write(kB, std::vector<uint8_t>(bytes.begin() + 40, bytes.end()));   // wraps the 64-byte ring
    EXPECT_EQ(port_peek(kA, 128, buf), 60);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 60), std::vector<uint8_t>(bytes.begin() + 30, bytes.end()));
    EXPECT_EQ(port_peek(kA, 10, buf), 10);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), std::vector<uint8_t>(bytes.begin() + 30, bytes.begin() + 40));
    EXPECT_EQ(port_peek(kA, 0, buf), 0);
    EXPECT_EQ(status(kA).rx_waiting, 60) << "nothing taken";
    EXPECT_EQ(drain(kA), std::vector<uint8_t>(bytes.begin() + 30, bytes.end()));
    EXPECT_EQ(port_peek(kA, 128, buf), 0);

    EXPECT_EQ(port_peek(kA, -1, buf), -PORT_ERR_BAD_ARG);
    EXPECT_EQ(port_peek(kA, 4, nullptr), -PORT_ERR_BAD_ARG);
    EXPECT_EQ(port_peek(kB + 20, 4, buf), -PORT_ERR_BAD_PORT) << "not open";
    EXPECT_EQ(port_peek(-1, 4, buf), -PORT_ERR_BAD_PORT);

    write(kB, {1, 2, 3});
    ASSERT_EQ(port_close(kB), 0);
    EXPECT_EQ(port_peek(kA, 8, buf), 3) << "what arrived is still shown";
    ASSERT_EQ(port_read(kA, 3, buf), 0);
    EXPECT_EQ(port_peek(kA, 8, buf), -PORT_ERR_HANGUP);
}

TEST_F(PortLib, PurgeModes)
{
    struct Case {
        int32_t mode;
        int32_t rx_left, tx_left;
    } cases[] = {{PURGE_RX, 0, 50}, {PURGE_TX, 10, 0}, {PURGE_BOTH, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        open_line(line(0, 100, 0));
        write(kB, pattern(10));    // A receives 10
        write(kA, pattern(150));   // B takes 100, A holds 50
        ASSERT_EQ(status(kA).rx_waiting, 10);
        ASSERT_EQ(status(kA).tx_waiting, 50);
        ASSERT_EQ(port_purge(kA, c.mode), 0);
        PortStatus s = status(kA);
        EXPECT_EQ(s.rx_waiting, c.rx_left);
        EXPECT_EQ(s.tx_waiting, c.tx_left);
        EXPECT_EQ(status(kB).rx_waiting, 100) << "the other end keeps what it has";
        port_close(kA);
        port_close(kB);
    }
}

// A line with depth takes what the sender queues at once, up to its depth;
// a purge of the transmit queue leaves those bytes on their way, and they
// still arrive at the line rate, in order.
TEST_F(PortLib, DeepLineHoldsBytesBeyondThePurge)
{
    struct Case {
        const char *name;
        uint32_t depth;
        int32_t tx_left;     // queued at the sender after the write
        int32_t arrive;      // bytes that reach B after the sender's purge
    } cases[] = {
        {"no depth: the purge takes all not yet sent", 0, 3000, 0},
        {"a UART's 1000 bytes", 1000, 2000, 1000},
        {"unbounded", SIMLINE_DEPTH_UNBOUNDED, 0, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        clock_set_virtual(1);
        SimLineConfig cfg = line(9600);
        cfg.depth = c.depth;
        open_line(cfg);
        std::vector<uint8_t> data = pattern(3000);
        write(kA, data);
        EXPECT_EQ(status(kA).tx_waiting, c.tx_left);
        ASSERT_EQ(port_purge(kA, PURGE_TX), 0);
        EXPECT_EQ(status(kA).tx_waiting, 0);
        clock_sleep(100);   // 96 bytes at 9600 baud
        EXPECT_EQ(status(kB).rx_waiting, c.arrive < 96 ? c.arrive : 96);
        clock_sleep(4000);
        std::vector<uint8_t> got = drain(kB);
        EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + c.arrive));
        port_close(kA);
        port_close(kB);
    }
}

// ---- The simulated line: rate, latency, noise ------------------------------

TEST_F(PortLib, LinePacing)
{
    struct Case {
        uint32_t baud, latency_us;
        int32_t bytes;
        uint32_t half_ms;       // when half of the bytes have arrived
        int32_t half_bytes;
        uint32_t all_ms;        // when the last byte arrives
    } cases[] = {
        {9600, 0, 960, 500, 480, 1000},          // 960 bytes: one second
        {300, 0, 30, 500, 15, 1000},
        {115200, 0, 1152, 50, 576, 100},
        {9600, 50000, 960, 550, 480, 1050},      // latency moves every arrival
        {0, 0, 4000, 0, 4000, 0},                // unlimited: at once
        {0, 20000, 4000, 19, 0, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.baud << " baud, latency " << c.latency_us);
        clock_set_virtual(1);
        SimLineConfig cfg = line(c.baud);
        cfg.latency_us = c.latency_us;
        open_line(cfg);
        std::vector<uint8_t> data = pattern((size_t)c.bytes);
        write(kA, data);
        clock_sleep(c.half_ms);
        EXPECT_EQ(status(kB).rx_waiting, c.half_bytes);
        if (c.all_ms > 0) {
            clock_sleep(c.all_ms - c.half_ms - 1);
            EXPECT_LT(status(kB).rx_waiting, c.bytes) << "1 ms early";
            clock_sleep(1);
        }
        EXPECT_EQ(status(kB).rx_waiting, c.bytes);
        EXPECT_EQ(status(kA).tx_waiting, 0);
        EXPECT_EQ(drain(kB), data);
        EXPECT_EQ(status(kA).baud_rate, c.baud);
        port_close(kA);
        port_close(kB);
    }
}

struct NoisyRun {
    std::vector<uint8_t> got;
    PortStatus first{}, second{};
};

TEST_F(PortLib, NoiseRepeatsWithItsSeed)
{
    const std::vector<uint8_t> data = pattern(4096);
    auto run = [&](double ber, double drop, uint32_t seed) {
        NoisyRun r;
        SimLineConfig cfg = line(0);
        cfg.bit_error_rate = ber;
        cfg.drop_rate = drop;
        cfg.seed = seed;
        EXPECT_EQ(port_open_simline(kA, kB, &cfg), 0);
        EXPECT_EQ(port_write(kA, (int32_t)data.size(), data.data()), 0);
        port_getstatus(kB, &r.first);   // the whole block is across (unlimited rate)
        r.got = drain(kB);
        port_getstatus(kB, &r.second);
        port_close(kA);
        port_close(kB);
        return r;
    };
    struct Case {
        double ber, drop;
    } cases[] = {{0.001, 0}, {0, 0.01}, {0.002, 0.005}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "ber " << c.ber << ", drop " << c.drop);
        NoisyRun a = run(c.ber, c.drop, 42), b = run(c.ber, c.drop, 42), other = run(c.ber, c.drop, 43);
        EXPECT_EQ(a.got, b.got);
        EXPECT_EQ(a.first.bit_errors, b.first.bit_errors);
        EXPECT_EQ(a.first.bytes_dropped, b.first.bytes_dropped);
        EXPECT_NE(a.got, other.got);
        EXPECT_NE(a.got, data);
        EXPECT_EQ(a.got.size() + a.first.bytes_dropped, data.size());
        EXPECT_EQ(c.drop > 0, a.first.bytes_dropped > 0);
        EXPECT_EQ(c.ber > 0, a.first.bit_errors > 0);
        EXPECT_EQ(a.first.line_errors, a.first.bit_errors + a.first.bytes_dropped);
        EXPECT_EQ(a.second.line_errors, 0) << "counted since the last query";
        if (c.drop == 0) {
            uint32_t flipped = 0;
            for (size_t i = 0; i < data.size(); ++i)
                flipped += (uint32_t)std::popcount((unsigned)(uint8_t)(data[i] ^ a.got[i]));
            EXPECT_EQ(flipped, a.first.bit_errors);
        }
    }
    NoisyRun clean = run(0, 0, 42);
    EXPECT_EQ(clean.got, data);
    EXPECT_EQ(clean.first.line_errors, 0);
}

// The noise comes at the rate asked for, on a deep line too (whose held
// bytes go through the same runs), and a certainty is one: every bit
// flipped, every byte lost.  Zeros are sent, so every one bit received is a
// flip; the counts lie within five standard deviations of their mean.
TEST_F(PortLib, NoiseComesAtItsRate)
{
    struct Case {
        double ber, drop;
        uint32_t depth;
    } cases[] = {
        {1e-3, 0, 0}, {0, 2e-3, 0}, {3e-4, 1e-3, SIMLINE_DEPTH_UNBOUNDED}, {1.0, 0, 0}, {0, 1.0, 4096},
    };
    const uint32_t pieces = 1000, piece = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "ber " << c.ber << ", drop " << c.drop << ", depth " << c.depth);
        SimLineConfig cfg = line(0);
        cfg.bit_error_rate = c.ber;
        cfg.drop_rate = c.drop;
        cfg.depth = c.depth;
        cfg.seed = 7;
        open_line(cfg);
        const std::vector<uint8_t> zeros(piece, 0);
        uint64_t got = 0, ones = 0;
        for (uint32_t i = 0; i < pieces; ++i) {
            write(kA, zeros);
            for (uint8_t b : drain(kB)) {
                ++got;
                ones += (uint64_t)std::popcount((unsigned)b);
            }
        }
        const PortStatus s = status(kB);
        const double sent = double(pieces) * piece;
        EXPECT_EQ(got + s.bytes_dropped, sent);
        EXPECT_EQ(ones, s.bit_errors);
        const double bits = 8.0 * double(got);
        EXPECT_NEAR(double(ones), bits * c.ber, 5 * std::sqrt(bits * c.ber * (1 - c.ber)) + 0.5);
        EXPECT_NEAR(double(s.bytes_dropped), sent * c.drop, 5 * std::sqrt(sent * c.drop * (1 - c.drop)) + 0.5);
        port_close(kA);
        port_close(kB);
    }
}

// ---- Timers and the clock -----------------------------------------------------

TEST_F(PortLib, TimersOnTheVirtualClock)
{
    struct Case {
        int32_t ticks;
        uint32_t still_ms, done_ms;   // a tick is 1/18 s
    } cases[] = {{1, 55, 56}, {18, 999, 1000}, {90, 4999, 5000}, {180, 9999, 10000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ticks);
        Timer t;
        timer_start(c.ticks, &t);
        EXPECT_NE(timer_running(&t), 0);
        EXPECT_EQ(timer_elapsed(&t), 0);
        clock_sleep(c.still_ms);
        EXPECT_NE(timer_running(&t), 0);
        EXPECT_EQ(timer_elapsed(&t), c.ticks - 1);
        clock_sleep(c.done_ms - c.still_ms);
        EXPECT_EQ(timer_running(&t), 0);
        EXPECT_EQ(timer_elapsed(&t), c.ticks);
        clock_sleep(c.done_ms);
        EXPECT_EQ(timer_running(&t), 0) << "stays run out";
        EXPECT_EQ(timer_elapsed(&t), 2 * c.ticks) << "keeps counting";
    }
    Timer zero, negative;
    timer_start(0, &zero);
    timer_start(-5, &negative);
    EXPECT_EQ(timer_running(&zero), 0);
    EXPECT_EQ(timer_running(&negative), 0);
}

struct Sleeper {
    uint32_t period_ms;
    int steps_left;
    std::vector<uint64_t> woke;
};

int32_t VORN_API sleeper_step(void *ctx)
{
    auto *s = static_cast<Sleeper *>(ctx);
    s->woke.push_back(clock_now_us() / 1000);
    clock_sleep(s->period_ms);   // inside a step: only this agent's time
    return --s->steps_left > 0;
}

int32_t VORN_API busy_step(void *ctx)
{
    static_cast<std::vector<uint64_t> *>(ctx)->push_back(clock_now_us());
    return 1;
}

TEST_F(PortLib, VirtualClockAndAgents)
{
    EXPECT_EQ(clock_is_virtual(), 1);
    EXPECT_EQ(clock_now_us(), 0u);
    clock_sleep(20);
    EXPECT_EQ(clock_now_us(), 20000u);
    EXPECT_EQ(clock_now_us(), 20000u) << "moves only when somebody sleeps";

    Sleeper fast{30, 1000, {}}, slow{50, 3, {}};
    int32_t id_fast = clock_add_agent(sleeper_step, &fast);
    int32_t id_slow = clock_add_agent(sleeper_step, &slow);
    ASSERT_GT(id_fast, 0);
    ASSERT_GT(id_slow, 0);
    clock_sleep(100);   // the caller's sleep steps the agents that wake meanwhile
    EXPECT_EQ(clock_now_us(), 120000u);
    EXPECT_EQ(fast.woke, (std::vector<uint64_t>{20, 50, 80, 110}));
    EXPECT_EQ(slow.woke, (std::vector<uint64_t>{20, 70, 120}));   // then finished

    // Alone, the agents run until the limit; the clock goes where they wake.
    EXPECT_EQ(clock_run_agents(95), 1);
    EXPECT_EQ(clock_now_us(), 215000u);
    EXPECT_EQ(fast.woke.back(), 200u);
    clock_remove_agent(id_fast);
    EXPECT_EQ(clock_run_agents(1000), 0);
    EXPECT_EQ(clock_now_us(), 215000u) << "no agents, no time";

    // An agent that never sleeps neither hangs a sleep nor makes the clock
    // jump over its peers' time-outs.
    std::vector<uint64_t> seen;
    int32_t id_busy = clock_add_agent(busy_step, &seen);
    clock_sleep(100);
    clock_remove_agent(id_busy);
    EXPECT_EQ(clock_now_us(), 315000u);
    ASSERT_FALSE(seen.empty());
    uint64_t first_move = 0;
    for (uint64_t t : seen)
        if (t > 215000u) {
            first_move = t;
            break;
        }
    EXPECT_GT(first_move, 215000u);
    EXPECT_LE(first_move, 216000u);
}

// Two agents move a block over a noisy 2400-baud line as two programs
// would, polling every 20 ms: the same bytes and the same simulated
// duration on every run.
struct Mover {
    int32_t port = 0;
    const std::vector<uint8_t> *out = nullptr;
    size_t sent = 0;
    std::vector<uint8_t> in;
    size_t expect = 0;
    uint64_t done_us = 0;
    bool wait = false;   // idle: port_wait rather than a plain sleep
};

int32_t VORN_API mover_step(void *ctx)
{
    auto *m = static_cast<Mover *>(ctx);
    PortStatus s{};
    if (port_getstatus(m->port, &s) != 0)
        return 0;
    bool idle = true;
    if (m->out && m->sent < m->out->size()) {
        int32_t room = s.tx_queue_size - s.tx_waiting;
        int32_t n = (int32_t)std::min<size_t>((size_t)room, m->out->size() - m->sent);
        n = std::min(n, 50);
        if (n > 0 && port_write(m->port, n, m->out->data() + m->sent) == 0) {
            m->sent += (size_t)n;
            idle = false;
        }
    }
    if (s.rx_waiting > 0) {
        std::vector<uint8_t> buf((size_t)s.rx_waiting);
        if (port_read(m->port, s.rx_waiting, buf.data()) == 0)
            m->in.insert(m->in.end(), buf.begin(), buf.end());
        idle = false;
    }
    if (m->expect && m->in.size() >= m->expect) {
        m->done_us = clock_now_us();
        return 0;
    }
    if (m->out && m->sent == m->out->size() && !m->expect) {
        m->done_us = clock_now_us();
        return 0;
    }
    if (idle && m->wait)
        port_wait(m->port, m->out ? PORT_WAIT_ROOM : PORT_WAIT_INPUT, 20);
    else if (idle)
        clock_sleep(20);
    return 1;
}

TEST_F(PortLib, SameTransferSameBytesSameDuration)
{
    const std::vector<uint8_t> data = pattern(2400);
    bool wait = false;
    auto run = [&](std::vector<uint8_t> &got) {
        clock_set_virtual(1);
        SimLineConfig cfg = line(2400, 0, 256);
        cfg.bit_error_rate = 0.0005;
        cfg.seed = 7;
        EXPECT_EQ(port_open_simline(kA, kB, &cfg), 0);
        Mover sender, receiver;
        sender.port = kA;
        sender.out = &data;
        receiver.port = kB;
        receiver.expect = data.size();
        sender.wait = receiver.wait = wait;
        int32_t a = clock_add_agent(mover_step, &receiver);
        int32_t b = clock_add_agent(mover_step, &sender);
        EXPECT_EQ(clock_run_agents(60000), 0);
        clock_remove_agent(a);
        clock_remove_agent(b);
        got = receiver.in;
        port_close(kA);
        port_close(kB);
        return receiver.done_us;
    };
    std::vector<uint8_t> first, second;
    uint64_t t1 = run(first), t2 = run(second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(t1, t2);
    // 2400 bytes at 2400 baud: ten seconds of line time, polled every 20 ms.
    EXPECT_GE(t1, 9990000u);
    EXPECT_LE(t1, 10100000u);

    // Waiting for the port instead: the same on every run too, and the
    // receiver has the last byte the instant it arrives, after exactly the
    // line time (the sender's queue never runs dry).
    wait = true;
    std::vector<uint8_t> third, fourth;
    uint64_t t3 = run(third), t4 = run(fourth);
    EXPECT_EQ(third, first);
    EXPECT_EQ(fourth, first);
    EXPECT_EQ(t3, t4);
    EXPECT_EQ(t3, 10000000u);
}

// ---- Waiting for a port ---------------------------------------------------

TEST_F(PortLib, WaitAnswersAtOnceWhereItCan)
{
    open_line(line(0));
    const std::vector<uint8_t> three = pattern(3);
    write(kB, three);   // waits at A at once
    const uint64_t t0 = clock_now_us();
    struct Case {
        const char *what;
        int32_t result, expected;
    } cases[] = {
        {"what 0", port_wait(kA, 0, 20), PORT_ERR_BAD_ARG},
        {"what 4", port_wait(kA, 4, 20), PORT_ERR_BAD_ARG},
        {"what -1", port_wait(kA, -1, 20), PORT_ERR_BAD_ARG},
        {"port not open", port_wait(9, PORT_WAIT_INPUT, 20), PORT_ERR_BAD_PORT},
        {"port -1", port_wait(-1, PORT_WAIT_INPUT, 20), PORT_ERR_BAD_PORT},
        {"input waiting", port_wait(kA, PORT_WAIT_INPUT, 20), 0},
        {"room in an empty queue", port_wait(kB, PORT_WAIT_ROOM, 20), 0},
        {"either", port_wait(kB, PORT_WAIT_INPUT | PORT_WAIT_ROOM, 20), 0},
        {"nothing, no time", port_wait(kB, PORT_WAIT_INPUT, 0), PORT_ERR_TIMEOUT},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    EXPECT_EQ(clock_now_us(), t0) << "none of them waited";

    // After a hang-up what arrived is still ready to read; then the line
    // is down for both kinds of wait.
    ASSERT_EQ(port_close(kB), 0);
    EXPECT_EQ(port_wait(kA, PORT_WAIT_INPUT, 20), 0);
    EXPECT_EQ(drain(kA), three);
    EXPECT_EQ(port_wait(kA, PORT_WAIT_INPUT, 20), PORT_ERR_HANGUP);
    EXPECT_EQ(port_wait(kA, PORT_WAIT_ROOM, 20), PORT_ERR_HANGUP);
    EXPECT_EQ(clock_now_us(), t0);
}

// A wait ends at the instant the line delivers: the first byte's arrival
// (line rate and latency), or room for PORT_WAIT_ROOM_BYTES (all of a
// smaller queue) having left; it lasts its whole time when that comes later.
TEST_F(PortLib, WaitEndsWhenTheLineDelivers)
{
    struct Case {
        const char *what;
        uint32_t baud, latency_us;
        int32_t tx_queue;
        int32_t far_writes;   // bytes B sends to A
        bool fill_a;          // A's transmit queue full
        int32_t wait_what;
        int32_t result;
        uint64_t after_us;
    } cases[] = {
        {"input, 9600 baud", 9600, 0, 0, 5, false, PORT_WAIT_INPUT, 0, 1041},
        {"input, latency", 0, 3000, 0, 1, false, PORT_WAIT_INPUT, 0, 3000},
        {"input, 115200 baud and latency", 115200, 500, 0, 1, false, PORT_WAIT_INPUT, 0, 586},
        {"input, later than the wait", 2400, 16000, 0, 1, false, PORT_WAIT_INPUT, PORT_ERR_TIMEOUT, 20000},
        {"nothing comes", 9600, 0, 0, 0, false, PORT_WAIT_INPUT, PORT_ERR_TIMEOUT, 20000},
        {"room, all of a small queue", 9600, 0, 10, 0, true, PORT_WAIT_ROOM, 0, 10416},
        {"room, 64 bytes of 200", 115200, 0, 200, 0, true, PORT_WAIT_ROOM, 0, 5555},
        {"room, slower than the wait", 2400, 0, 200, 0, true, PORT_WAIT_ROOM, PORT_ERR_TIMEOUT, 20000},
        {"either: input first", 9600, 0, 200, 1, true, PORT_WAIT_INPUT | PORT_WAIT_ROOM, 0, 1041},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clock_set_virtual(1);
        SimLineConfig cfg = line(c.baud, 0, c.tx_queue);
        cfg.latency_us = c.latency_us;
        open_line(cfg);
        if (c.far_writes)
            write(kB, pattern((size_t)c.far_writes));
        if (c.fill_a)
            write(kA, pattern((size_t)status(kA).tx_queue_size));
        const uint64_t t0 = clock_now_us();
        EXPECT_EQ(port_wait(kA, c.wait_what, 20), c.result);
        EXPECT_EQ(clock_now_us() - t0, c.after_us);
        port_close(kA);
        port_close(kB);
    }
}

// The far end's receive queue is full: nothing leaves, so no room comes
// however long the wait, until its owner reads.
TEST_F(PortLib, WaitForRoomHeldByAFullReceiver)
{
    open_line(line(0, 100, 100));
    write(kA, pattern(100));   // B's queue takes them all
    write(kA, pattern(100));   // and these are held in A's
    ASSERT_EQ(status(kA).tx_waiting, 100);
    const uint64_t t0 = clock_now_us();
    EXPECT_EQ(port_wait(kA, PORT_WAIT_ROOM, 20), PORT_ERR_TIMEOUT);
    EXPECT_EQ(clock_now_us() - t0, 20000u);
    std::vector<uint8_t> buf(64);
    ASSERT_EQ(port_read(kB, 64, buf.data()), 0);
    EXPECT_EQ(port_wait(kA, PORT_WAIT_ROOM, 20), 0);
    EXPECT_EQ(clock_now_us() - t0, 20000u);
}

// Agents beside the waits.  A writer agent sends a byte at 7 ms (and may
// close its end at 5 ms instead); a waiter either is the caller or an agent
// that waits inside its steps.
struct Writer {
    uint64_t at_us;
    bool close;
};

int32_t VORN_API writer_step(void *ctx)
{
    auto *w = static_cast<Writer *>(ctx);
    uint64_t now = clock_now_us();
    if (now < w->at_us) {
        clock_sleep((uint32_t)((w->at_us - now) / 1000));
        return 1;
    }
    if (w->close) {
        port_close(kB);
    } else {
        const uint8_t b = 0x5A;
        port_write(kB, 1, &b);
    }
    return 0;
}

struct Waiter {
    bool also_sleep;   // a plain 1 ms sleep in the same step
    std::vector<uint64_t> woke_ms;
    std::vector<int32_t> results;
};

int32_t VORN_API waiter_step(void *ctx)
{
    auto *w = static_cast<Waiter *>(ctx);
    w->woke_ms.push_back(clock_now_us() / 1000);
    PortStatus s{};
    port_getstatus(kA, &s);
    if (s.rx_waiting > 0)
        return 0;
    w->results.push_back(port_wait(kA, PORT_WAIT_INPUT, 20));
    if (w->also_sleep)
        clock_sleep(1);
    return 1;
}

TEST_F(PortLib, WaitsBesideAgents)
{
    // The caller's own wait steps the agents and ends when one delivers,
    // or when the line goes down.
    struct CallerCase {
        bool close;
        int32_t result;
        uint64_t after_us;
    } caller_cases[] = {{false, 0, 7000}, {true, PORT_ERR_HANGUP, 7000}};
    for (const CallerCase &c : caller_cases) {
        SCOPED_TRACE(c.close);
        clock_set_virtual(1);
        open_line(line(0));
        Writer w{7000, c.close};
        int32_t id = clock_add_agent(writer_step, &w);
        EXPECT_EQ(port_wait(kA, PORT_WAIT_INPUT, 20), c.result);
        EXPECT_EQ(clock_now_us(), c.after_us);
        clock_remove_agent(id);
        port_close(kA);
        port_close(kB);
    }

    // Inside an agent's step a wait returns at once (not ready yet) and
    // postpones the agent until the byte is there; a plain sleep in the
    // same step is slept out.
    struct AgentCase {
        bool also_sleep;
        std::vector<uint64_t> woke_ms;
    } agent_cases[] = {{false, {0, 7}}, {true, {0, 21}}};
    for (const AgentCase &c : agent_cases) {
        SCOPED_TRACE(c.also_sleep);
        clock_set_virtual(1);
        open_line(line(0));
        Writer w{7000, false};
        Waiter r{c.also_sleep, {}, {}};
        int32_t a = clock_add_agent(waiter_step, &r);
        int32_t b = clock_add_agent(writer_step, &w);
        EXPECT_EQ(clock_run_agents(1000), 0);
        EXPECT_EQ(r.woke_ms, c.woke_ms);
        EXPECT_EQ(r.results, std::vector<int32_t>{PORT_ERR_TIMEOUT});
        clock_remove_agent(a);
        clock_remove_agent(b);
        port_close(kA);
        port_close(kB);
    }
}

// On the real clock, alone: another thread's write or close wakes the
// waiter; with nothing coming the wait lasts its time.  Short real waits.
TEST_F(PortLib, WaitOnTheRealClock)
{
    using namespace std::chrono;
    clock_set_virtual(0);
    open_line(line(0));
    struct Case {
        bool close;
        int32_t result;
    } cases[] = {{false, 0}, {true, PORT_ERR_HANGUP}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.close);
        // The clock starts before the far end's thread: a thread that gets
        // going before this one reads the clock must not shorten the wait.
        const auto t0 = steady_clock::now();
        std::thread far([&] {
            std::this_thread::sleep_for(milliseconds(30));
            if (c.close) {
                port_close(kB);
            } else {
                const uint8_t b = 1;
                port_write(kB, 1, &b);
            }
        });
        EXPECT_EQ(port_wait(kA, PORT_WAIT_INPUT, 10000), c.result);
        const auto waited = steady_clock::now() - t0;
        far.join();
        EXPECT_GE(waited, milliseconds(25));
        EXPECT_LT(waited, milliseconds(5000)) << "woken, not timed out";
        drain(kA);
    }
    port_close(kA);
    open_line(line(0));
    const auto t0 = steady_clock::now();
    EXPECT_EQ(port_wait(kA, PORT_WAIT_INPUT, 40), PORT_ERR_TIMEOUT);
    const auto waited = steady_clock::now() - t0;
    EXPECT_GE(waited, milliseconds(39));
    EXPECT_LT(waited, milliseconds(1000));
}

// A wait over several ports ends at the instant the first of them is ready
// and names it; bad arguments and a time-out answer as port_wait does.
TEST_F(PortLib, WaitOverSeveralPorts)
{
    constexpr int32_t kC = 5, kD = 6;
    open_line(line(9600));
    ASSERT_EQ(port_open_simline(kC, kD, nullptr), 0);
    SimLineConfig slow = line(9600);
    slow.latency_us = 3000;
    port_close(kC);
    port_close(kD);
    ASSERT_EQ(port_open_simline(kC, kD, &slow), 0);
    const int32_t ports[2] = {kA, kC};
    const int32_t input[2] = {PORT_WAIT_INPUT, PORT_WAIT_INPUT};

    const int32_t bad_what[2] = {PORT_WAIT_INPUT, 4};
    EXPECT_EQ(port_wait_many(0, ports, input, 20), -PORT_ERR_BAD_ARG);
    EXPECT_EQ(port_wait_many(2, nullptr, input, 20), -PORT_ERR_BAD_ARG);
    EXPECT_EQ(port_wait_many(2, ports, bad_what, 20), -PORT_ERR_BAD_ARG);

    uint64_t t0 = clock_now_us();
    EXPECT_EQ(port_wait_many(2, ports, input, 20), -PORT_ERR_TIMEOUT);
    EXPECT_EQ(clock_now_us() - t0, 20000u);
    EXPECT_EQ(port_wait_many(2, ports, input, 0), -PORT_ERR_TIMEOUT);

    // D's byte reaches C after 1041 us on the line and 3000 of latency:
    // C is named, at its instant.
    write(kD, pattern(1));
    t0 = clock_now_us();
    EXPECT_EQ(port_wait_many(2, ports, input, 20), 1);
    EXPECT_EQ(clock_now_us() - t0, 4041u);
    // Room in A's empty queue is there at once.
    const int32_t mixed[2] = {PORT_WAIT_ROOM, PORT_WAIT_INPUT};
    EXPECT_EQ(port_wait_many(2, ports, mixed, 20), 0);
    // A port that closes is named too: its own wait answers at once.
    port_close(kA);
    drain(kC);
    EXPECT_EQ(port_wait_many(2, ports, input, 20), 0);
    port_close(kC);
    port_close(kD);
}

// port_poll tells of every port, not only of the first that is ready: two
// lines whose bytes arrive at the same instant are both named, a third
// that has nothing is not; room and input are told apart.
TEST_F(PortLib, PollNamesEveryReadyPort)
{
    constexpr int32_t kC = 5, kD = 6, kE = 7, kF = 8;
    open_line(line(9600));
    const SimLineConfig cfg = line(9600);
    ASSERT_EQ(port_open_simline(kC, kD, &cfg), 0);
    ASSERT_EQ(port_open_simline(kE, kF, &cfg), 0);
    write(kB, pattern(1));
    write(kF, pattern(1));
    PortPoll items[3] = {{kA, PORT_WAIT_INPUT, -1}, {kC, PORT_WAIT_INPUT, -1}, {kE, PORT_WAIT_INPUT, -1}};
    const uint64_t t0 = clock_now_us();
    EXPECT_EQ(port_poll(3, items, 20), 2);
    EXPECT_EQ(clock_now_us() - t0, 1041u) << "both arrive after one byte time";
    EXPECT_EQ(items[0].ready, PORT_WAIT_INPUT);
    EXPECT_EQ(items[1].ready, 0);
    EXPECT_EQ(items[2].ready, PORT_WAIT_INPUT);

    PortPoll mixed[2] = {{kC, PORT_WAIT_ROOM | PORT_WAIT_INPUT, 0}, {kA, PORT_WAIT_ROOM | PORT_WAIT_INPUT, 0}};
    EXPECT_EQ(port_poll(2, mixed, 0), 2);
    EXPECT_EQ(mixed[0].ready, PORT_WAIT_ROOM);
    EXPECT_EQ(mixed[1].ready, PORT_WAIT_ROOM | PORT_WAIT_INPUT);

    drain(kA);
    drain(kE);
    items[0].ready = items[2].ready = -1;
    EXPECT_EQ(port_poll(3, items, 0), 0);
    EXPECT_EQ(items[0].ready, 0);
    port_close(kE);
    EXPECT_EQ(port_poll(3, items, 20), 1);
    EXPECT_EQ(items[2].ready, PORT_READY_ERROR) << "a port that is not open";
    port_close(kC);
    port_close(kD);
    port_close(kF);
}

// On the real clock: the far end of the second line writes from a thread
// and wakes the waiter long before its time-out.
TEST_F(PortLib, WaitOverSeveralPortsOnTheRealClock)
{
    using namespace std::chrono;
    constexpr int32_t kC = 5, kD = 6;
    clock_set_virtual(0);
    open_line(line(0));
    ASSERT_EQ(port_open_simline(kC, kD, nullptr), 0);
    const int32_t ports[2] = {kA, kC};
    const int32_t input[2] = {PORT_WAIT_INPUT, PORT_WAIT_INPUT};
    const auto t0 = steady_clock::now();
    std::thread far([] {
        std::this_thread::sleep_for(milliseconds(30));
        const uint8_t b = 1;
        port_write(kD, 1, &b);
    });
    EXPECT_EQ(port_wait_many(2, ports, input, 10000), 1);
    const auto waited = steady_clock::now() - t0;
    far.join();
    EXPECT_GE(waited, milliseconds(25));
    EXPECT_LT(waited, milliseconds(5000)) << "woken, not timed out";
    port_close(kC);
    port_close(kD);
}

} // namespace
