// Scripted peers: exact byte sequences played to one XMODEM/YMODEM engine,
// every byte it sends back checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "files/xfer_files.h"
#include "support/tempdir.h"
#include "support/leak_check.h"
#include "support/xfer_harness.h"
#ifndef _WIN32
#include "vornplat_testing.h"
#endif

using namespace vorn_test;

namespace {

constexpr uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18;
constexpr uint8_t CRC = 'C', STREAM = 'G';

Bytes slice(const Bytes &b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// The header text our sender builds for a file: name NUL size SP octal-time NUL.
Bytes header_block(const std::string &text_with_nuls, bool crc = true) {
    Bytes data(text_with_nuls.begin(), text_with_nuls.end());
    data.resize(1024, 0);
    return xy_block(0, data, crc, 1024);
}

std::string octal(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%o", v);
    return text;
}

constexpr int64_t kDate = 1023013844;  // 2002-06-02 10:30:44 UTC, an even second

// ---------------------------------------------------------------- sender

struct SendCase {
    uint8_t request;
    bool crc;
};

class SenderBlocks : public vorn_test::NoLeaksWithParam<SendCase> {};

// 130 bytes under code 0: two 128-byte blocks (the second filled with 0x1A),
// each ending with the check value the request chose, then EOT.
TEST_P(SenderBlocks, OneHundredThirtyByteFile) {
    TempDir dir;
    const Bytes data = random_bytes(130, 7);
    ASSERT_TRUE(write_file(dir.file("a.bin"), data));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("a.bin"));
    peer.step();
    EXPECT_TRUE(peer.transcript().empty());
    peer.send(GetParam().request);
    const size_t len = GetParam().crc ? 133 : 132;
    const uint64_t before = peer.steps();
    EXPECT_EQ(peer.read(len), xy_block(1, slice(data, 0, 128), GetParam().crc));
    // The block goes to the byte layer chunk after chunk within a step,
    // not one byte a step.
    EXPECT_LE(peer.steps() - before, 6u);
    peer.send(ACK);
    Bytes second = peer.read(len);
    EXPECT_EQ(second, xy_block(2, slice(data, 128, 2), GetParam().crc));
    EXPECT_EQ(slice(second, 3 + 2, 126), repeat(0x1A, 126));
    peer.send(ACK);
    EXPECT_EQ(peer.read(1), Bytes{EOT});
    peer.send(ACK);
    EXPECT_TRUE(peer.run_to_end().empty());
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    EXPECT_EQ(peer.record().byte_count, 130);
    EXPECT_EQ(peer.record().block_no, 2);
    EXPECT_NE(peer.record().flags & XF_FILE_DONE, 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, SenderBlocks,
                         ::testing::Values(SendCase{'C', true}, SendCase{NAK, false}));

TEST(XySender, EmptyFileSendsEotAtOnceAndOneKBlockIsStx) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("empty"), {}));
    {
        ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("empty"));
        peer.send('C');
        EXPECT_EQ(peer.read(1), Bytes{EOT});
        peer.send(ACK);
        peer.run_to_end();
        EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
        EXPECT_EQ(peer.record().block_no, 0);
    }
    const Bytes data = random_bytes(1024, 3);
    ASSERT_TRUE(write_file(dir.file("k"), data));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM_1K, dir.file("k"));
    peer.send('C');
    EXPECT_EQ(peer.read(1029), xy_block(1, data, true, 1024));
    peer.send(ACK);
    EXPECT_EQ(peer.read(1), Bytes{EOT});
}

TEST(XySender, BlockNumberWrapsAt256) {
    TempDir dir;
    const Bytes data = random_bytes(257 * 128, 11);
    ASSERT_TRUE(write_file(dir.file("w"), data));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("w"));
    peer.send('C');
    for (int n = 1; n <= 257; ++n) {
        const Bytes block = peer.read(133);
        ASSERT_EQ(block, xy_block(static_cast<uint8_t>(n), slice(data, (n - 1) * 128u, 128), true)) << n;
        peer.send(ACK);
    }
    EXPECT_EQ(peer.read(1), Bytes{EOT});
}

// With retry_limit 4, five NAKs for one block: it goes out five times, and
// the fifth NAK ends the transfer without any CAN.
TEST(XySender, RetriesUpToTheLimitThenFails) {
    TempDir dir;
    const Bytes data = random_bytes(100, 5);
    ASSERT_TRUE(write_file(dir.file("r"), data));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("r"));
    peer.send('C');
    const Bytes block = xy_block(1, data, true);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(peer.read(133), block) << i;
        peer.send(NAK);
    }
    EXPECT_TRUE(peer.run_to_end().empty());
    EXPECT_EQ(peer.status(), XFER_FAILED) << peer.where();
    EXPECT_EQ(peer.record().error_count, 5);
}

// A time-out counts like a NAK: the block is sent again one rx_timeout later.
TEST(XySender, SilentReceiverGetsTheBlockAgainAfterTimeout) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("t"), random_bytes(10, 1)));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("t"));
    peer.send('C');
    const Bytes first = peer.read(133);
    const uint64_t t0 = clock_now_us();
    EXPECT_EQ(peer.read(133, 20000), first);
    const uint64_t waited = clock_now_us() - t0;
    EXPECT_GE(waited, 180u * 1000000u / 18u - 100000u);
    EXPECT_LE(waited, 180u * 1000000u / 18u + 200000u);
}

TEST(XySender, NoStartRequestFailsAfterFiveTimeouts) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("n"), random_bytes(10, 1)));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("n"));
    const uint64_t t0 = clock_now_us();
    EXPECT_TRUE(peer.run_to_end().empty());
    EXPECT_EQ(peer.status(), XFER_FAILED) << peer.where();
    const double seconds = double(clock_now_us() - t0) / 1e6;
    EXPECT_NEAR(seconds, 5 * 10.0, 1.0);
}

// The mended EOT rule: each EOT waits a full rx_timeout for its answer, so a
// receiver that answers late still completes the transfer.
TEST(XySender, SlowFinalAckAfterEotTimeout) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("e"), {}));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("e"));
    peer.send('C');
    EXPECT_EQ(peer.read(1), Bytes{EOT});
    EXPECT_EQ(peer.run_for(9900), Bytes{});
    EXPECT_EQ(peer.run_for(300), Bytes{EOT});  // the second EOT after one rx_timeout
    EXPECT_EQ(peer.run_for(1000), Bytes{});     // ... and no third one right behind it
    peer.send(ACK);
    peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
}

// The mended queue rule: a streaming sender whose transmit queue is full
// when the EOT is due sends it once there is room, instead of failing.
TEST(XySender, FullTransmitQueueAtEot) {
    TempDir dir;
    const Bytes data = random_bytes(3000, 9);
    ASSERT_TRUE(write_file(dir.file("q"), data));
    SimLineConfig line{};
    line.baud = 9600;
    line.tx_queue = 64;
    line.rx_queue = 8192;
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM_1K_G, dir.file("q"), &line);
    peer.send('G');
    Bytes expected;
    for (int n = 0; n < 3; ++n) {
        Bytes part(data.begin() + n * 1024, data.begin() + std::min<size_t>((n + 1) * 1024u, data.size()));
        expected = concat({expected, xy_block(static_cast<uint8_t>(n + 1), part, true, 1024)});
    }
    expected.push_back(EOT);
    EXPECT_EQ(peer.read(expected.size()), expected);
    peer.send(ACK);
    peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
}

// A receiver started first has asked already when the sender starts: the
// start keeps the last request among what waits (the receiver's current
// mode) and drops everything else, which costs no try.
TEST(XySender, StartKeepsARequestAlreadyWaiting) {
    struct Case { const char *name; Bytes early; bool request; bool crc; };
    const Case cases[] = {
        {"a request", {'C'}, true, true},
        {"noise around it", {0x55, ACK, 'C', 0x00}, true, true},
        {"the last one counts", {'C', 'C', NAK}, true, false},
        {"no request", {ACK, 0x55, CAN}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Bytes data = random_bytes(100, 5);
        ASSERT_TRUE(write_file(dir.file("s"), data));
        ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("s"));
        ASSERT_EQ(port_write(ScriptedPeer::kPeerPort, static_cast<int32_t>(c.early.size()), c.early.data()), 0);
        const size_t len = c.crc ? 133 : 132;
        const uint64_t t0 = clock_now_us();
        if (!c.request) {
            EXPECT_TRUE(peer.run_for(1000).empty());
            EXPECT_EQ(peer.record().retry_count, 0);
            peer.send('C');
        }
        EXPECT_EQ(peer.read(len), xy_block(1, data, c.crc));
        if (c.request) {
            // at most the one look for the answer after the block
            EXPECT_LE(clock_now_us() - t0, 20000u) << "no wait for a further request";
        }
        EXPECT_EQ(peer.record().retry_count, 0);
    }
}

