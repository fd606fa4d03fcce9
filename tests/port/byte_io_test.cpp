// The byte I/O layer against a scripted far end on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/xfer_port.h"
#include "support/scripted_port.h"

namespace {

using vorn_test::ScriptedPort;
using Bytes = std::vector<uint8_t>;

Bytes sequence(size_t n, uint8_t first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Stages bytes that must all be taken at once (an open chunk with room).
void stage(Ftpcb &r, const Bytes &bytes) {
    for (uint8_t b : bytes) ASSERT_EQ(xfer_putbyte(&r, &b), XFER_BYTE_DONE);
}

// A line so slow that nothing drains while the clock stands still.
ScriptedPort::Options slow_line(int32_t tx_queue) {
    ScriptedPort::Options o;
    o.tx_queue = tx_queue;
    o.baud = 10;
    return o;
}

TEST(ByteLayer, GetPortFindsOpenPortsOnly) {
    ScriptedPort line;
    ASSERT_TRUE(line.ok());
    PortRecord *rec = xfer_getport(ScriptedPort::kOurPort);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->port, ScriptedPort::kOurPort);
    EXPECT_EQ(xfer_getport(ScriptedPort::kClosedPort), nullptr);
}

// 120 bytes waiting: a fetch of 50, fifty bytes, 50, fifty, 20, twenty; one
// read per chunk, and a status query only where the last one did not show
// a full chunk still waiting (the first and the third); then an empty
// queue waits once.
TEST(ByteLayer, GetbyteHandsOutChunksOfAtMostFifty) {
    ScriptedPort line;
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    const Bytes input = sequence(120);
    line.push(input);
    ScriptedPort::arm(r.rx_timer);

    std::vector<int32_t> expected;
    for (int run : {50, 50, 20}) {
        expected.push_back(XFER_BYTE_LATER);
        expected.insert(expected.end(), static_cast<size_t>(run), XFER_BYTE_DONE);
    }
    std::vector<int32_t> results;
    Bytes got;
    for (size_t i = 0; i < expected.size(); ++i) {
        uint8_t b = 0;
        results.push_back(xfer_getbyte(&r, &b));
        if (results.back() == XFER_BYTE_DONE) got.push_back(b);
    }
    EXPECT_EQ(results, expected);
    EXPECT_EQ(got, input);
    ScriptedPort::Counters c = line.counters();
    EXPECT_EQ(c.status_queries, 2u);
    EXPECT_EQ(c.reads, 3u);

    const uint64_t t0 = clock_now_us();
    uint8_t b = 0;
    EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);
    EXPECT_EQ(clock_now_us() - t0, 20000u);
    c = line.counters();
    EXPECT_EQ(c.status_queries, 3u);
    EXPECT_EQ(c.reads, 3u);
}

// Input the last query saw but that is gone by the next fetch (purged past
// the byte layer) is asked for again, not reported as a failure; and after
// xfer_purge nothing of the old count is trusted.
TEST(ByteLayer, GetbyteAsksAgainWhenTheCountedInputIsGone) {
    ScriptedPort line;
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    ScriptedPort::arm(r.rx_timer);
    line.push(sequence(120));
    uint8_t b = 0;
    ASSERT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);  // 50 fetched, 70 counted
    r.rx_index = r.rx_count;
    ASSERT_EQ(port_purge(r.port, PURGE_RX), 0);
    line.push(Bytes{0x41, 0x42});
    EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);
    EXPECT_EQ(r.port_error, 0);
    EXPECT_EQ(r.rx_count, 2);
    EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_DONE);
    EXPECT_EQ(b, 0x41);

    line.push(sequence(120));
    r.rx_index = r.rx_count;
    ASSERT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);
    xfer_purge(&r, PURGE_RX);
    EXPECT_EQ(r.port_status.rx_waiting, 0);
    const uint32_t queries = line.counters().status_queries;
    EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);
    EXPECT_EQ(line.counters().status_queries, queries + 1);
}

TEST(ByteLayer, GetbyteWaitsWhileRxTimerRunsThenTimesOut) {
    ScriptedPort line;
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    uint8_t b = 0;

    ScriptedPort::arm(r.rx_timer);
    uint64_t t0 = clock_now_us();
    EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);
    EXPECT_EQ(clock_now_us() - t0, 20000u);  // one sleep, not more

    ScriptedPort::expire(r.rx_timer);
    r.port_error = 99;
    t0 = clock_now_us();
    EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_FAILED);
    EXPECT_EQ(r.port_error, 0);               // a time-out, not a port error
    EXPECT_EQ(clock_now_us(), t0);
}

