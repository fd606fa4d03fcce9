// ZMODEM sender against receiver over the simulated line on the virtual
// clock: whole transfers, the receiver's choices for existing files, noise,
// hang-ups and lost answers.  Where a test has to change or lose what one
// side says, a relay sits between two lines and plays the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/xfer_harness.h"
#include "zmodem/zm_common.h"
#include "zmodem/zm_wire.h"
#include "zmodem/zmodem.h"

using namespace vorn_test;
using namespace zm_test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kDate = 1234567890;  // 2009-02-13 23:31:30 UTC

// ---- A relay between two simulated lines --------------------------------

constexpr int32_t kSender = 45, kRelayA = 46, kRelayB = 47, kReceiver = 48;

struct Side {
    Ftpcb record{};
    int32_t direction = DIR_SEND;
    int32_t port = 0;
    uint64_t steps = 0;
    bool done = false;
};

int32_t VORN_API side_step(void *context) {
    Side *side = static_cast<Side *>(context);
    if (side->done) return 0;
    const int32_t status = TransferFiles(OP_STEP, side->port, side->direction, PROTO_ZMODEM,
                                         side->record.filename, &side->record);
    side->steps += 1;
    if (status != XFER_RUNNING || side->steps > 50u * 1000u * 1000u) side->done = true;
    return side->done ? 0 : 1;
}

struct Tamper {
    // Each complete header of the receiver, counted from 0: the bytes that
    // reach the sender instead (empty: the header is lost).
    std::function<Bytes(const Frame &header, const Bytes &wire, int index)> to_sender;
    // The sender's bytes: a chance to change them, by offset in the stream.
    std::function<void(Bytes &chunk, uint64_t offset)> to_receiver;
    uint64_t cut_after = ~0ull;  // sender bytes after which both lines hang up
};

struct Relay {
    const Tamper *tamper;
    Side *sender, *receiver;
    Bytes down, up, held;      // pending towards receiver / sender; a header being collected
    Bytes wire;                // everything the sender sent, as the receiver got it
    uint64_t down_total = 0;
    int headers = 0;
    bool cut = false;
};

// Moves what waits on from_port to to_port (as much as it has room for).
void pump(int32_t from_port, Bytes &pending, Bytes *arrived) {
    PortStatus st{};
    if (port_getstatus(from_port, &st) == 0 && st.rx_waiting > 0) {
        Bytes chunk(static_cast<size_t>(st.rx_waiting));
        if (port_read(from_port, st.rx_waiting, chunk.data()) == 0) {
            if (arrived) *arrived = chunk;
            else pending.insert(pending.end(), chunk.begin(), chunk.end());
        }
    }
}

void flush(int32_t port, Bytes &pending) {
    PortStatus st{};
    if (pending.empty() || port_getstatus(port, &st) != 0) return;
    const int32_t room = st.tx_queue_size - st.tx_waiting;
    const size_t n = std::min(pending.size(), static_cast<size_t>(room > 0 ? room : 0));
    if (n == 0 || port_write(port, static_cast<int32_t>(n), pending.data()) != 0) return;
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
}

// The receiver's hex headers, one at a time, through the tamper.
void headers_up(Relay &r) {
    size_t i = 0;
    while (i < r.held.size()) {
        if (r.held[i] != ZPAD) {
            r.up.push_back(r.held[i++]);
            continue;
        }
        size_t end = i;
        while (end + 1 < r.held.size() && !(r.held[end] == 0x0D && r.held[end + 1] == 0x8A)) ++end;
        if (end + 1 >= r.held.size()) break;  // not complete yet
        const Bytes header(r.held.begin() + static_cast<long>(i), r.held.begin() + static_cast<long>(end + 2));
        const std::vector<Frame> f = decode(header);
        Bytes out = header;
        if (r.tamper->to_sender && !f.empty()) out = r.tamper->to_sender(f[0], header, r.headers);
        r.headers += 1;
        r.up.insert(r.up.end(), out.begin(), out.end());
        i = end + 2;
    }
    r.held.erase(r.held.begin(), r.held.begin() + static_cast<long>(i));
}