TEST(XySender, StreamingDoesNotWaitAndANakCancels) {
    TempDir dir;
    const Bytes data = random_bytes(5 * 128, 4);
    ASSERT_TRUE(write_file(dir.file("g"), data));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("g"));
    peer.send('G');
    // 'G' under code 0: 128-byte blocks with CRC-16, back to back
    EXPECT_EQ(peer.read(133), xy_block(1, slice(data, 0, 128), true));
    EXPECT_EQ(peer.read(133), xy_block(2, slice(data, 128, 128), true));
    peer.send(NAK);
    const Bytes rest = peer.run_to_end();
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(slice(rest, rest.size() - 2, 2), (Bytes{CAN, CAN}));
    EXPECT_EQ(peer.status(), XFER_ABORTED) << peer.where();
}

// ------------------------------------------------------- YMODEM sender

// rw-r--r--; on Windows any file that is not read-only goes out so.
constexpr std::filesystem::perms kSentPerms = std::filesystem::perms(0644);

struct Batch {
    TempDir dir;
    Bytes one = random_bytes(130, 21);
    Bytes two = random_bytes(1500, 22);
    Batch() {
        write_file(dir.file("one.dat"), one);
        write_file(dir.file("two.dat"), two);
        set_mtime(dir.file("one.dat"), kDate);
        set_mtime(dir.file("two.dat"), kDate + 2);
        // The mode goes out after the time; a fixed one, whatever the umask.
        std::filesystem::permissions(dir.file("one.dat"), kSentPerms);
        std::filesystem::permissions(dir.file("two.dat"), kSentPerms);
    }
    std::string header(const std::string &name, size_t size, int64_t date) const {
        return name + std::string(1, '\0') + std::to_string(size) + " " + octal(uint32_t(date)) +
               " 100644" + std::string(1, '\0');
    }
};

TEST(XyBatchSender, TwoFilesThenTheEmptyBlockZero) {
    Batch b;
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, b.dir.file("*.dat"));
    peer.send('C');
    const std::string names[2] = {"one.dat", "two.dat"};
    const Bytes *contents[2] = {&b.one, &b.two};
    bool first_is_one = true;
    for (int f = 0; f < 2; ++f) {
        Bytes h = peer.read(1029);
        if (f == 0) first_is_one = std::string(reinterpret_cast<const char *>(&h[3])) == "one.dat";
        const int i = first_is_one ? f : 1 - f;
        EXPECT_EQ(h, header_block(b.header(names[i], contents[i]->size(), kDate + 2 * i))) << f;
        peer.send(Bytes{ACK, 'C'});
        const Bytes &data = *contents[i];
        for (size_t off = 0, n = 1; off < data.size(); off += 1024, ++n) {
            Bytes part(data.begin() + off, data.begin() + std::min(off + 1024, data.size()));
            EXPECT_EQ(peer.read(1029), xy_block(uint8_t(n), part, true, 1024));
            peer.send(ACK);
        }
        EXPECT_EQ(peer.read(1), Bytes{EOT});
        peer.send(Bytes{ACK, 'C'});
    }
    EXPECT_EQ(peer.read(1029), header_block(""));
    EXPECT_EQ(peer.status(), XFER_RUNNING) << peer.where();  // the closing block waits for its ACK
    peer.send(ACK);
    peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
}

// A file that changes size after its block 0 went out is sent with the
// announced size: one that shrank ends with CAN CAN and a file error (an EOT
// would pass it off as whole), one that grew is cut at the announced size.
TEST(XyBatchSender, FileThatChangesSizeWhileItIsSent) {
#ifdef _WIN32
    GTEST_SKIP() << "the sender opens its file denying writes: it cannot change while it is sent";
#endif
    for (bool shrink : {true, false}) {
        SCOPED_TRACE(shrink ? "shrinks" : "grows");
        TempDir dir;
        const Bytes data = random_bytes(2000, 23);
        ASSERT_TRUE(write_file(dir.file("c.dat"), data));
        ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, dir.file("c.dat"));
        peer.send('C');
        const Bytes block0 = peer.read(1029);
        ASSERT_EQ(block0.size(), 1029u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(block0.data() + 3 + 6), 5), "2000 ");
        std::filesystem::resize_file(dir.file("c.dat"), shrink ? 1500 : 5000);
        peer.send(ACK);
        peer.send('C');
        EXPECT_EQ(peer.read(1029), xy_block(1, slice(data, 0, 1024), true, 1024));
        peer.send(ACK);
        if (shrink) {
            EXPECT_EQ(slice(peer.read(1029), 0, 3), (Bytes{STX, 2, 0xFD}));  // the 476 bytes left
            peer.send(ACK);
            EXPECT_EQ(peer.run_to_end(), (Bytes{CAN, CAN}));
            EXPECT_EQ(peer.status(), XFER_FILE_ERROR);
            EXPECT_EQ(peer.record().byte_count, 1500);
        } else {
            EXPECT_EQ(peer.read(1029), xy_block(2, slice(data, 1024, 976), true, 1024));
            peer.send(ACK);
            EXPECT_EQ(peer.read(1), Bytes{EOT});
            EXPECT_EQ(peer.record().byte_count, 2000);
        }
        EXPECT_EQ(peer.record().file_handle, -1);
    }
}

TEST(XyBatchSender, NothingToSendAndTheClosingBlockNobodyAcknowledges) {
    TempDir dir;
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, dir.file("*.none"));
    peer.send('C');
    EXPECT_EQ(peer.read(1029), concat({Bytes{STX, 0x00, 0xFF}, repeat(0, 1026)}));
    // nobody answers: one rx_timeout later the transfer ends all the same
    EXPECT_TRUE(peer.run_to_end().empty());
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
}

TEST(XyBatchSender, AnswersToBlockZero) {
    Batch b;
    struct Case {
        const char *name;
        Bytes answer;
        int32_t status;  // XFER_RUNNING: block 0 comes again
        bool cancel;
    };
    const Case cases[] = {
        {"C before ACK", {'C'}, XFER_RUNNING, false},
        {"NAK", {NAK}, XFER_RUNNING, false},
        {"noise, passed over until the time-out", {'x'}, XFER_RUNNING, false},
        {"the receiver cancels", {CAN, CAN}, XFER_CANCELED, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, b.dir.file("one.dat"));
        peer.send('C');
        const Bytes h = peer.read(1029);
        peer.send(c.answer);
        if (c.status == XFER_RUNNING) {
            EXPECT_EQ(peer.read(1029), h);
            EXPECT_EQ(peer.status(), XFER_RUNNING) << peer.where();
        } else {
            EXPECT_EQ(peer.run_to_end(), c.cancel ? (Bytes{CAN, CAN}) : Bytes{});
            EXPECT_EQ(peer.status(), c.status) << peer.where();
        }
    }
}

// The NAKs that block 0 drew are its own exchange: once it is acknowledged
// the first data block still has every retry.
TEST(XyBatchSender, RetriesSpentOnBlockZeroEndWithItsAck) {
    Batch b;
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, b.dir.file("one.dat"));
    peer.send('C');
    const Bytes h = peer.read(1029);
    for (int i = 0; i < 4; ++i) {
        peer.send(NAK);
        ASSERT_EQ(peer.read(1029), h) << i;
    }
    peer.send(Bytes{ACK, 'C'});
    const Bytes block = xy_block(1, b.one, true, 1024);
    EXPECT_EQ(peer.read(1029), block);
    peer.send(NAK);
    EXPECT_EQ(peer.read(1029), block);
    EXPECT_EQ(peer.status(), XFER_RUNNING) << peer.where();
    peer.send(ACK);
    EXPECT_EQ(peer.read(1), Bytes{EOT});
}

