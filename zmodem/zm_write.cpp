// The ZMODEM frame writer: a prepared frame (header, data subpacket, or a
// bare run of raw bytes) encoded, escaped, checked and handed to the byte
// layer one wire byte at a time.  Resumable: when the byte layer cannot
// take a byte the writer returns and offers that same byte next time.
//
// A frame is five pieces in this order, each possibly empty: prefix (raw),
// data (encoded, escaped, through the CRC), end code (ZDLE and wr_end, raw,
// through the CRC), CRC (encoded, escaped), suffix (raw).  Runs of binary
// data bytes are escaped straight into the byte layer's open chunk; and
// with nothing staged and room in the transmit queue, the rest of a data
// subpacket (end code and CRC included) is encoded in one run and written
// to the port in one call, past the 50-byte staging.  Either way the wire
// bytes and the record's fields are what the one-byte path gives.
#include <bit>
#include <cstring>

#include "port/xfer_crc.h"
#include "port/xfer_run.h"
#include "zmodem/zm_common.h"

namespace {

using namespace zm;

const uint8_t PREFIX_BIN16[4] = {ZPAD, ZPAD, ZDLE, ZBIN};
const uint8_t PREFIX_BIN32[4] = {ZPAD, ZPAD, ZDLE, ZBIN32};
const uint8_t PREFIX_HEX[4] = {ZPAD, ZPAD, ZDLE, ZHEX};
const uint8_t SUFFIX_HEX[2] = {0x0D, 0x8A};
const char HEX_DIGITS[] = "0123456789abcdef";

// Bit 1: escaped always (ZDLE, the flow-control bytes with and without the
// high bit, DLE); bit 2: escaped when every control byte is.  0x7F and
// 0xFF are not control bytes here and go out as they are in both modes.
constexpr uint8_t ESC_FIXED = 1, ESC_CONTROL = 2;
struct EscapeTable {
    uint8_t t[256];
};
constexpr EscapeTable make_escape_table() {
    EscapeTable table{};
    for (uint32_t c = 0; c < 256; ++c) {
        if ((c & 0x60) == 0) table.t[c] = ESC_CONTROL;
    }
    const uint8_t fixed[] = {0x10, 0x11, 0x13, 0x18, 0x91, 0x93};
    for (uint8_t c : fixed) table.t[c] = ESC_FIXED | ESC_CONTROL;
    return table;
}
constexpr EscapeTable ESCAPE = make_escape_table();
static_assert(ESCAPE.t[0x90] == ESC_CONTROL && ESCAPE.t[0x0D] == ESC_CONTROL && ESCAPE.t[0x7F] == 0);

uint8_t escape_mask(const Ftpcb *r) { return (r->flags & XF_WR_ESC_ALL) ? ESC_CONTROL : ESC_FIXED; }

uint8_t *raw(const uint8_t *constant) { return const_cast<uint8_t *>(constant); }

void run_crc(Ftpcb *r, uint8_t b) {
    if (r->flags & XF_WR_CRC32) r->wr_crc = xfer_crc32_update(r->wr_crc, b);
    else r->wr_crc = xfer_crc16_update(static_cast<uint16_t>(r->wr_crc), b);
}

void begin_frame(Ftpcb *r) {
    r->wr_crc = (r->flags & XF_WR_CRC32) ? 0xFFFFFFFFu : 0;
    r->wr_wire_left = 0;
    r->wr_pos = 0;
    r->wr_end_pending = r->wr_end;
    r->flags &= ~(XF_WR_START | XF_WR_CRC_DUE);
    r->wr_prefix_pos = 0;
    r->wr_suffix_pos = 0;
    r->wr_stage_len = 0;
    timer_start(r->tx_timeout, &r->tx_timer);
}

void stage_raw(Ftpcb *r, uint8_t b) {
    r->wr_wire[0] = b;
    r->wr_wire_left = 1;
    r->wr_wire_pos = 0;
    r->wr_stage_len = 1;
}

// Bytes to stage, in hex (two digits each, high nibble first) or binary.
void stage_encoded(Ftpcb *r, const uint8_t *bytes, int32_t n) {
    char *out = r->wr_stage;
    for (int32_t i = 0; i < n; ++i) {
        if (r->flags & XF_WR_HEX) {
            *out++ = HEX_DIGITS[bytes[i] >> 4];
            *out++ = HEX_DIGITS[bytes[i] & 0x0F];
        } else {
            *out++ = static_cast<char>(bytes[i]);
        }
    }
    r->wr_stage_len = static_cast<int32_t>(out - r->wr_stage);
}

void stage_crc(Ftpcb *r) {
    uint8_t bytes[4];
    if (r->flags & XF_WR_CRC32) {
        const uint32_t crc = ~r->wr_crc;
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(crc >> (8 * i));
        stage_encoded(r, bytes, 4);
    } else {
        const uint16_t crc = xfer_crc16_update(xfer_crc16_update(static_cast<uint16_t>(r->wr_crc), 0), 0);
        bytes[0] = static_cast<uint8_t>(crc >> 8);
        bytes[1] = static_cast<uint8_t>(crc);
        stage_encoded(r, bytes, 2);
    }
}

// The next piece onto the (empty) stage; false when the frame is complete.
bool stage_next(Ftpcb *r) {
    r->wr_stage_pos = 0;
    if (r->wr_prefix_pos < r->wr_prefix_len) {
        stage_raw(r, r->wr_prefix[r->wr_prefix_pos++]);
    } else if (r->wr_pos < r->wr_len) {
        const uint8_t b = r->wr_data[r->wr_pos++];
        if (r->flags & XF_WR_CRC) run_crc(r, b);
        stage_encoded(r, &b, 1);
    } else if (r->wr_end_pending != 0) {
        r->wr_wire[0] = ZDLE;
        r->wr_wire[1] = r->wr_end;
        r->wr_wire_left = 2;
        r->wr_wire_pos = 0;
        r->wr_stage_len = 1;
        run_crc(r, r->wr_end);
        r->wr_end_pending = 0;
        r->flags |= XF_WR_CRC_DUE;
    } else if (r->flags & XF_WR_CRC_DUE) {
        r->flags &= ~XF_WR_CRC_DUE;
        stage_crc(r);
    } else if (r->wr_suffix_pos < r->wr_suffix_len) {
        stage_raw(r, r->wr_suffix[r->wr_suffix_pos++]);
    } else {
        return false;
    }
    return true;
}

void escape_staged(Ftpcb *r) {
    const uint8_t c = static_cast<uint8_t>(r->wr_stage[r->wr_stage_pos]);
    if (ESCAPE.t[c] & escape_mask(r)) {
        r->wr_wire[0] = ZDLE;
        r->wr_wire[1] = static_cast<uint8_t>(c ^ 0x40);
        r->wr_wire_left = 2;
    } else {
        r->wr_wire[0] = c;
        r->wr_wire_left = 1;
    }
    r->wr_wire_pos = 0;
}

// The last data byte handed over: the CRC comes next.
void note_data_done(Ftpcb *r) {
    if (r->wr_pos >= r->wr_len && (r->flags & XF_WR_CRC)) {
        r->flags &= ~XF_WR_CRC;
        r->flags |= XF_WR_CRC_DUE;
    }
}

void byte_taken(Ftpcb *r) {
    r->wr_wire_pos += 1;
    r->wr_wire_left -= 1;
    if (r->wr_wire_left != 0) return;
    if (++r->wr_stage_pos < r->wr_stage_len) return;
    r->wr_stage_len = 0;
    note_data_done(r);
}

// Eight bytes at a time.  candidates() marks (0x80) each byte of a word
// that may be one to escape; the tests are wider than the escape sets
// (they take 0x12, 0x90, 0x92, 0x98 as well, or every control byte), so a
// marked byte is looked up in the table before it counts.  zero_bytes(v)
// marks exactly the zero bytes of v: the low seven bits of each byte are
// added so that no carry leaves the byte.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7F * kOnes;
inline uint64_t zero_bytes(uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); }
inline uint64_t candidates(uint64_t w, uint8_t mask) {
    if (mask & ESC_CONTROL) return zero_bytes(w & (0x60 * kOnes));  // (b & 0x60) == 0
    // ZDLE, DLE and the flow-control bytes: b & 0x7C is 0x10 (0x10..0x13,
    // either high bit), or b & 0x7F is 0x18.
    return zero_bytes((w & (0x7C * kOnes)) ^ (0x10 * kOnes)) | zero_bytes((w & kLow7) ^ (0x18 * kOnes));
}
// The index within the word of the first marked byte (marks not 0).
inline uint32_t first_marked(uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) return static_cast<uint32_t>(std::countr_zero(marks)) / 8;
    else return static_cast<uint32_t>(std::countl_zero(marks)) / 8;
}