int32_t VORN_API relay_step(void *context) {
    Relay &r = *static_cast<Relay *>(context);
    if (r.sender->done && r.receiver->done) return 0;
    if (!r.cut) {
        Bytes chunk;
        pump(kRelayA, r.down, &chunk);
        if (!chunk.empty()) {
            if (r.down_total + chunk.size() > r.tamper->cut_after) {
                chunk.resize(static_cast<size_t>(r.tamper->cut_after - r.down_total));
                r.cut = true;
            }
            if (r.tamper->to_receiver) r.tamper->to_receiver(chunk, r.down_total);
            r.down_total += chunk.size();
            r.down.insert(r.down.end(), chunk.begin(), chunk.end());
            r.wire.insert(r.wire.end(), chunk.begin(), chunk.end());
        }
        pump(kRelayB, r.held, nullptr);
        headers_up(r);
    }
    flush(kRelayB, r.down);
    flush(kRelayA, r.up);
    if (r.cut && r.down.empty()) {
        port_close(kRelayA);
        port_close(kRelayB);
    }
    clock_sleep(1);
    return 1;
}

struct RelayRun {
    bool finished = false;
    Ftpcb sender{}, receiver{};
    Bytes wire;  // the sender's bytes as they reached the receiver
    uint64_t duration_us = 0;
};

struct RelaySetup {
    std::string pattern, recv_path;
    SimLineConfig line{};
    Tamper tamper;
    std::function<void(Ftpcb &)> tweak_sender, tweak_receiver;
    uint32_t limit_ms = 4u * 3600u * 1000u;
};

RelayRun run_relayed(const RelaySetup &s) {
    clock_set_virtual(1);
    for (int32_t p : {kSender, kRelayA, kRelayB, kReceiver}) port_close(p);
    RelayRun run;
    SimLineConfig inner{};
    if (port_open_simline(kSender, kRelayA, &s.line) != 0 || port_open_simline(kRelayB, kReceiver, &inner) != 0)
        return run;
    auto sender = std::make_unique<Side>();
    auto receiver = std::make_unique<Side>();
    sender->port = kSender;
    receiver->port = kReceiver;
    receiver->direction = DIR_RECEIVE;
    std::vector<char> pattern(s.pattern.begin(), s.pattern.end()), path(s.recv_path.begin(), s.recv_path.end());
    pattern.push_back(0);
    path.push_back(0);
    TransferFiles(OP_INIT, kSender, DIR_SEND, PROTO_ZMODEM, pattern.data(), &sender->record);
    TransferFiles(OP_INIT, kReceiver, DIR_RECEIVE, PROTO_ZMODEM, path.data(), &receiver->record);
    if (s.tweak_sender) s.tweak_sender(sender->record);
    if (s.tweak_receiver) s.tweak_receiver(receiver->record);
    auto relay = std::make_unique<Relay>();
    relay->tamper = &s.tamper;
    relay->sender = sender.get();
    relay->receiver = receiver.get();
    const uint64_t start = clock_now_us();
    const int32_t a = clock_add_agent(side_step, receiver.get());
    const int32_t b = clock_add_agent(side_step, sender.get());
    const int32_t c = clock_add_agent(relay_step, relay.get());
    clock_run_agents(s.limit_ms);
    clock_remove_agent(a);
    clock_remove_agent(b);
    clock_remove_agent(c);
    run.finished = sender->done && receiver->done;
    run.duration_us = clock_now_us() - start;
    run.sender = sender->record;
    run.receiver = receiver->record;
    run.wire = relay->wire;
    TransferFiles(OP_CLEANUP, kSender, DIR_SEND, PROTO_ZMODEM, sender->record.filename, &sender->record);
    TransferFiles(OP_CLEANUP, kReceiver, DIR_RECEIVE, PROTO_ZMODEM, receiver->record.filename, &receiver->record);
    for (int32_t p : {kSender, kRelayA, kRelayB, kReceiver}) port_close(p);
    return run;
}

// ---- Fixtures -----------------------------------------------------------------

struct Dirs {
    TempDir out, in;
    std::string put(const std::string &name, const Bytes &content) {
        const std::string path = out.file(name);
        write_file(path, content);
        set_mtime(path, kDate);
        return path;
    }
    Bytes got(const std::string &name) {
        Bytes b;
        read_file(in.file(name), b);
        return b;
    }
    std::string target() { return in.file("x"); }  // its directory takes the files
};

Bytes special_bytes(size_t n) {
    const uint8_t pick[] = {0x18, 0x11, 0x13, 0x0D, 0x7F, 0xFF, '*', 0x91, 0x93, 0x10, 0x90};
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = pick[(i * 7 + i / 3) % sizeof pick];
    return b;
}

