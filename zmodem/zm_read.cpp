// The ZMODEM frame reader: headers (binary CRC-16, binary CRC-32, hex) and
// data subpackets taken from the byte layer one byte at a time, checked,
// and stored in the record.  Resumable: everything it knows is in the
// record, and it returns as soon as the byte layer has no byte for it.
//
// Runs of plain data bytes already fetched into the byte layer's buffer are
// taken in one tight loop; the result, the record's fields and the timer
// are what taking them one call at a time gives.  One call goes on through
// the chunks the byte layer fetches (a bounded number of them), so a
// subpacket is read in one call rather than one call per 50 bytes; it
// still returns ZRD_PENDING as soon as no byte is waiting.
#include <bit>
#include <cstring>

#include "port/xfer_crc.h"
#include "port/xfer_run.h"
#include "zmodem/zm_common.h"

namespace {

using namespace zm;

// A state function's answer when the frame goes on with the next byte.
constexpr int32_t NEXT = 0x100;

constexpr uint8_t CAN = 0x18;
constexpr uint8_t CR = 0x0D;
constexpr int32_t HEX_BYTES = 7;   // type, four bytes, two CRC bytes
constexpr int32_t HEADER_BYTES = 5;

uint8_t *header_slots(Ftpcb *r) { return reinterpret_cast<uint8_t *>(r->rx_hdr); }

// The ticks rx_timer is armed with: the receive time-out, or the receiving
// engine's shorter wait for an answer it awaits (ZM_EARLY_WAIT).  A wait
// on the line lasts until rx_timer runs out, so the engine's own deadline
// has to be the timer's to be kept.
int32_t wait_ticks(const Ftpcb *r) {
    if (!(r->flags & XF_ZM_SENDER)) {
        const int32_t early = static_cast<uint8_t>(r->rx_hdr[ZM_EARLY_WAIT]);
        if (early > 0 && (r->rx_timeout <= 0 || early < r->rx_timeout)) return early;
    }
    return r->rx_timeout;
}

// Returns the byte to handle first: a data subpacket starts as if ZPAD,
// ZDLE and its format byte had just arrived (a hex header's data is read
// as binary with CRC-16; hex data would be read into rx_hdr).
uint8_t start_frame(Ftpcb *r) {
    r->flags &= ~(XF_RD_START | XF_RD_NIBBLE | XF_RD_AGAIN | XF_RD_CRC | XF_RD_ZDLE);
    uint8_t first = 0;
    if (r->flags & XF_RD_DATA) {
        r->rd_dest = r->buffer;
        r->rd_len = 0;
        r->rd_state = ZM_RD_FORMAT;
        first = r->rd_format == ZHEX ? ZBIN : static_cast<uint8_t>(r->rd_format);
        r->flags |= XF_RD_AGAIN;
    } else {
        r->rd_limit = HEADER_BYTES;
        r->rd_state = ZM_RD_RESTART;
        r->rd_dest = header_slots(r);
    }
    r->rd_end = 0;
    r->rd_cans = 0;
    timer_start(wait_ticks(r), &r->rx_timer);
    return first;
}

int32_t on_hunt(Ftpcb *r, uint8_t b) {
    if ((b & 0x7F) == ZPAD) {
        r->rd_state = ZM_RD_PAD;
    } else if (b == CAN) {
        r->rd_saved_state = ZM_RD_HUNT;
        r->rd_state = ZM_RD_CANCEL;
    }
    return NEXT;
}

// Flow-control bytes between ZPAD and ZDLE are dropped as everywhere else
// in a frame, rather than ending the header.
int32_t on_pad(Ftpcb *r, uint8_t b) {
    const uint8_t m = b & 0x7F;
    if (m == ZDLE) r->rd_state = ZM_RD_FORMAT;
    else if (m != ZPAD && m != XON && m != XOFF) r->rd_state = ZM_RD_RESTART;
    return NEXT;
}

int32_t on_format(Ftpcb *r, uint8_t b) {
    switch (b & 0x7F) {
    case XON:
    case XOFF: break;
    case ZDLE:
        r->rd_cans = 1;
        r->rd_saved_state = ZM_RD_RESTART;
        r->rd_state = ZM_RD_CANCEL;
        break;
    case ZBIN:
        r->rd_format = ZBIN;
        r->rd_crc = 0;
        r->rd_state = ZM_RD_BIN16;
        break;
    case ZHEX:
        r->rd_format = ZHEX;
        r->rd_crc = 0;
        r->rd_limit = HEX_BYTES;
        r->rd_state = ZM_RD_HEX;
        break;
    case ZBIN32:
        r->rd_format = ZBIN32;
        r->rd_crc = 0xFFFFFFFFu;
        r->rd_state = ZM_RD_BIN32;
        break;
    default: r->rd_state = ZM_RD_RESTART; break;
    }
    return NEXT;
}

// A decoded byte of a binary frame: through the CRC, then counted as a
// check byte, stored as data, or stored as a header byte.
int32_t take_binary(Ftpcb *r, uint8_t b, bool crc32) {
    if (crc32) r->rd_crc = xfer_crc32_update(r->rd_crc, b);
    else r->rd_crc = xfer_crc16_update(static_cast<uint16_t>(r->rd_crc), b);
    if (r->flags & XF_RD_CRC) {
        if (--r->rd_crc_left != 0) return NEXT;
        r->rd_limit = r->rd_len;
        const bool good = crc32 ? r->rd_crc == XFER_CRC32_RESIDUE : r->rd_crc == 0;
        return good ? r->rd_end : ZRD_BAD_FRAME;
    }
    if (r->flags & XF_RD_DATA) {
        if (r->rd_len >= r->rd_limit) return ZRD_TOO_LONG;
        r->rd_dest[r->rd_len++] = b;
        return NEXT;
    }
    if (r->rd_len >= HEADER_BYTES) return ZRD_BAD_FRAME;  // only a finished frame read on
    r->rd_dest[r->rd_len++] = b;
    if (r->rd_len == r->rd_limit) {
        r->flags |= XF_RD_CRC;
        r->rd_crc_left = crc32 ? 4 : 2;
    }
    return NEXT;
}

// ZM_RD_BIN16 and ZM_RD_BIN32.  An end code belongs only in a data subpacket, once: in
// a header, or among the check bytes, it is damage.
int32_t on_binary(Ftpcb *r, uint8_t b) {
    const bool crc32 = r->rd_state == ZM_RD_BIN32;
    if ((b & 0x60) == 0 || (r->flags & XF_RD_ZDLE)) {
        const bool escaped = (r->flags & XF_RD_ZDLE) != 0;
        r->flags &= ~XF_RD_ZDLE;
        switch (b) {
        case XON:
        case XOFF:
        case XON | 0x80:
        case XOFF | 0x80: return NEXT;
        case ZDLE:
            if (!escaped) {
                r->flags |= XF_RD_ZDLE;
            } else {
                r->rd_saved_state = r->rd_state;
                r->rd_state = ZM_RD_CANCEL;
            }
            return NEXT;
        case ZCRCE:
        case ZCRCG:
        case ZCRCQ:
        case ZCRCW:
            if (!(r->flags & XF_RD_DATA) || (r->flags & XF_RD_CRC)) return ZRD_BAD_FRAME;
            r->rd_end = b;
            r->flags |= XF_RD_CRC;
            r->rd_crc_left = crc32 ? 5 : 3;
            break;
        case ZRUB0: b = 0x7F; break;
        case ZRUB1: b = 0xFF; break;
        default:
            if ((b & 0x60) == 0x40) b ^= 0x40;
            break;
        }
    }
    return take_binary(r, b, crc32);
}

int hex_digit(uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    return -1;
}

int32_t on_hex(Ftpcb *r, uint8_t b) {
    b &= 0x7F;
    if (b == XON || b == XOFF) return NEXT;
    const int digit = hex_digit(b);
    if (digit < 0 || r->rd_len >= HEX_BYTES) return ZRD_BAD_FRAME;
    uint8_t &slot = header_slots(r)[r->rd_len];
    if (!(r->flags & XF_RD_NIBBLE)) {
        slot = static_cast<uint8_t>(digit << 4);
        r->flags |= XF_RD_NIBBLE;
        return NEXT;
    }
    slot = static_cast<uint8_t>(slot | digit);
    r->flags &= ~XF_RD_NIBBLE;
    r->rd_crc = xfer_crc16_update(static_cast<uint16_t>(r->rd_crc), slot);
    if (++r->rd_len < HEX_BYTES) return NEXT;
    if (r->rd_crc != 0) return ZRD_BAD_FRAME;
    r->rd_state = ZM_RD_HEX_END;
    return NEXT;
}

int32_t on_hex_end(Ftpcb *r, uint8_t b) {
    if ((b & 0x7F) != CR) return ZRD_HEADER;
    r->rd_state = ZM_RD_HEX_CR;
    return NEXT;
}

// A run of CAN bytes: four in a row (counting the one that entered, where
// it did not just open an escape) and then any byte cancel; and CANCEL_RUN
// CAN bytes in a row cancel at once, wherever they come (in binary bytes
// the escape they open counts too), so that a peer's cancel needs no byte
// after it.  A shorter run is noise; the byte that ends it is handled again
// where the run began.

int32_t on_cancel(Ftpcb *r, uint8_t b) {
    r->rd_cans += 1;
    if (r->rd_cans >= 4) return ZRD_CANCELED;
    if (b == CAN) {
        const bool in_binary = r->rd_saved_state == ZM_RD_BIN16 || r->rd_saved_state == ZM_RD_BIN32;
        if (r->rd_cans + (in_binary ? 2u : 1u) >= CANCEL_RUN) return ZRD_CANCELED;
        return NEXT;
    }
    r->rd_state = r->rd_saved_state;
    r->rd_cans = 0;
    r->flags |= XF_RD_AGAIN;
    return NEXT;
}

int32_t on_byte(Ftpcb *r, uint8_t b) {
    switch (r->rd_state) {
    case ZM_RD_HUNT: return on_hunt(r, b);
    case ZM_RD_PAD: return on_pad(r, b);
    case ZM_RD_FORMAT: return on_format(r, b);
    case ZM_RD_BIN16:
    case ZM_RD_BIN32: return on_binary(r, b);
    case ZM_RD_HEX: return on_hex(r, b);
    case ZM_RD_HEX_END: return on_hex_end(r, b);
    case ZM_RD_HEX_CR: return ZRD_HEADER;
    case ZM_RD_CANCEL: return on_cancel(r, b);
    case ZM_RD_RESTART:
        r->rd_len = 0;
        r->rd_state = ZM_RD_HUNT;
        return on_hunt(r, b);
    default: return NEXT;
    }
}

// The bytes that are not data as they stand while no escape is open: ZDLE
// and the flow-control bytes.  Every other byte, a bare control byte
// included, is taken as it is.
struct StopTable {
    bool t[256];
};
constexpr StopTable make_stop_table() {
    StopTable table{};
    table.t[ZDLE] = table.t[XON] = table.t[XOFF] = table.t[XON | 0x80] = table.t[XOFF | 0x80] = true;
    return table;
}
constexpr StopTable STOPS = make_stop_table();

// Eight bytes at a time.  candidates() marks (0x80) each byte of a word
// that may be a stop; the test is wider than the stops (it takes 0x98 as
// well), so a marked byte is looked up in the table before it counts.
// zero_bytes(v) marks exactly the zero bytes of v: the low seven bits of
// each byte are added so that no carry leaves the byte.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7F * kOnes;
inline uint64_t zero_bytes(uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); }
inline uint64_t candidates(uint64_t w) {
    // XON and XOFF (b & 0x7D is 0x11, either high bit) and ZDLE (b & 0x7F
    // is 0x18).
    return zero_bytes((w & (0x7D * kOnes)) ^ (0x11 * kOnes)) | zero_bytes((w & kLow7) ^ (0x18 * kOnes));
}
// The index within the word of the first marked byte (marks not 0).
inline uint32_t first_marked(uint64_t marks) {
    if constexpr (std::endian::native == std::endian::little) return static_cast<uint32_t>(std::countr_zero(marks)) / 8;
    else return static_cast<uint32_t>(std::countl_zero(marks)) / 8;
}

