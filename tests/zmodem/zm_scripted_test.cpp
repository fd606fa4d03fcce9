// Scripted peers: exact ZMODEM exchanges played to one engine, what it sends
// back decoded frame by frame (headers by type, subpackets by end code and
// length: "FILE/32 dW23", see zm_wire.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/xfer_harness.h"
#include "zmodem/zm_wire.h"
#include "zmodem/zmodem.h"

using namespace vorn_test;
using namespace zm_test;

namespace {

constexpr uint8_t kFull = 0x23;  // CANFDX | CANOVIO | CANFC32

// Steps the engine until what it sent since the last call, decoded, holds
// `want` (or ms of virtual time pass, or it ends); returns those frames.
struct Talk {
    explicit Talk(ScriptedPeer &p) : peer(p) {}
    ScriptedPeer &peer;
    Bytes wire;
    std::vector<Frame> frames;
    std::string text;

    bool until(const std::string &want, uint32_t ms = 30000) {
        wire.clear();
        const uint64_t end = clock_now_us() + uint64_t(ms) * 1000u;
        bool ended = false;
        while (clock_now_us() < end) {
            if (!peer.running()) {
                if (ended) break;
                ended = true;
                clock_sleep(100);  // what is still on the line arrives
            }
            const Bytes b = peer.run_for(5);
            wire.insert(wire.end(), b.begin(), b.end());
            frames = decode(wire);
            text = describe(frames);
            if (text.find(want) != std::string::npos) return true;
        }
        return false;
    }
        // The rest, once the engine has ended.
    Bytes rest() {
        Bytes b = peer.run_to_end();
        clock_sleep(100);
        const Bytes late = peer.run_for(0);
        b.insert(b.end(), late.begin(), late.end());
        return b;
    }
    // The data of every subpacket seen, in order.
    Bytes data() const {
        Bytes out;
        for (const Frame &f : frames)
            if (f.kind == Frame::DATA) out.insert(out.end(), f.data.begin(), f.data.end());
        return out;
    }
};

#define EXPECT_SAYS(talk, want, ...) EXPECT_TRUE((talk).until(want, ##__VA_ARGS__)) << (talk).text
#define ASSERT_SAYS(talk, want, ...) ASSERT_TRUE((talk).until(want, ##__VA_ARGS__)) << (talk).text

const Frame *first_header(const std::vector<Frame> &frames, int32_t type) {
    for (const Frame &f : frames)
        if (f.kind != Frame::DATA && f.kind != Frame::JUNK && f.type == type) return &f;
    return nullptr;
}

Bytes after_first(const std::vector<Frame> &frames, int32_t type) {
    Bytes out;
    bool on = false;
    for (const Frame &f : frames) {
        if (f.kind != Frame::DATA && f.type == type) on = true;
        else if (on && f.kind == Frame::DATA) out.insert(out.end(), f.data.begin(), f.data.end());
    }
    return out;
}

// ---- Sender --------------------------------------------------------------------

// A line fast enough for quick tests and slow enough that a long file is
// still streaming when the peer speaks up.
const SimLineConfig *paced() {
    static SimLineConfig line = [] {
        SimLineConfig l{};
        l.baud = 115200;
        return l;
    }();
    return &line;
}

struct SendFixture {
    TempDir dir;
    Bytes content;
    ScriptedPeer peer;
    Talk talk{peer};
    explicit SendFixture(const Bytes &c, const std::string &name = "a.bin")
        : content(c), peer(DIR_SEND, PROTO_ZMODEM, (write_file(dir.file(name), c), dir.file(name)), paced()) {}
    // ZRQINIT, our ZRINIT, the offer; returns after the file-header block.
    void offer(uint8_t zf0 = kFull) {
        EXPECT_SAYS(talk, "RQINIT");
        peer.send(hex_header(T_RINIT, zm_test::zf0(zf0)));
        EXPECT_SAYS(talk, "dW");
    }
};

struct EndCase {
    const char *name;
    size_t size;
    const char *frames;   // from ZDATA to ZEOF
};

TEST(ZmSender, FileEndsWithZcrceAndZeofThenZfinAndOO) {
    const EndCase cases[] = {
        {"empty", 0, "DATA/32 dE0 EOF"},
        {"one block", 1024, "DATA/32 dG1024 dE0 EOF"},
        {"partial", 1500, "DATA/32 dG1024 dE476 EOF"},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.name);
        SendFixture s(random_bytes(c.size, 3));
        s.offer();
        ASSERT_EQ(s.talk.frames.size(), 2u);
        EXPECT_EQ(s.talk.frames[0].kind, Frame::BIN32);
        EXPECT_EQ(s.talk.frames[0].type, T_FILE);
        EXPECT_EQ(s.talk.frames[0].value, zf0(1));
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, c.frames);
        EXPECT_EQ(s.talk.data(), s.content);
        EXPECT_EQ(s.talk.frames.back().value, c.size);  // ZEOF carries the length
        s.peer.send(hex_header(T_RINIT, zf0(kFull)));
        EXPECT_SAYS(s.talk, "FIN");
        EXPECT_TRUE(s.peer.record().flags & XF_FILE_DONE);
        s.peer.send(hex_header(T_FIN, 0));
        const Bytes tail = s.talk.rest();
        EXPECT_EQ(tail, (Bytes{'O', 'O', 'O'}));
        EXPECT_EQ(s.peer.status(), XFER_OK);
        EXPECT_EQ(s.peer.record().file_handle, -1);
    }
}

// Without CANOVIO every subpacket ends with ZCRCW and waits for its ZACK;
// the data then goes on under a new ZDATA header.
TEST(ZmSender, ReceiverWithoutOverlappedIoAcknowledgesEachSubpacket) {
    SendFixture s(random_bytes(2500, 4));
    s.offer(0x21);
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "DATA/32 dW1024");
    EXPECT_FALSE(s.talk.until("DATA", 15000)) << "went on without ZACK: " << s.talk.text;
    s.peer.send(hex_header(T_ACK, 1024));
    ASSERT_SAYS(s.talk, "DATA/32 dW1024");
    EXPECT_EQ(s.talk.frames[0].value, 1024u);
    s.peer.send(hex_header(T_ACK, 2048));
    ASSERT_SAYS(s.talk, "DATA/32 dE452 EOF");
    EXPECT_EQ(s.talk.frames[0].value, 2048u);
}

// A receiver that answers every frame it cannot use (rz does, and gives up
// after 20 such answers in a row) repeats its ZRPOS once for every stale
// frame still on the line.  Answering each would put one more stale frame
// on the line per repeat: a burst of repeats for the newest frame's
// position brings that frame once, after the receiver has gone quiet.
// During a recovery a frame that draws no answer at all (its header
// damaged) goes again without waiting for the receiver's time-out, less
// often with every copy.
TEST(ZmSender, RepeatsForTheNewestFrameAreHeldAndSilenceBringsItAgain) {
    SendFixture s(random_bytes(8000, 22));
    s.offer(0x21);  // no overlapped I/O: every subpacket waits for its ZACK
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "DATA/32 dW1024");
    s.peer.send(hex_header(T_RPOS, 0));  // the frame failed
    ASSERT_SAYS(s.talk, "DATA/32 dW");
    // Five repeats in one read: the answers to five stale frames.
    const Bytes rpos = hex_header(T_RPOS, 0);
    s.peer.send(concat({rpos, rpos, rpos, rpos, rpos}));
    std::vector<uint64_t> at;  // virtual times of the ZDATA headers
    Bytes wire;
    size_t seen = 0;
    const uint64_t t0 = clock_now_us();
    while (clock_now_us() - t0 < 8000000u && at.size() < 4) {
        const Bytes b = s.peer.run_for(5);
        wire.insert(wire.end(), b.begin(), b.end());
        const std::vector<Frame> frames = decode(wire);
        size_t n = 0;
        for (const Frame &f : frames)
            if (f.kind != Frame::DATA && f.type == T_DATA) {
                n += 1;
                EXPECT_EQ(f.value, 0u);
            }
        for (; seen < n; ++seen) at.push_back(clock_now_us() - t0);
    }
    ASSERT_GE(at.size(), 3u) << describe(decode(wire));
    // one frame for the burst, after a quiet spell; then, with no answer at
    // all, copies well within the receiver's 10 s, each after a longer wait
    EXPECT_GT(at[0], 150000u);
    EXPECT_GT(at[1] - at[0], 150000u);
    EXPECT_LT(at[2], 6000000u);
    EXPECT_GT(at[2] - at[1], at[1] - at[0]);
    // the ZACK still moves the data on (the copies are smaller by now)
    const uint32_t end = static_cast<uint32_t>(s.peer.record().byte_count);
    EXPECT_GT(end, 0u);
    s.peer.send(hex_header(T_ACK, end));
    ASSERT_SAYS(s.talk, "DATA/32 dW");
    EXPECT_EQ(s.talk.frames[0].value, end);
    EXPECT_EQ(s.peer.status(), XFER_RUNNING);

    // A receiver that only ever repeats is given up on, repeats or not.
    const Bytes again = hex_header(T_RPOS, end);
    for (int i = 0; i < 3000 && s.peer.running(); ++i) {
        s.peer.send(again);
        s.peer.run_for(100);
    }
    EXPECT_EQ(s.peer.status(), XFER_ABORTED);
}