// An idle call waits for input, not for a fixed time: it returns 1 at the
// instant a byte arrives, or after 20 ms when none does (then the next call
// waits again, never more than 20 ms each).  The call that follows fetches.
TEST(ByteLayer, IdleGetbyteEndsWhenInputArrives) {
    struct Case { uint32_t arrive_ms; std::vector<uint64_t> waits_us; };
    for (const Case &c : {Case{3, {3000}}, Case{20, {20000}}, Case{27, {20000, 7000}}}) {
        SCOPED_TRACE(c.arrive_ms);
        ScriptedPort line;
        ASSERT_TRUE(line.ok());
        Ftpcb &r = line.record();
        ScriptedPort::arm(r.rx_timer);
        line.push_after(c.arrive_ms, {0x55, 0x66});
        uint8_t b = 0;
        for (uint64_t wait_us : c.waits_us) {
            const uint64_t t0 = clock_now_us();
            EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);
            EXPECT_EQ(clock_now_us() - t0, wait_us);
        }
        ScriptedPort::Counters counters = line.counters();
        EXPECT_EQ(counters.status_queries, c.waits_us.size());
        EXPECT_EQ(counters.reads, 0u);

        const uint64_t t1 = clock_now_us();
        EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);   // fetches both
        EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_DONE);
        EXPECT_EQ(b, 0x55);
        EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_DONE);
        EXPECT_EQ(b, 0x66);
        EXPECT_EQ(clock_now_us(), t1);
        EXPECT_EQ(line.counters().reads, 1u);
    }
}

// A streaming sender's look between blocks (XF_LOOK_ONLY): with room in
// the transmit queue it answers 1 at once, with no wait; only a full queue
// makes it wait, and then until room frees or input arrives, whichever is
// first, at most 20 ms.  Input waiting and a run-out timer count as always.
TEST(ByteLayer, LookOnlyWaitsOnlyWhenTheTransmitQueueIsFull) {
    struct Case {
        const char *name;
        bool fill;             // the transmit queue is full
        int32_t input_after;   // ms until the far end's byte arrives; -1 none
        uint64_t wait_us;      // virtual time the look takes
    };
    const Case cases[] = {
        {"room, nothing to read", false, -1, 0},
        {"room, input on its way", false, 5, 0},
        {"full, room frees first", true, -1, 5555},   // all 64 bytes gone at 115200 baud
        {"full, input comes first", true, 0, 86},     // the byte's own line time
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPort::Options o;
        o.tx_queue = 64;
        o.baud = 115200;
        ScriptedPort line(o);
        ASSERT_TRUE(line.ok());
        Ftpcb &r = line.record();
        ScriptedPort::arm(r.rx_timer);
        r.flags |= XF_LOOK_ONLY;
        if (c.fill) {
            const Bytes fill = sequence(64);
            ASSERT_EQ(port_write(ScriptedPort::kOurPort, 64, fill.data()), 0);
        }
        if (c.input_after >= 0) line.push_after(static_cast<uint32_t>(c.input_after), {0x15});
        uint8_t b = 0;
        const uint64_t t0 = clock_now_us();
        EXPECT_EQ(xfer_getbyte(&r, &b), 1);
        EXPECT_EQ(clock_now_us() - t0, c.wait_us);
        EXPECT_EQ(line.ours().idle_waits, c.fill ? 1u : 0u);
        EXPECT_NE(r.flags & XF_LOOK_ONLY, 0u) << "the byte layer leaves the bit alone";
    }

    ScriptedPort line;
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    r.flags |= XF_LOOK_ONLY;
    line.push({0x15});
    uint8_t b = 0;
    ScriptedPort::arm(r.rx_timer);
    EXPECT_EQ(xfer_getbyte(&r, &b), 1);
    EXPECT_EQ(xfer_getbyte(&r, &b), 0);
    EXPECT_EQ(b, 0x15);
    ScriptedPort::expire(r.rx_timer);
    EXPECT_EQ(xfer_getbyte(&r, &b), -1);
    EXPECT_EQ(r.port_error, 0);
}