// The index of the first stop in in[i .. n), or n.
inline uint32_t next_stop(const uint8_t *in, uint32_t i, uint32_t n) {
    uint32_t j = i;
    while (n - j >= 8) {
        uint64_t w;
        std::memcpy(&w, in + j, sizeof w);
        const uint64_t marks = candidates(w);
        if (marks == 0) {
            j += 8;
            continue;
        }
        j += first_marked(marks);
        if (STOPS.t[in[j]]) return j;
        j += 1;
    }
    while (j < n && !STOPS.t[in[j]]) ++j;
    return j;
}

// Plain bytes, and ZDLE pairs that stand for a byte XOR 0x40 (the escapes
// a writer makes of control bytes) when both halves are in the run; every
// other escape (end codes, ZRUB0/1, CAN, flow control) and a ZDLE at the
// end of the run stop it.  Gives the input bytes taken; *made the data
// bytes stored.  The stops are found first and the plain stretches between
// them copied whole; the CRC then runs over the bytes stored, in one pass.
template <bool Crc32>
uint32_t plain_run(Ftpcb *r, const uint8_t *in, uint32_t n, uint32_t *made) {
    uint8_t *out = r->rd_dest + r->rd_len;
    uint32_t i = 0, o = 0;
    while (i < n) {
        const uint32_t j = next_stop(in, i, n);
        std::memcpy(out + o, in + i, j - i);
        o += j - i;
        i = j;
        if (i == n || in[i] != ZDLE || i + 1 >= n || (in[i + 1] & 0x60) != 0x40) break;
        out[o++] = static_cast<uint8_t>(in[i + 1] ^ 0x40);
        i += 2;
    }
    if constexpr (Crc32) {
        r->rd_crc = xfer_crc32_run(r->rd_crc, out, o);
    } else {
        uint16_t crc = static_cast<uint16_t>(r->rd_crc);
        for (uint32_t k = 0; k < o; ++k) crc = xfer_crc16_update(crc, out[k]);
        r->rd_crc = crc;
    }
    *made = o;
    return i;
}