// A receiver's buffer size (ZP0/ZP1 of its ZRINIT) bounds what is sent
// before its ZACK, with overlapped I/O or without; so does the caller's
// window (zfile_trans of a sender's record).  ZCRCQ subpackets ask for the
// position as the data goes; at the bound the sender waits.
TEST(ZmSender, ReceiverBufferAndWindowBoundTheBytesInFlight) {
    struct Case {
        const char *name;
        uint32_t buffer;   // announced by the receiver
        uint32_t window;   // set by the caller
        uint32_t bound;
    } cases[] = {
        {"receiver buffer 4096", 4096, 0, 4096},
        {"window 2048", 0, 2048, 2048},
        {"the smaller of both", 8192, 3072, 3072},
        // the adaptive window starts at 32 KiB and grows only when a window
        // is confirmed quickly (this ZACK comes seconds later)
        {"adaptive window", 0, XF_ZM_WINDOW_AUTO, 32768},
        {"adaptive window, receiver buffer 4096", 4096, XF_ZM_WINDOW_AUTO, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SendFixture s(random_bytes(100000, 4));
        s.peer.record().zfile_trans = c.window;
        EXPECT_SAYS(s.talk, "RQINIT");
        s.peer.send(hex_header(T_RINIT, zf0(kFull) | c.buffer));
        EXPECT_SAYS(s.talk, "dW");
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, "dQ");
        s.talk.until("never", 3000);  // the line has long carried all there is
        const uint32_t sent = static_cast<uint32_t>(s.peer.record().byte_count);
        EXPECT_GE(sent, c.bound);
        EXPECT_LT(sent, c.bound + 1024) << s.talk.text;
        s.peer.send(hex_header(T_ACK, sent));  // the frame goes on: no new ZDATA
        s.talk.until("never", 3000);
        EXPECT_GE(static_cast<uint32_t>(s.peer.record().byte_count), sent + c.bound);
        EXPECT_LT(static_cast<uint32_t>(s.peer.record().byte_count), sent + c.bound + 1024);
        EXPECT_EQ(s.peer.status(), XFER_RUNNING);
    }
}

// A full window whose ZACK never comes: the data goes again from the last
// position confirmed, under a new ZDATA header.  That header must follow a
// frame's end: after ZCRCG or ZCRCQ a receiver reads on as data and takes
// the header for part of the subpacket (an empty ZCRCE ends the frame).
TEST(ZmSender, FullWindowEndsItsFrameBeforeTheDataGoesAgain) {
    for (uint32_t buffer : {2048u, 4096u}) {
        SCOPED_TRACE(buffer);
        SendFixture s(random_bytes(40000, 21));
        EXPECT_SAYS(s.talk, "RQINIT");
        s.peer.send(hex_header(T_RINIT, zf0(kFull) | buffer));
        EXPECT_SAYS(s.talk, "dW");
        s.peer.send(hex_header(T_RPOS, 0));
        s.talk.until("never", 25000);  // no ZACK: the sender's time-out passes
        int zdata = 0;
        uint8_t last_end = CRCW;
        for (const Frame &f : s.talk.frames) {
            EXPECT_NE(f.kind, Frame::JUNK) << s.talk.text;
            if (f.kind == Frame::DATA) {
                EXPECT_TRUE(f.good);
                last_end = f.end;
            } else if (f.type == T_DATA) {
                zdata += 1;
                EXPECT_TRUE(last_end == CRCW || last_end == CRCE) << s.talk.text;
                EXPECT_EQ(f.value, 0u);  // nothing was confirmed
            }
        }
        EXPECT_GE(zdata, 2) << s.talk.text;
    }
}

TEST(ZmSender, CrcSixteenWhenTheReceiverHasNoCrc32) {
    SendFixture s(random_bytes(100, 5));
    s.offer(0x03);
    EXPECT_EQ(s.talk.frames[0].kind, Frame::BIN16);
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "DATA/16 dE100 EOF");
    EXPECT_TRUE(s.talk.frames[1].good);
}

TEST(ZmSender, FirstZrposResumesCountsOneErrorAndSendsFromThere) {
    SendFixture s(random_bytes(6000, 6));
    s.offer();
    s.peer.send(hex_header(T_RPOS, 4096));
    ASSERT_SAYS(s.talk, "EOF");
    EXPECT_EQ(s.talk.frames[0].type, T_DATA);
    EXPECT_EQ(s.talk.frames[0].value, 4096u);
    EXPECT_EQ(s.talk.data(), Bytes(s.content.begin() + 4096, s.content.end()));
    EXPECT_EQ(s.peer.record().start_offset, 4096);
    EXPECT_EQ(s.peer.record().error_count, 1);
    EXPECT_EQ(s.talk.frames.back().value, 6000u);
}

// A ZRPOS while streaming: the data goes again from there under a new ZDATA
// header; a ZRPOS split over two looks at the input is not lost.
TEST(ZmSender, ZrposMidStreamEvenWhenItArrivesInPieces) {
    for (size_t split : {size_t(0), size_t(9)}) {
        SCOPED_TRACE(split);
        SendFixture s(random_bytes(200000, 7));
        s.offer();
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, "dG1024 dG1024 dG1024");
        const Bytes rpos = hex_header(T_RPOS, 2048);
        if (split) {
            s.peer.send(Bytes(rpos.begin(), rpos.begin() + static_cast<long>(split)));
            s.talk.until("never", 20);
            s.peer.send(Bytes(rpos.begin() + static_cast<long>(split), rpos.end()));
        } else {
            s.peer.send(rpos);
        }
        // After the complaint the window closes: ZCRCQ asks for the ZACKs
        // that keep the data moving.
        ASSERT_SAYS(s.talk, "DATA/32 dQ1024");
        ASSERT_NE(first_header(s.talk.frames, T_DATA), nullptr);
        EXPECT_EQ(first_header(s.talk.frames, T_DATA)->value, 2048u);
        const Bytes again = after_first(s.talk.frames, T_DATA);
        EXPECT_TRUE(std::equal(again.begin(), again.end(), s.content.begin() + 2048));
    }
}

// A receiver on a line with bytes in flight repeats its ZRPOS before it has
// heard the answer, often in the same read: answered once, no failure.  A
// ZRPOS that arrives after the file's ZEOF, from before the receiver took
// the file, sends the data again, but the ZRINIT that follows still closes
// the file as sent (it is not offered again, and the end is complete).
TEST(ZmSender, RepeatedAndLateZrposOnADeepLine) {
    SendFixture s(random_bytes(3000, 18));
    s.offer();
    const Bytes twice = concat({hex_header(T_RPOS, 0), hex_header(T_RPOS, 0)});
    s.peer.send(twice);
    ASSERT_SAYS(s.talk, "EOF");
    EXPECT_EQ(s.talk.text, "DATA/32 dG1024 dG1024 dE952 EOF");
    EXPECT_EQ(s.peer.record().error_count, 0);
    s.peer.send(concat({hex_header(T_RPOS, 1024), hex_header(T_RINIT, zf0(kFull))}));
    ASSERT_SAYS(s.talk, "FIN");
    EXPECT_TRUE(s.peer.record().flags & XF_FILE_DONE);
    EXPECT_EQ(first_header(s.talk.frames, T_FILE), nullptr) << s.talk.text;
    s.peer.send(hex_header(T_FIN, 0));
    s.talk.rest();
    EXPECT_EQ(s.peer.status(), XFER_OK);
}

// A ZRPOS at the end of the file, asked again after its answer (an empty
// frame and ZEOF) has gone out whole: the receiver lost that answer, and
// it goes out again rather than being taken for a repeat of the request.
TEST(ZmSender, ZrposAtTheEndAskedAgainAfterItsAnswerWentOut) {
    SendFixture s(random_bytes(3000, 19));
    s.offer();
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "EOF");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        s.peer.send(hex_header(T_RPOS, 3000));
        ASSERT_SAYS(s.talk, "EOF", 2000);
        EXPECT_EQ(s.talk.text, "DATA/32 dE0 EOF");
    }
    s.peer.send(hex_header(T_RINIT, zf0(kFull)));
    ASSERT_SAYS(s.talk, "FIN");
    s.peer.send(hex_header(T_FIN, 0));
    s.talk.rest();
    EXPECT_EQ(s.peer.status(), XFER_OK);
}

// A late ZRPOS that sends data again after the file's ZEOF went out, and
// the receiver's ZRINIT in the middle of that data: the receiver had the
// whole file, so the file is done and the batch ends well.
TEST(ZmSender, ZrinitDuringDataSentAgainAfterZeofEndsTheFile) {
    SendFixture s(random_bytes(40000, 21));
    s.offer();
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "EOF");
    s.peer.send(hex_header(T_RPOS, 1024));
    ASSERT_SAYS(s.talk, "DATA/32 d");
    s.peer.send(hex_header(T_RINIT, zf0(kFull)));
    ASSERT_SAYS(s.talk, "FIN");
    EXPECT_TRUE(s.peer.record().flags & XF_FILE_DONE);
    s.peer.send(hex_header(T_FIN, 0));
    s.talk.rest();
    EXPECT_EQ(s.peer.status(), XFER_OK);
}

// A ZRPOS beyond the end of the file, or one that reads as negative, is no
// position: no empty ZDATA and ZEOF there, nothing reported as sent; a real
// one afterwards sends the file.  A receiver that names only such positions
// is given up on, not reported complete.
TEST(ZmSender, ZrposOutsideTheFileIsNoPosition) {
    SendFixture s(random_bytes(1000, 19));
    s.offer();
    for (uint32_t bad : {10000000u, 1001u, 0xFFFFFC18u /* -1000 */}) {
        s.peer.send(hex_header(T_RPOS, bad));
        EXPECT_FALSE(s.talk.until("DATA", 300)) << bad << ": " << s.talk.text;
        EXPECT_EQ(s.peer.record().byte_count, 0);
    }
    s.peer.send(hex_header(T_RPOS, 1000));  // the end itself is a position
    ASSERT_SAYS(s.talk, "DATA/32 dE0 EOF");
    EXPECT_EQ(s.talk.frames.back().value, 1000u);

    SendFixture never(random_bytes(1000, 20));
    never.peer.record().retry_limit = 4;
    never.offer();
    for (int i = 0; i < 40 && never.peer.running(); ++i) {
        never.peer.send(hex_header(T_RPOS, 5000));
        never.talk.until("FIN", 100);
    }
    ASSERT_NE(first_header(never.talk.frames, T_FIN), nullptr) << never.talk.text;
    never.peer.send(hex_header(T_FIN, 0));
    never.talk.rest();
    EXPECT_EQ(never.peer.status(), XFER_ABORTED);
    EXPECT_GE(never.peer.record().byte_count, 0);
    EXPECT_LE(never.peer.record().byte_count, 1000);
}