// Silence after block 0 (a receiver that lost it, or one that has given
// up): block 0 goes out again at each time-out, and after the retries the
// transfer fails instead of waiting for ever.  The waits sleep in the byte
// layer rather than spin.
TEST(XyBatchSender, SilenceAfterBlockZeroResendsItThenFails) {
    Batch b;
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, b.dir.file("one.dat"));
    peer.send('C');
    const Bytes h = peer.read(1029);
    const uint64_t steps = peer.steps();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(peer.read(1029, 30000), h) << i;
    EXPECT_TRUE(peer.run_to_end(60000).empty());
    EXPECT_EQ(peer.status(), XFER_FAILED);
    EXPECT_LT(peer.steps() - steps, 4u * 1100u + 5u * 10000u / 20u + 100u);
}

// After block 0's ACK the receiver's 'C' is awaited, not block 0 again; a
// receiver that never sends it fails the transfer after the retries.
TEST(XyBatchSender, SilenceAfterBlockZerosAckFailsWithoutResending) {
    Batch b;
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, b.dir.file("one.dat"));
    peer.send('C');
    peer.read(1029);
    peer.send(ACK);
    EXPECT_TRUE(peer.run_to_end(120000).empty());
    EXPECT_EQ(peer.status(), XFER_FAILED);
}

TEST(XyBatchSender, StreamingAcceptsAnAckBeforeG) {
    Batch b;
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM_G, b.dir.file("one.dat"));
    peer.send('G');
    peer.read(1029);
    peer.send(Bytes{ACK, 'G'});
    EXPECT_EQ(peer.read(1029), xy_block(1, b.one, true, 1024));
    EXPECT_EQ(peer.read(1), Bytes{EOT});
}

// A file dated before 1980 (DOS words cannot hold its time) is still sent,
// with a header that carries no time, and the batch goes on after it.
TEST(XyBatchSender, FileBefore1980IsSentWithoutTimeAndTheBatchGoesOn) {
    TempDir dir;
    const Bytes data = random_bytes(10, 2);
    ASSERT_TRUE(write_file(dir.file("old"), data));
    ASSERT_TRUE(write_file(dir.file("new"), data));
    ASSERT_TRUE(set_mtime(dir.file("new"), kDate));
    std::filesystem::permissions(dir.file("new"), kSentPerms);
    // 1970-01-02, the kind of date unpacked archives and build outputs carry
    std::filesystem::last_write_time(
        dir.file("old"), std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{86400}}));
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, dir.file("*"));
    peer.send('C');
    std::vector<std::string> names;
    for (int f = 0; f < 2; ++f) {
        const Bytes h = peer.read(1029);
        ASSERT_EQ(h.size(), 1029u) << f;
        const std::string name(reinterpret_cast<const char *>(&h[3]));
        const std::string rest(reinterpret_cast<const char *>(&h[3 + name.size() + 1]));
        names.push_back(name);
        EXPECT_EQ(rest, name == "old" ? "10" : "10 " + octal(uint32_t(kDate)) + " 100644") << name;
        peer.send(Bytes{ACK, 'C'});
        EXPECT_EQ(peer.read(1029), xy_block(1, data, true, 1024));
        peer.send(ACK);
        EXPECT_EQ(peer.read(1), Bytes{EOT});
        peer.send(Bytes{ACK, 'C'});
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ(peer.read(1029), header_block(""));
    peer.send(ACK);
    peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
}

// ------------------------------------------- receivers that bundle answers

// Real receivers answer in bursts: the ACK of an EOT and the next request
// in one read (a boot loader sends ACK ACK C), a request behind line noise,
// and a boot loader that gives up cancels with ACK CAN CAN CAN CAN and four
// backspaces.  Every code, with the bursts in one read and a byte a read.
struct BurstCase {
    const char *name;
    int32_t code;
    uint8_t request;
    size_t chunk;  // bytes a read, 0: each burst in one read
};

std::ostream &operator<<(std::ostream &os, const BurstCase &c) { return os << c.name; }

class BundledAnswers : public vorn_test::NoLeaksWithParam<BurstCase> {
protected:
    const BurstCase &c() const { return GetParam(); }
    bool batch() const { return c().code == PROTO_YMODEM || c().code == PROTO_YMODEM_G; }
    bool streaming() const { return c().request == 'G'; }
    size_t block_len() const { return c().code == PROTO_XMODEM || c().code == PROTO_XMODEM_CHECKSUM ? 128 : 1024; }
    // After block 0 the data go with CRC-16 whatever the start request was.
    bool crc() const { return c().request != NAK || batch(); }
    size_t on_wire() const { return block_len() + (crc() ? 5 : 4); }
    // The start request behind noise, then block 0 and its answer: the
    // sender is then sending block 1.
    void start(ScriptedPeer &peer) {
        peer.set_chunk(c().chunk);
        peer.send(Bytes{0x55, ACK, 0x00, 'x', c().request});
        if (!batch()) return;
        ASSERT_EQ(slice(peer.read(c().request == NAK ? 1028 : 1029), 0, 3), (Bytes{STX, 0x00, 0xFF})) << peer.where();
        peer.send(Bytes{ACK, streaming() ? STREAM : CRC});
    }
    static Bytes boot_loader_cancel() { return {ACK, CAN, CAN, CAN, CAN, 0x08, 0x08, 0x08, 0x08}; }
};

TEST_P(BundledAnswers, AckAckRequestAfterTheEotGetsTheNextBlockZero) {
    TempDir dir;
    const Bytes data = random_bytes(100, 41);
    ASSERT_TRUE(write_file(dir.file("f.bin"), data));
    ScriptedPeer peer(DIR_SEND, c().code, dir.file("f.bin"));
    const uint64_t t0 = clock_now_us();
    start(peer);
    EXPECT_EQ(peer.read(on_wire()), xy_block(1, data, crc(), block_len())) << peer.where();
    if (!streaming()) peer.send(Bytes{ACK, 'C', 0x55});  // a late request and noise behind the ACK
    EXPECT_EQ(peer.read(1), Bytes{EOT}) << peer.where();
    EXPECT_EQ(peer.record().error_count + peer.record().total_errors, 0);
    peer.send(Bytes{ACK, ACK, streaming() ? STREAM : CRC});
    if (batch()) {
        EXPECT_EQ(peer.read(1029), header_block("")) << peer.where();
        peer.send(ACK);
    }
    peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    EXPECT_EQ(peer.record().total_errors, 0);
    EXPECT_LT(clock_now_us() - t0, 1000000u) << "a time-out was waited for";
}

TEST_P(BundledAnswers, BootLoaderCancelEndsTheSendAsCanceled) {
    TempDir dir;
    const Bytes data = random_bytes(40 * 1024, 42);
    ASSERT_TRUE(write_file(dir.file("f.bin"), data));
    ScriptedPeer peer(DIR_SEND, c().code, dir.file("f.bin"));
    start(peer);
    EXPECT_EQ(peer.read(on_wire()), xy_block(1, slice(data, 0, block_len()), crc(), block_len()));
    const uint64_t t0 = clock_now_us();
    peer.send(boot_loader_cancel());
    const Bytes rest = peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_CANCELED) << peer.where();
    EXPECT_LT(clock_now_us() - t0, 1000000u);
    EXPECT_EQ(peer.record().file_handle, -1);
    // the ACK lets the next block go before the CANs are read
    if (!streaming()) {
        EXPECT_LE(rest.size(), on_wire());
    }
}

// The boot loader that timed out waiting for the next block 0 (it lost the
// 'C' we never answered, or gave up): its cancel arrives where the sender
// waits for the next start request.
TEST_P(BundledAnswers, CancelInsteadOfTheNextRequest) {
    if (!batch()) GTEST_SKIP() << "XMODEM ends with the ACK of its EOT";
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("f.bin"), random_bytes(10, 43)));
    ScriptedPeer peer(DIR_SEND, c().code, dir.file("f.bin"));
    start(peer);
    peer.read(on_wire());
    if (!streaming()) peer.send(ACK);
    EXPECT_EQ(peer.read(1), Bytes{EOT});
    peer.send(ACK);
    EXPECT_TRUE(peer.run_for(3000).empty());
    peer.send(boot_loader_cancel());
    EXPECT_TRUE(peer.run_to_end(2000).empty());
    EXPECT_EQ(peer.status(), XFER_CANCELED) << peer.where();
}

// Noise that never stops holds no wait open: it counts as the time-outs it
// hides, and the send fails as against silence.
TEST(XySender, EndlessNoiseFailsLikeSilence) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("n"), random_bytes(10, 1)));
    ScriptedPeer peer(DIR_SEND, PROTO_XMODEM, dir.file("n"));
    peer.step();
    for (int second = 0; second < 80 && peer.running(); ++second) {
        peer.send(repeat(0x55, 50));
        peer.run_for(1000);
    }
    EXPECT_EQ(peer.status(), XFER_FAILED) << peer.where();
}