// A ZMODEM pair sending what pattern names into d's target, over a line of
// the given speed with half a millisecond of latency.
PairOptions zmodem_pair(Dirs &d, const std::string &pattern, uint32_t baud = 115200) {
    PairOptions o;
    o.send_code = o.recv_code = PROTO_ZMODEM;
    o.pattern = pattern;
    o.recv_path = d.target();
    o.line.baud = baud;
    o.line.latency_us = 500;
    return o;
}

PairResult pair(Dirs &d, const std::string &pattern, uint32_t baud = 115200,
                std::function<void(Ftpcb &)> tweak_receiver = nullptr) {
    PairOptions o = zmodem_pair(d, pattern, baud);
    o.tweak_receiver = std::move(tweak_receiver);
    return run_pair(o);
}

// Both ends report success and the batch a.bin, b.bin arrived as sent.
void expect_batch_delivered(const PairResult &r, Dirs &d, const Bytes &a, const Bytes &b) {
    EXPECT_EQ(r.send_status, XFER_OK);
    EXPECT_EQ(r.recv_status, XFER_OK);
    EXPECT_EQ(d.got("a.bin"), a);
    EXPECT_EQ(d.got("b.bin"), b);
}

// ---- Whole transfers --------------------------------------------------------

struct SizeCase {
    const char *name;
    Bytes content;
};

TEST(ZmLine, FilesOfEverySizeArriveWholeWithTheirDate) {
    const SizeCase cases[] = {
        {"empty", {}},
        {"one", {0x42}},
        {"1023", random_bytes(1023, 1)},
        {"1024", random_bytes(1024, 2)},
        {"1025", random_bytes(1025, 3)},
        {"escapes", special_bytes(5000)},
        {"2MiB", random_bytes(2u << 20, 4)},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Dirs d;
        const PairResult r = pair(d, d.put("f.bin", c.content));
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.send_status, XFER_OK);
        EXPECT_EQ(r.recv_status, XFER_OK);
        EXPECT_EQ(r.send_errors, 0);
        EXPECT_EQ(r.recv_errors, 0);
        EXPECT_EQ(d.got("f.bin"), c.content);
        EXPECT_EQ(get_mtime(d.in.file("f.bin")), kDate);
    }
}

TEST(ZmLine, BatchOfThreeWithAnEmptyFile) {
    Dirs d;
    const Bytes a = random_bytes(40000, 9), c = special_bytes(3000);
    d.put("a.bin", a);
    d.put("b.empty", {});
    d.put("c.bin", c);
    const PairResult r = pair(d, d.out.file("*"));
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.send_status, XFER_OK);
    EXPECT_EQ(r.recv_status, XFER_OK);
    EXPECT_EQ(d.got("a.bin"), a);
    EXPECT_TRUE(file_exists(d.in.file("b.empty")));
    EXPECT_EQ(d.got("b.empty"), Bytes{});
    EXPECT_EQ(d.got("c.bin"), c);
    for (const char *n : {"a.bin", "b.empty", "c.bin"}) EXPECT_EQ(get_mtime(d.in.file(n)), kDate) << n;
}

// The receiver's capabilities as its ZRINIT announces them, changed on the
// way: how the sender frames its data follows them.
struct Capability {
    const char *name;
    uint8_t zf0;
    bool ack_each, crc32, escape_all;
};