TEST(ZmSender, ZskipClosesTheFileAndTheNextZrinitBringsTheNext) {
    TempDir dir;
    write_file(dir.file("a.bin"), random_bytes(10, 1));
    write_file(dir.file("b.bin"), random_bytes(20, 2));
    ScriptedPeer peer(DIR_SEND, PROTO_ZMODEM, dir.file("*.bin"));
    Talk talk{peer};
    ASSERT_SAYS(talk, "RQINIT");
    peer.send(hex_header(T_RINIT, zf0(kFull)));
    ASSERT_SAYS(talk, "FILE/32 dW");
    const std::string first(talk.frames[1].data.begin(), talk.frames[1].data.begin() + 5);
    peer.send(hex_header(T_SKIP, 0));
    ASSERT_SAYS(talk, "RQINIT");
    EXPECT_EQ(peer.record().file_handle, -1);
    EXPECT_FALSE(peer.record().flags & XF_FILE_DONE);
    peer.send(hex_header(T_RINIT, zf0(kFull)));
    ASSERT_SAYS(talk, "FILE/32 dW");
    const std::string second(talk.frames[1].data.begin(), talk.frames[1].data.begin() + 5);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first == "a.bin" || first == "b.bin") << first;
    EXPECT_TRUE(second == "a.bin" || second == "b.bin") << second;
}

TEST(ZmSender, ZnakAfterZeofRepeatsItAfterZdataResendsTheData) {
    SendFixture s(random_bytes(300, 8));
    s.offer();
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "EOF");
    s.peer.send(hex_header(T_NAK, 0));
    ASSERT_SAYS(s.talk, "EOF");
    EXPECT_EQ(s.talk.frames.size(), 1u) << s.talk.text;
    EXPECT_EQ(s.talk.frames[0].value, 300u);

    SendFixture big(random_bytes(100000, 9));
    big.offer();
    big.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(big.talk, "dG1024 dG1024");
    big.peer.send(hex_header(T_NAK, 0));
    ASSERT_SAYS(big.talk, "DATA/32 dQ1024");
    const Frame *zdata = first_header(big.talk.frames, T_DATA);
    ASSERT_NE(zdata, nullptr);
    // from byte_count at the moment of the ZNAK: a whole number of blocks
    EXPECT_EQ(zdata->value % 1024u, 0u);
    EXPECT_GT(zdata->value, 0u);
}

// A ZNAK to an offer is taken as a ZRINIT, but with the capabilities of the
// last real one (here CRC-32), not those of the ZNAK's zero flags.
TEST(ZmSender, ZnakToAnOfferKeepsTheCapabilities) {
    SendFixture s(random_bytes(50, 10));
    s.offer(kFull);
    s.peer.send(hex_header(T_NAK, 0));
    ASSERT_SAYS(s.talk, "FILE/32 dW");
}

TEST(ZmSender, ZchallengeDuringDataIsAnsweredThenDataResumesUnderZdata) {
    SendFixture s(random_bytes(100000, 11));
    s.offer();
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "dG1024 dG1024");
    s.peer.send(hex_header(T_CHALLENGE, 0x12345678));
    ASSERT_SAYS(s.talk, "ACK DATA/32 dG1024");
    for (size_t i = 0; i < s.talk.frames.size(); ++i) {
        if (s.talk.frames[i].kind == Frame::HEX && s.talk.frames[i].type == T_ACK) {
            EXPECT_EQ(s.talk.frames[i].value, 0x12345678u);
            EXPECT_EQ(s.talk.frames[i + 1].type, T_DATA);
        }
    }
}

struct Ending {
    const char *name;
    int32_t status;
};

// Time-outs: five in a row while the offer waits for its answer end with
// ZFIN and ABORTED.  A receiver's ZFIN in the middle of a file cancels.
// With no file to send the first ZRINIT is answered with ZFIN.
TEST(ZmSender, EndingsOfATransfer) {
    {
        SCOPED_TRACE("five time-outs");
        SendFixture s(random_bytes(50, 12));
        s.peer.record().retry_limit = 4;
        s.offer();
        ASSERT_SAYS(s.talk, "FIN", 120000);
        EXPECT_EQ(s.peer.record().timeout_count, 5);
        s.peer.run_to_end();
        EXPECT_EQ(s.peer.status(), XFER_ABORTED);
    }
    {
        SCOPED_TRACE("ZFIN mid-file");
        SendFixture s(random_bytes(100000, 13));
        s.offer();
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, "dG1024");
        s.peer.send(hex_header(T_FIN, 0));
        s.peer.run_to_end();
        EXPECT_EQ(s.peer.status(), XFER_CANCELED);
        EXPECT_EQ(s.peer.record().file_handle, -1);
    }
    {
        SCOPED_TRACE("no file");
        TempDir dir;
        ScriptedPeer peer(DIR_SEND, PROTO_ZMODEM, dir.file("none*.bin"));
        Talk talk{peer};
        ASSERT_SAYS(talk, "RQINIT");
        peer.send(hex_header(T_RINIT, zf0(kFull)));
        ASSERT_SAYS(talk, "FIN");
        peer.send(hex_header(T_FIN, 0));
        EXPECT_EQ(talk.rest(), (Bytes{'O', 'O', 'O'}));
        EXPECT_EQ(peer.status(), XFER_OK);
    }
    {
        // The end of an earlier session still on the line: passed over,
        // the file goes out once a receiver answers.
        SCOPED_TRACE("ZFIN before any ZRINIT");
        SendFixture s(random_bytes(10, 16));
        ASSERT_SAYS(s.talk, "RQINIT");
        s.peer.send(hex_header(T_FIN, 0));
        ASSERT_SAYS(s.talk, "RQINIT");
        EXPECT_EQ(s.talk.text.find("OO"), std::string::npos) << s.talk.text;
        s.peer.send(hex_header(T_RINIT, zf0(kFull)));
        ASSERT_SAYS(s.talk, "dW");
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, "EOF");
        EXPECT_EQ(s.talk.data(), s.content);
        s.peer.send(hex_header(T_RINIT, zf0(kFull)));
        ASSERT_SAYS(s.talk, "FIN");
        s.peer.send(hex_header(T_FIN, 0));
        s.talk.rest();
        EXPECT_EQ(s.peer.status(), XFER_OK);
    }
    {
        SCOPED_TRACE("only ZFIN ever comes");
        SendFixture s(random_bytes(10, 17));
        s.peer.record().retry_limit = 2;
        for (int i = 0; i < 12 && s.peer.running(); ++i) {
            s.talk.until("RQINIT", 5000);
            s.peer.send(hex_header(T_FIN, 0));
        }
        s.peer.run_to_end();
        EXPECT_EQ(s.peer.status(), XFER_ABORTED);
    }
    {
        SCOPED_TRACE("the answer to ZFIN never comes");
        SendFixture s(random_bytes(10, 14));
        s.offer();
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, "EOF");
        s.peer.send(hex_header(T_RINIT, zf0(kFull)));
        ASSERT_SAYS(s.talk, "FIN");
        ASSERT_SAYS(s.talk, "FIN", 15000);  // repeated on the time-out
        s.peer.run_to_end();
        EXPECT_EQ(s.peer.status(), XFER_OK);  // the file was acknowledged
    }
    {
        SCOPED_TRACE("a run of CAN");
        SendFixture s(random_bytes(100000, 15));
        s.offer();
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, "dG1024");
        s.peer.send(repeat(0x18, 10));
        s.peer.run_to_end();
        EXPECT_EQ(s.peer.status(), XFER_CANCELED);
    }
}

// A subpacket size that would round to nothing still carries data: max_block
// 0 means the default, and 2 divided down by the errors a ZNAK each counts
// leaves one byte.
TEST(ZmSender, SubpacketsNeverShrinkToNothing) {
    {
        SendFixture s(random_bytes(3000, 16));
        s.peer.record().max_block = 0;
        s.offer();
        s.peer.send(hex_header(T_RPOS, 0));
        EXPECT_SAYS(s.talk, "DATA/32 dG1024");
    }
    SendFixture s(random_bytes(3000, 17));
    s.peer.record().max_block = 2;
    s.offer();
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "DATA/32 dG2");
    for (int i = 0; i < 4; ++i) {
        s.peer.send(hex_header(T_NAK, 0));
        ASSERT_SAYS(s.talk, "DATA/32");
    }
    s.peer.send(hex_header(T_NAK, 0));
    EXPECT_SAYS(s.talk, "DATA/32 dW1");
    for (const Frame &f : s.talk.frames) EXPECT_FALSE(f.kind == Frame::DATA && f.data.empty()) << s.talk.text;
}

// Each error the receiver reports steps the subpacket down: whole after
// the first, half from the second, a quarter from the fourth.
TEST(ZmSender, SubpacketSizeStepsDownWithTheErrors) {
    SendFixture s(random_bytes(60000, 18));
    s.offer();
    s.peer.send(hex_header(T_RPOS, 0));
    ASSERT_SAYS(s.talk, "DATA/32 dG1024");
    const size_t after[] = {1024, 512, 512, 256, 256};
    for (size_t want : after) {
        SCOPED_TRACE(want);
        s.peer.send(hex_header(T_NAK, 0));
        // The first whole subpacket behind the ZDATA that answers the ZNAK.
        Bytes wire;
        std::vector<Frame> frames;
        size_t size = 0;
        for (int i = 0; i < 400 && size == 0; ++i) {
            const Bytes b = s.peer.run_for(5);
            wire.insert(wire.end(), b.begin(), b.end());
            frames = decode(wire);
            bool after_header = false;
            for (const Frame &f : frames) {
                if (f.kind != Frame::DATA) {
                    after_header = f.type == T_DATA;
                    continue;
                }
                if (after_header && f.good) size = f.data.size();
                after_header = false;
            }
        }
        s.talk.text = describe(frames);
        EXPECT_EQ(size, want) << s.talk.text;
    }
}