// A receiver that flushes its input right after each answer it writes (rb
// does, with its ACK and with its 'C'), and is held up between the two (on
// a pseudo-terminal the scheduler can hold it for milliseconds), throws away
// the start of the block that was already arriving, or all of it.  It then
// sees a block's tail or nothing, and asks again with a NAK: one second
// after the tail stops, or after its five-second time-out and a quiet
// second.  The sender must stay quiet meanwhile (a block sent again unasked
// draws an ACK that can be taken for the next block's), then send the same
// block, and each loss must cost just that one resend.
TEST(XySender, ReceiverThatFlushesBehindItsAnswerLosesABlock) {
    struct Case {
        const char *name;
        int32_t code;
        uint32_t baud;           // 0: unpaced, the block arrives at once
        uint32_t flush_ms;       // from the receiver's answer to its flush
        std::vector<int> lost;   // the data blocks the flush hits
    };
    const Case cases[] = {
        {"unpaced, whole block after the ACK", PROTO_XMODEM_1K, 0, 2, {3}},
        {"paced, the tail survives", PROTO_XMODEM_1K, 115200, 30, {2}},
        {"block 1 after block 0's ACK and 'C'", PROTO_YMODEM, 0, 2, {1}},
        {"two losses in one file", PROTO_YMODEM, 115200, 30, {2, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Bytes data = random_bytes(5 * 1024 - 100, 61);
        ASSERT_TRUE(write_file(dir.file("f.bin"), data));
        SimLineConfig line{};
        line.baud = c.baud;
        line.latency_us = c.baud ? 1000 : 0;
        ScriptedPeer peer(DIR_SEND, c.code, dir.file("f.bin"), &line);
        const bool batch = c.code == PROTO_YMODEM;
        peer.send('C');
        if (batch) {
            ASSERT_EQ(slice(peer.read(1029), 0, 3), (Bytes{STX, 0x00, 0xFF})) << peer.where();
        }
        const size_t blocks = (data.size() + 1023) / 1024;
        for (size_t n = 1; n <= blocks; ++n) {
            const size_t at = (n - 1) * 1024;
            const Bytes block = xy_block(uint8_t(n), slice(data, at, std::min<size_t>(1024, data.size() - at)), true, 1024);
            const Bytes answer = n == 1 && batch ? Bytes{ACK, CRC} : Bytes{ACK};
            if (n > 1 || batch) peer.send(answer);
            if (std::find(c.lost.begin(), c.lost.end(), int(n)) == c.lost.end()) {
                ASSERT_EQ(peer.read(1029), block) << n << ", " << peer.where();
                continue;
            }
            const Bytes flushed = peer.run_for(c.flush_ms);
            const uint64_t t0 = clock_now_us();
            const Bytes tail = peer.run_for(c.baud ? 1500 : 6000);
            // What came is this one block, once: nothing sent unasked.
            ASSERT_EQ(concat({flushed, tail}), block) << n;
            EXPECT_EQ(tail.empty(), c.baud == 0) << n;
            EXPECT_EQ(peer.status(), XFER_RUNNING) << peer.where();
            peer.send(NAK);
            ASSERT_EQ(peer.read(1029), block) << n << ", " << peer.where();
            EXPECT_LT(clock_now_us() - t0, 10u * 1000000u) << "the sender's time-out did not come first";
        }
        peer.send(ACK);
        EXPECT_EQ(peer.read(1), Bytes{EOT}) << peer.where();
        EXPECT_EQ(peer.record().byte_count, int32_t(data.size()));
        peer.send(batch ? Bytes{ACK, CRC} : Bytes{ACK});
        if (batch) {
            EXPECT_EQ(peer.read(1029), header_block("")) << peer.where();
            peer.send(ACK);
        }
        EXPECT_TRUE(peer.run_to_end().empty());
        EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
        EXPECT_EQ(peer.record().total_errors, int32_t(c.lost.size()));
    }
}

// On a link whose answers have come at once for many blocks, half a second
// of silence after a block is a block lost behind the receiver's answer:
// one stray byte makes such a receiver answer with its NAK within a second,
// instead of after its own time-out.  A receiver that was only slow may NAK
// that byte after its late ACK: the NAK is passed over (the next block waits
// until the line has settled), and the transfer probes no more.  A UART, even
// at 921600 baud, never looks that fast: there the silence is left alone.
TEST(XySender, FastLinkProbesASilenceAfterABlock) {
    constexpr uint8_t PROBE = 0x00;
    constexpr size_t kBlocks = 150;
    constexpr size_t kLate = 70;   // the block the receiver loses, or answers late
    struct Case { const char *name; bool lost; uint32_t baud; };
    const Case cases[] = {
        {"fast link, the block was lost", true, 0},
        {"fast link, the receiver was slow", false, 0},
        {"921600 baud, the block was lost", true, 921600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Bytes data = random_bytes(kBlocks * 1024, 62);
        ASSERT_TRUE(write_file(dir.file("f.bin"), data));
        SimLineConfig line{};
        line.baud = c.baud;
        ScriptedPeer peer(DIR_SEND, PROTO_XMODEM_1K, dir.file("f.bin"), &line);
        peer.send('C');
        auto block = [&](size_t n) { return xy_block(uint8_t(n), slice(data, (n - 1) * 1024, 1024), true, 1024); };
        for (size_t n = 1; n <= kBlocks; ++n) {
            if (n > 1) peer.send(ACK);
            if (n == kLate && c.lost) {
                EXPECT_EQ(peer.run_for(20), block(n));  // flushed by the receiver
                EXPECT_TRUE(peer.run_for(460).empty());
                EXPECT_EQ(peer.run_for(60), c.baud ? Bytes{} : Bytes{PROBE});
                EXPECT_TRUE(peer.run_for(c.baud ? 5460 : 1000).empty());
                peer.send(NAK);  // the receiver's answer to the stray byte, or its time-out
            }
            ASSERT_EQ(peer.read(1029), block(n)) << n << ", " << peer.where();
            if (n == kLate && !c.lost) {
                EXPECT_EQ(peer.run_for(800), Bytes{PROBE});
                peer.send(ACK);
                const uint64_t acked = clock_now_us();
                EXPECT_TRUE(peer.run_for(1000).empty());
                peer.send(NAK);  // for the stray byte, after the late ACK
                ASSERT_EQ(peer.read(1029), block(n + 1)) << peer.where();
                EXPECT_GE(clock_now_us() - acked, 1400000u) << "the next block waits for the line to settle";
                ++n;
            }
            if (n == kLate + 70 && !c.lost) {
                // as many fast answers again as opened the probe: still none
                EXPECT_TRUE(peer.run_for(800).empty()) << "a second probe after a slow receiver";
            }
        }
        peer.send(ACK);
        EXPECT_EQ(peer.read(1), Bytes{EOT}) << peer.where();
        peer.send(ACK);
        EXPECT_TRUE(peer.run_to_end().empty());
        EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
        EXPECT_EQ(peer.record().total_errors, c.lost ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, BundledAnswers, ::testing::Values(
    BurstCase{"xmodem", PROTO_XMODEM, 'C', 0},
    BurstCase{"xmodem_bytewise", PROTO_XMODEM, 'C', 1},
    BurstCase{"xmodem_1k", PROTO_XMODEM_1K, 'C', 0},
    BurstCase{"xmodem_1k2", PROTO_XMODEM_1K2, 'C', 0},
    BurstCase{"ymodem", PROTO_YMODEM, 'C', 0},
    BurstCase{"ymodem_bytewise", PROTO_YMODEM, 'C', 1},
    BurstCase{"ymodem_checksum", PROTO_YMODEM, NAK, 0},
    BurstCase{"xmodem_1k_g", PROTO_XMODEM_1K_G, 'G', 0},
    BurstCase{"ymodem_g", PROTO_YMODEM_G, 'G', 0},
    BurstCase{"ymodem_g_bytewise", PROTO_YMODEM_G, 'G', 1},
    BurstCase{"xmodem_checksum", PROTO_XMODEM_CHECKSUM, NAK, 0},
    BurstCase{"xmodem_checksum_bytewise", PROTO_XMODEM_CHECKSUM, NAK, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------ a sender meeting the other family

// A ZMODEM sender asked with 'C', 'G' or NAK instead of ZRINIT goes on as
// YMODEM (streaming for 'G') or, for NAK, as XMODEM with the checksum; a
// YMODEM sender that meets ZRINIT goes on as ZMODEM and invites afresh.
TEST(SenderFallback, ZmodemSenderAskedForXyGoesOnAsThat) {
    struct Case { const char *name; uint8_t request; Bytes first; };
    const Case cases[] = {
        {"C: YMODEM, block 0", 'C', {STX, 0x00, 0xFF, 'f'}},
        {"G: YMODEM-G, block 0", 'G', {STX, 0x00, 0xFF, 'f'}},
        {"NAK: XMODEM, block 1", NAK, {SOH, 0x01, 0xFE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Bytes data = random_bytes(300, 44);
        ASSERT_TRUE(write_file(dir.file("f.bin"), data));
        ScriptedPeer peer(DIR_SEND, PROTO_ZMODEM, dir.file("f.bin"));
        const Bytes invite = peer.run_for(100);
        ASSERT_GE(invite.size(), 4u);
        EXPECT_EQ(slice(invite, 0, 4), (Bytes{'*', '*', 0x18, 'B'}));
        peer.send(c.request);
        const Bytes got = peer.read(c.first.size());
        EXPECT_EQ(got, c.first) << peer.where();
        if (c.request == NAK) {
            Bytes rest = peer.read(129);
            EXPECT_EQ(concat({got, rest}), xy_block(1, slice(data, 0, 128), false));
        }
    }
}

TEST(SenderFallback, YmodemSenderMeetingZrinitGoesOnAsZmodem) {
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("f.bin"), random_bytes(300, 45)));
    ScriptedPeer peer(DIR_SEND, PROTO_YMODEM, dir.file("f.bin"));
    peer.step();
    const std::string zrinit = "**\x18" "B0100000023be50\r\x8a\x11";
    peer.send(Bytes(zrinit.begin(), zrinit.end()));
    const Bytes invite = peer.read(4);
    EXPECT_EQ(invite, (Bytes{'*', '*', 0x18, 'B'})) << peer.where();  // ZRQINIT
    peer.run_for(100);
    peer.send(Bytes(zrinit.begin(), zrinit.end()));
    const Bytes offer = peer.read(5);
    EXPECT_EQ(offer, (Bytes{'*', '*', 0x18, 'C', 0x04})) << peer.where();  // ZFILE, binary with CRC-32
    EXPECT_EQ(peer.status(), XFER_RUNNING);
}

// -------------------------------------------------------------- receiver

TEST(XyReceiver, TwoBlocksAndEotUnderCode0) {
    TempDir dir;
    const std::string path = dir.file("in.bin");
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, path);
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    const Bytes data = random_bytes(256, 31);
    peer.send(xy_block(1, slice(data, 0, 128), true));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(xy_block(2, slice(data, 128, 128), true));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(xy_block(2, slice(data, 128, 128), true));  // a repeat: ACKed, not written
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    EXPECT_EQ(peer.record().block_no, 3);
    EXPECT_EQ(peer.record().byte_count, 256);
    Bytes got;
    ASSERT_TRUE(read_file(path, got));
    EXPECT_EQ(got, data);
}

TEST(XyReceiver, ChecksumCodeAsksWithNak) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM_CHECKSUM, dir.file("c.bin"));
    EXPECT_EQ(peer.read(1), Bytes{NAK});
    const Bytes data = random_bytes(128, 32);
    peer.send(xy_block(1, data, false));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.run_to_end();
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
}

TEST(XyReceiver, BlockNumberWrapsAt256) {
    TempDir dir;
    const std::string path = dir.file("w.bin");
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, path);
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    const Bytes data = random_bytes(256 * 128, 33);
    for (int n = 1; n <= 255; ++n) {
        peer.send(xy_block(uint8_t(n), slice(data, (n - 1) * 128u, 128), true));
        ASSERT_EQ(peer.read(1), Bytes{ACK}) << n;
    }
    peer.send(xy_block(255, slice(data, 254 * 128u, 128), true));  // repeat at block_no 256
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(xy_block(0, slice(data, 255 * 128u, 128), true));    // block 256
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.run_to_end();
    Bytes got;
    ASSERT_TRUE(read_file(path, got));
    EXPECT_EQ(got, data);
}

// A bad block is not answered at once: the receiver drains the line and
// sends its NAK once the line has been quiet for a second.
TEST(XyReceiver, BadBlocksAreAnsweredAfterAQuietLine) {
    const Bytes data = random_bytes(128, 34);
    Bytes bad_crc = xy_block(2, data, true);
    bad_crc.back() ^= 1;
    Bytes bad_complement = xy_block(2, data, true);
    bad_complement[2] ^= 0x10;
    const std::pair<const char *, Bytes> cases[] = {
        {"number two ahead", xy_block(3, data, true)},
        {"complement", bad_complement},
        {"crc", bad_crc},
    };
    for (const auto &[name, block] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("b.bin"));
        EXPECT_EQ(peer.read(1), Bytes{'C'});
        peer.send(xy_block(1, data, true));
        EXPECT_EQ(peer.read(1), Bytes{ACK});
        peer.send(block);
        EXPECT_TRUE(peer.run_for(300).empty());
        peer.send(repeat(0x55, 40));  // more bytes keep the pause going
        EXPECT_TRUE(peer.run_for(900).empty());
        EXPECT_EQ(peer.run_for(400), Bytes{NAK});
        EXPECT_EQ(peer.record().error_count, 1);
        peer.send(xy_block(2, data, true));
        EXPECT_EQ(peer.read(1), Bytes{ACK});
    }
}

// Each mode keeps only its own check value: the 8-bit sum in checksum
// mode, the CRC register (data and both CRC bytes) in CRC mode.
TEST(XyReceiver, CheckFieldsFollowTheMode) {
    const Bytes data = random_bytes(128, 35);
    for (const bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "crc" : "checksum");
        TempDir dir;
        ScriptedPeer peer(DIR_RECEIVE, crc ? PROTO_XMODEM : PROTO_XMODEM_CHECKSUM, dir.file("f.bin"));
        EXPECT_EQ(peer.read(1), Bytes{uint8_t(crc ? 'C' : NAK)});
        const Bytes block = xy_block(1, data, crc);
        peer.send(block);
        EXPECT_EQ(peer.read(1), Bytes{ACK});
        const Ftpcb &r = peer.record();
        EXPECT_EQ(r.checksum, block.back());
        if (crc) {
            EXPECT_EQ(r.sum, 0);
            EXPECT_EQ(r.crc16, 0);
        } else {
            EXPECT_EQ(r.sum, block.back());
            EXPECT_EQ(r.crc16, block.back());  // only the check byte went through the register
        }
    }
}

TEST(XyReceiver, RetriesUpToTheLimitThenAborts) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("r.bin"));
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    Bytes bad = xy_block(1, random_bytes(128, 35), true);
    bad.back() ^= 0xFF;
    for (int i = 0; i < 5; ++i) {
        peer.send(bad);
        EXPECT_EQ(peer.read(1, 5000), Bytes{NAK}) << i;
    }
    peer.send(bad);
    EXPECT_EQ(peer.run_to_end(), (Bytes{NAK, CAN, CAN}));
    EXPECT_EQ(peer.status(), XFER_ABORTED) << peer.where();
}