// The chunk holds the room of the transmit queue, at most 50 bytes; the call
// after a full chunk writes it and does not take its byte.
TEST(ByteLayer, PutbyteChunkFollowsTheRoom) {
    struct Case { int32_t tx_queue; int32_t chunk; };
    for (const Case &c : {Case{200, 50}, Case{10, 10}}) {
        SCOPED_TRACE(c.tx_queue);
        ScriptedPort line(slow_line(c.tx_queue));
        ASSERT_TRUE(line.ok());
        Ftpcb &r = line.record();
        ScriptedPort::arm(r.tx_timer);
        const Bytes data = sequence(static_cast<size_t>(c.chunk) + 1);

        ASSERT_EQ(xfer_putbyte(&r, &data[0]), XFER_BYTE_DONE);
        EXPECT_EQ(r.tx_limit, c.chunk);
        for (int32_t i = 1; i < c.chunk; ++i) ASSERT_EQ(xfer_putbyte(&r, &data[i]), XFER_BYTE_DONE);
        EXPECT_EQ(line.counters().writes, 0u);

        const uint8_t next = data[static_cast<size_t>(c.chunk)];
        EXPECT_EQ(xfer_putbyte(&r, &next), XFER_BYTE_LATER);
        EXPECT_EQ(r.tx_count, 0);
        EXPECT_EQ(r.tx_limit, 0);
        const ScriptedPort::Counters after = line.counters();
        EXPECT_EQ(after.writes, 1u);
        EXPECT_EQ(after.bytes_written, static_cast<uint32_t>(c.chunk));
        EXPECT_EQ(after.status_queries, 1u);
    }
}

TEST(ByteLayer, PutbyteOpensTheNextChunkWithTheRefusedByte) {
    ScriptedPort line(slow_line(200));
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    stage(r, sequence(50));
    const uint8_t next = 0xA5;
    ASSERT_EQ(xfer_putbyte(&r, &next), XFER_BYTE_LATER);
    ASSERT_EQ(line.ours().tx_waiting, 50);
    EXPECT_EQ(xfer_putbyte(&r, &next), XFER_BYTE_DONE);
    EXPECT_EQ(r.tx_limit, 50);  // room 150, capped
    EXPECT_EQ(r.tx_count, 1);
    EXPECT_EQ(r.tx_buf[0], next);
    EXPECT_EQ(line.counters().status_queries, 2u);
}

// A full transmit queue: wait once while tx_timer runs, fail once it has run
// out; nothing is staged either way.  xfer_sendbyte fails at once.
TEST(ByteLayer, NoRoomWaitsOrFails) {
    struct Case { bool timer_running; int32_t result; uint64_t slept_us; };
    for (const Case &c : {Case{true, XFER_BYTE_LATER, 20000}, Case{false, XFER_BYTE_FAILED, 0}}) {
        SCOPED_TRACE(c.timer_running);
        ScriptedPort line(slow_line(10));
        ASSERT_TRUE(line.ok());
        Ftpcb &r = line.record();
        stage(r, sequence(10));
        const uint8_t b = 0x42;
        ASSERT_EQ(xfer_putbyte(&r, &b), XFER_BYTE_LATER);
        ASSERT_EQ(line.ours().tx_waiting, 10);

        if (c.timer_running) ScriptedPort::arm(r.tx_timer);
        else ScriptedPort::expire(r.tx_timer);
        const uint64_t t0 = clock_now_us();
        EXPECT_EQ(xfer_putbyte(&r, &b), c.result);
        EXPECT_EQ(clock_now_us() - t0, c.slept_us);
        EXPECT_EQ(r.tx_count, 0);
        EXPECT_EQ(r.tx_limit, 0);
        EXPECT_EQ(r.port_error, 0);

        const uint64_t t1 = clock_now_us();
        EXPECT_EQ(xfer_sendbyte(&r, &b), XFER_BYTE_FAILED);
        EXPECT_LE(clock_now_us() - t1, 20000u);  // one sleep at most, in any routine
        EXPECT_EQ(line.counters().bytes_written, 10u);
    }
}

