// The ZMODEM frame reader and writer against a scripted far end on the
// virtual clock: exact wire bytes both ways, round trips of every byte
// value fed in every piece size and split at every offset, the writer's
// resumption at every byte, damage, cancel runs, limits and time-outs.
// The expected wire bytes come from an encoder of the test's own with a
// bit-wise CRC, independent of the tables under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "port/xfer_port.h"
#include "support/scripted_port.h"
#include "zmodem/zm_common.h"
#include "zmodem/zm_wire.h"

namespace {

using vorn_test::ScriptedPort;
using Bytes = std::vector<uint8_t>;
using namespace zm;

constexpr uint8_t CAN = 0x18;
constexpr int32_t kLongTimeout = 18 * 3600;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- reference

// The peer encoder of the engine tests (zm_wire.h) makes the binary headers
// and the subpackets; the check bytes of a covered run, as they go out:
Bytes check_bytes(const Bytes &covered, bool crc32) {
    if (crc32) {
        const uint32_t c = zm_test::crc32(covered);
        return {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    }
    const uint16_t c = zm_test::crc16(covered);
    return {uint8_t(c >> 8), uint8_t(c)};
}

// The hex header up to its CR LF (zm_wire.h's hex_header also appends the XON).
Bytes ref_hex_header(int32_t type, uint32_t value) {
    Bytes h = zm_test::header5(type, value);
    const Bytes c = check_bytes(h, false);
    h.insert(h.end(), c.begin(), c.end());
    Bytes out{ZPAD, ZPAD, ZDLE, ZHEX};
    for (uint8_t b : h) {
        out.push_back(static_cast<uint8_t>("0123456789abcdef"[b >> 4]));
        out.push_back(static_cast<uint8_t>("0123456789abcdef"[b & 15]));
    }
    out.push_back(0x0D);
    out.push_back(0x8A);
    return out;
}

Bytes all_byte_values() {
    Bytes b(256);
    for (int i = 0; i < 256; ++i) b[size_t(i)] = static_cast<uint8_t>(i);
    return b;
}

// ---------------------------------------------------------------- harness

// One record on the scripted line with a data buffer of its own.
struct Frames {
    ScriptedPort line;
    Ftpcb &r;
    Bytes buffer;

    static ScriptedPort::Options roomy() {
        ScriptedPort::Options o;
        o.rx_queue = 1 << 15;   // a whole 8 KiB subpacket at once
        return o;
    }
    explicit Frames(size_t buffer_size = 1024) : line(roomy()), r(line.record()), buffer(buffer_size + 16, 0xEE) {
        r.buffer = buffer.data();
        r.rx_timeout = kLongTimeout;
        r.tx_timeout = kLongTimeout;
    }

    // Writes the prepared frame to the end, then sends what is still staged.
    int32_t write() {
        int32_t result = XFER_BYTE_LATER;
        for (int i = 0; i < 100000 && result == XFER_BYTE_LATER; ++i) result = zm_writeframe(&r);
        flush();
        return result;
    }
    void flush() {
        if (r.tx_count == 0) return;
        r.tx_limit = r.tx_count;
        uint8_t unused = 0;
        EXPECT_EQ(xfer_putbyte(&r, &unused), XFER_BYTE_LATER);
    }
    Bytes written() {
        flush();
        return line.take();
    }

    void prepare_subpacket(const uint8_t *data, int32_t len, uint8_t end, bool crc32) {
        r.wr_end = end;
        r.wr_len = len;
        r.wr_data = const_cast<uint8_t *>(data);
        r.wr_prefix_len = 0;
        r.wr_suffix_len = 0;
        r.flags &= ~(XF_WR_HEX | XF_WR_CRC32);
        r.flags |= XF_WR_START | XF_WR_CRC | (crc32 ? XF_WR_CRC32 : 0);
    }

    void start_header() {
        r.flags |= XF_RD_START;
        r.flags &= ~XF_RD_DATA;
    }
    void start_data(int32_t limit) {
        r.flags |= XF_RD_START | XF_RD_DATA;
        r.rd_limit = limit;
    }
    // Bytes we have not yet taken, in the queue or in the byte layer.
    bool input_left() {
        return line.ours().rx_waiting > 0 || r.rx_index < r.rx_count;
    }
    // Reads on until a result or until every byte played so far is taken.
    int32_t read() {
        for (int i = 0; i < 1000000; ++i) {
            const int32_t result = zm_readframe(&r);
            if (result != ZRD_PENDING) return result;
            if (!input_left()) return ZRD_PENDING;
        }
        ADD_FAILURE() << "reader does not stop";
        return ZRD_PENDING;
    }
    Bytes header() const { return Bytes(r.rx_hdr, r.rx_hdr + 5); }
    Bytes data() const { return Bytes(buffer.begin(), buffer.begin() + r.rd_limit); }
};

// ---------------------------------------------------------------- writer vectors

struct HeaderVector {
    const char *name;
    int32_t type;
    uint32_t value;
    bool crc32;
    Bytes wire;
};

std::vector<HeaderVector> header_vectors() {
    return {
        {"ZRINIT hex", ZRINIT, 0x27000000u, false,
         cat({{0x2A, 0x2A, 0x18, 0x42}, text("0100000027fed4"), {0x0D, 0x8A}})},
        {"ZRQINIT hex", ZRQINIT, 0, false, cat({{0x2A, 0x2A, 0x18, 0x42}, text("00000000000000"), {0x0D, 0x8A}})},
        {"ZFILE CRC-16", ZFILE, 0x01000000u, false, {0x2A, 0x2A, 0x18, 0x41, 0x04, 0x00, 0x00, 0x00, 0x01, 0x99, 0x27}},
        {"ZFILE CRC-32", ZFILE, 0x01000000u, true,
         {0x2A, 0x2A, 0x18, 0x43, 0x04, 0x00, 0x00, 0x00, 0x01, 0x4B, 0x61, 0xA5, 0x44}},
    };
}

TEST(ZmWriter, HeadersGoOutAsTheExamplesShow) {
    for (const HeaderVector &v : header_vectors()) {
        SCOPED_TRACE(v.name);
        Frames f;
        f.r.flags = v.crc32 ? XF_ZM_CRC32 : 0;
        zm_setheader(v.type, v.value, &f.r);
        EXPECT_EQ(f.r.state, ZM_RECV_WRITE);
        ASSERT_EQ(f.write(), XFER_BYTE_DONE);
        EXPECT_EQ(f.written(), v.wire);
        EXPECT_EQ(f.r.tx_hdr[0], v.type);
        EXPECT_EQ(f.r.flags & (XF_WR_CRC | XF_WR_CRC_DUE | XF_WR_START), 0u);
    }
}

TEST(ZmWriter, SenderHeadersSetTheSendersState) {
    Frames f;
    f.r.flags = XF_ZM_SENDER | XF_RD_DATA;
    zm_setheader(ZRQINIT, 0, &f.r);
    EXPECT_EQ(f.r.state, ZM_SEND_HEADER);
    EXPECT_EQ(f.r.flags & XF_RD_DATA, 0u);
}

struct SubpacketVector {
    const char *name;
    Bytes data;
    uint8_t end;
    bool crc32;
    Bytes wire;
};

std::vector<SubpacketVector> subpacket_vectors() {
    const Bytes specials{0x10, 0x11, 0x13, 0x18, 0x91, 0x93, 0x90, 0x0D};
    return {
        {"abc CRC-16", text("abc"), ZCRCE, false, {0x61, 0x62, 0x63, 0x18, 0x68, 0x69, 0xBA}},
        {"abc CRC-32", text("abc"), ZCRCE, true, {0x61, 0x62, 0x63, 0x18, 0x68, 0x3A, 0x81, 0x34, 0xE4}},
        {"escape set", specials, ZCRCW, false,
         cat({{0x18, 0x50, 0x18, 0x51, 0x18, 0x53, 0x18, 0x58, 0x18, 0xD1, 0x18, 0xD3, 0x90, 0x0D, 0x18, ZCRCW},
              check_bytes(cat({specials, {ZCRCW}}), false)})},
        {"empty CRC-16", {}, ZCRCG, false, cat({{0x18, ZCRCG}, check_bytes({ZCRCG}, false)})},
        {"empty CRC-32", {}, ZCRCQ, true, cat({{0x18, ZCRCQ}, check_bytes({ZCRCQ}, true)})},
    };
}

TEST(ZmWriter, SubpacketsGoOutAsTheExamplesShow) {
    for (const SubpacketVector &v : subpacket_vectors()) {
        SCOPED_TRACE(v.name);
        Frames f;
        f.prepare_subpacket(v.data.data(), int32_t(v.data.size()), v.end, v.crc32);
        ASSERT_EQ(f.write(), XFER_BYTE_DONE);
        EXPECT_EQ(f.written(), v.wire);
        EXPECT_EQ(f.r.flags & (XF_WR_CRC | XF_WR_CRC_DUE), 0u);
    }
}

// "OO" as the sender prepares it, after a header: no CRC, no suffix, and
// tx_hdr keeps the type of that header.
TEST(ZmWriter, ClosingOOIsTwoRawBytes) {
    Frames f;
    zm_setheader(ZFIN, 0, &f.r);
    ASSERT_EQ(f.write(), XFER_BYTE_DONE);
    f.written();
    static const uint8_t oo[2] = {0x4F, 0x4F};
    f.r.wr_prefix = const_cast<uint8_t *>(oo);
    f.r.wr_prefix_len = 2;
    f.r.wr_len = 0;
    f.r.wr_suffix_len = 0;
    f.r.wr_end = 0;
    f.r.flags |= XF_WR_START;
    ASSERT_EQ(f.write(), XFER_BYTE_DONE);
    EXPECT_EQ(f.written(), (Bytes{0x4F, 0x4F}));
    EXPECT_EQ(f.r.tx_hdr[0], ZFIN);
}

// ---------------------------------------------------------------- reader vectors

TEST(ZmReader, HeadersDecodeAsTheExamplesShow) {
    for (const HeaderVector &v : header_vectors()) {
        SCOPED_TRACE(v.name);
        Frames f;
        f.line.push(v.wire);
        f.start_header();
        ASSERT_EQ(f.read(), ZRD_HEADER);
        EXPECT_EQ(f.header(), zm_test::header5(v.type, v.value));
        EXPECT_EQ(f.r.rd_format, v.wire[3]);
        EXPECT_FALSE(f.input_left());
    }
}

TEST(ZmReader, HexHeaderVariants) {
    struct Case {
        const char *name;
        Bytes wire;
        int32_t result;
    };
    const Bytes zrinit = text("0100000027fed4");
    const Case cases[] = {
        {"upper-case digits", cat({{0x2A, 0x2A, 0x18, 0x42}, text("0100000027FED4"), {0x0D, 0x8A}}), ZRD_BAD_FRAME},
        {"single pad", cat({{0x2A, 0x18, 0x42}, zrinit, {0x0D, 0x8A}}), ZRD_HEADER},
        {"many pads, noise before", cat({text("xyz\r\n"), {0x2A, 0x2A, 0x2A, 0x2A, 0x18, 0x42}, zrinit, {0x0D, 0x8A}}),
         ZRD_HEADER},
        {"no CR LF (next byte ends it)", cat({{0x2A, 0x2A, 0x18, 0x42}, zrinit, text("*")}), ZRD_HEADER},
        {"flow control inside", cat({{0x2A, 0x11, 0x2A, 0x18, 0x13, 0x42}, text("0100"), {0x91}, text("000027fe"),
                                     {0x93}, text("d4"), {0x0D, 0x8A}}),
         ZRD_HEADER},
        {"CRC error", cat({{0x2A, 0x2A, 0x18, 0x42}, text("0100000027fed5"), {0x0D, 0x8A}}), ZRD_BAD_FRAME},
        {"CAN in the digits", cat({{0x2A, 0x2A, 0x18, 0x42}, text("010000"), {CAN}, text("0027fed4")}), ZRD_BAD_FRAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frames f;
        f.line.push(c.wire);
        f.start_header();
        ASSERT_EQ(f.read(), c.result);
        if (c.result == ZRD_HEADER) {
            EXPECT_EQ(f.header(), zm_test::header5(ZRINIT, 0x27000000u));
            EXPECT_EQ(f.r.rd_format, 'B');
        }
    }
}

TEST(ZmReader, SubpacketsDecodeAsTheExamplesShow) {
    for (const SubpacketVector &v : subpacket_vectors()) {
        SCOPED_TRACE(v.name);
        Frames f;
        f.r.rd_format = v.crc32 ? 'C' : 'A';
        f.line.push(v.wire);
        f.start_data(1024);
        ASSERT_EQ(f.read(), v.end);
        EXPECT_EQ(f.r.rd_limit, int32_t(v.data.size()));
        EXPECT_EQ(f.data(), v.data);
        EXPECT_FALSE(f.input_left());
    }
}

// ---------------------------------------------------------------- round trips

// One frame of a conversation: what the writer is given, what the reader
// must deliver.
struct Frame {
    bool data;        // a data subpacket (else a header)
    bool hex;         // header: hex form
    int32_t type;     // header type
    uint32_t value;
    Bytes payload;    // subpacket data
    uint8_t end;      // subpacket end code
};

struct Conversation {
    bool crc32;
    bool esc_all;
    std::vector<Frame> frames;
};

Bytes reference_wire(const Conversation &c) {
    Bytes out;
    for (const Frame &f : c.frames) {
        Bytes w = f.data ? zm_test::subpacket(f.payload, f.end, c.crc32, c.esc_all)
                 : f.hex ? ref_hex_header(f.type, f.value)
                         : zm_test::bin_header(f.type, f.value, c.crc32, c.esc_all);
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

// The same conversation through zm_setheader / the sender's subpacket
// preparation and zm_writeframe.
Bytes written_wire(const Conversation &c) {
    Frames f;
    Bytes out;
    for (const Frame &frame : c.frames) {
        f.r.flags = (c.crc32 ? XF_ZM_CRC32 : 0) | (c.esc_all ? XF_WR_ESC_ALL : 0);
        if (frame.data) f.prepare_subpacket(frame.payload.data(), int32_t(frame.payload.size()), frame.end, c.crc32);
        else zm_setheader(frame.type, frame.value, &f.r);
        EXPECT_EQ(f.write(), XFER_BYTE_DONE);
        const Bytes w = f.written();
        out.insert(out.end(), w.begin(), w.end());
    }
    return out;
}

// Plays the wire in pieces (a piece of 0 stands for the rest), reading all
// that can be read after each, and checks every frame in order.
void read_conversation(const Conversation &c, const Bytes &wire, const std::vector<size_t> &pieces) {
    Frames f;
    size_t next = 0, at = 0, piece = 0;
    auto start = [&] {
        if (next >= c.frames.size()) return;
        if (c.frames[next].data) f.start_data(1024);
        else f.start_header();
    };
    start();
    while (at < wire.size()) {
        size_t n = pieces[piece < pieces.size() ? piece : pieces.size() - 1];
        ++piece;
        if (n == 0 || n > wire.size() - at) n = wire.size() - at;
        f.line.push(Bytes(wire.begin() + std::ptrdiff_t(at), wire.begin() + std::ptrdiff_t(at + n)));
        at += n;
        for (int32_t result; next < c.frames.size() && (result = f.read()) != ZRD_PENDING; ++next, start()) {
            const Frame &frame = c.frames[next];
            SCOPED_TRACE(testing::Message() << "frame " << next);
            if (frame.data) {
                ASSERT_EQ(result, frame.end);
                ASSERT_EQ(f.data(), frame.payload);
            } else {
                ASSERT_EQ(result, ZRD_HEADER);
                ASSERT_EQ(f.header(), zm_test::header5(frame.type, frame.value));
                ASSERT_EQ(f.r.rd_format, frame.hex ? 'B' : c.crc32 ? 'C' : 'A');
            }
        }
    }
    EXPECT_EQ(next, c.frames.size()) << "frames left unread";
    EXPECT_FALSE(f.input_left());
}

std::vector<Conversation> conversations() {
    Bytes values = all_byte_values();
    Bytes reversed(values.rbegin(), values.rend());
    std::vector<Conversation> out;
    for (bool crc32 : {false, true}) {
        for (bool esc_all : {false, true}) {
            out.push_back({crc32, esc_all,
                           {{false, true, ZRINIT, 0x27000000u, {}, 0},
                            {false, false, ZFILE, 0x18111391u, {}, 0},
                            {true, false, 0, 0, values, ZCRCW},
                            {false, false, ZDATA, 0x7F10FF0Du, {}, 0},
                            {true, false, 0, 0, reversed, ZCRCG},
                            {true, false, 0, 0, {}, ZCRCQ},
                            {true, false, 0, 0, Bytes{ZPAD, ZDLE, ZHEX, ZPAD, ZPAD}, ZCRCE},
                            {false, true, ZEOF, 0x93909118u, {}, 0}}});
        }
    }
    return out;
}

std::string describe(const Conversation &c) {
    return std::string(c.crc32 ? "CRC-32" : "CRC-16") + (c.esc_all ? ", escape all" : "");
}

TEST(ZmRoundTrip, WriterMatchesTheReferenceEncoding) {
    for (const Conversation &c : conversations()) {
        SCOPED_TRACE(describe(c));
        const Bytes wire = reference_wire(c);
        EXPECT_EQ(written_wire(c), wire);
        if (c.esc_all) {
            for (size_t i = 0; i < wire.size(); ++i) {
                // outside the hex headers' CR LF, no control byte but ZDLE
                // goes out bare
                if ((wire[i] & 0x60) == 0 && wire[i] != ZDLE && wire[i] != 0x0D && wire[i] != 0x8A)
                    ADD_FAILURE() << "bare control byte at " << i;
            }
        }
    }
}

TEST(ZmRoundTrip, ReaderTakesEveryPieceSize) {
    for (const Conversation &c : conversations()) {
        SCOPED_TRACE(describe(c));
        const Bytes wire = reference_wire(c);
        for (size_t piece : {size_t(1), size_t(7), size_t(50), size_t(0)}) {
            SCOPED_TRACE(testing::Message() << piece << " bytes per read");
            read_conversation(c, wire, {piece});
        }
    }
}

TEST(ZmRoundTrip, ReaderSplitAtEveryOffset) {
    for (const Conversation &c : conversations()) {
        SCOPED_TRACE(describe(c));
        const Bytes wire = reference_wire(c);
        for (size_t split = 1; split < wire.size(); ++split) {
            SCOPED_TRACE(testing::Message() << "split at " << split);
            read_conversation(c, wire, {split, 0});
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// ---------------------------------------------------------------- writer resumption

// The byte layer refuses the byte at each position k of each frame in turn
// (chunks opened with just enough room to end there), or fails there (the
// port gone while the chunk is written) and the engine calls again once the
// port is back: the writer stops with exactly the bytes before k taken, and
// the wire in the end is unchanged.
TEST(ZmWriter, ResumesAtEveryRefusedByte) {
    for (const Conversation &c : conversations()) {
        SCOPED_TRACE(describe(c));
        for (const Frame &frame : c.frames) {
            const Bytes expected = reference_wire({c.crc32, c.esc_all, {frame}});
            for (size_t k = 0; k < expected.size(); ++k) {
                for (bool fail : {false, true}) {
                    if (k == 0 && !fail) continue;
                    SCOPED_TRACE(testing::Message() << "frame type " << frame.type << ", byte " << k
                                                    << (fail ? ", port fails" : ", refused"));
                    Frames f;
                    f.r.flags = (c.crc32 ? XF_ZM_CRC32 : 0) | (c.esc_all ? XF_WR_ESC_ALL : 0);
                    if (frame.data)
                        f.prepare_subpacket(frame.payload.data(), int32_t(frame.payload.size()), frame.end, c.crc32);
                    else
                        zm_setheader(frame.type, frame.value, &f.r);
                    size_t taken = 0, last = 0;
                    if (k == 0) f.r.port = ScriptedPort::kClosedPort;
                    while (taken < k) {
                        last = std::min<size_t>(50, k - taken);
                        f.r.tx_limit = int32_t(last);
                        f.r.tx_count = 0;
                        taken += last;
                        if (fail && taken == k) f.r.port = ScriptedPort::kClosedPort;
                        const int32_t result = zm_writeframe(&f.r);
                        ASSERT_EQ(result, fail && taken == k ? XFER_BYTE_FAILED : XFER_BYTE_LATER);
                    }
                    if (fail) {
                        ASSERT_EQ(zm_writeframe(&f.r), XFER_BYTE_FAILED);  // still gone: fails again
                        f.r.port = ScriptedPort::kOurPort;
                    }
                    Bytes wire = f.line.take();
                    EXPECT_EQ(wire.size(), fail ? taken - last : taken);
                    ASSERT_EQ(f.write(), XFER_BYTE_DONE);
                    const Bytes rest = f.written();
                    wire.insert(wire.end(), rest.begin(), rest.end());
                    ASSERT_EQ(wire, expected);
                }
            }
        }
    }
}

// A subpacket larger than the room in the transmit queue goes to the port
// in runs that fill the room each time; a run that ends inside an escape
// pair, or inside the end code, resumes with the very next wire byte, and
// a port that fails between runs makes the writer fail.
TEST(ZmWriter, RunsFillTheRoomAndResumeAtTheExactByte) {
    Bytes data;
    for (int i = 0; i < 1024; ++i) data.push_back(uint8_t(i * 7 + (i >> 3)));  // every value, escapes spread out
    for (bool crc32 : {false, true}) {
        for (int32_t room : {128, 129, 300, 1023}) {
            SCOPED_TRACE(testing::Message() << (crc32 ? "CRC-32" : "CRC-16") << ", room " << room);
            const Bytes expected = zm_test::subpacket(data, ZCRCG, crc32, false);
            ScriptedPort::Options o;
            o.tx_queue = room;
            ScriptedPort line(o);
            Ftpcb &r = line.record();
            r.tx_timeout = kLongTimeout;
            r.wr_end = ZCRCG;
            r.wr_len = int32_t(data.size());
            r.wr_data = data.data();
            r.flags = XF_WR_START | XF_WR_CRC | (crc32 ? XF_WR_CRC32 | XF_ZM_CRC32 : 0);
            Bytes wire;
            int32_t result = XFER_BYTE_LATER;
            for (int call = 0; call < 100 && result == XFER_BYTE_LATER; ++call) {
                const uint32_t before = line.counters().writes;
                result = zm_writeframe(&r);
                const Bytes piece = line.take();
                wire.insert(wire.end(), piece.begin(), piece.end());
                ASSERT_EQ(Bytes(expected.begin(), expected.begin() + std::min(wire.size(), expected.size())),
                          Bytes(wire.begin(), wire.begin() + std::min(wire.size(), expected.size())));
                if (expected.size() - (wire.size() - piece.size()) >= 128) {
                    // a run: one write that fills the room
                    EXPECT_EQ(line.counters().writes, before + 1);
                    EXPECT_EQ(piece.size(), std::min<size_t>(size_t(room), expected.size() - (wire.size() - piece.size())));
                    EXPECT_EQ(r.tx_count, 0);
                }
            }
            ASSERT_EQ(result, XFER_BYTE_DONE);
            if (r.tx_count != 0) {
                r.tx_limit = r.tx_count;
                uint8_t unused = 0;
                EXPECT_EQ(xfer_putbyte(&r, &unused), XFER_BYTE_LATER);
                const Bytes rest = line.take();
                wire.insert(wire.end(), rest.begin(), rest.end());
            }
            EXPECT_EQ(wire, expected);
            EXPECT_EQ(r.flags & (XF_WR_CRC | XF_WR_CRC_DUE), 0u);

            // The same subpacket with the port gone after the first run.
            ScriptedPort again(o);
            Ftpcb &q = again.record();
            q.tx_timeout = kLongTimeout;
            q.wr_end = ZCRCG;
            q.wr_len = int32_t(data.size());
            q.wr_data = data.data();
            q.flags = r.flags | XF_WR_START | XF_WR_CRC | (crc32 ? XF_WR_CRC32 : 0);
            ASSERT_EQ(zm_writeframe(&q), XFER_BYTE_LATER);
            q.port = ScriptedPort::kClosedPort;
            EXPECT_EQ(zm_writeframe(&q), XFER_BYTE_FAILED);
            EXPECT_NE(q.port_error, 0);
        }
    }
}

// A subpacket that has arrived whole is read in one call, through every
// chunk the byte layer fetches; the bytes after it stay for the next call.
// Between frames a fetched chunk still waits for the next call.
TEST(ZmReader, AWholeSubpacketInOneCall) {
    Bytes data;
    for (int i = 0; i < 1024; ++i) data.push_back(uint8_t(i * 7 + (i >> 3)));
    for (bool crc32 : {false, true}) {
        SCOPED_TRACE(crc32 ? "CRC-32" : "CRC-16");
        Frames f;
        f.r.rd_format = crc32 ? ZBIN32 : ZBIN;
        const Bytes next = zm_test::bin_header(ZEOF, 1024, crc32, false);
        f.line.push(cat({zm_test::subpacket(data, ZCRCE, crc32, false), next}));
        f.start_data(1024);
        EXPECT_EQ(zm_readframe(&f.r), ZCRCE);
        EXPECT_EQ(f.data(), data);
        f.start_header();
        EXPECT_EQ(f.read(), ZRD_HEADER);
        EXPECT_EQ(f.header(), (Bytes{ZEOF, 0x00, 0x04, 0x00, 0x00}));
    }
}

// A subpacket waiting whole in the port's queue is read in long runs, not
// in the byte layer's 50-byte chunks: a few port reads per KiB, and the
// same data however the escapes fall against the ends of the runs (every
// byte value, so ZDLE pairs, flow control and ZRUB escapes all occur, and
// subpacket lengths that put a split escape at the end of a run).  The
// bytes after the subpacket are read as the next frame.
TEST(ZmReader, AWaitingSubpacketIsReadInLongRuns) {
    for (bool crc32 : {false, true}) {
        for (bool esc_all : {false, true}) {
            for (size_t len : {size_t(1024), size_t(1023), size_t(700), size_t(8192)}) {
                SCOPED_TRACE(testing::Message() << (crc32 ? "CRC-32" : "CRC-16") << (esc_all ? ", escape all" : "")
                                                << ", " << len << " bytes");
                Bytes data;
                for (size_t i = 0; i < len; ++i) data.push_back(uint8_t(i * 131 + (i >> 8)));
                Frames f(8192);
                f.r.rd_format = crc32 ? ZBIN32 : ZBIN;
                const Bytes next = zm_test::bin_header(ZEOF, uint32_t(len), crc32, false);
                const Bytes wire = zm_test::subpacket(data, ZCRCG, crc32, esc_all);
                f.line.push(cat({wire, next}));
                const uint32_t reads_before = f.line.counters().reads;
                f.start_data(8192);
                EXPECT_EQ(f.read(), ZCRCG);
                EXPECT_EQ(Bytes(f.buffer.begin(), f.buffer.begin() + f.r.rd_limit), data);
                const uint32_t reads = f.line.counters().reads - reads_before;
                EXPECT_LE(reads, 2u + wire.size() / 1024) << "port reads for the subpacket";
                f.start_header();
                EXPECT_EQ(f.read(), ZRD_HEADER);
                EXPECT_EQ(f.header()[0], ZEOF);
            }
        }
    }
}

// ---------------------------------------------------------------- reader details

// A data subpacket as the line carries it (escapes, flow control, CAN runs
// written out by hand), its CRC over the data it stands for.
Bytes subpacket_wire(const Bytes &body, const Bytes &data, uint8_t end, bool crc32) {
    return cat({body, {ZDLE, end}, [&] {
                    Bytes check;
                    zm_test::put(check, check_bytes(cat({data, {end}}), crc32), false);
                    return check;
                }()});
}

struct DataCase {
    const char *name;
    Bytes body;       // the wire before the end code
    Bytes data;       // what it stands for
    int32_t result;   // the end code, or a ZRD_ result
};

void read_data_cases(const std::vector<DataCase> &cases) {
    for (bool crc32 : {false, true}) {
        for (const DataCase &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (crc32 ? ", CRC-32" : ", CRC-16"));
            Frames f;
            f.r.rd_format = crc32 ? 'C' : 'A';
            f.line.push(subpacket_wire(c.body, c.data, ZCRCW, crc32));
            f.start_data(1024);
            const int32_t result = f.read();
            EXPECT_EQ(result, c.result);
            if (result == ZCRCW) {
                EXPECT_EQ(f.data(), c.data);
            }
        }
    }
}

TEST(ZmReader, EscapesAndFlowControlInData) {
    read_data_cases({
        {"escapes", {ZDLE, 0x6C, ZDLE, 0x6D, ZDLE, 0x51, ZDLE, 0x41, ZDLE, 0x61, ZDLE, 0x58}, {0x7F, 0xFF, 0x11, 0x01, 0x61, 0x18},
         ZCRCW},
        {"flow control dropped", {0x11, 'a', 0x13, 0x91, 'b', 0x93}, text("ab"), ZCRCW},
        {"XON after ZDLE ends the escape", {ZDLE, 0x11, 0x41}, {0x41}, ZCRCW},
        {"bare control bytes are data", {0x00, 0x01, 0x0D, 0x90, 0x98, 0x7F, 0xFF}, {0x00, 0x01, 0x0D, 0x90, 0x98, 0x7F, 0xFF},
         ZCRCW},
        {"three CANs are noise", {'a', 'b', CAN, CAN, CAN, 'x'}, text("abx"), ZCRCW},
        {"four CANs are noise", {'a', 'b', CAN, CAN, CAN, CAN, 'x'}, text("abx"), ZCRCW},
        {"five CANs cancel", {'a', 'b', CAN, CAN, CAN, CAN, CAN, 'x'}, text("abx"), ZRD_CANCELED},
    });
}

// Flow-control bytes between any two bytes of a header, in every form.
TEST(ZmReader, FlowControlAnywhereInAHeader) {
    const Bytes forms[] = {ref_hex_header(ZRPOS, 0x00123456u), zm_test::bin_header(ZRPOS, 0x00123456u, false),
                           zm_test::bin_header(ZRPOS, 0x00123456u, true)};
    for (const Bytes &wire : forms) {
        for (size_t at = 1; at + 2 < wire.size(); ++at) {   // not into the hex header's CR LF
            for (uint8_t flow : {uint8_t(0x11), uint8_t(0x13), uint8_t(0x91), uint8_t(0x93)}) {
                SCOPED_TRACE(testing::Message() << "form " << wire[3] << ", byte " << int(flow) << " at " << at);
                // Built byte by byte: g++ 12 at -m32 takes an insert in
                // the middle for an overflow (-Wstringop-overflow).
                Bytes damaged;
                for (size_t i = 0; i < wire.size(); ++i) {
                    if (i == at) damaged.push_back(flow);
                    damaged.push_back(wire[i]);
                }
                Frames f;
                f.line.push(damaged);
                f.start_header();
                ASSERT_EQ(f.read(), ZRD_HEADER);
                EXPECT_EQ(f.header(), zm_test::header5(ZRPOS, 0x00123456u));
            }
        }
    }
}

TEST(ZmReader, CancelRunsBetweenFrames) {
    const Bytes header = ref_hex_header(ZRINIT, 0x27000000u);
    struct Case {
        const char *name;
        Bytes wire;
        int32_t result;
    };
    const Case cases[] = {
        {"four CANs and any byte", {CAN, CAN, CAN, CAN, 'x'}, ZRD_CANCELED},
        {"five CANs", {CAN, CAN, CAN, CAN, CAN}, ZRD_CANCELED},
        {"four CANs wait for one more byte", {CAN, CAN, CAN, CAN}, ZRD_PENDING},
        {"three CANs, then a header", cat({{CAN, CAN, CAN}, header}), ZRD_HEADER},
        {"ZPAD ZDLE ZDLE counts as two", {ZPAD, ZDLE, ZDLE, CAN, CAN, 'x'}, ZRD_CANCELED},
        {"ZPAD ZDLE ZDLE CAN, then a header", cat({{ZPAD, ZDLE, ZDLE, CAN}, header}), ZRD_HEADER},
        {"CAN inside a hex header", cat({Bytes(header.begin(), header.begin() + 8), {CAN, CAN, CAN, CAN, CAN}}),
         ZRD_BAD_FRAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frames f;
        f.line.push(c.wire);
        f.start_header();
        EXPECT_EQ(f.read(), c.result);
        if (c.result == ZRD_HEADER) {
            EXPECT_EQ(f.header(), zm_test::header5(ZRINIT, 0x27000000u));
        }
    }
}

// Inside binary header bytes the first ZDLE only opens an escape.
TEST(ZmReader, CancelRunsInsideABinaryHeader) {
    for (size_t cans : {4u, 5u}) {
        SCOPED_TRACE(cans);
        Frames f;
        f.line.push(cat({{ZPAD, ZPAD, ZDLE, ZBIN, 0x09}, Bytes(cans, CAN), {'x'}}));
        f.start_header();
        EXPECT_EQ(f.read(), cans == 5 ? ZRD_CANCELED : ZRD_PENDING);
    }
}

// An end code is damage in a header and among a subpacket's check bytes.
TEST(ZmReader, EndCodeOutOfPlaceIsABadFrame) {
    for (bool crc32 : {false, true}) {
        SCOPED_TRACE(crc32);
        Frames header;
        header.line.push({ZPAD, ZPAD, ZDLE, crc32 ? ZBIN32 : ZBIN, 0x09, 0x00, ZDLE, ZCRCE, 0x00, 0x00, 0x00, 0x00, 0x00});
        header.start_header();
        EXPECT_EQ(header.read(), ZRD_BAD_FRAME);

        Frames data;
        data.r.rd_format = crc32 ? 'C' : 'A';
        data.line.push({'a', ZDLE, ZCRCG, 0x00, ZDLE, ZCRCE, 0x00, 0x00, 0x00, 0x00, 0x00});
        data.start_data(1024);
        EXPECT_EQ(data.read(), ZRD_BAD_FRAME);
    }
}

// A data subpacket after a hex header is binary with CRC-16, in buffer.
TEST(ZmReader, DataAfterAHexHeaderIsBinaryCrc16) {
    Frames f;
    f.line.push(cat({ref_hex_header(ZDATA, 0), zm_test::subpacket(text("abc"), ZCRCE, false)}));
    f.start_header();
    ASSERT_EQ(f.read(), ZRD_HEADER);
    ASSERT_EQ(f.r.rd_format, 'B');
    f.start_data(1024);
    EXPECT_EQ(f.read(), ZCRCE);
    EXPECT_EQ(f.data(), text("abc"));
    EXPECT_EQ(f.header(), zm_test::header5(ZDATA, 0));
}

// Exactly rd_limit bytes fit; one more gives ZRD_TOO_LONG and nothing is
// stored past the limit.  Limits above 1024 work with a buffer to match.
TEST(ZmReader, SubpacketLimit) {
    struct Case {
        int32_t limit;
        size_t length;
        int32_t result;
    };
    const Case cases[] = {{1024, 1024, ZCRCG}, {1024, 1025, ZRD_TOO_LONG}, {8192, 8192, ZCRCG},
                          {8192, 8193, ZRD_TOO_LONG}, {0, 0, ZCRCG},       {0, 1, ZRD_TOO_LONG},
                          {5, 5, ZCRCG},         {5, 6, ZRD_TOO_LONG}};
    for (const Case &c : cases) {
        for (bool crc32 : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.limit << " " << c.length << " " << crc32);
            Frames f(size_t(c.limit));
            const Bytes data(c.length, 'x');
            f.r.rd_format = crc32 ? 'C' : 'A';
            f.line.push(zm_test::subpacket(data, ZCRCG, crc32));
            f.start_data(c.limit);
            EXPECT_EQ(f.read(), c.result);
            if (c.result == ZCRCG) {
                EXPECT_EQ(f.r.rd_limit, c.limit);
                EXPECT_EQ(f.data(), data);
            }
            for (size_t i = size_t(c.limit); i < f.buffer.size(); ++i) ASSERT_EQ(f.buffer[i], 0xEE) << i;
        }
    }
}

// Once the receiver has prepared ZFIN, any byte ends the reading; the
// sender reads the same byte as usual.
TEST(ZmReader, AnyByteAfterTheReceiversZfinFinishes) {
    for (bool sender : {false, true}) {
        SCOPED_TRACE(sender);
        Frames f;
        f.r.flags = sender ? XF_ZM_SENDER : 0;
        zm_setheader(ZFIN, 0, &f.r);
        f.line.push({'O'});
        f.start_header();
        EXPECT_EQ(f.read(), sender ? ZRD_PENDING : ZRD_FINISHED);
    }
}

// Silence: pending until rx_timeout ticks have passed since the frame
// started or since the last byte, then a failure; on the virtual clock.
TEST(ZmReader, TimesOutAfterSilence) {
    Frames f;
    f.r.rx_timeout = 18;   // one second
    f.start_header();
    const uint64_t t0 = clock_now_us();
    int32_t result = ZRD_PENDING;
    for (int i = 0; i < 1000 && result == ZRD_PENDING; ++i) result = zm_readframe(&f.r);
    EXPECT_EQ(result, ZRD_FAILED);
    EXPECT_GE(clock_now_us() - t0, 1000000u);
    EXPECT_LE(clock_now_us() - t0, 1020000u);

    // a byte half way re-arms the timer; its frame goes on after the failure
    f.start_header();
    const uint64_t t1 = clock_now_us();
    f.line.push_after(500, {ZPAD});
    result = ZRD_PENDING;
    for (int i = 0; i < 1000 && result == ZRD_PENDING; ++i) result = zm_readframe(&f.r);
    EXPECT_EQ(result, ZRD_FAILED);
    EXPECT_GE(clock_now_us() - t1, 1500000u);
    EXPECT_LE(clock_now_us() - t1, 1540000u);
    EXPECT_EQ(f.r.rd_state, ZM_RD_PAD);
}

// ---------------------------------------------------------------- damage

// No single-bit flip of a header or a short subpacket is ever delivered as
// a good frame with other content (the flips the reader masks off, such as
// the high bit of a hex digit, may still give the original frame).
TEST(ZmReader, NoSingleBitFlipPassesAsGood) {
    struct Case {
        const char *name;
        Bytes wire;
        bool data;
        int32_t format;
        Bytes content;
    };
    const Bytes abc = Bytes{'a', 0x11, 'c', 0x18};
    const Case cases[] = {
        {"hex header", ref_hex_header(ZRPOS, 0x8091A2B3u), false, 0, zm_test::header5(ZRPOS, 0x8091A2B3u)},
        {"binary CRC-16 header", zm_test::bin_header(ZRPOS, 0x8091A2B3u, false), false, 0,
         zm_test::header5(ZRPOS, 0x8091A2B3u)},
        {"binary CRC-32 header", zm_test::bin_header(ZRPOS, 0x8091A2B3u, true), false, 0,
         zm_test::header5(ZRPOS, 0x8091A2B3u)},
        {"CRC-16 subpacket", zm_test::subpacket(abc, ZCRCG, false), true, 'A', abc},
        {"CRC-32 subpacket", zm_test::subpacket(abc, ZCRCG, true), true, 'C', abc},
    };
    for (const Case &c : cases) {
        for (size_t bit = 0; bit < c.wire.size() * 8; ++bit) {
            SCOPED_TRACE(testing::Message() << c.name << ", bit " << bit);
            Bytes damaged = c.wire;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            Frames f;
            f.r.rd_format = c.format;
            f.line.push(damaged);
            if (c.data) f.start_data(1024);
            else f.start_header();
            const int32_t result = f.read();
            if (result == ZRD_HEADER) {
                EXPECT_FALSE(c.data);
                EXPECT_EQ(f.header(), c.content);
            } else if (result >= ZCRCE && result <= ZCRCW) {
                EXPECT_TRUE(c.data);
                EXPECT_EQ(f.data(), c.content);
            } else {
                EXPECT_TRUE(result == ZRD_BAD_FRAME || result == ZRD_PENDING || result == ZRD_TOO_LONG) << result;
            }
        }
    }
}

// ---------------------------------------------------------------- names

TEST(ZmNames, EveryReaderStateAndHeaderTypeIsNamed) {
    const int32_t states[] = {ZM_RD_HUNT, ZM_RD_FORMAT, ZM_RD_BIN16, ZM_RD_BIN32, ZM_RD_HEX,
                              ZM_RD_HEX_END, ZM_RD_HEX_CR, ZM_RD_PAD, ZM_RD_CANCEL, ZM_RD_RESTART};
    std::vector<std::string> seen;
    for (int32_t s : states) seen.push_back(zm_reader_state_name(s));
    for (int32_t t = ZRQINIT; t <= ZCOMMAND; ++t) seen.push_back(zm_header_name(t));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NE(seen[i], "?") << i;
        for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]);
    }
    EXPECT_STREQ(zm_header_name(ZRPOS), "ZRPOS");
    EXPECT_STREQ(zm_reader_state_name(5), "?");
    EXPECT_STREQ(zm_header_name(19), "?");
    EXPECT_STREQ(zm_header_name(-1), "?");
}

}  // namespace
