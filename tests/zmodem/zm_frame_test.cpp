// The ZMODEM frame reader and writer against a scripted far end on the
// virtual clock: exact wire bytes both ways, round trips of every byte
// value fed in every piece size and split at every offset, the writer's
// resumption at every byte, damage, cancel runs, limits and time-outs.
// The expected wire bytes come from an encoder of the test's own with a
// bit-wise CRC, independent of the tables under test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "port/xfer_port.h"
#include "support/scripted_port.h"
#include "zmodem/zm_common.h"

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

uint16_t ref_crc16(const Bytes &data) {
    uint32_t crc = 0;
    for (uint8_t b : data) {
        crc ^= uint32_t(b) << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return static_cast<uint16_t>(crc);
}

uint32_t ref_crc32(const Bytes &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

bool needs_escape(uint8_t c, bool esc_all) {
    if (esc_all) return (c & 0x60) == 0;
    return c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x91 || c == 0x93;
}

void put_escaped(Bytes &out, const Bytes &bytes, bool esc_all) {
    for (uint8_t c : bytes) {
        if (needs_escape(c, esc_all)) {
            out.push_back(ZDLE);
            out.push_back(static_cast<uint8_t>(c ^ 0x40));
        } else {
            out.push_back(c);
        }
    }
}

Bytes check_bytes(const Bytes &covered, bool crc32) {
    if (crc32) {
        const uint32_t c = ref_crc32(covered);
        return {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    }
    const uint16_t c = ref_crc16(covered);
    return {uint8_t(c >> 8), uint8_t(c)};
}

Bytes ref_subpacket(const Bytes &data, uint8_t end, bool crc32, bool esc_all = false) {
    Bytes out;
    put_escaped(out, data, esc_all);
    out.push_back(ZDLE);
    out.push_back(end);
    Bytes covered = data;
    covered.push_back(end);
    put_escaped(out, check_bytes(covered, crc32), esc_all);
    return out;
}

Bytes header_bytes(int32_t type, uint32_t value) {
    return {uint8_t(type), uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Bytes ref_binary_header(int32_t type, uint32_t value, bool crc32, bool esc_all = false) {
    Bytes out{ZPAD, ZPAD, ZDLE, crc32 ? ZBIN32 : ZBIN};
    const Bytes h = header_bytes(type, value);
    put_escaped(out, h, esc_all);
    put_escaped(out, check_bytes(h, crc32), esc_all);
    return out;
}

Bytes ref_hex_header(int32_t type, uint32_t value) {
    Bytes h = header_bytes(type, value);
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

    explicit Frames(size_t buffer_size = 1024) : r(line.record()), buffer(buffer_size + 16, 0xEE) {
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
        EXPECT_EQ(f.header(), header_bytes(v.type, v.value));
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
            EXPECT_EQ(f.header(), header_bytes(ZRINIT, 0x27000000u));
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
        Bytes w = f.data ? ref_subpacket(f.payload, f.end, c.crc32, c.esc_all)
                 : f.hex ? ref_hex_header(f.type, f.value)
                         : ref_binary_header(f.type, f.value, c.crc32, c.esc_all);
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
                ASSERT_EQ(f.header(), header_bytes(frame.type, frame.value));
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

}  // namespace