// Room for plain data bytes in the subpacket being read, or 0 when a run
// cannot be taken now: not inside binary data, an escape open, at the
// check bytes, or a ZFIN answer due.
uint32_t plain_room(const Ftpcb *r) {
    if ((r->rd_state != ZM_RD_BIN16 && r->rd_state != ZM_RD_BIN32) ||
        (r->flags & (XF_RD_DATA | XF_RD_ZDLE | XF_RD_CRC)) != XF_RD_DATA)
        return 0;
    if (!(r->flags & XF_ZM_SENDER) && r->tx_hdr[0] == ZFIN) return 0;
    if (r->rd_len < 0 || r->rd_len >= r->rd_limit) return 0;
    return static_cast<uint32_t>(r->rd_limit - r->rd_len);
}

uint32_t decode_run(Ftpcb *r, const uint8_t *in, uint32_t n, uint32_t *made) {
    return r->rd_state == ZM_RD_BIN32 ? plain_run<true>(r, in, n, made) : plain_run<false>(r, in, n, made);
}

// Plain data bytes waiting in the byte layer's buffer, taken at once while
// they fit.  True when it took any.
bool take_plain_run(Ftpcb *r) {
    const uint32_t room = plain_room(r);
    uint32_t n = xfer_rx_run(r);
    if (n > room) n = room;
    if (n == 0) return false;
    uint32_t made = 0;
    const uint32_t taken = decode_run(r, xfer_rx_run_bytes(r), n, &made);
    xfer_rx_take(r, taken);
    r->rd_len += static_cast<int32_t>(made);
    return taken != 0;
}