// Asked by the caller to escape every control byte, the sender does so for
// the whole transfer though the receiver never asked: no raw control byte
// of the file reaches the line, and the file still decodes whole.
TEST(ZmSender, CallerAskedEscapingOfEveryControlByte) {
    Bytes content;
    for (int i = 0; i < 1024; ++i) content.push_back(static_cast<uint8_t>(i));
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        SendFixture s(content);
        if (asked) s.peer.record().flags |= XF_WR_ESC_ALL;
        s.offer();
        s.peer.send(hex_header(T_RPOS, 0));
        ASSERT_SAYS(s.talk, "EOF");
        EXPECT_EQ(s.talk.data(), content);
        const bool raw = std::any_of(s.talk.wire.begin(), s.talk.wire.end(), [](uint8_t b) { return b >= 1 && b <= 7; });
        EXPECT_EQ(raw, !asked);
    }
}

// ZCRC: the CRC-32 of the file's first ZP0..ZP3 bytes (0, or more than the
// file, for all of it), computed a bounded piece a step; the data then
// follows from the receiver's ZRPOS as usual.
TEST(ZmSender, ZcrcIsAnsweredWithTheCrcOfTheFirstBytes) {
    const size_t size = 700000;  // more than one step's piece
    struct Case {
        uint32_t asked;
        size_t covered;
    };
    const Case cases[] = {{1000, 1000}, {0, size}, {uint32_t(size) + 5, size}, {650000, 650000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        SendFixture s(random_bytes(size, 40));
        s.offer();
        s.peer.send(hex_header(T_CRC, c.asked));
        ASSERT_SAYS(s.talk, "CRC");
        const Frame *answer = first_header(s.talk.frames, T_CRC);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->value, crc32(Bytes(s.content.begin(), s.content.begin() + long(c.covered))));
        EXPECT_EQ(s.peer.status(), XFER_RUNNING);
        s.peer.send(hex_header(T_RPOS, 1000));
        ASSERT_SAYS(s.talk, "DATA/32 dG1024");
        EXPECT_EQ(first_header(s.talk.frames, T_DATA)->value, 1000u);
        const Bytes sent = s.talk.data();
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), s.content.begin() + 1000));
    }
}

// A step computes a bounded piece of the CRC, not the whole file.
TEST(ZmSender, ZcrcOfALargeFileTakesSeveralSteps) {
    SendFixture s(random_bytes(3u << 20, 41));
    s.offer();
    s.peer.send(hex_header(T_CRC, 0));
    int steps = 0;
    while (s.peer.running() && s.peer.record().state != 47 && steps < 1000) {
        s.peer.step();
        ++steps;
    }
    int computing = 0;
    while (s.peer.running() && s.peer.record().state == 47) {
        s.peer.step();
        ++computing;
    }
    EXPECT_GE(computing, 8);
    ASSERT_SAYS(s.talk, "CRC");
    EXPECT_EQ(first_header(s.talk.frames, T_CRC)->value, crc32(s.content));
}

// ---- Receiver ------------------------------------------------------------------

struct RecvFixture {
    TempDir dir;
    ScriptedPeer peer;
    Talk talk{peer};
    RecvFixture() : peer(DIR_RECEIVE, PROTO_ZMODEM, dir.file("x")) {}
    std::string path(const std::string &name) { return dir.file(name); }
    // The offer of a file, up to the receiver's answer.
    void offer(const std::string &name, uint32_t size, uint32_t mtime = 0) {
        peer.send(concat({bin_header(T_FILE, zf0(1), true), subpacket(file_info(name, size, mtime), CRCW, true)}));
    }
    void data(uint32_t at, const Bytes &d, uint8_t end = CRCE) {
        peer.send(concat({bin_header(T_DATA, at, true), subpacket(d, end, true)}));
    }
    // The file as it arrived is content.
    void expect_file(const std::string &name, const Bytes &content) {
        Bytes got;
        read_file(path(name), got);
        EXPECT_EQ(got, content);
    }
};

// Bytes from..to of b.
static Bytes part_of(const Bytes &b, uint32_t from, uint32_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Plays bytes as a line of bytes_per_s delivers them: each piece after the
// virtual time it takes (the engine takes it as it comes, with a chunk set).
static void paced(ScriptedPeer &peer, const Bytes &b, uint32_t bytes_per_s) {
    constexpr size_t kPiece = 256;
    for (size_t at = 0; at < b.size(); at += kPiece) {
        const size_t n = std::min(kPiece, b.size() - at);
        clock_sleep(static_cast<uint32_t>(n * 1000 / bytes_per_s));
        peer.send(Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
}

// Subpackets of content from..to, each of `size` bytes, ended by `end`.
static Bytes subpackets(const Bytes &content, uint32_t from, uint32_t to, uint32_t size, uint8_t end) {
    Bytes out;
    for (uint32_t at = from; at < to; at += size) {
        const Bytes one = subpacket(part_of(content, at, std::min(to, at + size)), end, true);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

TEST(ZmReceiver, OpeningZrinitIsExact) {
    RecvFixture r;
    const Bytes first = r.peer.read(20);
    const std::string hex = "0100000027fed4";
    Bytes want{0x2A, 0x2A, 0x18, 0x42};
    want.insert(want.end(), hex.begin(), hex.end());
    want.push_back(0x0D);
    want.push_back(0x8A);
    EXPECT_EQ(first, want);

    // A receiver asked to escape every control byte asks the sender too.
    RecvFixture e;
    e.peer.record().flags |= XF_WR_ESC_ALL;
    ASSERT_SAYS(e.talk, "RINIT");
    EXPECT_EQ(e.talk.frames[0].value >> 24, 0x27u | 0x40u) << e.talk.text;
}

TEST(ZmReceiver, WholeFileThenZfinAndTheFirstO) {
    RecvFixture r;
    ASSERT_SAYS(r.talk, "RINIT");
    const Bytes content = random_bytes(3000, 20);
    r.offer("f.bin", 3000, 1234567890);
    ASSERT_SAYS(r.talk, "RPOS");
    EXPECT_EQ(r.talk.frames[0].value, 0u);
    r.peer.send(concat({bin_header(T_DATA, 0, true),
                        subpacket(Bytes(content.begin(), content.begin() + 1000), CRCG, true),
                        subpacket(Bytes(content.begin() + 1000, content.begin() + 2000), CRCQ, true)}));
    ASSERT_SAYS(r.talk, "ACK");
    EXPECT_EQ(r.talk.frames[0].value, 2000u);
    r.peer.send(concat({subpacket(Bytes(content.begin() + 2000, content.end()), CRCE, true),
                        hex_header(T_EOF, 3000)}));
    ASSERT_SAYS(r.talk, "RINIT");
    EXPECT_TRUE(r.peer.record().flags & XF_FILE_DONE);
    r.expect_file("f.bin", content);
    EXPECT_EQ(get_mtime(r.path("f.bin")), 1234567890);
    r.peer.send(hex_header(T_FIN, 0));
    ASSERT_SAYS(r.talk, "FIN");
    r.peer.send(Bytes{'O', 'O'});
    r.peer.run_to_end();
    EXPECT_EQ(r.peer.status(), XFER_OK);
}

// Long subpackets (8 KiB, as some senders use) are taken whole.
TEST(ZmReceiver, EightKibSubpacketIsTakenWhole) {
    RecvFixture r;
    r.peer.set_chunk(1000);
    const Bytes content = random_bytes(8192 * 2, 21);
    r.offer("l.bin", static_cast<uint32_t>(content.size()));
    ASSERT_SAYS(r.talk, "RPOS");
    r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(Bytes(content.begin(), content.begin() + 8192), CRCG, true),
                        subpacket(Bytes(content.begin() + 8192, content.end()), CRCE, true),
                        hex_header(T_EOF, 16384)}));
    ASSERT_SAYS(r.talk, "RINIT");
    EXPECT_EQ(r.talk.text, "RINIT");  // no repeat request on the way
    r.expect_file("l.bin", content);
}

// Headers that do not fit the file on disk are answered with ZRPOS at its
// length: a ZDATA elsewhere (its data not taken), a ZEOF short of it, a
// second offer (whose name and date are not taken either).  ZFIN during a
// file is ignored; ZFREECNT is answered.
TEST(ZmReceiver, HeadersThatDoNotFitTheOpenFile) {
    RecvFixture r;
    r.offer("f.bin", 5000, 1234567890);
    ASSERT_SAYS(r.talk, "RPOS");
    r.data(0, random_bytes(100, 22), CRCG);
    r.talk.until("never", 50);
    EXPECT_EQ(r.peer.record().byte_count, 100);

    r.peer.send(concat({hex_header(T_EOF, 100)}));  // ends a frame that never got its ZCRCE
    r.talk.until("never", 50);
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"ZDATA elsewhere", concat({bin_header(T_DATA, 4000, true), subpacket(random_bytes(50, 23), CRCE, true)})},
        {"ZEOF short", hex_header(T_EOF, 4000)},
        {"second offer", concat({bin_header(T_FILE, zf0(1), true), subpacket(file_info("other.bin", 9, 99999), CRCW, true)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        r.peer.send(c.second);
        ASSERT_SAYS(r.talk, "RPOS");
        EXPECT_EQ(r.talk.frames.back().value, static_cast<uint32_t>(r.peer.record().byte_count));
    }
    EXPECT_EQ(r.peer.record().file_handle != -1, true);
    EXPECT_NE(std::string(r.peer.record().filename).find("f.bin"), std::string::npos);
    EXPECT_FALSE(file_exists(r.path("other.bin")));

    r.peer.send(hex_header(T_FIN, 0));
    EXPECT_FALSE(r.talk.until("FIN", 2000)) << r.talk.text;
    r.peer.send(hex_header(T_FREECNT, 0));
    ASSERT_SAYS(r.talk, "ACK");
    EXPECT_EQ(r.talk.frames.back().value, 0x7FFFFFFFu);
}

// A file's date is its own offer's: a second offer while it is open does not
// change it, and a later file announced without a date does not inherit it.
TEST(ZmReceiver, EachFileKeepsTheDateOfItsOwnOffer) {
    RecvFixture r;
    const Bytes a = random_bytes(100, 30), c = random_bytes(10, 31);
    r.offer("a.bin", 100, 1234567890);
    ASSERT_SAYS(r.talk, "RPOS");
    r.offer("b.bin", 7, 999999999);
    ASSERT_SAYS(r.talk, "RPOS");
    r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(a, CRCE, true), hex_header(T_EOF, 100)}));
    ASSERT_SAYS(r.talk, "RINIT");
    r.offer("c.bin", 10);
    ASSERT_SAYS(r.talk, "RPOS");
    r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(c, CRCE, true), hex_header(T_EOF, 10)}));
    ASSERT_SAYS(r.talk, "RINIT");
    EXPECT_EQ(get_mtime(r.path("a.bin")), 1234567890);
    EXPECT_FALSE(file_exists(r.path("b.bin")));
    ASSERT_TRUE(file_exists(r.path("c.bin")));
    EXPECT_NE(get_mtime(r.path("c.bin")), 1234567890);
    EXPECT_NE(get_mtime(r.path("c.bin")), 999999999);
}