TEST(ZmLine, SenderFollowsTheReceiversCapabilities) {
    const Capability cases[] = {
        {"full", 0x27, false, true, false},
        {"no overlapped I/O", 0x25, true, true, false},
        {"half duplex", 0x06, true, false, false},
        {"CRC-16 only", 0x07, false, false, false},
        {"escape every control byte", 0x67, false, true, true},
    };
    for (const Capability &c : cases) {
        SCOPED_TRACE(c.name);
        Dirs d;
        const Bytes content = special_bytes(3000);
        d.put("a.bin", content);
        const Bytes b = random_bytes(4500, 5);
        d.put("b.bin", b);
        RelaySetup s;
        s.pattern = d.out.file("*");
        s.recv_path = d.target();
        s.line.baud = 115200;
        s.tamper.to_sender = [&](const Frame &f, const Bytes &wire, int) {
            return f.type == T_RINIT ? hex_header(T_RINIT, zf0(c.zf0)) : wire;
        };
        const RelayRun run = run_relayed(s);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.sender.status, XFER_OK);
        EXPECT_EQ(run.receiver.status, XFER_OK);
        EXPECT_EQ(d.got("a.bin"), content);
        EXPECT_EQ(d.got("b.bin"), b);
        int data = 0;
        for (const Frame &f : decode(run.wire)) {
            EXPECT_TRUE(f.good);
            if (f.kind == Frame::BIN16 || f.kind == Frame::BIN32) {
                EXPECT_EQ(f.kind == Frame::BIN32, c.crc32) << type_name(f.type);
            }
            if (c.escape_all && (f.kind == Frame::DATA || f.kind == Frame::BIN16 || f.kind == Frame::BIN32)) {
                EXPECT_TRUE(f.escaped_all) << "plain control byte in " << describe({f});
            }
            if (f.kind != Frame::DATA || f.data.empty() || f.data.size() < 1024) continue;
            data += 1;
            EXPECT_EQ(f.end, c.ack_each ? CRCW : CRCG);
        }
        EXPECT_GE(data, 6) << describe(decode(run.wire));
        if (!c.escape_all) {
            // the standard set leaves most control bytes plain
            bool plain = false;
            for (const Frame &f : decode(run.wire)) plain |= f.kind == Frame::DATA && !f.escaped_all;
            EXPECT_TRUE(plain);
        }
    }
}

// Every change of either engine's state goes through the one setter: with
// the trace hook set, the changes reported chain up (each starts where the
// last ended) and every state has its name.
struct Change {
    bool sender;
    int32_t from, to;
};
std::vector<Change> g_changes;
void collect_change(const Ftpcb *r, int32_t from, int32_t to) {
    g_changes.push_back({(r->flags & XF_ZM_SENDER) != 0, from, to});
}

TEST(ZmLine, StateChangesAreTracedThroughOneSetter) {
    Dirs d;
    const Bytes content = random_bytes(5000, 12);
    g_changes.clear();
    zm_trace_hook = collect_change;
    const PairResult r = pair(d, d.put("t.bin", content));
    zm_trace_hook = nullptr;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.send_status, XFER_OK);
    EXPECT_EQ(r.recv_status, XFER_OK);
    int32_t last[2] = {zm::ZM_RECV_START, zm::ZM_SEND_START};
    size_t counted[2] = {0, 0};
    for (const Change &c : g_changes) {
        EXPECT_EQ(c.from, last[c.sender]) << zm_state_name(c.from) << " -> " << zm_state_name(c.to);
        EXPECT_NE(c.from, c.to);
        EXPECT_STRNE(zm_state_name(c.to), "?") << c.to;
        last[c.sender] = c.to;
        counted[c.sender] += 1;
    }
    EXPECT_GT(counted[0], 5u);
    EXPECT_GT(counted[1], 5u);
    EXPECT_STREQ(zm_state_name(zm::ZM_SEND_READ_FRAME), "ZM_SEND_READ_FRAME");
    EXPECT_STREQ(zm_state_name(zm::ZM_RECV_WRITE), "ZM_RECV_WRITE");
    EXPECT_STREQ(zm_state_name(12345), "?");
}

// ---- Noise ------------------------------------------------------------------

struct NoiseCase {
    double ber, drop;
    uint32_t seed;
};

TEST(ZmLine, NoiseGivesTheWholeFileOrAFailureNeverAHang) {
    std::vector<NoiseCase> cases;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        cases.push_back({1e-5, 0, seed});
        cases.push_back({1e-4, 0, seed});
        cases.push_back({3e-4, 0, seed});
        cases.push_back({0, 1e-4, seed});
    }
    const Bytes content = random_bytes(300 * 1024, 77);
    int whole = 0;
    for (const NoiseCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "ber " << c.ber << " drop " << c.drop << " seed " << c.seed);
        Dirs d;
        PairOptions o = zmodem_pair(d, d.put("n.bin", content));
        o.line.bit_error_rate = c.ber;
        o.line.drop_rate = c.drop;
        o.line.seed = c.seed;
        const PairResult r = run_pair(o);
        ASSERT_TRUE(r.finished);
        EXPECT_NE(r.send_status, XFER_RUNNING);
        EXPECT_NE(r.recv_status, XFER_RUNNING);
        if (r.recv_status == XFER_OK || r.send_status == XFER_OK) {
            EXPECT_EQ(d.got("n.bin"), content) << "a damaged file reported as complete";
        }
        whole += r.recv_status == XFER_OK && r.send_status == XFER_OK;
    }
    // Each of these lines lets the whole file through.
    EXPECT_EQ(whole, static_cast<int>(cases.size()));
}

