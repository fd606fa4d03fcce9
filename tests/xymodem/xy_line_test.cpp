// Sender against receiver over the simulated line on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/leak_check.h"
#include "support/xfer_harness.h"
#include "xfer_protocols.h"
#include "xymodem/xymodem.h"

using namespace vorn_test;

namespace {

constexpr int32_t kCodes[] = {PROTO_XMODEM,      PROTO_XMODEM_1K, PROTO_XMODEM_1K2, PROTO_YMODEM,
                              PROTO_XMODEM_1K_G, PROTO_YMODEM_G,  PROTO_XMODEM_CHECKSUM};
constexpr int64_t kDate = 1234567890;  // 2009-02-13 23:31:30 UTC

bool is_batch(int32_t code) { return xfer_protocol_is_batch(code) != 0; }
size_t block_of(int32_t code) { return static_cast<size_t>(xfer_protocol_block_len(code)); }

// What the receiver may hold for a sent file: the same bytes, and without a
// header also the 0x1A filling of the last block.
::testing::AssertionResult same_content(int32_t code, const Bytes &sent, const Bytes &got) {
    if (is_batch(code)) {
        if (got == sent) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "got " << got.size() << " bytes, sent " << sent.size();
    }
    const size_t block = block_of(code);
    const size_t padded = (sent.size() + block - 1) / block * block;
    if (got.size() < sent.size() || got.size() > padded)
        return ::testing::AssertionFailure() << "got " << got.size() << " bytes for " << sent.size();
    if (!std::equal(sent.begin(), sent.end(), got.begin())) return ::testing::AssertionFailure() << "content differs";
    for (size_t i = sent.size(); i < got.size(); ++i)
        if (got[i] != 0x1A) return ::testing::AssertionFailure() << "filling byte " << i << " is not 0x1A";
    return ::testing::AssertionSuccess();
}

struct Transfer {
    TempDir out, in;
    Bytes sent;
    PairResult result;
    std::string received;   // path of the received file
    Transfer(int32_t code, const Bytes &content, const SimLineConfig &line) : sent(content) {
        write_file(out.file("file.bin"), sent);
        set_mtime(out.file("file.bin"), kDate);
        PairOptions o;
        o.send_code = o.recv_code = code;
        o.pattern = out.file("file.bin");
        o.recv_path = in.file(is_batch(code) ? "placeholder" : "file.bin");
        o.line = line;
        result = run_pair(o);
        received = in.file("file.bin");
    }
};

struct CleanCase {
    int32_t code;
    size_t size;
};

std::vector<CleanCase> clean_cases() {
    std::vector<CleanCase> cases;
    const size_t sizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 257 * 1024 + 5, 300 * 1024};
    for (int32_t code : kCodes)
        for (size_t size : sizes) cases.push_back({code, size});
    return cases;
}

// Whatever the outcome, the engines leave no file or search open.
class CleanLine : public vorn_test::NoLeaksWithParam<CleanCase> {};

TEST_P(CleanLine, FileArrivesWhole) {
    SimLineConfig line{};
    line.baud = 115200;
    line.latency_us = 500;
    const CleanCase c = GetParam();
    Transfer t(c.code, random_bytes(c.size, uint32_t(c.size) * 7 + uint32_t(c.code)), line);
    ASSERT_TRUE(t.result.finished);
    EXPECT_EQ(t.result.send_status, XFER_OK);
    EXPECT_EQ(t.result.recv_status, XFER_OK);
    EXPECT_EQ(t.result.send_errors, 0);
    EXPECT_EQ(t.result.recv_errors, 0);
    EXPECT_EQ(get_mtime(t.out.file("file.bin")), kDate);  // a sent file keeps its date
    Bytes got;
    if (c.size == 0 && !is_batch(c.code)) {
        // an EOT before any block: nothing is created
        EXPECT_FALSE(file_exists(t.received));
        return;
    }
    ASSERT_TRUE(read_file(t.received, got));
    EXPECT_TRUE(same_content(c.code, t.sent, got));
    if (is_batch(c.code)) {
        EXPECT_EQ(get_mtime(t.received), kDate);
    }
}