size_t count_of(const std::string &text, const std::string &word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// What a line still held when the receiver asked for a position arrives
// after its ZRPOS: the rest of the stream, the ZEOF that ended it, the
// sender's answers to earlier requests (ZDATA elsewhere).  All
// of it is thrown away without counting and without asking again, far more
// of it than retry_limit allows failures; the answer then brings the file
// on.  Silence, not arriving bytes, asks again: a quarter of the receive
// time-out of it (the sender waits too), not the whole.
TEST(ZmReceiver, WhatWasInFlightAfterZrposIsNotCounted) {
    RecvFixture r;
    r.peer.set_chunk(2000);  // reads of 2000 bytes, each holding many frames
    r.peer.record().retry_limit = 4;
    const Bytes content = random_bytes(6000, 25);
    r.offer("f.bin", 6000);
    ASSERT_SAYS(r.talk, "RPOS");
    Bytes bad = subpacket(Bytes(content.begin() + 1000, content.begin() + 2000), CRCG, true);
    bad[10] ^= 0x01;
    r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(Bytes(content.begin(), content.begin() + 1000), CRCG, true),
                        bad}));
    ASSERT_SAYS(r.talk, "RPOS");
    EXPECT_EQ(r.talk.frames.back().value, 1000u);
    Bytes stale;
    for (int i = 0; i < 24; ++i) stale = concat({stale, subpacket(random_bytes(300, 60 + i), CRCG, true)});
    // and the answers to earlier requests, behind and beyond the position
    for (uint32_t at : {0u, 500u, 3000u})
        stale = concat({stale, bin_header(T_DATA, at, true), subpacket(random_bytes(300, 70 + at), CRCG, true),
                        subpacket(random_bytes(100, 71 + at), CRCE, true)});
    r.peer.send(concat({stale, subpacket(random_bytes(100, 99), CRCE, true), hex_header(T_EOF, 6000)}));
    EXPECT_FALSE(r.talk.until("RPOS", 2000)) << r.talk.text;
    EXPECT_EQ(r.peer.status(), XFER_RUNNING);
    EXPECT_EQ(r.peer.record().byte_count, 1000);
    // silence: the request goes out again, once, well before the time-out
    ASSERT_SAYS(r.talk, "RPOS", 1000);
    EXPECT_EQ(r.talk.text, "RPOS");
    r.peer.send(concat({bin_header(T_DATA, 1000, true), subpacket(Bytes(content.begin() + 1000, content.end()), CRCE, true),
                        hex_header(T_EOF, 6000)}));
    ASSERT_SAYS(r.talk, "RINIT");
    r.expect_file("f.bin", content);
}

// While the answer to a ZRPOS is due, a damaged header (it may be the
// answer) draws one ZRPOS at once, however many subpackets follow it and
// however busy the line stays; the damaged headers after it, and a ZDATA
// elsewhere, draw none (each repeat makes a sender start over).  With
// no request out, a ZDATA behind the data on disk (the answer to an
// earlier request) is read on: the bytes already on disk are skipped, the
// rest written, nothing asked.
TEST(ZmReceiver, EachUnusableFrameAnsweredOnceAndAnOlderAnswerReadOn) {
    RecvFixture r;
    r.peer.set_chunk(2000);
    r.peer.record().retry_limit = 4;
    const Bytes content = random_bytes(6000, 26);
    const auto part = [&](uint32_t from, uint32_t to) { return part_of(content, from, to); };
    r.offer("f.bin", 6000);
    ASSERT_SAYS(r.talk, "RPOS");
    Bytes bad = subpacket(part(1000, 2000), CRCG, true);
    bad[10] ^= 0x01;
    r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(part(0, 1000), CRCG, true), bad}));
    ASSERT_SAYS(r.talk, "RPOS");
    ASSERT_EQ(r.talk.frames.back().value, 1000u);
    // Six damaged answers and a ZDATA elsewhere, each with the stream after
    // it, in one burst.
    Bytes burst;
    for (int i = 0; i < 6; ++i) {
        Bytes damaged = bin_header(T_DATA, 1000, true);
        damaged[8] ^= 0x10;
        burst = concat({burst, damaged, subpacket(part(1000, 1500), CRCG, true), subpacket(part(1500, 2000), CRCG, true)});
    }
    burst = concat({burst, bin_header(T_DATA, 3000, true), subpacket(part(3000, 3500), CRCG, true),
                    subpacket(part(3500, 4000), CRCG, true)});
    r.peer.send(burst);
    EXPECT_FALSE(r.talk.until("never", 500));
    EXPECT_EQ(count_of(r.talk.text, "RPOS"), 1u) << r.talk.text;
    for (const Frame &f : r.talk.frames) EXPECT_EQ(f.value, 1000u);
    EXPECT_EQ(r.peer.status(), XFER_RUNNING);
    // The answer, ended with ZCRCE; then, with no request out, a ZDATA
    // behind the data on disk (a sender that heard a repeat), which brings
    // the rest.
    r.peer.send(concat({bin_header(T_DATA, 1000, true), subpacket(part(1000, 1500), CRCE, true),
                        bin_header(T_DATA, 1000, true), subpacket(part(1000, 2000), CRCG, true),
                        subpacket(part(2000, 3000), CRCG, true), subpacket(part(3000, 4000), CRCG, true),
                        subpacket(part(4000, 5000), CRCG, true), subpacket(part(5000, 6000), CRCE, true),
                        hex_header(T_EOF, 6000)}));
    ASSERT_SAYS(r.talk, "RINIT");
    EXPECT_EQ(count_of(r.talk.text, "RPOS"), 0u) << r.talk.text;
    r.expect_file("f.bin", content);
}

// A sender that heard one request twice starts over twice, the second time
// with shorter subpackets, each start ending its first subpacket with ZCRCW
// (or a ZCRCQ) and waiting for the ZACK of exactly its own position: the
// second frame, read on from behind the data on disk, is acknowledged at
// the end of each of its subpackets, not at the position on disk, which
// that sender would take for a stale answer and wait out.
TEST(ZmReceiver, FrameBehindTheDataOnDiskAcknowledgedWhereItsSubpacketEnds) {
    for (const uint8_t end : {CRCW, CRCQ}) {
        SCOPED_TRACE(end == CRCW ? "ZCRCW" : "ZCRCQ");
        RecvFixture r;
        r.peer.set_chunk(2000);
        const Bytes content = random_bytes(3000, 27);
        const auto part = [&](uint32_t from, uint32_t to) { return part_of(content, from, to); };
        r.offer("f.bin", 3000);
        ASSERT_SAYS(r.talk, "RPOS");
        r.data(0, part(0, 1024), CRCW);
        ASSERT_SAYS(r.talk, "ACK");
        EXPECT_EQ(r.talk.frames.back().value, 1024u);
        // The second start, both ends of the wire busy in one burst.
        Bytes again = concat({bin_header(T_DATA, 0, true), subpacket(part(0, 512), end, true)});
        if (end == CRCQ) again = concat({again, subpacket(part(512, 1536), CRCW, true)});
        r.peer.send(again);
        ASSERT_SAYS(r.talk, end == CRCQ ? "ACK ACK" : "ACK");
        EXPECT_EQ(r.talk.frames[0].value, 512u) << r.talk.text;
        if (end == CRCQ) {
            EXPECT_EQ(r.talk.frames[1].value, 1536u) << r.talk.text;
        }
        const uint32_t at = end == CRCQ ? 1536u : 512u;
        r.peer.send(concat({bin_header(T_DATA, at, true), subpacket(part(at, 3000), CRCE, true), hex_header(T_EOF, 3000)}));
        ASSERT_SAYS(r.talk, "RINIT");
        EXPECT_EQ(count_of(r.talk.text, "RPOS"), 0u) << r.talk.text;
        r.expect_file("f.bin", content);
    }
}