// Lines that hold bytes in flight: a UART's 4 KiB, and a hop that buffers
// whatever the sender writes.  Every ZRPOS is followed by data the receiver
// must throw away and by repeats of the same request; at the default
// time-outs and retries the batch still arrives, and neither side ever
// reports what the other did not get.
struct DeepCase {
    double ber;
    uint32_t depth;
    uint32_t seed;
    uint64_t max_seconds;
    uint32_t window = 0;  // the sender's window, 0 = none
};

TEST(ZmLine, DeepNoisyLinesDeliverAtDefaultRetries) {
    std::vector<DeepCase> cases;
    // At 3e-4 on a 4 KiB line an end is not always a delivery (about one
    // noise pattern in four exhausts the retries); these three deliver.
    for (uint32_t seed : {1u, 3u, 5u}) {
        cases.push_back({1e-5, 4096, seed, 25});
        cases.push_back({1e-4, 4096, seed, 149});
        cases.push_back({3e-4, 4096, seed, 900});
        cases.push_back({1e-5, SIMLINE_DEPTH_UNBOUNDED, seed, 120});
        // a window bounds what the deep line holds: then 1e-4 gets through
        // too, and 1e-5 in about sz -> rz's time on a 4 KiB line
        cases.push_back({1e-5, SIMLINE_DEPTH_UNBOUNDED, seed, 25, 8192});
        cases.push_back({1e-4, SIMLINE_DEPTH_UNBOUNDED, seed, 149, 8192});
        // the tool's default adapts, and stays small on such a line
        cases.push_back({1e-5, SIMLINE_DEPTH_UNBOUNDED, seed, 25, XF_ZM_WINDOW_AUTO});
        cases.push_back({1e-4, 4096, seed, 149, XF_ZM_WINDOW_AUTO});
    }
    const Bytes big = random_bytes(100 * 1024, 78), small = random_bytes(4096, 79);
    for (const DeepCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "ber " << c.ber << " depth " << c.depth << " seed " << c.seed);
        Dirs d;
        d.put("a.bin", big);
        d.put("b.bin", small);
        PairOptions o = zmodem_pair(d, d.out.file("*"));
        o.line.bit_error_rate = c.ber;
        o.line.seed = c.seed;
        o.line.depth = c.depth;
        o.tweak_sender = [&](Ftpcb &rec) { rec.zfile_trans = c.window; };
        const PairResult r = run_pair(o);
        ASSERT_TRUE(r.finished);
        expect_batch_delivered(r, d, big, small);
        // at most what sz -> rz needs on such a line (measured: 16-25 s at
        // 1e-5, 116-149 s at 1e-4), and an end at 3e-4 too
        EXPECT_LT(r.duration_us / 1000000u, c.max_seconds);
    }
}