// The length of the run of bytes from in[i] up to end that go out as they
// are.
inline uint32_t plain_stretch(const uint8_t *in, uint32_t i, uint32_t end, uint8_t mask) {
    uint32_t j = i;
    while (end - j >= 8) {
        uint64_t w;
        std::memcpy(&w, in + j, sizeof w);
        const uint64_t marks = candidates(w, mask);
        if (marks == 0) {
            j += 8;
            continue;
        }
        j += first_marked(marks);
        if (ESCAPE.t[in[j]] & mask) return j - i;
        j += 1;
    }
    while (j < end && !(ESCAPE.t[in[j]] & mask)) ++j;
    return j - i;
}

// Binary data bytes encoded and escaped into out while a byte's whole wire
// form fits in room.  Gives the wire bytes made; *count the data bytes.
// The escapes are found first, the plain stretches between them copied
// whole, and the CRC runs over the data bytes taken once their number is
// known: one pass for each job rather than all three per byte.
template <int Crc>  // 0: none, 16, 32
uint32_t encode_data(const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room, uint8_t mask, uint32_t &crc,
                     uint32_t &count) {
    uint32_t i = 0, o = 0;
    while (i < n && o < room) {
        uint32_t end = i + (room - o < n - i ? room - o : n - i);
        const uint32_t j = i + plain_stretch(in, i, end, mask);
        std::memcpy(out + o, in + i, j - i);
        o += j - i;
        i = j;
        if (i == n || o == room) break;
        // in[i] is a byte to escape: the scan stopped before its end.
        if (room - o < 2) break;
        out[o] = ZDLE;
        out[o + 1] = static_cast<uint8_t>(in[i] ^ 0x40);
        o += 2;
        i += 1;
    }
    if constexpr (Crc == 32) {
        crc = xfer_crc32_run(crc, in, i);
    } else if constexpr (Crc == 16) {
        uint16_t c = static_cast<uint16_t>(crc);
        for (uint32_t k = 0; k < i; ++k) c = xfer_crc16_update(c, in[k]);
        crc = c;
    }
    count = i;
    return o;
}