INSTANTIATE_TEST_SUITE_P(CodesAndSizes, CleanLine, ::testing::ValuesIn(clean_cases()),
                         [](const auto &info) {
                             return "code" + std::to_string(info.param.code) + "_" +
                                    std::to_string(info.param.size) + "bytes";
                         });

// A batch of three files, one of them empty, lands under the sent names.
TEST(XyLine, BatchOfThreeFiles) {
    for (int32_t code : {PROTO_YMODEM, PROTO_YMODEM_G}) {
        TempDir out, in;
        const std::vector<std::pair<std::string, Bytes>> files = {
            {"a.txt", random_bytes(5000, 1)}, {"b.txt", {}}, {"c.txt", random_bytes(1024, 2)}};
        for (const auto &[name, data] : files) {
            write_file(out.file(name), data);
            set_mtime(out.file(name), kDate);
        }
        PairOptions o;
        o.send_code = o.recv_code = code;
        o.pattern = out.file("*.txt");
        o.recv_path = in.file("x");
        const PairResult r = run_pair(o);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.send_status, XFER_OK);
        EXPECT_EQ(r.recv_status, XFER_OK);
        for (const auto &[name, data] : files) {
            Bytes got;
            ASSERT_TRUE(read_file(in.file(name), got)) << name;
            EXPECT_EQ(got, data) << name;
            EXPECT_EQ(get_mtime(in.file(name)), kDate) << name;
        }
    }
}

// A fast line is the line's pace, not the engines': at 921600 baud a
// streaming sender never idles between blocks (its waits are for room, the
// line's pace) and keeps the line busy; an acknowledged sender waits once a
// block, for the answer.  Counts and virtual time, the same every run.
TEST(XyLine, FastLineKeepsTheSenderBusy) {
    struct Case { int32_t code; double min_busy; uint32_t max_input_waits; };
    const Case cases[] = {
        {PROTO_XMODEM_1K_G, 0.985, 10}, {PROTO_YMODEM_G, 0.985, 10},
        {PROTO_XMODEM_1K, 0.97, 64 + 10}, {PROTO_XMODEM, 0.94, 512 + 10},
    };
    const size_t size = 64 * 1024;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        SimLineConfig line{};
        line.baud = 921600;
        Transfer t(c.code, random_bytes(size, 3), line);
        ASSERT_TRUE(t.result.finished);
        EXPECT_EQ(t.result.send_status, XFER_OK);
        EXPECT_EQ(t.result.recv_status, XFER_OK);
        // the share of the time the sender's bytes keep the line busy
        const double busy = double(t.result.send_port.bytes_written) / (92160.0 * double(t.result.duration_us) / 1e6);
        EXPECT_GE(busy, c.min_busy);
        EXPECT_LE(t.result.send_port.idle_waits, c.max_input_waits);
    }
}

// A block goes to the port in one write and comes from it in a few reads
// when the queues (both ends alike here) have room for it; queues smaller
// than a block split it, into direct writes as long as the room is worth
// one and into the byte layer's 50-byte chunks below that, and no split may
// change the check value or the data.
TEST(XyLine, BlocksMoveWholeAndSplitByTheQueue) {
    struct Case {
        int32_t tx_queue;
        double max_writes, max_reads;  // per 1 KiB (128-byte) block, sender's and receiver's port
    };
    const Case cases[] = {{0, 1.2, 3.5}, {1500, 1.2, 3.5}, {700, 2.3, 4.5}, {200, 7.0, 9.0}, {90, 22.0, 3.5}};
    for (const Case &c : cases)
        for (int32_t code : kCodes) {
            SCOPED_TRACE(std::to_string(c.tx_queue) + " B queue, code " + std::to_string(code));
            SimLineConfig line{};
            line.tx_queue = c.tx_queue;
            const size_t size = 40 * 1024 + 77;
            Transfer t(code, random_bytes(size, uint32_t(c.tx_queue) + uint32_t(code)), line);
            ASSERT_TRUE(t.result.finished);
            EXPECT_EQ(t.result.send_status, XFER_OK);
            EXPECT_EQ(t.result.recv_status, XFER_OK);
            EXPECT_EQ(t.result.send_errors + t.result.recv_errors, 0);
            Bytes got;
            ASSERT_TRUE(read_file(t.received, got));
            EXPECT_TRUE(same_content(code, t.sent, got));
            const double blocks = double(size) / double(block_of(code));
            EXPECT_LE(double(t.result.send_port.writes) / blocks, c.max_writes);
            EXPECT_LE(double(t.result.recv_port.reads) / blocks, c.max_reads);
        }
}