// A long run of input read at once, past the byte layer's 50-byte chunks:
// with the byte layer's buffer used up, nothing staged for output, and the
// last status query having seen more waiting than has been fetched since,
// the waiting bytes are looked at in place (port_peek) and decoded
// straight into the subpacket, and what was used is then taken from the
// port with one read.  Where the run stopped short (an end code, an escape
// split at the end of the run), the same read fetches up to a chunk of the
// bytes after it into rx_buf, as the byte layer would; the rest stays in
// the port's queue.  So the order of the input and the byte layer's own
// fields are as if the run had come through it, and a subpacket of 1 KiB
// costs two port calls rather than one per 50 bytes.  True when it took
// any.
constexpr uint32_t kRunMax = 2048;
constexpr uint32_t kChunk = 50;  // the byte layer's chunk: what rx_buf holds
constexpr uint32_t kRunMin = 64;

bool take_port_run(Ftpcb *r) {
    uint32_t room = plain_room(r);
    const uint32_t waiting = static_cast<uint32_t>(r->port_status.rx_waiting);
    if (room < kRunMin || xfer_rx_run(r) != 0 || r->tx_count != 0 || r->rx_count != r->rx_index ||
        waiting < kRunMin || waiting > static_cast<uint32_t>(r->port_status.rx_queue_size))
        return false;
    if (room > kRunMax) room = kRunMax;
    uint8_t in[kRunMax];
    const int32_t got = port_peek(r->port, static_cast<int32_t>(room), in);
    if (got <= 0) return false;  // the byte layer's own path finds out why
    const uint32_t crc = r->rd_crc;
    uint32_t made = 0;
    const uint32_t taken = decode_run(r, in, static_cast<uint32_t>(got), &made);
    if (taken == 0) return false;
    // The run stopped short of what was seen (an end code, an escape that
    // is no plain pair): the next bytes come up one at a time now, so the
    // same read fetches them as the byte layer's next chunk would.
    uint32_t chunk = static_cast<uint32_t>(got) - taken;
    if (chunk > kChunk) chunk = kChunk;
    if (port_read(r->port, static_cast<int32_t>(taken + chunk), in) != 0) {
        // Not while this thread alone reads the port; should it happen,
        // the decoded bytes are dropped, and the byte layer's own path
        // asks the port again and reports.
        r->rd_crc = crc;
        r->port_status.rx_waiting = 0;
        return false;
    }
    r->port_error = 0;
    r->rd_len += static_cast<int32_t>(made);
    const uint32_t read = taken + chunk;
    r->port_status.rx_waiting = waiting > read ? static_cast<int32_t>(waiting - read) : 0;
    if (chunk != 0) {
        std::memcpy(r->rx_buf, in + taken, chunk);
        r->rx_index = 0;
        r->rx_count = static_cast<int32_t>(chunk);
    }
    return true;
}