// Binary data bytes, escaped, straight into out (the byte layer's open
// chunk, or a run for the port) while their wire bytes fit in room.
// Leaves the stage and wire fields as the last of them handed over one at
// a time would.  Gives the wire bytes made.
uint32_t put_data_run(Ftpcb *r, uint8_t *out, uint32_t room) {
    if (r->wr_stage_len != 0 || (r->flags & XF_WR_HEX) || r->wr_prefix_pos < r->wr_prefix_len ||
        r->wr_pos >= r->wr_len || room == 0)
        return 0;
    const uint32_t left = static_cast<uint32_t>(r->wr_len - r->wr_pos);
    const uint8_t *in = r->wr_data + r->wr_pos;
    const uint8_t mask = escape_mask(r);
    uint32_t count = 0, made;
    if (!(r->flags & XF_WR_CRC)) made = encode_data<0>(in, left, out, room, mask, r->wr_crc, count);
    else if (r->flags & XF_WR_CRC32) made = encode_data<32>(in, left, out, room, mask, r->wr_crc, count);
    else made = encode_data<16>(in, left, out, room, mask, r->wr_crc, count);
    if (count == 0) return 0;
    r->wr_pos += static_cast<int32_t>(count);
    const uint8_t last = in[count - 1];
    r->wr_stage[0] = static_cast<char>(last);
    r->wr_stage_pos = 1;
    if (!(ESCAPE.t[last] & mask)) {
        r->wr_wire[0] = last;
        r->wr_wire_pos = 1;
    } else {
        r->wr_wire[0] = ZDLE;
        r->wr_wire[1] = static_cast<uint8_t>(last ^ 0x40);
        r->wr_wire_pos = 2;
    }
    r->wr_wire_left = 0;
    note_data_done(r);
    return made;
}

// A run goes straight to the port, past the 50-byte staging, when nothing
// is staged, the transmit queue has room for at least this much, and at
// least this much data of the frame is left; smaller pieces take the
// byte layer's way.  A run holds one 1 KiB subpacket with room for every
// byte escaped, so a step writes one subpacket in one port call.
constexpr uint32_t kRunMin = 128;
constexpr uint32_t kRunMax = 2 * 1024 + 64;

// The frame's next wire bytes, as many as fit in room, into out; the
// record's fields are what handing them to xfer_putbyte one by one leaves.
// Gives the wire bytes made; *done when the frame is complete.
uint32_t encode_run(Ftpcb *r, uint8_t *out, uint32_t room, bool *done) {
    uint32_t n = 0;
    *done = false;
    for (;;) {
        if (r->wr_stage_len == 0) {
            n += put_data_run(r, out + n, room - n);
            if (r->wr_stage_len == 0 && !stage_next(r)) {
                *done = true;
                return n;
            }
        }
        if (r->wr_wire_left == 0) escape_staged(r);
        if (n == room) return n;
        out[n++] = r->wr_wire[r->wr_wire_pos];
        byte_taken(r);
    }
}