struct RequestCase {
    int32_t code;
    std::string requests;
};

class SilentSender : public vorn_test::NoLeaksWithParam<RequestCase> {};

TEST_P(SilentSender, RequestsOnePerTimeoutThenFails) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, GetParam().code, dir.file("s.bin"));
    const uint64_t t0 = clock_now_us();
    const Bytes got = peer.run_to_end(1000000);
    EXPECT_EQ(std::string(got.begin(), got.end()), GetParam().requests);
    EXPECT_EQ(peer.status(), XFER_FAILED) << peer.where();
    EXPECT_NEAR(double(clock_now_us() - t0) / 1e6, 10.0 * double(GetParam().requests.size()), 1.0);
    EXPECT_FALSE(file_exists(dir.file("s.bin")));
}

INSTANTIATE_TEST_SUITE_P(Codes, SilentSender,
                         ::testing::Values(RequestCase{PROTO_XMODEM, "CCCC\x15\x15\x15\x15"},
                                           RequestCase{PROTO_XMODEM_1K_G, "GGGGCCCC\x15\x15\x15\x15"},
                                           RequestCase{PROTO_XMODEM_CHECKSUM, "\x15\x15\x15\x15"}));

// Retry limit 0: every kind of request is still made once.
TEST(XyReceiver, RetryLimitZeroStillAsksOnceOfEachKind) {
    const RequestCase cases[] = {{PROTO_XMODEM, "C\x15"}, {PROTO_XMODEM_1K_G, "GC\x15"},
                                 {PROTO_XMODEM_CHECKSUM, "\x15"}};
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.requests);
        TempDir dir;
        ScriptedPeer peer(DIR_RECEIVE, c.code, dir.file("s.bin"));
        peer.record().retry_limit = 0;
        const Bytes got = peer.run_to_end(1000000);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.requests);
        EXPECT_EQ(peer.status(), XFER_FAILED);
    }
}