// Chunks of a data subpacket one call goes on with after fetching them,
// rather than returning ZRD_PENDING to come back for each: a 1 KiB
// subpacket, escaped throughout, is read in one call, and a peer that never
// ends its subpacket still ends a call once the subpacket is too long.
constexpr uint32_t kFetchMax = 64;

}  // namespace

extern "C" {

// rx_timer is armed again after every byte taken.  Within one call no time
// passes that matters, so it is armed once for the bytes taken so far: just
// before the byte layer may look at the port (and at the timer), and on
// the way out.
int32_t zm_readframe(Ftpcb *r) {
    uint8_t b = 0;
    bool taken = false;  // bytes taken since rx_timer was last armed
    uint32_t fetched = 0;  // chunks fetched in this call
    if (r->flags & XF_RD_START) b = start_frame(r);
    else r->flags &= ~XF_RD_AGAIN;  // no byte is kept between calls
    int32_t result = NEXT;
    while (result == NEXT) {
        if (r->flags & XF_RD_AGAIN) {
            r->flags &= ~XF_RD_AGAIN;
        } else {
            if (take_plain_run(r)) taken = true;
            if (fetched < kFetchMax && take_port_run(r)) {
                ++fetched;
                taken = true;
                continue;
            }
            if (taken && xfer_rx_run(r) == 0) {
                timer_start(wait_ticks(r), &r->rx_timer);
                taken = false;
            }
            const int32_t got = xfer_getbyte(r, &b);
            if (got == XFER_BYTE_LATER && (r->flags & XF_RD_DATA) && xfer_rx_run(r) != 0 && ++fetched < kFetchMax) {
                // A chunk of a data subpacket was just fetched: go on with
                // it in this call.  (Between frames a fetched chunk waits
                // for the next call, where the sender looks at it first.)
                continue;
            }
            if (got != XFER_BYTE_DONE) return got == XFER_BYTE_LATER ? ZRD_PENDING : ZRD_FAILED;
            taken = true;
        }
        if (!(r->flags & XF_ZM_SENDER) && r->tx_hdr[0] == ZFIN) result = ZRD_FINISHED;
        else result = on_byte(r, b);
    }
    if (taken) timer_start(wait_ticks(r), &r->rx_timer);
    return result;
}

const char *zm_reader_state_name(int32_t rd_state) {
    switch (rd_state) {
    case ZM_RD_HUNT: return "ZM_RD_HUNT";
    case ZM_RD_FORMAT: return "ZM_RD_FORMAT";
    case ZM_RD_BIN16: return "ZM_RD_BIN16";
    case ZM_RD_BIN32: return "ZM_RD_BIN32";
    case ZM_RD_HEX: return "ZM_RD_HEX";
    case ZM_RD_HEX_END: return "ZM_RD_HEX_END";
    case ZM_RD_HEX_CR: return "ZM_RD_HEX_CR";
    case ZM_RD_PAD: return "ZM_RD_PAD";
    case ZM_RD_CANCEL: return "ZM_RD_CANCEL";
    case ZM_RD_RESTART: return "ZM_RD_RESTART";
    default: return "?";
    }
}

}  // extern "C"