// The end of the first subpacket after a new start lost on the line, and
// the sender waiting for the ZACK of its ZCRCW: that silence asks again
// after a quarter of the receive time-out, as a due answer does.  Later in
// a frame, where a sender streams, silence is the sender's own and gets
// the whole time-out (a cancel from a stopped sender comes after 15 s).
TEST(ZmReceiver, SilenceInTheFirstSubpacketOfAFrameAsksAgainEarly) {
    RecvFixture r;
    const Bytes content = random_bytes(4000, 28);
    const auto part = [&](uint32_t from, uint32_t to) { return part_of(content, from, to); };
    const auto cut = [&](uint32_t from, uint32_t to) {
        Bytes b = subpacket(part(from, to), CRCW, true);
        b.resize(b.size() - 6);  // the end code and the check bytes never arrive
        return b;
    };
    r.offer("f.bin", 4000);
    ASSERT_SAYS(r.talk, "RPOS");
    r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(part(0, 1000), CRCG, true), cut(1000, 2000)}));
    EXPECT_FALSE(r.talk.until("RPOS", 9000)) << r.talk.text;
    ASSERT_SAYS(r.talk, "RPOS", 2000);
    EXPECT_EQ(r.talk.frames.back().value, 1000u);
    r.peer.send(concat({bin_header(T_DATA, 1000, true), cut(1000, 2000)}));
    EXPECT_FALSE(r.talk.until("RPOS", 2000)) << r.talk.text;
    ASSERT_SAYS(r.talk, "RPOS", 1000);
    EXPECT_EQ(r.talk.frames.back().value, 1000u);
    r.peer.send(concat({bin_header(T_DATA, 1000, true), subpacket(part(1000, 4000), CRCE, true), hex_header(T_EOF, 4000)}));
    ASSERT_SAYS(r.talk, "RINIT");
    r.expect_file("f.bin", content);
}

// A sender that starts over with one ZCRCW subpacket and streams after its
// ZACK (as sz does) loses that stream at the first error on a line this
// noisy, and all the line holds behind it.  After damage such a subpacket
// is answered with a ZRPOS at its end, so the data comes in steps with
// nothing in flight; once 32 KiB came clean the ZACK lets it stream again,
// and at the end of the file there is nothing to step to.  A step whose
// answer is lost is asked for again after a second of silence.
TEST(ZmReceiver, AfterDamageANewStartIsAnsweredWithTheNextStep) {
    RecvFixture r;
    r.peer.set_chunk(2000);
    constexpr uint32_t kSize = 40000, kStep = 1024, kSpan = 32768;
    const Bytes content = random_bytes(kSize, 29);
    const auto part = [&](uint32_t from, uint32_t to) { return part_of(content, from, to); };
    const auto start = [&](uint32_t at, uint32_t to) {
        r.peer.send(concat({bin_header(T_DATA, at, true), subpacket(part(at, to), CRCW, true)}));
    };
    r.offer("f.bin", kSize);
    ASSERT_SAYS(r.talk, "RPOS");
    // the file streams until the first damage; the new start that answers
    // it is one lone ZCRCW subpacket
    Bytes bad = subpacket(part(2 * kStep, 3 * kStep), CRCG, true);
    bad[10] ^= 0x01;
    r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(part(0, kStep), CRCG, true),
                        subpacket(part(kStep, 2 * kStep), CRCG, true), bad}));
    ASSERT_SAYS(r.talk, "RPOS");
    ASSERT_EQ(r.talk.frames.back().value, 2 * kStep);
    // a deep line: what it held behind the damage drains first (thrown away)
    paced(r.peer, subpackets(content, 3 * kStep, 27 * kStep, kStep, CRCG), 11520);
    // the first step
    start(2 * kStep, 3 * kStep);
    ASSERT_SAYS(r.talk, "RPOS");
    EXPECT_EQ(r.talk.text, "RPOS");
    ASSERT_EQ(r.talk.frames.back().value, 3 * kStep);
    // the answer lost (a header the line made unrecognisable): a second of
    // silence asks again.  The reader's timer runs that second, not the
    // time-out, so that a caller's idle wait until it is due ends then.
    EXPECT_LE(timer_remaining_ms(&r.peer.record().rx_timer), 1000u);
    r.peer.send(random_bytes(600, 31));
    EXPECT_FALSE(r.talk.until("RPOS", 800)) << r.talk.text;
    ASSERT_SAYS(r.talk, "RPOS", 400);
    ASSERT_EQ(r.talk.frames.back().value, 3 * kStep);
    // steps until 32 KiB came clean after that
    uint32_t at = 3 * kStep;
    for (uint32_t taken = kStep; taken <= kSpan; taken += kStep, at += kStep) {
        start(at, at + kStep);
        const char *want = taken < kSpan ? "RPOS" : "ACK";
        ASSERT_SAYS(r.talk, want) << at;
        EXPECT_EQ(r.talk.text, want);
        EXPECT_EQ(r.talk.frames.back().value, at + kStep);
    }
    // damage again, and a new start that reaches the end of the file
    bad = subpacket(part(at, at + kStep), CRCG, true);
    bad[10] ^= 0x01;
    r.peer.send(concat({bin_header(T_DATA, at, true), bad}));
    ASSERT_SAYS(r.talk, "RPOS");
    start(at, kSize);
    ASSERT_SAYS(r.talk, "ACK");
    EXPECT_EQ(r.talk.frames.back().value, kSize);
    r.peer.send(concat({bin_header(T_DATA, kSize, true), subpacket({}, CRCE, true), hex_header(T_EOF, kSize)}));
    ASSERT_SAYS(r.talk, "RINIT");
    r.expect_file("f.bin", content);
}

// The receiver's next answer to a scripted sender: a ZRPOS or a ZACK (an
// empty frame when none comes within 20 s of the virtual clock).
static Frame next_answer(RecvFixture &r) {
    Bytes wire;
    for (int i = 0; i < 4000; ++i) {
        const Bytes b = r.peer.run_for(5);
        wire.insert(wire.end(), b.begin(), b.end());
        for (const Frame &f : decode(wire))
            if (f.kind != Frame::DATA && (f.type == T_RPOS || f.type == T_ACK)) return f;
    }
    return {};
}

// An sz-like sender at 11520 B/s: a stream from `from` whose subpacket at
// damage_at the line damages, with `stale` bytes in flight behind it; the
// receiver asks for damage_at.
constexpr uint32_t kStepRate = 11520;
static void damaged_stream(RecvFixture &r, const Bytes &content, uint32_t from, uint32_t damage_at, uint32_t stale) {
    Bytes bad = subpacket(part_of(content, damage_at, damage_at + 1024), CRCG, true);
    bad[10] ^= 0x01;
    const uint32_t stale_from = damage_at + 1024;
    paced(r.peer,
          concat({bin_header(T_DATA, from, true), subpackets(content, from, damage_at, 1024, CRCG), bad,
                  subpackets(content, stale_from, stale_from + stale, 1024, CRCG)}),
          kStepRate);
    const Frame f = next_answer(r);
    ASSERT_EQ(f.type, T_RPOS);
    ASSERT_EQ(f.value, damage_at);
}

// Its new starts from *at: one lone ZCRCW subpacket each, 1024 bytes and
// half as long after each ZRPOS (128 at least), each 2 x latency_ms after
// the answer before it (the first too when sleep_first), until one gets
// its ZACK or the file ends.  *at is then where the sender streams on,
// *size its subpackets' length, *steps the ZRPOS it took.
static void lone_starts(RecvFixture &r, const Bytes &content, uint32_t latency_ms, bool sleep_first, uint32_t *at,
                        uint32_t *size, uint32_t *steps) {
    const uint32_t end = static_cast<uint32_t>(content.size());
    *size = 1024;
    *steps = 0;
    for (bool first = true;; first = false) {
        if (!first || sleep_first) clock_sleep(2 * latency_ms);
        const uint32_t to = std::min(end, *at + *size);
        paced(r.peer, concat({bin_header(T_DATA, *at, true), subpacket(part_of(content, *at, to), CRCW, true)}),
              kStepRate);
        const Frame f = next_answer(r);
        ASSERT_TRUE(f.type == T_RPOS || f.type == T_ACK) << *at;
        ASSERT_EQ(f.value, to);
        *at = to;
        if (f.type == T_ACK || *at == end) return;
        *steps += 1;
        *size = std::max(128u, *size / 2);
    }
}

// Steps cost a round trip each, and a sender like sz shrinks its lone
// subpackets under them (1024, 512, 256, 128 bytes).  They go on only while
// they gain at least as fast as the stream before the damage did: behind a
// deep line with no latency (the stream lost all the line held) they do;
// behind 100 ms each way, after one error in a long stream, one step is
// slower, and its subpacket gets the ZACK that lets the sender stream.
TEST(ZmReceiver, StepsGoOnOnlyWhileTheyGainAsFastAsTheStream) {
    struct Line {
        const char *name;
        uint32_t latency_ms;  // each way
        uint32_t damage_at;   // the first subpacket the line damages
        uint32_t stale;       // bytes in flight behind it, thrown away
        bool stepped;         // the data after the damage comes in steps
    };
    constexpr uint32_t kRate = 11520, kSize = 40000;
    const Line lines[] = {
        {"deep, no latency", 0, 4096, 24576, true},
        {"100 ms each way", 100, 30720, 4096 + 2 * 100 * kRate / 1000, false},
    };
    for (const Line &line : lines) {
        SCOPED_TRACE(line.name);
        RecvFixture r;
        r.peer.set_chunk(2000);
        const Bytes content = random_bytes(kSize, 33);
        r.offer("f.bin", kSize);
        ASSERT_SAYS(r.talk, "RPOS");
        clock_sleep(2 * line.latency_ms);
        ASSERT_NO_FATAL_FAILURE(damaged_stream(r, content, 0, line.damage_at, line.stale));
        uint32_t at = line.damage_at, size = 0, steps = 0;
        ASSERT_NO_FATAL_FAILURE(lone_starts(r, content, line.latency_ms, false, &at, &size, &steps));
        if (line.stepped) EXPECT_GE(at - line.damage_at, 16384u) << steps << " steps";
        else EXPECT_LE(steps, 2u);
        // the rest streams
        clock_sleep(2 * line.latency_ms);
        paced(r.peer,
              concat({bin_header(T_DATA, at, true), subpackets(content, at, kSize, size, CRCG),
                      subpacket({}, CRCE, true), hex_header(T_EOF, kSize)}),
              kRate);
        ASSERT_SAYS(r.talk, "RINIT");
        r.expect_file("f.bin", content);
    }
}