// The adaptive window: bytes in flight (sent, not yet written by the
// receiver) stay at the 32 KiB floor on a serial line, however much the
// line holds, and grow on a fast line with a long round trip, where a fixed
// 32 KiB waits for each ZACK; an explicit window is kept exactly.  An
// error halves the adaptive size (kept in zfile_conv of the sender).
TEST(ZmLine, AdaptiveWindowGrowsOnlyWhereTheLineConfirmsItQuickly) {
    struct Case {
        const char *name;
        uint32_t baud, latency_us, depth;
        double ber;
        uint32_t window;
        uint32_t min_flight, max_flight;  // the most bytes in flight seen
    } cases[] = {
        {"serial line, holds everything", 115200, 500, SIMLINE_DEPTH_UNBOUNDED, 0, XF_ZM_WINDOW_AUTO, 32768, 33792},
        {"fast line, long round trip", 10000000, 40000, SIMLINE_DEPTH_UNBOUNDED, 0, XF_ZM_WINDOW_AUTO, 256 * 1024, 1u << 21},
        {"fast line, explicit 32 KiB", 10000000, 40000, SIMLINE_DEPTH_UNBOUNDED, 0, 32768, 32768, 33792},
        {"fast line, explicit 100000", 10000000, 40000, SIMLINE_DEPTH_UNBOUNDED, 0, 100000, 100000, 101024},
        {"fast noisy line", 10000000, 40000, SIMLINE_DEPTH_UNBOUNDED, 2e-6, XF_ZM_WINDOW_AUTO, 64 * 1024, 1u << 21},
    };
    const Bytes content = random_bytes(3u << 20, 90), serial = random_bytes(200 * 1024, 91);
    uint64_t fixed_us = 0, auto_us = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes &file = c.baud == 115200 ? serial : content;
        Dirs d;
        PairOptions o;
        o.send_code = o.recv_code = PROTO_ZMODEM;
        o.pattern = d.put("w.bin", file);
        o.recv_path = d.target();
        o.line.baud = c.baud;
        o.line.latency_us = c.latency_us;
        o.line.depth = c.depth;
        o.line.rx_queue = o.line.tx_queue = 1 << 20;
        o.line.bit_error_rate = c.ber;
        o.line.seed = 3;
        o.tweak_sender = [&](Ftpcb &rec) { rec.zfile_trans = c.window; };
        uint32_t flight = 0, errors = 0, halved = 0, before = 0;
        o.on_step = [&](PairControl &p) {
            const int64_t ahead = int64_t(p.sender->byte_count) - p.receiver->byte_count;
            if (p.sender->file_handle >= 0 && ahead > int64_t(flight)) flight = uint32_t(ahead);
            if (uint32_t(p.sender->total_errors + p.sender->error_count) != errors) {
                errors = uint32_t(p.sender->total_errors + p.sender->error_count);
                if (before > 32768 && p.sender->zfile_conv == before / 2) halved += 1;
            }
            before = p.sender->zfile_conv;
            return true;
        };
        const PairResult r = run_pair(o);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.send_status, XFER_OK);
        EXPECT_EQ(r.recv_status, XFER_OK);
        EXPECT_EQ(d.got("w.bin"), file);
        EXPECT_GE(flight, c.min_flight);
        EXPECT_LE(flight, c.max_flight);
        if (c.ber > 0) {
            EXPECT_GT(halved, 0u) << "errors " << errors;
        }
        if (c.window == 32768 && c.baud != 115200) fixed_us = r.duration_us;
        if (c.window == XF_ZM_WINDOW_AUTO && c.ber == 0 && c.baud != 115200) auto_us = r.duration_us;
    }
    // 3 MiB at 1 MB/s: a fixed 32 KiB moves one window per 80 ms round trip
    EXPECT_LT(auto_us * 2, fixed_us);
}

// A line that takes the whole of a small file, and its ZEOF, before the
// receiver's first complaint can come back (a pty or a driver buffer of
// some 20 KiB ahead of a 4 KiB wire, out of reach of a purge): every
// ZRPOS then arrives after ZEOF, and one that moves on is progress all the
// same.  Counted as a no-progress try, each of them used to bring the
// sender nearer its limit until it gave up with the receiver still asking.
TEST(ZmLine, ComplaintsAfterZeofOnADeepQueueStillCountAsProgress) {
    const Bytes big = random_bytes(16 * 1024, 80), small = random_bytes(4096, 81);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Dirs d;
        d.put("a.bin", big);
        d.put("b.bin", small);
        PairOptions o = zmodem_pair(d, d.out.file("*"));
        o.line.bit_error_rate = 1e-4;
        o.line.seed = seed;
        o.line.depth = 8192;
        o.line.tx_queue = 32768;
        const PairResult r = run_pair(o);
        ASSERT_TRUE(r.finished);
        expect_batch_delivered(r, d, big, small);
        // sz -> rz on the 4 KiB pty line: 20 KiB in about 20 s
        EXPECT_LT(r.duration_us / 1000000u, 20u);
    }
}

// ---- Existing files ------------------------------------------------------------

struct ExistingCase {
    const char *name;
    uint32_t flags;
    Bytes local;              // the file already there
    size_t offered;           // bytes of the offered file (its first bytes equal local's when resuming)
    bool taken;               // the offered file ends up on disk under its own name
    bool renamed;             // ... or under another name, the local file untouched
};