TEST(XyReceiver, SenderThatOnlyReactsToNakGetsChecksumMode) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("n.bin"));
    EXPECT_EQ(peer.read(4, 60000), (Bytes{'C', 'C', 'C', 'C'}));
    EXPECT_EQ(peer.read(1, 20000), Bytes{NAK});
    peer.send(xy_block(1, random_bytes(128, 36), false));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
}

TEST(XyReceiver, StreamingErrorAbortsAtOnce) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM_1K_G, dir.file("g.bin"));
    EXPECT_EQ(peer.read(1), Bytes{'G'});
    const Bytes data = random_bytes(2048, 37);
    peer.send(xy_block(1, slice(data, 0, 1024), true, 1024));
    Bytes bad = xy_block(2, slice(data, 1024, 1024), true, 1024);
    bad[100] ^= 4;
    peer.send(bad);
    EXPECT_EQ(peer.run_to_end(), (Bytes{NAK, CAN, CAN}));  // no ACK for the good block
    EXPECT_EQ(peer.status(), XFER_ABORTED) << peer.where();
}

TEST(XyReceiver, StreamingAcknowledgesOnlyTheEot) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM_1K_G, dir.file("g.bin"));
    EXPECT_EQ(peer.read(1), Bytes{'G'});
    peer.send(xy_block(1, random_bytes(1024, 38), true, 1024));
    peer.send(EOT);
    EXPECT_EQ(peer.run_to_end(), Bytes{ACK});
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
}

TEST(XyReceiver, CanBetweenBlocksCancelsAndCanInsideDataIsData) {
    TempDir dir;
    const std::string path = dir.file("x.bin");
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, path);
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    const Bytes data = repeat(CAN, 128);
    peer.send(xy_block(1, data, true));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(CAN);
    EXPECT_TRUE(peer.run_to_end().empty());
    EXPECT_EQ(peer.status(), XFER_CANCELED) << peer.where();
    Bytes got;
    ASSERT_TRUE(read_file(path, got));
    EXPECT_EQ(got, data);
}

TEST(XyReceiver, EotBeforeAnyBlock) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("e.bin"));
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    peer.send(EOT);
    EXPECT_EQ(peer.run_to_end(), Bytes{ACK});
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    EXPECT_FALSE(file_exists(dir.file("e.bin")));
}

// An error before the sender has begun is answered with the request of the
// current mode, not with a NAK that would switch the sender to checksums.
TEST(XyReceiver, NoiseBeforeTheSenderBeginsRepeatsTheRequest) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("p.bin"));
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    peer.send(0x55);
    EXPECT_EQ(peer.read(1, 3000), Bytes{'C'});
    peer.send(xy_block(1, random_bytes(128, 39), true));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
}

// After an error, an EOT with nothing received is not an empty file: the
// blocks may have gone by while the line was drained.
TEST(XyReceiver, EotAfterAnErrorBeforeAnyBlockIsAnError) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("q.bin"));
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    peer.send(0x55);
    EXPECT_EQ(peer.read(1, 3000), Bytes{'C'});
    peer.send(EOT);
    EXPECT_EQ(peer.read(1, 3000), Bytes{'C'});  // no ACK
    EXPECT_EQ(peer.status(), XFER_RUNNING) << peer.where();
    const Bytes data = random_bytes(128, 64);
    peer.send(xy_block(1, data, true));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.run_to_end(), Bytes{ACK});
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    Bytes got;
    ASSERT_TRUE(read_file(dir.file("q.bin"), got));
    EXPECT_EQ(got, data);
}

// ------------------------------------------------------- YMODEM receiver

// Header data as senders build it: the text, then zeros to the end of the
// 1024-byte block (xy_block would fill with 0x1A).
Bytes ymodem_header(const std::string &name, const std::string &rest) {
    std::string text = name + std::string(1, '\0') + rest;
    Bytes data(text.begin(), text.end());
    data.resize(1024, 0);
    return data;
}

TEST(XyBatchReceiver, HeaderSizeDateAndTheEndOfTheBatch) {
    for (bool crc : {true, false}) {
        SCOPED_TRACE(crc ? "CRC" : "checksum header block (code 7)");
        TempDir dir;
        ScriptedPeer peer(DIR_RECEIVE, crc ? PROTO_YMODEM : PROTO_XMODEM_CHECKSUM, dir.file("ignored"));
        EXPECT_EQ(peer.read(1), Bytes{uint8_t(crc ? 'C' : NAK)});
        const Bytes data = random_bytes(130, 40);
        peer.send(xy_block(0, ymodem_header("sub/got.txt", "130 " + octal(kDate)), crc, 1024));
        EXPECT_EQ(peer.read(2), (Bytes{ACK, 'C'}));
        // after the 'C' the receiver checks with CRC-16
        peer.send(xy_block(1, data, true, 1024));
        EXPECT_EQ(peer.read(1), Bytes{ACK});
        peer.send(xy_block(2, random_bytes(1024, 41), true, 1024));  // beyond the size: 0 bytes
        EXPECT_EQ(peer.read(1), Bytes{ACK});
        peer.send(EOT);
        // the next file is asked for as the code asks (code 7: NAK only)
        EXPECT_EQ(peer.read(2), (Bytes{ACK, uint8_t(crc ? 'C' : NAK)}));
        peer.send(xy_block(0, repeat(0, 1024), crc, 1024));
        EXPECT_EQ(peer.run_to_end(), Bytes{ACK});
        EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
        Bytes got;
        ASSERT_TRUE(read_file(dir.file("got.txt"), got));
        EXPECT_EQ(got, data);
        EXPECT_EQ(get_mtime(dir.file("got.txt")), kDate);
    }
}

TEST(XyBatchReceiver, HeaderWithoutUsableName) {
    TempDir dir;
    // a local path without a directory prefix and a name that is all directory
    ScriptedPeer peer(DIR_RECEIVE, PROTO_YMODEM, "plainname");
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    peer.send(xy_block(0, ymodem_header("sub/", "10"), true, 1024));
    EXPECT_EQ(peer.run_to_end(), (Bytes{CAN, CAN}));
    EXPECT_EQ(peer.status(), XFER_ABORTED) << peer.where();
    EXPECT_EQ(peer.record().port_error, 0);
}

// A name that would have to be cut to fit the receive directory is a file
// error: no ACK, CAN CAN, and nothing is stored under a cut name.
TEST(XyBatchReceiver, NameThatDoesNotFitIsAFileError) {
    TempDir dir;
    const std::string local = dir.file("x");
    const std::string name(256 - (local.size() - 1), 'n');  // one character too many
    ScriptedPeer peer(DIR_RECEIVE, PROTO_YMODEM, local);
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    peer.send(xy_block(0, ymodem_header(name, "10"), true, 1024));
    EXPECT_EQ(peer.run_to_end(), (Bytes{CAN, CAN}));
    EXPECT_EQ(peer.status(), XFER_FILE_ERROR);
    EXPECT_EQ(std::string(peer.record().filename), local);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The receiver resumes wherever a read of the byte layer ends: the same
// batch fed 1, 7 and 50 bytes per read gives the same answers and file.
class ChunkedReceiver : public vorn_test::NoLeaksWithParam<size_t> {};

TEST_P(ChunkedReceiver, BatchWithRepeatAndBadBlock) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_YMODEM, dir.file("x"));
    peer.set_chunk(GetParam());
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    const Bytes data = random_bytes(1100, 60);
    peer.send(xy_block(0, ymodem_header("a.bin", "1100 " + octal(kDate)), true, 1024));
    EXPECT_EQ(peer.read(2), (Bytes{ACK, 'C'}));
    const Bytes one = xy_block(1, slice(data, 0, 1024), true, 1024);
    peer.send(one);
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(one);  // a repeat: acknowledged, not written
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    Bytes two = xy_block(2, slice(data, 1024, 76), true);
    Bytes bad = two;
    bad[40] ^= 0x20;
    peer.send(bad);
    EXPECT_EQ(peer.read(1, 15000), Bytes{NAK});
    peer.send(two);
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.read(2), (Bytes{ACK, 'C'}));
    peer.send(xy_block(0, repeat(0, 1024), true, 1024));
    EXPECT_EQ(peer.run_to_end(), Bytes{ACK});
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    EXPECT_EQ(peer.record().error_count + peer.record().total_errors, 1);
    Bytes got;
    ASSERT_TRUE(read_file(dir.file("a.bin"), got));
    EXPECT_EQ(got, data);
    EXPECT_EQ(get_mtime(dir.file("a.bin")), kDate);
}