// On an unlimited line nobody need ever wait: a whole transfer, batch end
// included, takes a small part of one time-out of virtual time.  (The
// scheduler once doubled its busy step all through such a run and leapt
// minutes ahead in the middle of a batch.)
TEST(XyLine, UnlimitedLineTakesNoTime) {
    for (int32_t code : kCodes) {
        SCOPED_TRACE(code);
        Transfer t(code, random_bytes(256 * 1024, 4), SimLineConfig{});
        ASSERT_TRUE(t.result.finished);
        EXPECT_EQ(t.result.send_status, XFER_OK);
        EXPECT_EQ(t.result.recv_status, XFER_OK);
        EXPECT_LT(t.result.duration_us, 500000u);
    }
}

struct NoiseCase {
    int32_t code;
    double ber;
    uint32_t seed;
};

std::vector<NoiseCase> noise_cases() {
    std::vector<NoiseCase> cases;
    // the streaming codes too: an error ends them, never a damaged file
    for (int32_t code : kCodes)
        for (double ber : {1e-5, 1e-4})
            for (uint32_t seed : {1u, 2u, 3u}) cases.push_back({code, ber, seed});
    return cases;
}

// Whatever the outcome, the engines leave no file or search open.
class NoisyLine : public vorn_test::NoLeaksWithParam<NoiseCase> {};

// A corrupt file reported as success must never happen: either the file
// arrives whole, or the transfer ends with a failure status.
TEST_P(NoisyLine, WholeFileOrFailure) {
    const NoiseCase c = GetParam();
    SimLineConfig line{};
    line.baud = 115200;
    line.latency_us = 500;
    line.bit_error_rate = c.ber;
    line.seed = c.seed;
    Transfer t(c.code, random_bytes(48 * 1024, c.seed), line);
    ASSERT_TRUE(t.result.finished);
    // A few errors in a file are recovered from; with 128-byte blocks also
    // the many of the noisier line.
    const bool streaming = c.code == PROTO_XMODEM_1K_G || c.code == PROTO_YMODEM_G;
    if (!streaming && (c.ber < 5e-5 || block_of(c.code) == 128)) {
        EXPECT_EQ(t.result.recv_status, XFER_OK);
        EXPECT_EQ(t.result.send_status, XFER_OK);
        EXPECT_GT(t.result.recv_errors, 0);
    }
    if (t.result.recv_status == XFER_OK) {
        Bytes got;
        ASSERT_TRUE(read_file(t.received, got));
        EXPECT_TRUE(same_content(c.code, t.sent, got));
    }
    RecordProperty("recv_status", t.result.recv_status);
    RecordProperty("send_status", t.result.send_status);
    RecordProperty("recv_error_count", t.result.recv_errors);
}

INSTANTIATE_TEST_SUITE_P(Codes, NoisyLine, ::testing::ValuesIn(noise_cases()), [](const auto &info) {
    return "code" + std::to_string(info.param.code) + (info.param.ber > 5e-5 ? "_ber1e4" : "_ber1e5") +
           "_seed" + std::to_string(info.param.seed);
});