TEST(ZmLine, ExistingFilePolicies) {
    const Bytes offer = random_bytes(5000, 21);
    const Bytes head(offer.begin(), offer.begin() + 1000);
    const Bytes other = random_bytes(1000, 22);
    const ExistingCase cases[] = {
        {"resume a shorter file", XF_RESUME, head, 5000, true, false},
        {"resume an empty file", XF_RESUME, {}, 5000, true, false},
        {"resume: the whole file already there, skipped", XF_RESUME, head, 1000, false, false},
        {"resume: an unrelated shorter file is kept, renamed", XF_RESUME, other, 5000, false, true},
        {"resume: an unrelated file as long, renamed", XF_RESUME, other, 1000, false, true},
        {"overwrite", XF_OVERWRITE, other, 5000, true, false},
        {"rename", XF_RENAME, other, 5000, false, true},
        {"none: skipped", 0, other, 5000, false, false},
    };
    for (const ExistingCase &c : cases) {
        SCOPED_TRACE(c.name);
        Dirs d;
        const Bytes sent(offer.begin(), offer.begin() + static_cast<long>(c.offered));
        d.put("f.bin", sent);
        d.put("g.bin", other);  // the next file of the batch always arrives
        write_file(d.in.file("f.bin"), c.local);
        const PairResult r = pair(d, d.out.file("*"), 115200, [&](Ftpcb &rec) {
            rec.flags = c.flags;
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.send_status, XFER_OK);
        EXPECT_EQ(r.recv_status, XFER_OK);
        EXPECT_EQ(d.got("g.bin"), other);
        EXPECT_EQ(d.got("f.bin"), c.taken ? sent : c.local);
        size_t files = 0;
        bool copy_elsewhere = false;
        for (const auto &e : fs::directory_iterator(d.in.path())) {
            files += 1;
            Bytes b;
            read_file(e.path().string(), b);
            const std::string n = e.path().filename().string();
            if (n != "f.bin" && n != "g.bin" && b == sent) copy_elsewhere = true;
        }
        EXPECT_EQ(files, c.renamed ? 3u : 2u);
        EXPECT_EQ(copy_elsewhere, c.renamed);
    }
}

// A hang-up in the middle of a file; the next transfer continues it from the
// length on disk and ends with the same file.
TEST(ZmLine, HangUpThenResumeContinuesTheFile) {
    Dirs d;
    const Bytes content = random_bytes(300000, 31);
    RelaySetup s;
    s.pattern = d.put("r.bin", content);
    s.recv_path = d.target();
    s.line.baud = 115200;
    s.tamper.cut_after = 120000;
    const RelayRun first = run_relayed(s);
    ASSERT_TRUE(first.finished);
    EXPECT_NE(first.sender.status, XFER_OK);
    EXPECT_NE(first.receiver.status, XFER_OK);
    const Bytes partial = d.got("r.bin");
    ASSERT_GT(partial.size(), 50000u);
    ASSERT_LT(partial.size(), content.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), content.begin()));

    RelaySetup again;
    again.pattern = s.pattern;
    again.recv_path = s.recv_path;
    again.line.baud = 115200;
    again.tweak_receiver = [](Ftpcb &r) { r.flags = XF_RESUME; };
    const RelayRun second = run_relayed(again);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.sender.status, XFER_OK);
    EXPECT_EQ(second.receiver.status, XFER_OK);
    EXPECT_EQ(static_cast<size_t>(second.receiver.start_offset), partial.size());
    EXPECT_EQ(static_cast<size_t>(second.sender.start_offset), partial.size());
    EXPECT_EQ(d.got("r.bin"), content);
    EXPECT_EQ(get_mtime(d.in.file("r.bin")), kDate);
}

// ---- Lost answers: every exchange comes to an end -----------------------------

struct LossCase {
    const char *name;
    int32_t lose_type;      // the receiver header lost ...
    int occurrence;         // ... the n-th of its type (0 = first) ...
    bool after_eof;         // ... counted from the sender's first ZEOF
    int64_t damage_at;      // a sender byte flipped there first (-1: none; -2: just before ZEOF)
};

size_t find_text(const Bytes &wire, const Bytes &what) {
    auto it = std::search(wire.begin(), wire.end(), what.begin(), what.end());
    return it == wire.end() ? std::string::npos : static_cast<size_t>(it - wire.begin());
}

const Bytes kZeofStart = {ZPAD, ZDLE, 'B', '0', 'b'};