// Behind 100 ms each way, steps that lost against the stream once are not
// tried again at the next damage while the stream still gains faster than
// they did: that lone subpacket gets its ZACK at once, and each error costs
// no round trip of a trial step.
TEST(ZmReceiver, StepsThatLostAreNotTriedAgainAtTheNextDamage) {
    constexpr uint32_t kSize = 70000, kLatency = 100;
    constexpr uint32_t kStale = 4096 + 2 * kLatency * kStepRate / 1000;
    RecvFixture r;
    r.peer.set_chunk(2000);
    const Bytes content = random_bytes(kSize, 34);
    r.offer("f.bin", kSize);
    ASSERT_SAYS(r.talk, "RPOS");
    uint32_t at = 0, size = 0, first_steps = 0, second_steps = 0;
    clock_sleep(2 * kLatency);
    ASSERT_NO_FATAL_FAILURE(damaged_stream(r, content, 0, 20480, kStale));
    at = 20480;
    ASSERT_NO_FATAL_FAILURE(lone_starts(r, content, kLatency, true, &at, &size, &first_steps));
    EXPECT_LE(first_steps, 2u);
    const uint32_t from = at;
    clock_sleep(2 * kLatency);
    ASSERT_NO_FATAL_FAILURE(damaged_stream(r, content, from, 51200, kStale));
    at = 51200;
    ASSERT_NO_FATAL_FAILURE(lone_starts(r, content, kLatency, true, &at, &size, &second_steps));
    EXPECT_EQ(second_steps, 0u);
    const uint32_t next = at;
    clock_sleep(2 * kLatency);
    paced(r.peer,
          concat({bin_header(T_DATA, next, true), subpackets(content, next, kSize, 1024, CRCG),
                  subpacket({}, CRCE, true), hex_header(T_EOF, kSize)}),
          kStepRate);
    ASSERT_SAYS(r.talk, "RINIT");
    r.expect_file("f.bin", content);
}

// A sender that starts over streaming (ours does at its first two errors,
// and only from its third sends one lone ZCRCW subpacket, which a line
// may be the first to let through), or one seen to send one more lone
// ZCRCW subpacket after the ZACK of one,
// waits for each answer by itself where it needs to: its lone ZCRCW
// subpackets get their ZACKs after damage, never a ZRPOS in their place.
TEST(ZmReceiver, SendersThatNeedNoStepsAreNotStepped) {
    for (const int kind : {0, 1, 2}) {
        SCOPED_TRACE(kind == 0 ? "acknowledges each from the start"
                     : kind == 1 ? "starts over streaming"
                                 : "its first two new starts damaged");
        RecvFixture r;
        constexpr uint32_t kSize = 6000, kStep = 1024;
        const Bytes content = random_bytes(kSize, 32);
        const auto part = [&](uint32_t from, uint32_t to) { return part_of(content, from, to); };
        const auto lone = [&](uint32_t at) {
            r.peer.send(concat({bin_header(T_DATA, at, true), subpacket(part(at, at + kStep), CRCW, true)}));
            ASSERT_SAYS(r.talk, "ACK");
            EXPECT_EQ(r.talk.text, "ACK");
            EXPECT_EQ(r.talk.frames.back().value, at + kStep);
        };
        const auto damage = [&](uint32_t at) {
            Bytes bad = subpacket(part(at, at + kStep), CRCG, true);
            bad[10] ^= 0x01;
            r.peer.send(concat({bin_header(T_DATA, at, true), bad}));
            ASSERT_SAYS(r.talk, "RPOS");
            ASSERT_EQ(r.talk.frames.back().value, at);
        };
        r.offer("f.bin", kSize);
        ASSERT_SAYS(r.talk, "RPOS");
        if (kind == 1) {
            damage(0);
            r.peer.send(concat({bin_header(T_DATA, 0, true), subpacket(part(0, kStep), CRCG, true),
                                subpacket(part(kStep, 2 * kStep), CRCG, true)}));
        } else {
            if (kind == 2)
                for (int i = 0; i < 3; ++i) damage(0);
            lone(0);
            lone(kStep);
        }
        damage(2 * kStep);
        lone(2 * kStep);
        lone(3 * kStep);
        r.peer.send(concat({bin_header(T_DATA, 4 * kStep, true), subpacket(part(4 * kStep, kSize), CRCE, true),
                            hex_header(T_EOF, kSize)}));
        ASSERT_SAYS(r.talk, "RINIT");
        r.expect_file("f.bin", content);
    }
}

// A peer that never brings progress ends the receive, however busy it is:
// noise with no header in it, a run of '*', a flood of ZRQINIT (answered a
// bounded number of times, not one for one for ever).
TEST(ZmReceiver, FloodsWithoutProgressEndTheReceive) {
    struct Flood {
        const char *name;
        Bytes chunk;
    };
    Bytes noise = random_bytes(2000, 90);
    for (uint8_t &b : noise)
        if (b == 0x2A || b == 0xAA || b == 0x18) b = 0x55;
    const Flood floods[] = {
        {"noise", noise},
        {"stars", repeat('*', 2000)},
        {"ZRQINIT", concat({hex_header(T_RQINIT, 0), hex_header(T_RQINIT, 0), hex_header(T_RQINIT, 0)})},
    };
    for (const Flood &f : floods) {
        SCOPED_TRACE(f.name);
        RecvFixture r;
        r.peer.record().retry_limit = 4;
        uint64_t ms = 0;
        size_t rinits = 0;
        while (r.peer.running() && ms < 600000) {
            r.peer.send(f.chunk);
            r.talk.until("never", 200);
            for (const Frame &fr : r.talk.frames) rinits += fr.kind == Frame::HEX && fr.type == T_RINIT;
            ms += 200;
        }
        EXPECT_EQ(r.peer.status(), XFER_ABORTED);
        EXPECT_LE(ms, 130000u);
        EXPECT_LE(rinits, 30u);
    }
}