// XFER_BYTE_DONE: the frame is complete; XFER_BYTE_LATER: the run filled
// the room (or no run was possible: *used false); XFER_BYTE_FAILED: the
// status query or the write failed.
int32_t write_run(Ftpcb *r, bool *used) {
    *used = false;
    if (r->tx_count != 0 || r->tx_limit != 0 || r->wr_len - r->wr_pos < static_cast<int32_t>(kRunMin))
        return XFER_BYTE_LATER;
    PortStatus st{};
    if (port_getstatus(r->port, &st) != 0) return XFER_BYTE_LATER;  // the byte path reports it
    uint32_t room = static_cast<uint32_t>(st.tx_queue_size - st.tx_waiting);
    if (static_cast<uint32_t>(st.tx_waiting) > static_cast<uint32_t>(st.tx_queue_size) || room < kRunMin)
        return XFER_BYTE_LATER;
    if (room > kRunMax) room = kRunMax;
    r->port_status = st;
    *used = true;
    uint8_t out[kRunMax];
    bool done = false;
    const uint32_t n = encode_run(r, out, room, &done);
    r->tx_limit = 0;  // the open chunk's room is out of date now
    r->port_error = port_write(r->port, static_cast<int32_t>(n), out);
    if (r->port_error != 0) return XFER_BYTE_FAILED;
    timer_start(r->tx_timeout, &r->tx_timer);
    return done ? XFER_BYTE_DONE : XFER_BYTE_LATER;
}

}  // namespace

extern "C" {

void zm_setheader(int32_t type, uint32_t value, Ftpcb *r) {
    r->flags &= ~(XF_WR_HEX | XF_WR_CRC32 | XF_RD_DATA);
    r->flags |= XF_WR_START | XF_WR_CRC;
    r->wr_suffix = raw(SUFFIX_HEX);
    if (type == ZFILE || type == ZDATA) {
        if (r->flags & XF_ZM_CRC32) {
            r->flags |= XF_WR_CRC32;
            r->wr_prefix = raw(PREFIX_BIN32);
        } else {
            r->wr_prefix = raw(PREFIX_BIN16);
        }
        r->wr_suffix_len = 0;
    } else {
        r->flags |= XF_WR_HEX;
        r->wr_prefix = raw(PREFIX_HEX);
        r->wr_suffix_len = 2;
    }
    r->wr_prefix_len = 4;
    r->wr_end = 0;
    r->tx_hdr[0] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) r->tx_hdr[1 + i] = static_cast<char>(value >> (8 * i));
    r->wr_data = reinterpret_cast<uint8_t *>(r->tx_hdr);
    r->wr_len = 5;
    set_state(r, (r->flags & XF_ZM_SENDER) ? ZM_SEND_HEADER : ZM_RECV_WRITE);
}

// tx_timer is armed again after every byte taken.  Within one call no time
// passes that matters, so it is armed once for the bytes taken so far: just
// before the byte layer may look at the port (and at the timer), and on
// the way out.
int32_t zm_writeframe(Ftpcb *r) {
    if (r->flags & XF_WR_START) begin_frame(r);
    bool used = false;
    const int32_t run = write_run(r, &used);
    if (used) return run;
    bool taken = false;  // bytes taken since tx_timer was last armed
    for (;;) {
        if (r->wr_stage_len == 0) {
            const uint32_t made = put_data_run(r, xfer_tx_room_bytes(r), xfer_tx_room(r));
            if (made != 0) {
                xfer_tx_fill(r, made);
                taken = true;
            }
            if (r->wr_stage_len == 0 && !stage_next(r)) break;
        }
        if (r->wr_wire_left == 0) escape_staged(r);
        if (taken && xfer_tx_room(r) == 0) {
            timer_start(r->tx_timeout, &r->tx_timer);
            taken = false;
        }
        const int32_t put = xfer_putbyte(r, &r->wr_wire[r->wr_wire_pos]);
        if (put != XFER_BYTE_DONE) return put;
        byte_taken(r);
        taken = true;
    }
    if (taken) timer_start(r->tx_timeout, &r->tx_timer);
    return XFER_BYTE_DONE;
}

const char *zm_header_name(int32_t type) {
    static const char *const names[] = {"ZRQINIT", "ZRINIT", "ZSINIT", "ZACK",       "ZFILE",  "ZSKIP",   "ZNAK",
                                        "ZABORT",  "ZFIN",   "ZRPOS",  "ZDATA",      "ZEOF",   "ZFERR",   "ZCRC",
                                        "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND"};
    if (type < 0 || type >= static_cast<int32_t>(sizeof names / sizeof names[0])) return "?";
    return names[type];
}

}  // extern "C"