TEST(ZmLine, LostReceiverHeadersNeverLivelock) {
    const LossCase cases[] = {
        {"ZRPOS after ZFILE", T_RPOS, 0, false, -1},
        {"ZRPOS after a damaged subpacket", T_RPOS, 1, false, 20000},
        {"ZRPOS before ZEOF (damage in the last subpacket)", T_RPOS, 1, false, -2},
        {"ZRINIT after ZEOF", T_RINIT, 0, true, -1},
        {"the first ZRINIT", T_RINIT, 0, false, -1},
        {"ZFIN", T_FIN, 0, false, -1},
    };
    const Bytes content = random_bytes(30000, 41);
    for (const LossCase &c : cases) {
        SCOPED_TRACE(c.name);
        Dirs d;
        RelaySetup s;
        s.pattern = d.put("l.bin", content);
        s.recv_path = d.target();
        s.line.baud = 115200;
        int64_t damage_at = c.damage_at;
        if (damage_at == -2) {
            // where the ZEOF starts on a clean run: the same bytes go out
            const RelayRun clean = run_relayed(s);
            const size_t eof = find_text(clean.wire, kZeofStart);
            ASSERT_NE(eof, std::string::npos);
            damage_at = static_cast<int64_t>(eof) - 40;
            fs::remove(d.in.file("l.bin"));
        }
        int seen = 0;
        Bytes down;
        s.tamper.to_sender = [&](const Frame &f, const Bytes &wire, int) {
            if (f.type != c.lose_type) return wire;
            if (c.after_eof && find_text(down, kZeofStart) == std::string::npos) return wire;
            return seen++ == c.occurrence ? Bytes{} : wire;
        };
        s.tamper.to_receiver = [&](Bytes &chunk, uint64_t offset) {
            if (damage_at >= 0 && static_cast<uint64_t>(damage_at) >= offset &&
                static_cast<uint64_t>(damage_at) < offset + chunk.size())
                chunk[static_cast<size_t>(static_cast<uint64_t>(damage_at) - offset)] ^= 0x04;
            down.insert(down.end(), chunk.begin(), chunk.end());
        };
        const RelayRun run = run_relayed(s);
        ASSERT_TRUE(run.finished);
        EXPECT_GT(seen, c.occurrence) << "the header to lose never came";
        EXPECT_EQ(run.sender.status, XFER_OK);
        EXPECT_EQ(run.receiver.status, XFER_OK);
        EXPECT_EQ(d.got("l.bin"), content);
        EXPECT_LT(run.duration_us, 120u * 1000u * 1000u);
    }
}

// ---- Positions past 2 GiB --------------------------------------------------------

bool sparse(const std::string &path, uint64_t size, const Bytes &tail) {
    std::error_code ec;
    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        std::fclose(f);
    }
    fs::resize_file(path, size - tail.size(), ec);
    if (ec) return false;
    std::FILE *f = std::fopen(path.c_str(), "ab");
    if (!f) return false;
    const bool ok = tail.empty() || std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
    std::fclose(f);
    return ok && fs::file_size(path, ec) == size;
}

TEST(ZmLine, ResumeNearThreeGiBAndRefuseFourGiB) {
    Dirs d;
    constexpr uint64_t kNear3 = 3ull << 30;
    const Bytes tail = random_bytes(7000, 51);
    if (!sparse(d.out.file("big.bin"), kNear3 + tail.size(), tail) ||
        !sparse(d.in.file("big.bin"), kNear3, {}))
        GTEST_SKIP() << "no sparse files of 3 GiB here";
    const PairResult r = pair(d, d.out.file("big.bin"), 0, [](Ftpcb &rec) { rec.flags = XF_RESUME; });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.send_status, XFER_OK);
    EXPECT_EQ(r.recv_status, XFER_OK);
    EXPECT_EQ(static_cast<uint32_t>(r.recv_byte_count), static_cast<uint32_t>(kNear3 + tail.size()));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(d.in.file("big.bin"), ec), kNear3 + tail.size());
    std::ifstream in(d.in.file("big.bin"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kNear3));
    Bytes got(tail.size());
    in.read(reinterpret_cast<char *>(got.data()), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(static_cast<size_t>(in.gcount()), got.size());
    EXPECT_EQ(got, tail);
    in.close();
    fs::remove(d.in.file("big.bin"));
    fs::remove(d.out.file("big.bin"));

    if (!sparse(d.out.file("huge.bin"), (4ull << 30) + 10, {1, 2, 3}))
        GTEST_SKIP() << "no sparse files of 4 GiB here";
    const PairResult h = pair(d, d.out.file("huge.bin"), 0);
    ASSERT_TRUE(h.finished);
    EXPECT_EQ(h.send_status, XFER_FILE_ERROR);
    EXPECT_NE(h.recv_status, XFER_OK);
    EXPECT_FALSE(file_exists(d.in.file("huge.bin")));
}

}  // namespace