INSTANTIATE_TEST_SUITE_P(BytesPerRead, ChunkedReceiver, ::testing::Values(1u, 7u, 50u));

// YMODEM-G: block 0 is answered with the 'G' alone, the data blocks not at
// all, the EOT and the closing block 0 with their ACKs.
TEST(XyBatchReceiver, StreamingAnswersBlockZeroWithG) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_YMODEM_G, dir.file("x"));
    EXPECT_EQ(peer.read(1), Bytes{'G'});
    const Bytes data = random_bytes(1500, 63);
    peer.send(xy_block(0, ymodem_header("g.bin", "1500 " + octal(kDate)), true, 128));
    EXPECT_EQ(peer.read(1), Bytes{'G'});
    peer.send(concat({xy_block(1, slice(data, 0, 1024), true, 1024), xy_block(2, slice(data, 1024, 476), true, 1024)}));
    peer.send(EOT);
    EXPECT_EQ(peer.read(2), (Bytes{ACK, 'G'}));
    peer.send(xy_block(0, repeat(0, 128), true, 128));
    EXPECT_EQ(peer.run_to_end(), Bytes{ACK});
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    Bytes got;
    ASSERT_TRUE(read_file(dir.file("g.bin"), got));
    EXPECT_EQ(got, data);
    EXPECT_EQ(get_mtime(dir.file("g.bin")), kDate);
}

// A negative size in a header (read as a plain signed number) is no size:
// whole blocks are written, never a count outside 0 .. block_len.
TEST(XyBatchReceiver, NegativeAnnouncedSizeWritesWholeBlocks) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_YMODEM, dir.file("x"));
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    const Bytes data = random_bytes(1024, 62);
    peer.send(xy_block(0, ymodem_header("n.bin", "-5"), true, 1024));
    EXPECT_EQ(peer.read(2), (Bytes{ACK, 'C'}));
    peer.send(xy_block(1, data, true, 1024));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.read(2), (Bytes{ACK, 'C'}));
    Bytes got;
    ASSERT_TRUE(read_file(dir.file("n.bin"), got));
    EXPECT_EQ(got, data);
}

// An EOT before the size the header announced is an error, never the end
// of a shorter file: it is answered with a NAK, and the real rest follows.
TEST(XyBatchReceiver, EotBeforeTheAnnouncedSizeIsAnError) {
    TempDir dir;
    ScriptedPeer peer(DIR_RECEIVE, PROTO_YMODEM, dir.file("x"));
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    const Bytes data = random_bytes(2000, 61);
    peer.send(xy_block(0, ymodem_header("s.bin", "2000"), true, 1024));
    EXPECT_EQ(peer.read(2), (Bytes{ACK, 'C'}));
    peer.send(xy_block(1, slice(data, 0, 1024), true, 1024));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.read(1, 15000), Bytes{NAK});
    peer.send(xy_block(2, slice(data, 1024, 976), true, 1024));
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.read(2), (Bytes{ACK, 'C'}));
    Bytes got;
    ASSERT_TRUE(read_file(dir.file("s.bin"), got));
    EXPECT_EQ(got, data);
}

// A file that cannot be created (a directory holds its name, which the
// existence check does not see): the block is acknowledged, then CAN CAN.
TEST(XyReceiver, FileThatCannotBeCreated) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("f.bin"));
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("f.bin"));
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    peer.send(xy_block(1, random_bytes(128, 65), true));
    EXPECT_EQ(peer.run_to_end(), (Bytes{ACK, CAN, CAN}));
    EXPECT_EQ(peer.status(), XFER_FILE_ERROR) << peer.where();
    EXPECT_EQ(peer.record().file_handle, -1);
}

struct PolicyCase {
    const char *name;
    uint32_t options;
    int32_t status;
};

// Whatever the outcome, the engines leave no file or search open.
class ExistingFile : public vorn_test::NoLeaksWithParam<PolicyCase> {};