// How long an idle call waits: 20 ms by default; not at all under
// XF_NO_WAIT, which tells XF_IDLE instead; for the record the blocking loop
// names, until the timer is due, two seconds at most, or all the way where
// the program stops transfers only by closing the port.  Input and room
// alike.
TEST(ByteLayer, IdleWaitFollowsTheWaitMode) {
    enum Mode { DEFAULT, NO_WAIT, UNTIL_DUE };
    struct Case {
        const char *name;
        Mode mode;
        bool by_close;  // PORT_STOP_BY_CLOSE set on the port
        int32_t timer_ticks;
        uint64_t slept_us;
    };
    const Case cases[] = {
        {"default", DEFAULT, false, 18 * 3600, 20000},
        {"no wait", NO_WAIT, false, 18 * 3600, 0},
        {"until due, far", UNTIL_DUE, false, 18 * 3600, 2000000},
        {"until due, near", UNTIL_DUE, false, 9, 500000},
        {"until due, stops by close", UNTIL_DUE, true, 18 * 5, 5000000},
        {"default, stops by close", DEFAULT, true, 18 * 3600, 20000},
    };
    for (const Case &c : cases) {
        for (bool input : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (input ? ", input" : ", room"));
            ScriptedPort line(input ? ScriptedPort::Options{} : slow_line(10));
            ASSERT_TRUE(line.ok());
            Ftpcb &r = line.record();
            uint8_t b = 0x42;
            if (!input) {
                stage(r, sequence(10));
                ASSERT_EQ(xfer_putbyte(&r, &b), XFER_BYTE_LATER);
            }
            r.flags = c.mode == NO_WAIT ? XF_NO_WAIT : 0;
            if (c.mode == UNTIL_DUE) xfer_wait_until_due(&r);
            if (c.by_close) xfer_getport(r.port)->xfer_area->xfer_control |= PORT_STOP_BY_CLOSE;
            timer_start(c.timer_ticks, input ? &r.rx_timer : &r.tx_timer);
            const uint64_t t0 = clock_now_us();
            EXPECT_EQ(input ? xfer_getbyte(&r, &b) : xfer_putbyte(&r, &b), XFER_BYTE_LATER);
            xfer_wait_until_due(nullptr);
            EXPECT_EQ(clock_now_us() - t0, c.slept_us);
            EXPECT_EQ((r.flags & XF_IDLE) != 0, c.mode == NO_WAIT);
            // What a caller waiting itself reads: room asked for only when short.
            const int32_t room = r.port_status.tx_queue_size - r.port_status.tx_waiting;
            EXPECT_EQ(room < PORT_WAIT_ROOM_BYTES, !input);
        }
    }
}

// A full transmit queue: the wait ends when room for a useful write has
// freed, 64 bytes or all of a smaller queue (at 115200 baud a byte leaves
// every 86.8 us), not after a fixed 20 ms; the next call opens a chunk of
// that room.
TEST(ByteLayer, IdlePutbyteEndsWhenRoomFrees) {
    struct Case { int32_t tx_queue; uint64_t wait_us; int32_t chunk; };
    for (const Case &c : {Case{10, 868, 10}, Case{200, 5555, 50}}) {
        SCOPED_TRACE(c.tx_queue);
        ScriptedPort::Options o;
        o.tx_queue = c.tx_queue;
        o.baud = 115200;
        ScriptedPort line(o);
        ASSERT_TRUE(line.ok());
        Ftpcb &r = line.record();
        ScriptedPort::arm(r.tx_timer);
        const Bytes fill = sequence(static_cast<size_t>(c.tx_queue));
        ASSERT_EQ(port_write(ScriptedPort::kOurPort, c.tx_queue, fill.data()), 0);

        const uint8_t b = 0x42;
        const uint64_t t0 = clock_now_us();
        EXPECT_EQ(xfer_putbyte(&r, &b), XFER_BYTE_LATER);
        EXPECT_EQ(clock_now_us() - t0, c.wait_us);
        EXPECT_EQ(r.tx_count, 0);
        EXPECT_EQ(xfer_putbyte(&r, &b), XFER_BYTE_DONE);
        EXPECT_EQ(r.tx_limit, c.chunk);
        EXPECT_EQ(clock_now_us() - t0, c.wait_us);
        EXPECT_EQ(line.counters().status_queries, 2u);
    }
}

// Staged output goes out before input is looked at, even when the look
// finds nothing and times out.
TEST(ByteLayer, GetbyteWritesStagedOutputFirst) {
    ScriptedPort line;
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    const Bytes staged = sequence(7, 0x30);
    stage(r, staged);
    ScriptedPort::expire(r.rx_timer);

    uint8_t b = 0;
    EXPECT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_FAILED);
    EXPECT_EQ(r.tx_count, 0);
    EXPECT_EQ(r.tx_limit, 0);
    EXPECT_EQ(line.take(), staged);
    EXPECT_EQ(line.counters().writes, 1u);
}

TEST(ByteLayer, SendbyteWritesStagedBytesThenTheByteAlone) {
    for (size_t staged : {size_t{0}, size_t{5}}) {
        SCOPED_TRACE(staged);
        ScriptedPort line;
        ASSERT_TRUE(line.ok());
        Ftpcb &r = line.record();
        const Bytes before = sequence(staged, 0x61);
        stage(r, before);

        const uint8_t b = 0x06;
        EXPECT_EQ(xfer_sendbyte(&r, &b), XFER_BYTE_DONE);
        Bytes expected = before;
        expected.push_back(b);
        EXPECT_EQ(line.take(), expected);
        const ScriptedPort::Counters c = line.counters();
        EXPECT_EQ(c.writes, staged ? 2u : 1u);
        EXPECT_EQ(c.bytes_written, static_cast<uint32_t>(expected.size()));
        EXPECT_EQ(r.tx_count, 0);
        EXPECT_EQ(r.tx_limit, 0);
    }
}