// Retry limit 0 means no retry after the first try: a clean line still
// completes, and the first error then ends the transfer with a failure
// status (never a damaged file).  The shortest time-out the tool accepts
// (1 s) keeps the receiver's quiet wait inside the sender's wait for an
// answer, so errors on a noisy line are recovered from.
TEST(XyLine, RetryLimitZeroAndShortTimeouts) {
    struct Case { const char *name; int32_t code; int32_t retries; int32_t rx_ticks; double ber; bool must_complete; };
    const Case cases[] = {
        {"no retries, clean, ymodem", PROTO_YMODEM, 0, 180, 0.0, true},
        {"no retries, clean, xmodem", PROTO_XMODEM, 0, 180, 0.0, true},
        {"no retries, clean, ymodem-g", PROTO_YMODEM_G, 0, 180, 0.0, true},
        {"no retries, noisy", PROTO_YMODEM, 0, 180, 1e-4, false},
        {"1 s time-out, noisy, ymodem", PROTO_YMODEM, 4, 18, 1e-5, true},
        {"1 s time-out, noisier, xmodem", PROTO_XMODEM, 4, 18, 1e-4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimLineConfig line{};
        line.baud = 115200;
        line.latency_us = 500;
        line.bit_error_rate = c.ber;
        line.seed = 1;
        TempDir out, in;
        const Bytes sent = random_bytes(300 * 1024, 5);
        write_file(out.file("file.bin"), sent);
        PairOptions o;
        o.send_code = o.recv_code = c.code;
        o.pattern = out.file("file.bin");
        o.recv_path = in.file(is_batch(c.code) ? "x" : "file.bin");
        o.line = line;
        auto tweak = [&c](Ftpcb &r) {
            r.retry_limit = c.retries;
            r.rx_timeout = c.rx_ticks;
            r.tx_timeout = c.rx_ticks / 2;
        };
        o.tweak_sender = tweak;
        o.tweak_receiver = tweak;
        const PairResult r = run_pair(o);
        ASSERT_TRUE(r.finished);
        if (c.must_complete) {
            EXPECT_EQ(r.send_status, XFER_OK);
            EXPECT_EQ(r.recv_status, XFER_OK);
            if (c.ber > 0) {
                EXPECT_GT(r.recv_errors, 0);
            }
        } else {
            EXPECT_NE(r.send_status, XFER_OK);
            EXPECT_NE(r.recv_status, XFER_OK);
        }
        if (r.recv_status == XFER_OK) {
            Bytes got;
            ASSERT_TRUE(read_file(in.file("file.bin"), got));
            EXPECT_TRUE(same_content(c.code, sent, got));
        }
    }
}

// A damaged first lead byte puts a streaming receiver into its pause after
// an error while the sender streams the whole file into the drained line;
// the EOT that follows must not pass for an empty file.  (Seed and size
// from a sweep that found this.)
TEST(XyLine, StreamingFileLostBeforeItsFirstBlockIsAFailure) {
    SimLineConfig line{};
    line.baud = 115200;
    line.latency_us = 500;
    line.bit_error_rate = 3e-4;
    line.seed = 126;
    Transfer t(PROTO_XMODEM_1K_G, random_bytes(20 * 1024 + 126, 126), line);
    ASSERT_TRUE(t.result.finished);
    EXPECT_NE(t.result.recv_status, XFER_OK);
    EXPECT_NE(t.result.send_status, XFER_OK);
}

// Every change of state goes through the one setter: over a noisy batch,
// each traced change starts where the last one (or OP_INIT) left the
// record, and the trace names every state it passes.
TEST(XyTrace, EveryChangeGoesThroughTheSetter) {
    struct Seen {
        const Ftpcb *record;
        int32_t last;
    };
    static std::vector<Seen> seen;
    static std::vector<std::string> broken;
    static size_t changes;
    seen.clear();
    broken.clear();
    changes = 0;
    xy_trace_hook = [](const Ftpcb *r, int32_t from, int32_t to) {
        ++changes;
        if (from == to) broken.push_back("a change to the same state");
        if (std::string(xy_state_name(to)) == "unknown") broken.push_back("an unnamed state");
        for (Seen &s : seen)
            if (s.record == r) {
                if (s.last != from) broken.push_back(std::string(xy_state_name(s.last)) + " then " + xy_state_name(from));
                s.last = to;
                return;
            }
        if (from != XFER_SEND_FIRST_STATE && from != XFER_RECV_FIRST_STATE) broken.push_back("first change not from the start");
        seen.push_back({r, to});
    };
    for (int32_t code : {PROTO_YMODEM, PROTO_XMODEM_CHECKSUM}) {
        SCOPED_TRACE(code);
        SimLineConfig line{};
        line.baud = 115200;
        line.bit_error_rate = 1e-4;
        line.seed = 5;
        seen.clear();
        Transfer t(code, random_bytes(20 * 1024, 9), line);
        EXPECT_TRUE(t.result.finished);
    }
    xy_trace_hook = nullptr;
    EXPECT_GT(changes, 100u);
    EXPECT_TRUE(broken.empty()) << broken.size() << " breaks, the first: " << broken.front();
}

}  // namespace