TEST_P(ExistingFile, Policy) {
    TempDir dir;
    const Bytes old = random_bytes(50, 50), incoming = random_bytes(128, 51);
    ASSERT_TRUE(write_file(dir.file("f.bin"), old));
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM, dir.file("f.bin"));
    peer.record().flags = (peer.record().flags & ~XF_OPTION_MASK) | GetParam().options;
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    peer.send(xy_block(1, incoming, true));
    Bytes got_old, got_new;
    if (GetParam().status == XFER_FILE_ERROR) {
        EXPECT_EQ(peer.run_to_end(), (Bytes{ACK, CAN, CAN}));
        EXPECT_EQ(peer.status(), XFER_FILE_ERROR) << peer.where();
        ASSERT_TRUE(read_file(dir.file("f.bin"), got_old));
        EXPECT_EQ(got_old, old);
        return;
    }
    EXPECT_EQ(peer.read(1), Bytes{ACK});
    peer.send(EOT);
    EXPECT_EQ(peer.run_to_end(), Bytes{ACK});
    EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
    ASSERT_TRUE(read_file(dir.file("f.bin"), got_old));
    if (GetParam().options & XF_OVERWRITE) {
        EXPECT_EQ(got_old, incoming);
    } else {
        EXPECT_EQ(got_old, old);
        EXPECT_EQ(std::string(peer.record().filename), dir.file("f.bi#"));
        ASSERT_TRUE(read_file(dir.file("f.bi#"), got_new));
        EXPECT_EQ(got_new, incoming);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, ExistingFile,
                         ::testing::Values(PolicyCase{"resume", XF_RESUME, XFER_OK},
                                           PolicyCase{"rename", XF_RENAME, XFER_OK},
                                           PolicyCase{"overwrite", XF_OVERWRITE, XFER_OK},
                                           PolicyCase{"none", 0, XFER_FILE_ERROR}),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------- what reaches the disk, when

// The receiver's writes are gathered (32 KiB) and written in large pieces;
// every way a file ends must put each acknowledged byte on disk, in order
// and once, before the file is dated, closed or followed by the next one.
enum class FileEnd {
    EOT,          // the sender's EOT: the whole file, dated
    SENDER_CAN,   // a CAN between blocks
    CLEANUP,      // the caller stops and calls OP_CLEANUP mid-file
    GCLOSE,       // the caller closes the file with vornxfer_gclose mid-file
    ABORT,        // bad blocks until the receiver gives up
};

struct HeldCase {
    const char *name;
    int32_t code;
    size_t block;      // 128 or 1024
    int blocks;        // data blocks sent
    int64_t size;      // announced in block 0 (batch codes), -1: XMODEM, no header
    int repeat_after;  // the block sent twice (its ACK lost), 0: none
    FileEnd end;
};

constexpr size_t kHold = 32 * 1024;

class HeldWrites : public vorn_test::NoLeaksWithParam<HeldCase> {};

TEST_P(HeldWrites, EveryAcknowledgedByteIsOnDiskOnce) {
    const HeldCase c = GetParam();
    const bool batch = c.size >= 0;
    const bool streaming = c.code == PROTO_XMODEM_1K_G || c.code == PROTO_YMODEM_G;
    TempDir dir;
    const std::string path = dir.file(batch ? "f.bin" : "x.bin");
    ScriptedPeer peer(DIR_RECEIVE, c.code, batch ? dir.file("x") : path);
    const uint8_t request = streaming ? 'G' : 'C';
    EXPECT_EQ(peer.read(1), Bytes{request});
    const size_t whole = c.block * size_t(c.blocks);
    // what is acknowledged of the file (mid-file ends: the blocks so far)
    const size_t length = batch && size_t(c.size) < whole ? size_t(c.size) : whole;
    const Bytes data = random_bytes(whole, uint32_t(c.blocks) * 7u + uint32_t(c.block));
    if (batch) {
        peer.send(xy_block(0, ymodem_header("f.bin", std::to_string(c.size) + " " + octal(kDate)), true, 1024));
        EXPECT_EQ(peer.read(streaming ? 1 : 2), streaming ? Bytes{'G'} : (Bytes{ACK, 'C'}));
    }
    for (int n = 1; n <= c.blocks; ++n) {
        const Bytes block = xy_block(uint8_t(n), slice(data, (size_t(n) - 1) * c.block, c.block), true, c.block);
        for (int again = 0; again < (n == c.repeat_after ? 2 : 1); ++again) {
            peer.send(block);
            if (streaming) {
                EXPECT_TRUE(peer.run_for(20).empty());  // taken, unanswered
            } else {
                ASSERT_EQ(peer.read(1), Bytes{ACK}) << "block " << n;
            }
        }
    }
    const Bytes expected = slice(data, 0, length);
    EXPECT_EQ(peer.record().byte_count, int32_t(length));
    Bytes got;
    switch (c.end) {
    case FileEnd::EOT:
        peer.send(EOT);
        EXPECT_EQ(peer.read(batch ? 2 : 1), batch ? (Bytes{ACK, request}) : Bytes{ACK});
        // The next file is asked for: this one is whole and dated already.
        ASSERT_TRUE(read_file(path, got));
        EXPECT_EQ(got, expected);
        if (batch) {
            EXPECT_EQ(get_mtime(path), kDate);
            peer.send(xy_block(0, repeat(0, 128), true, 128));
        }
        EXPECT_EQ(peer.run_to_end(), batch ? Bytes{ACK} : Bytes{});
        EXPECT_EQ(peer.status(), XFER_OK) << peer.where();
        break;
    case FileEnd::SENDER_CAN:
        peer.send(CAN);
        EXPECT_TRUE(peer.run_to_end().empty());
        EXPECT_EQ(peer.status(), XFER_CANCELED) << peer.where();
        break;
    case FileEnd::CLEANUP:
        EXPECT_EQ(peer.status(), XFER_RUNNING);
        EXPECT_EQ(TransferFiles(OP_CLEANUP, ScriptedPeer::kEnginePort, DIR_RECEIVE, c.code, nullptr, &peer.record()), 0);
        break;
    case FileEnd::GCLOSE:
        EXPECT_EQ(vornxfer_gclose(&peer.record()), 0);
        EXPECT_EQ(peer.record().file_handle, -1);
        if (batch) {
            EXPECT_EQ(get_mtime(path), kDate);  // dated after the last write
        }
        break;
    case FileEnd::ABORT: {
        Bytes bad = xy_block(uint8_t(c.blocks + 1), slice(data, 0, c.block), true, c.block);
        bad[10] ^= 1;
        for (int i = 0; peer.running() && i < 10; ++i) {
            peer.send(bad);
            peer.run_for(15000);
        }
        EXPECT_EQ(peer.status(), XFER_ABORTED) << peer.where();
        break;
    }
    }
    ASSERT_TRUE(read_file(path, got));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the file on disk differs from what was acknowledged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldWrites,
    ::testing::Values(
        // exactly the hold, in 128-byte blocks; one block past it, with the
        // block that filled the hold sent again after it was written
        HeldCase{"hold_of_128_byte_blocks", PROTO_XMODEM, 128, int(kHold / 128), -1, 0, FileEnd::EOT},
        HeldCase{"repeat_after_the_hold_is_written", PROTO_XMODEM_1K, 1024, int(kHold / 1024) + 1, -1,
                 int(kHold / 1024), FileEnd::EOT},
        // the last block cut to the announced size; a size of two holds
        HeldCase{"last_block_cut_to_the_size", PROTO_YMODEM, 1024, 33, int64_t(kHold) + 130, 7, FileEnd::EOT},
        HeldCase{"size_of_two_holds", PROTO_YMODEM, 1024, 64, int64_t(2 * kHold), 0, FileEnd::EOT},
        HeldCase{"empty_file", PROTO_YMODEM, 1024, 0, 0, 0, FileEnd::EOT},
        HeldCase{"streaming", PROTO_YMODEM_G, 1024, 40, int64_t(40 * 1024 - 5), 0, FileEnd::EOT},
        // ends before the EOT, with blocks held: a partial file keeps them all
        HeldCase{"sender_cancels", PROTO_XMODEM_1K, 1024, 10, -1, 3, FileEnd::SENDER_CAN},
        HeldCase{"cleanup_mid_file", PROTO_XMODEM_1K, 1024, 40, -1, 0, FileEnd::CLEANUP},
        HeldCase{"cleanup_128_byte_blocks", PROTO_XMODEM, 128, 9, -1, 0, FileEnd::CLEANUP},
        HeldCase{"gclose_mid_file", PROTO_YMODEM, 1024, 5, 9000, 0, FileEnd::GCLOSE},
        HeldCase{"receiver_gives_up", PROTO_XMODEM_1K, 1024, 12, -1, 0, FileEnd::ABORT}),
    [](const auto &info) { return std::string(info.param.name); });

#ifndef _WIN32
// A disk that fills up under held blocks: the write that finds it full is
// the file error it would have been at its own block (ERROR_DISK_FULL kept
// for the message), wherever the write happens, never a success.
struct DiskFullCase {
    const char *name;
    int blocks;
    FileEnd end;
    Bytes answers;  // after the last block's answer
};

class HeldWritesDiskFull : public vorn_test::NoLeaksWithParam<DiskFullCase> {};

TEST_P(HeldWritesDiskFull, IsTheFileError) {
    const DiskFullCase c = GetParam();
    TempDir dir;
    const std::string path = dir.file("d.bin");
    ScriptedPeer peer(DIR_RECEIVE, PROTO_XMODEM_1K, path);
    EXPECT_EQ(peer.read(1), Bytes{'C'});
    const Bytes data = random_bytes(1024 * size_t(c.blocks), 71);
    VornplatFaultPlan plan{};
    plan.fail_at[VORNPLAT_FAULT_WRITE] = 1;  // the first write, half of it taken
    plan.short_write = 1;
    plan.sticky = 1;
    vornplat_set_fault_plan(&plan);
    for (int n = 1; n <= c.blocks; ++n) {
        peer.send(xy_block(uint8_t(n), slice(data, (size_t(n) - 1) * 1024, 1024), true, 1024));
        EXPECT_EQ(peer.read(1), Bytes{ACK}) << "block " << n;  // acknowledged before it is written
    }
    switch (c.end) {
    case FileEnd::EOT: peer.send(EOT); break;
    case FileEnd::SENDER_CAN: peer.send(CAN); break;
    default: break;
    }
    if (c.end == FileEnd::GCLOSE) {
        EXPECT_EQ(vornxfer_gclose(&peer.record()), -1);
    } else {
        EXPECT_EQ(peer.run_to_end(), c.answers);
        EXPECT_EQ(peer.status(), XFER_FILE_ERROR) << peer.where();
    }
    vornplat_set_fault_plan(nullptr);
    EXPECT_EQ(plan.failed[VORNPLAT_FAULT_WRITE], 1u);
    EXPECT_EQ(dos_lasterror(), 112);  // ERROR_DISK_FULL
    Bytes got;
    ASSERT_TRUE(read_file(path, got));
    EXPECT_LT(got.size(), data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin())) << "not a prefix of the data";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldWritesDiskFull,
    ::testing::Values(
        // no ACK for the EOT: the sender hears the cancel, not success
        DiskFullCase{"at_the_eot", 3, FileEnd::EOT, Bytes{CAN, CAN}},
        // the hold fills at block 32 (acknowledged), its write meets the full
        // disk, and the receiver gives up by itself: nothing more is sent to it
        DiskFullCase{"when_the_hold_fills", int(kHold / 1024), FileEnd::ABORT, Bytes{CAN, CAN}},
        DiskFullCase{"sender_cancels", 5, FileEnd::SENDER_CAN, Bytes{}},
        DiskFullCase{"gclose", 5, FileEnd::GCLOSE, Bytes{}}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

}  // namespace