// Five CAN bytes in a row, with nothing after them, cancel at once: while
// data streams (between subpackets and inside one) and while a header is
// awaited, at either end.
TEST(ZmEngines, FiveCansCancelAtOnce) {
    const Bytes five = repeat(0x18, 5);
    struct Case {
        const char *name;
        int where;  // 0..2 receiver, 3..4 sender
    } cases[] = {
        {"receiver between subpackets", 0},
        {"receiver inside a subpacket", 1},
        {"receiver awaiting a header", 2},
        {"sender streaming", 3},
        {"sender awaiting the answer to its offer", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<RecvFixture> r;
        std::unique_ptr<SendFixture> s;
        ScriptedPeer *peer = nullptr;
        if (c.where <= 2) {
            r = std::make_unique<RecvFixture>();
            peer = &r->peer;
            r->offer("f.bin", 100000);
            ASSERT_SAYS(r->talk, "RPOS");
            const Bytes head = concat({bin_header(T_DATA, 0, true), subpacket(random_bytes(500, 3), c.where == 2 ? CRCE : CRCG, true)});
            if (c.where == 1) peer->send(concat({head, random_bytes(200, 4)}));
            else peer->send(head);
            r->talk.until("never", 100);
            ASSERT_EQ(peer->status(), XFER_RUNNING);
        } else {
            s = std::make_unique<SendFixture>(random_bytes(200000, 5));
            peer = &s->peer;
            s->offer();
            if (c.where == 3) {
                peer->send(hex_header(T_RPOS, 0));
                ASSERT_SAYS(s->talk, "dG1024 dG1024");
            }
        }
        const uint64_t start = clock_now_us();
        peer->send(five);
        for (int i = 0; i < 100 && peer->running(); ++i) peer->run_for(10);
        EXPECT_EQ(peer->status(), XFER_CANCELED);
        EXPECT_LT((clock_now_us() - start) / 1000u, 300u);
    }
}

// Failures: a damaged subpacket is answered with ZRPOS; a time-out before
// any header with ZRINIT; more than retry_limit in a row abort with ten CAN.
TEST(ZmReceiver, FailuresAndTheirLimit) {
    RecvFixture r;
    r.peer.record().retry_limit = 4;
    ASSERT_SAYS(r.talk, "RINIT");
    ASSERT_SAYS(r.talk, "RINIT", 15000);  // time-out: ZRINIT again
    r.offer("f.bin", 5000);
    ASSERT_SAYS(r.talk, "RPOS");
    Bytes bad = concat({bin_header(T_DATA, 0, true), subpacket(random_bytes(100, 24), CRCE, true)});
    bad[bad.size() - 3] ^= 0x01;
    r.peer.send(bad);
    ASSERT_SAYS(r.talk, "RPOS");
    EXPECT_EQ(r.talk.frames[0].value, 0u);
    EXPECT_EQ(r.peer.record().byte_count, 0);
    r.talk.until("never", 120000);
    EXPECT_EQ(r.peer.status(), XFER_ABORTED);
    EXPECT_EQ(Bytes(r.talk.wire.end() - 10, r.talk.wire.end()), repeat(0x18, 10));
    EXPECT_EQ(r.peer.record().file_handle, -1);
}

// After this side has answered ZFIN every file is closed: the first byte of
// "OO" ends the transfer, and so does silence.
TEST(ZmReceiver, AfterZfinAByteOrSilenceEndsWell) {
    for (bool oo : {true, false}) {
        SCOPED_TRACE(oo ? "OO" : "silence");
        RecvFixture r;
        r.peer.send(hex_header(T_FIN, 0));
        ASSERT_SAYS(r.talk, "FIN");
        const uint64_t answered = clock_now_us();
        if (oo) r.peer.send(Bytes{'O'});
        while (r.peer.running() && clock_now_us() - answered < 30000000u) r.peer.run_for(10);
        // "OO" is waited for about a second, not a whole receive time-out
        EXPECT_LE((clock_now_us() - answered) / 1000u, oo ? 100u : 1200u);
        r.talk.until("never", 1000);
        EXPECT_EQ(r.peer.status(), XFER_OK);
        EXPECT_EQ(r.talk.text, "") << "nothing more, no cancel";
    }
}

// ZSINIT: its data is acknowledged; its request to escape every control
// byte is taken.  A run of CAN cancels without a cancel sequence.
TEST(ZmReceiver, ZsinitAndCancel) {
    RecvFixture r;
    r.peer.send(concat({bin_header(T_SINIT, zf0(0x40), true), subpacket(Bytes{0}, CRCW, true)}));
    ASSERT_SAYS(r.talk, "ACK");
    EXPECT_TRUE(r.peer.record().flags & 0x00040000u);
    r.peer.send(repeat(0x18, 8));
    r.talk.until("never", 1000);
    EXPECT_EQ(r.peer.status(), XFER_CANCELED);
    EXPECT_EQ(r.talk.text, "");
}

// An existing file is continued only when the sender's first bytes are the
// ones on disk: the receiver asks for their CRC-32 (ZCRC) and compares.
// Different bytes, or no answer, make the offer a new file under a unique
// name; the same bytes of a file that is whole already skip it.
TEST(ZmReceiver, ResumeChecksTheFirstBytesBeforeItContinues) {
    const Bytes content = random_bytes(5000, 50);
    const Bytes head(content.begin(), content.begin() + 1200);
    enum Answer { RIGHT, WRONG, NONE };
    struct Case {
        const char *name;
        Bytes local;
        uint32_t offered;
        Answer answer;
        const char *reply;     // the receiver's answer to the offer, after the check
        uint32_t position;
    };
    const Case cases[] = {
        {"the same first bytes: continued", head, 5000, RIGHT, "RPOS", 1200},
        {"other bytes: a new file", random_bytes(1200, 51), 5000, WRONG, "RPOS", 0},
        {"no answer: a new file", head, 5000, NONE, "RPOS", 0},
        {"the whole file already there: skipped", content, 5000, RIGHT, "SKIP", 0},
        {"as long, other bytes: a new file", random_bytes(5000, 52), 5000, WRONG, "RPOS", 0},
        {"longer, the offered file its start: skipped", concat({content, random_bytes(700, 53)}), 5000, RIGHT,
         "SKIP", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RecvFixture r;
        r.peer.set_chunk(1000);
        r.peer.record().retry_limit = 3;
        write_file(r.path("f.bin"), c.local);
        ASSERT_SAYS(r.talk, "RINIT");
        r.offer("f.bin", c.offered);
        ASSERT_SAYS(r.talk, "CRC");
        const uint32_t asked = r.talk.frames.back().value;
        EXPECT_EQ(asked, std::min<uint32_t>(uint32_t(c.local.size()), c.offered));
        if (c.answer != NONE) {
            const Bytes &theirs = content;
            uint32_t crc = crc32(Bytes(theirs.begin(), theirs.begin() + asked));
            if (c.answer == WRONG) crc = crc32(Bytes(c.local.begin(), c.local.begin() + asked)) ^ 1u;
            r.peer.send(hex_header(T_CRC, crc));
        }
        ASSERT_SAYS(r.talk, c.reply, 120000);
        EXPECT_EQ(r.talk.frames.back().value, c.position);
        if (c.answer == NONE) {
            // Asked again after each time-out, retry_limit times, then given up.
            size_t again = 0;
            for (const Frame &f : r.talk.frames) again += f.kind != Frame::DATA && f.type == T_CRC ? 1 : 0;
            EXPECT_EQ(again, 3u) << r.talk.text;
        }
        const bool skipped = std::string(c.reply) == "SKIP";
        EXPECT_EQ((r.peer.record().flags & XF_FILE_SKIPPED) != 0, skipped);
        if (skipped) continue;
        const std::string into = c.position ? "f.bin" : "f.bi#";
        EXPECT_NE(std::string(r.peer.record().filename).find(into), std::string::npos) << r.peer.record().filename;
        r.data(c.position, Bytes(content.begin() + c.position, content.end()));
        r.peer.send(hex_header(T_EOF, 5000));
        ASSERT_SAYS(r.talk, "RINIT") << r.peer.where() << " bytes " << r.peer.record().byte_count;
        Bytes got, kept;
        read_file(r.path(into), got);
        EXPECT_EQ(got, content);
        if (c.position == 0) {
            read_file(r.path("f.bin"), kept);
            EXPECT_EQ(kept, c.local) << "the file that was there is untouched";
        }
    }
}

// A sender that offers the file again instead of answering ZCRC does not
// keep the check going: after a bounded number of requests the offer is
// taken as a new file.
TEST(ZmReceiver, ZcrcNeverAnsweredButTheOfferRepeated) {
    RecvFixture r;
    r.peer.record().retry_limit = 2;
    write_file(r.path("f.bin"), random_bytes(100, 57));
    ASSERT_SAYS(r.talk, "RINIT");
    int asked = 0;
    bool taken = false;
    for (int i = 0; i < 40 && !taken; ++i) {
        r.offer("f.bin", 5000);
        r.talk.until("RPOS", 2000);  // or a ZCRC, and silence after it
        ASSERT_FALSE(r.talk.text.empty());
        asked += r.talk.text.find("CRC") != std::string::npos;
        taken = r.talk.text.find("RPOS") != std::string::npos;
    }
    ASSERT_TRUE(taken);
    EXPECT_LE(asked, 12);
    EXPECT_EQ(r.talk.frames.back().value, 0u);
    EXPECT_NE(std::string(r.peer.record().filename).find("f.bi#"), std::string::npos);
}

// Two files of one batch with the same name from different directories
// (a/f.bin, b/f.bin) land as two files, neither spliced onto the other.
TEST(ZmReceiver, SameNameTwiceInOneBatchMakesTwoFiles) {
    RecvFixture r;
    r.peer.set_chunk(1000);
    const Bytes a = random_bytes(3000, 53), b = random_bytes(8000, 54);
    ASSERT_SAYS(r.talk, "RINIT");
    r.offer("a/f.bin", 3000);
    ASSERT_SAYS(r.talk, "RPOS");
    r.data(0, a);
    r.peer.send(hex_header(T_EOF, 3000));
    ASSERT_SAYS(r.talk, "RINIT");
    r.offer("b/f.bin", 8000);
    ASSERT_SAYS(r.talk, "CRC");
    EXPECT_EQ(r.talk.frames.back().value, 3000u);
    r.peer.send(hex_header(T_CRC, crc32(Bytes(b.begin(), b.begin() + 3000))));
    ASSERT_SAYS(r.talk, "RPOS");
    EXPECT_EQ(r.talk.frames.back().value, 0u);
    r.data(0, b);
    r.peer.send(hex_header(T_EOF, 8000));
    ASSERT_SAYS(r.talk, "RINIT");
    Bytes got_a, got_b;
    read_file(r.path("f.bin"), got_a);
    read_file(r.path("f.bi#"), got_b);
    EXPECT_EQ(got_a, a);
    EXPECT_EQ(got_b, b);
}

// A name that cannot be used here is declined (ZSKIP) with its reason kept,
// filename left at its directory; the rest of the batch arrives and the
// transfer ends as a file error.
TEST(ZmReceiver, UnusableNamesAreSkippedAndTheBatchGoesOn) {
    RecvFixture r;
    const std::string dir = r.path("");
    const struct {
        std::string name;
        uint32_t reason;
    } cases[] = {
        {"..", 123}, {".", 123}, {"", 123}, {"/", 123}, {"dir/", 123}, {"abc:", 123},
        {std::string(256 - dir.size(), 'n'), 206},
    };
    ASSERT_SAYS(r.talk, "RINIT");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.size() > 20 ? "a name that would have to be cut" : "'" + c.name + "'");
        r.offer(c.name, 10);
        ASSERT_SAYS(r.talk, "SKIP");
        EXPECT_TRUE(r.peer.record().flags & XF_FILE_SKIPPED);
        EXPECT_EQ(std::string(r.peer.record().filename), dir);
        EXPECT_EQ(dos_lasterror(), int32_t(c.reason));
        EXPECT_EQ(r.peer.status(), XFER_RUNNING);
    }
    const Bytes content = random_bytes(10, 55);
    r.offer("good.bin", 10);
    ASSERT_SAYS(r.talk, "RPOS");
    EXPECT_FALSE(r.peer.record().flags & XF_FILE_SKIPPED);
    r.data(0, content);
    r.peer.send(hex_header(T_EOF, 10));
    ASSERT_SAYS(r.talk, "RINIT");
    r.peer.send(hex_header(T_FIN, 0));
    ASSERT_SAYS(r.talk, "FIN");
    r.peer.send(Bytes{'O', 'O'});
    r.peer.run_to_end();
    EXPECT_EQ(r.peer.status(), XFER_FILE_ERROR);
    r.expect_file("good.bin", content);
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

// A file cut short (a cancel, the sender's ZFERR) keeps the data that came
// and its own date: only a complete file gets the sender's.
TEST(ZmReceiver, PartialFileKeepsItsOwnDate) {
    const std::pair<const char *, Bytes> endings[] = {
        {"cancel", repeat(0x18, 8)},
        {"ZFERR", hex_header(T_FERR, 0)},
    };
    for (const auto &e : endings) {
        SCOPED_TRACE(e.first);
        RecvFixture r;
        r.offer("p.bin", 5000, 1234567890);
        ASSERT_SAYS(r.talk, "RPOS");
        r.data(0, random_bytes(1000, 56), CRCG);
        r.talk.until("never", 50);
        r.peer.send(e.second);
        r.peer.run_to_end();
        EXPECT_NE(r.peer.status(), XFER_OK);
        Bytes got;
        read_file(r.path("p.bin"), got);
        EXPECT_EQ(got.size(), 1000u);
        EXPECT_NE(get_mtime(r.path("p.bin")), 1234567890);
    }
}

}  // namespace