// Each mode empties its own side of the staging and passes on to the port.
TEST(ByteLayer, PurgeResetsOnlyItsSide) {
    struct Case { int32_t mode; bool rx_reset; bool tx_reset; };
    for (const Case &c : {Case{PURGE_RX, true, false}, Case{PURGE_TX, false, true},
                          Case{PURGE_BOTH, true, true}, Case{7, false, false}}) {
        SCOPED_TRACE(c.mode);
        ScriptedPort line;
        ASSERT_TRUE(line.ok());
        Ftpcb &r = line.record();
        line.push(sequence(60));
        uint8_t b = 0;
        ASSERT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);   // 50 fetched
        ASSERT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_DONE);
        stage(r, sequence(3));

        const int32_t result = xfer_purge(&r, c.mode);
        if (c.mode != 7) { EXPECT_EQ(result, 0); }
        EXPECT_EQ(r.rx_count, c.rx_reset ? 0 : 50);
        EXPECT_EQ(r.rx_index, c.rx_reset ? 0 : 1);
        EXPECT_EQ(r.tx_count, c.tx_reset ? 0 : 3);
        EXPECT_EQ(r.tx_limit, c.tx_reset ? 0 : 50);
        EXPECT_EQ(line.ours().rx_waiting, c.rx_reset ? 0 : 10);
    }
}

TEST(ByteLayer, AbortEmptiesBothSidesAndWritesTenCanAtOnce) {
    ScriptedPort line;
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    line.push(sequence(60));
    uint8_t b = 0;
    ASSERT_EQ(xfer_getbyte(&r, &b), XFER_BYTE_LATER);
    stage(r, sequence(4));
    const ScriptedPort::Counters before = line.counters();

    EXPECT_EQ(xfer_abort(&r), 0);
    EXPECT_EQ(r.rx_count, 0);
    EXPECT_EQ(r.rx_index, 0);
    EXPECT_EQ(r.tx_count, 0);
    EXPECT_EQ(r.tx_limit, 0);
    EXPECT_EQ(line.ours().rx_waiting, 0);
    EXPECT_EQ(line.take(), Bytes(10, 0x18));
    const ScriptedPort::Counters after = line.counters();
    EXPECT_EQ(after.writes - before.writes, 1u);
    EXPECT_EQ(after.purges - before.purges, 1u);
}

// A port error leaves its code in port_error; a chunk whose write failed
// stays staged and goes out with the next call that succeeds.
TEST(ByteLayer, PortErrorsKeepTheStagedChunk) {
    ScriptedPort line(slow_line(200));
    ASSERT_TRUE(line.ok());
    Ftpcb &r = line.record();
    const Bytes chunk = sequence(50);
    stage(r, chunk);

    r.port = ScriptedPort::kClosedPort;
    const uint8_t next = 0xEE;
    uint8_t in = 0;
    EXPECT_EQ(xfer_putbyte(&r, &next), XFER_BYTE_FAILED);
    EXPECT_NE(r.port_error, 0);
    EXPECT_EQ(r.tx_count, 50);
    EXPECT_EQ(r.tx_limit, 50);
    r.port_error = 0;
    EXPECT_EQ(xfer_getbyte(&r, &in), XFER_BYTE_FAILED);
    EXPECT_NE(r.port_error, 0);
    EXPECT_EQ(r.tx_count, 50);
    EXPECT_EQ(xfer_sendbyte(&r, &next), XFER_BYTE_FAILED);
    EXPECT_EQ(r.tx_count, 50);

    r.port = ScriptedPort::kOurPort;
    EXPECT_EQ(xfer_putbyte(&r, &next), XFER_BYTE_LATER);
    EXPECT_EQ(r.port_error, 0);
    EXPECT_EQ(line.counters().bytes_written, 50u);
}

TEST(ByteLayer, ClosedPortFailsBeforeAnythingIsStaged) {
    Ftpcb r{};
    r.port = ScriptedPort::kClosedPort;
    ScriptedPort::arm(r.tx_timer);
    const uint8_t b = 1;
    EXPECT_EQ(xfer_putbyte(&r, &b), XFER_BYTE_FAILED);
    EXPECT_NE(r.port_error, 0);
    EXPECT_EQ(r.tx_count, 0);
    EXPECT_EQ(r.tx_limit, 0);
}

}  // namespace
