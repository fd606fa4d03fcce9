// XMODEM/YMODEM sender: a step moves at most one block (read from the file,
// head, data and check value, in one write when the transmit queue has room
// for all of it), all of its state in the record.
#include "port/xfer_run.h"
#include "xymodem/xy_common.h"
#include "xymodem/xymodem.h"

using namespace xy;

namespace {

// Every end of a send: the file is closed (it keeps its own date, the
// sender never sets file_date/file_time) and the directory search is ended.
void finish(Ftpcb *r, int32_t status) {
    close_file(r);
    xfer_endsearch(&r->find);
    r->status = status;
}

// XY_SEND_CANCEL: the CAN bytes of a cancel path; their failure changes nothing.
void send_cancel(Ftpcb *r) {
    while (r->substate > 0) {
        const int32_t rc = send_control(r, CAN);
        if (rc == XFER_BYTE_LATER) return running(r);
        if (rc == XFER_BYTE_FAILED) break;
        r->substate -= 1;
    }
    finish(r, r->final_status);
}

// True when the file's size does not fit block 0's 32 bits, or cannot be
// found; the reason is kept as the last file error.
bool too_big_to_announce(int32_t handle) {
    uint64_t size = 0;
    if (xfer_filesize64(handle, &size) != 0) return true;
    if (size <= 0xFFFFFFFFu) return false;
    xfer_setfileerror(XFER_ERROR_FILE_TOO_LARGE);
    return true;
}

// The cancel paths: the file is closed now, CAN CAN follow (XY_SEND_CANCEL),
// then the transfer ends with status.
void start_cancel(Ftpcb *r, int32_t status) {
    close_file(r);
    r->final_status = status;
    set_state(r, XY_SEND_CANCEL);
    r->substate = CANCEL_BYTES;
    timer_start(r->tx_timeout, &r->tx_timer);
    send_cancel(r);
}

void enter_eot(Ftpcb *r) {
    set_state(r, XY_SEND_EOT);
    timer_start(r->tx_timeout, &r->tx_timer);
}

void resend_block(Ftpcb *r) {
    timer_start(r->rx_timeout, &r->rx_timer);
    set_state(r, XY_SEND_HEAD);
    r->substate = XY_TX_LEAD;
}

// A file whose time cannot be given as seconds since 1970 (before 1980 on
// a DOS clock) goes out without a time: the header ends after the size, so
// the receiver leaves the date alone instead of reading 0xFFFFFFFF.
void drop_unconvertible_time(Ftpcb *r, int32_t length) {
    if (length <= 0) return;
    if (xfer_dostounix(r->find.found_date & 0xFFFFu, r->find.found_time & 0xFFFFu) != 0xFFFFFFFFu) return;
    uint8_t *b = r->buffer;
    int32_t i = xfer_strlen(reinterpret_cast<const char *>(b)) + 1;  // past the name's NUL
    while (i < length && b[i] != ' ') ++i;                            // the end of the size
    for (; i < length; ++i) b[i] = 0;
}

// The waits for the receiver pass over, one byte a step, whatever answers
// nothing there (a second ACK, a request that came late, line noise); they
// purge nothing, since the byte that matters (the next request, or a
// cancel) may have come in the same read.  Noise holds no wait open for
// longer than one rx_timeout: once the timer has run out while only such
// bytes came, the wait has failed as silence would have.
bool wait_ran_out(const Ftpcb *r) { return timer_running(&r->rx_timer) == 0; }

// CANCEL_CANS CANs in a row from the receiver are its cancel (a single one
// is taken for noise).  Every byte a wait reads goes through here first.
bool receiver_cancels(Ftpcb *r, int32_t rc, uint8_t b) {
    if (rc == XFER_BYTE_LATER) return false;
    if (rc != XFER_BYTE_DONE || b != CAN) {
        r->flags &= ~XF_XY_CAN_SEEN;
        return false;
    }
    static_assert(CANCEL_CANS == 2, "one flag bit remembers the CAN before");
    if (r->flags & XF_XY_CAN_SEEN) return true;
    r->flags |= XF_XY_CAN_SEEN;
    return false;
}

// ---- A block lost behind the receiver's answer ---------------------------
// Some receivers (rb among them) flush their input right after writing each
// ACK or 'C'.  On a fast link (a pseudo-terminal, a local socket) a receiver
// that the scheduler holds up between the write and the flush throws away
// the block that has already arrived, and then waits for it in silence: rb
// asks again only after its five-second time-out and a quiet second.  No
// gap before the block can prevent it at a price worth paying (the hold-up
// lasts milliseconds, a gap would be paid on every block), and the block
// must not be sent again unasked (its ACK could be taken for the next
// block's).  What such a receiver does with a stray byte where it awaits a
// block is to answer it with a NAK once the line is quiet (rb: one second
// later).  So on a link that has answered kFastAnswers blocks within
// kFastAnswerUs, none of them slower than kSlowAnswerUs since (a loaded
// machine delays a few answers by a few milliseconds), a silence of
// kProbeTicks after a block is answered with one PROBE byte, and the NAK
// it draws brings the block again.  A receiver that was only slow (its ACK
// comes after the probe) may still NAK the probe: the sender lets the line
// settle for quiet_window() after such an ACK, passing over what comes,
// before the next block goes, and sends no further probe in this transfer.
// On a slower line (a UART at any rate up to 4 Mbaud: a block alone takes
// longer than kFastAnswerUs) the sender never probes.
//
// The watch lives in tx_hdr, which only the ZMODEM engines use otherwise.
constexpr uint8_t PROBE = 0x00;
constexpr uint32_t kFastAnswerUs = 2000;
constexpr uint32_t kSlowAnswerUs = 20000;
constexpr uint16_t kFastAnswers = 64;
constexpr int32_t kProbeTicks = TICKS_PER_SECOND / 2;
constexpr int32_t kQuietTicks = TICKS_PER_SECOND * 3 / 2;
constexpr uint8_t kProbeSent = 1;  // a probe follows the block in flight
constexpr uint8_t kProbeOff = 2;   // a probe met a receiver that was only slow
constexpr uint8_t kProbeDue = 4;   // the wait for the block in flight begins with kProbeTicks

struct Watch {
    uint32_t block_end_us;  // low 32 bits of the clock when the block was handed over
    uint16_t fast_run;      // answers within kFastAnswerUs since the last slow one
    uint8_t flags;
    uint8_t spare;
};
static_assert(sizeof(Watch) <= sizeof(Ftpcb::tx_hdr), "the watch fits tx_hdr");

Watch load_watch(const Ftpcb *r) {
    Watch w;
    std::memcpy(&w, r->tx_hdr, sizeof w);
    return w;
}

void store_watch(Ftpcb *r, Watch w) { std::memcpy(r->tx_hdr, &w, sizeof w); }

bool probe_armed(const Ftpcb *r, const Watch &w) {
    return w.fast_run >= kFastAnswers && !(w.flags & kProbeOff) &&
           !(r->flags & (XF_XY_STREAMING | XF_XY_HDR_PENDING)) && r->rx_timeout > 2 * kProbeTicks;
}

int32_t quiet_window(const Ftpcb *r) {
    const int32_t half = r->rx_timeout / 2;
    return half < kQuietTicks ? (half > 0 ? half : 1) : kQuietTicks;
}

// The last check byte of a data block is handed over: its answer is awaited,
// for kProbeTicks first where a probe may follow.
void await_block_answer(Ftpcb *r) {
    Watch w = load_watch(r);
    w.block_end_us = static_cast<uint32_t>(clock_now_us());
    w.flags &= static_cast<uint8_t>(~(kProbeSent | kProbeDue));
    if (probe_armed(r, w)) w.flags |= kProbeDue;
    store_watch(r, w);
    timer_start((w.flags & kProbeDue) ? kProbeTicks : r->rx_timeout, &r->rx_timer);
    set_state(r, XY_SEND_ANSWER);
}

// An ACK for the block in flight: how fast it came.  True when a probe had
// gone out before it (the receiver was only slow).
bool note_ack(Ftpcb *r) {
    Watch w = load_watch(r);
    const uint32_t took = static_cast<uint32_t>(clock_now_us()) - w.block_end_us;
    if (took <= kFastAnswerUs) {
        if (w.fast_run < 0xFFFF) w.fast_run += 1;
    } else if (took > kSlowAnswerUs) {
        w.fast_run = 0;
    }
    const bool probed = (w.flags & kProbeSent) != 0;
    if (probed) w.flags = static_cast<uint8_t>((w.flags & ~kProbeSent) | kProbeOff);
    store_watch(r, w);
    return probed;
}

// The wait for a block's answer has run out its first kProbeTicks with
// nothing to show: the probe goes, and the wait goes on for the rest of
// rx_timeout.  False when no probe is due (the run-out is a time-out).
bool send_probe(Ftpcb *r) {
    Watch w = load_watch(r);
    if ((w.flags & (kProbeDue | kProbeSent)) != kProbeDue || r->port_error != 0) return false;
    w.flags |= kProbeSent;
    store_watch(r, w);
    timer_start(r->tx_timeout, &r->tx_timer);
    (void)send_control(r, PROBE);  // one that cannot go changes nothing: the time-out follows
    timer_start(r->rx_timeout - kProbeTicks, &r->rx_timer);
    return true;
}

void forget_probe(Ftpcb *r) {
    Watch w = load_watch(r);
    w.flags &= static_cast<uint8_t>(~kProbeSent);
    store_watch(r, w);
}

// A ZMODEM receiver (rz) asks with ZRINIT, a hex header: ZPAD ZPAD ZDLE
// 'B' ..., and its ZDLE is a CAN.  A batch sender that meets one before
// its first file goes on as ZMODEM, whose start invites the receiver
// afresh.  A send that is itself a fallback does not turn back.
bool meets_zmodem_receiver(int32_t protocol, const Ftpcb *r, int32_t rc, uint8_t b) {
    constexpr uint8_t ZHEX = 'B';
    return rc == XFER_BYTE_DONE && b == ZHEX && (r->flags & XF_XY_CAN_SEEN) && xfer_protocol_is_batch(protocol) &&
           !(r->flags & (XF_SEARCH_STARTED | XF_SEND_AS_MASK));
}

// The file is read several blocks at a time, into the data buffer behind
// the block being sent, and each block is taken from there: one read of
// the file for six 1 KiB blocks.  Two words ahead of that space say how
// much of it holds file data and how much of that has been taken.  The
// block itself is always at the start of the buffer, where the rest of the
// sender (and a resend) finds it.
constexpr uint32_t kAheadWords = 1024;
constexpr uint32_t kAheadAt = kAheadWords + 16;
constexpr uint32_t kAheadSize = 6 * 1024;
static_assert(kAheadAt + kAheadSize <= XFER_BUFFER_SIZE, "the read-ahead fits the data buffer");

struct Ahead {
    uint32_t taken, held;
};

Ahead load_ahead(const Ftpcb *r) {
    Ahead a;
    std::memcpy(&a, r->buffer + kAheadWords, sizeof a);
    return a;
}

void store_ahead(Ftpcb *r, Ahead a) { std::memcpy(r->buffer + kAheadWords, &a, sizeof a); }

// The next want bytes of the file (want > 0) into the start of the buffer,
// as dos_read gives them: the count, 0 at the end of the file, -1 on
// failure.  At most limit bytes are read from the file in all (the size a
// header announced, less what has been sent; or no limit).
int32_t read_next(Ftpcb *r, uint32_t want, uint32_t limit) {
    Ahead a = load_ahead(r);
    if (a.taken >= a.held || a.held > kAheadSize) {
        const uint32_t ask = limit < kAheadSize ? limit : kAheadSize;
        const int32_t got = dos_read(r->file_handle, r->buffer + kAheadAt, static_cast<int32_t>(ask));
        store_ahead(r, Ahead{0, 0});
        if (got <= 0) return got;
        a = Ahead{0, static_cast<uint32_t>(got) < ask ? static_cast<uint32_t>(got) : ask};
    }
    const uint32_t n = a.held - a.taken < want ? a.held - a.taken : want;
    std::memcpy(r->buffer, r->buffer + kAheadAt + a.taken, n);
    a.taken += n;
    store_ahead(r, a);
    return static_cast<int32_t>(n);
}

// XY_SEND_REQUEST: the receiver's start request.
void await_request(int32_t protocol, Ftpcb *r) {
    r->status = XFER_FAILED;
    uint8_t b = 0;
    const int32_t rc = xfer_getbyte(r, &b);
    if (rc == XFER_BYTE_LATER) return running(r);
    if (meets_zmodem_receiver(protocol, r, rc, b)) {
        xfer_send_fall_back(r, XF_SEND_AS_ZMODEM);
        return running(r);
    }
    if (receiver_cancels(r, rc, b)) return finish(r, XFER_CANCELED);
    if (rc == XFER_BYTE_DONE && b != NAK && b != CRC_REQUEST && b != STREAM_REQUEST) {
        // the last ACK of the file before, or noise: the request may be
        // right behind it
        if (!wait_ran_out(r)) return running(r);
    }
    if (rc == XFER_BYTE_FAILED || (b != NAK && b != CRC_REQUEST && b != STREAM_REQUEST)) {
        if (!count_try(r)) return finish(r, XFER_FAILED);
        timer_start(r->rx_timeout, &r->rx_timer);
        return running(r);
    }
    r->flags &= ~(XF_XY_CHECKSUM | XF_XY_STREAMING);
    if (b == NAK) r->flags |= XF_XY_CHECKSUM;
    if (b == STREAM_REQUEST) r->flags |= XF_XY_STREAMING;

    r->block_len = xfer_protocol_block_len(protocol);
    int32_t next = XY_SEND_READ;
    if (xfer_protocol_is_batch(protocol)) {
        r->flags |= XF_XY_BATCH | XF_XY_HDR_PENDING;
        next = XY_SEND_HEADER;
    }
    const int32_t found = xfer_nextfile(r);
    if (found != 0) {
        r->filename[0] = 0;
    } else {
        r->file_handle = dos_open(r->filename, DOS_OPEN_READ);
        if (r->file_handle == -1) return start_cancel(r, XFER_FILE_ERROR);
        // Block 0 announces the size in 32 bits: a file of 4 GiB or more
        // would be announced as a smaller one (its size modulo 4 GiB) and
        // cut there, so it is refused before it is announced.
        if ((r->flags & XF_XY_BATCH) && too_big_to_announce(r->file_handle))
            return start_cancel(r, XFER_FILE_ERROR);
        timer_start(1, &r->run_timer);
    }
    timer_start(r->tx_timeout, &r->tx_timer);
    set_state(r, next);
    running(r);
}

void send_head(Ftpcb *r);
void send_data(Ftpcb *r);

// XY_SEND_READ: the next block from the file.  A batch file is sent with the
// size its block 0 announced: a file that has grown since is cut there (the
// receiver would drop the rest), and one that ends short of it is a file
// error with CAN CAN, since an EOT would pass the shorter file off as whole.
void read_block(Ftpcb *r) {
    if (r->file_handle == -1) return finish(r, XFER_FILE_ERROR);
    int32_t want = r->block_len;
    const bool announced = (r->flags & XF_XY_BATCH) != 0;
    const uint32_t size = r->find.found_size;
    const uint32_t done = static_cast<uint32_t>(r->byte_count);
    if (announced && size - done < static_cast<uint32_t>(want))
        want = static_cast<int32_t>(size - done);
    const uint32_t limit = announced ? size - done : 0xFFFFFFFFu;
    // The first data block of a file starts the read-ahead afresh, whatever
    // the buffer held before (block 0, another file, another engine).
    if (r->block_no == 0) store_ahead(r, Ahead{0, 0});
    const int32_t n = want > 0 ? read_next(r, static_cast<uint32_t>(want), limit) : 0;
    if (n < 0) return finish(r, XFER_FILE_ERROR);
    if (n == 0) {
        if (announced && done < size) return start_cancel(r, XFER_FILE_ERROR);
        enter_eot(r);
        return running(r);
    }
    for (int32_t i = n; i < r->block_len; ++i) r->buffer[i] = FILL;
    r->block_no += 1;
    r->byte_count += n;
    set_state(r, XY_SEND_HEAD);
    r->substate = XY_TX_LEAD;
    // The block goes out in the same step.
    send_head(r);
}

// The most a block takes on the wire: head, 1 KiB of data, two CRC bytes.
constexpr uint32_t kWholeBlock = 3 + 1024 + 2;

// What a direct write of the block's bytes did.
enum class Run {
    NONE,     // not possible now (bytes staged, too little room, a failed
              // status query): the byte way goes on, nothing has changed
    PARTIAL,  // the queue took what it had room for; the rest comes later
    DONE,     // the last check byte is written: the answer is awaited
    FAILED,   // the write failed; the transfer has ended
};

// Room below this (and below what is left of the block) goes the byte way.
constexpr uint32_t kRunMin = 128;

// The rest of the block, from wherever it stands (head, data or check
// value), in one write past the byte layer's 50-byte staging, as far as
// the transmit queue has room and nothing is staged.  The record is left
// as handing the same bytes to xfer_putbyte one by one leaves it: the
// sub-states, block_pos, the running sum and register (finished once,
// when the high byte is first due), the timers.
Run write_run(Ftpcb *r) {
    if (r->tx_count != 0 || r->tx_limit != 0) return Run::NONE;
    const bool checksum_mode = (r->flags & XF_XY_CHECKSUM) != 0;
    const uint32_t len = static_cast<uint32_t>(r->block_len);
    const uint32_t checks = checksum_mode ? 1 : 2;
    if (len != 128 && len != 1024) return Run::NONE;
    uint32_t left;  // wire bytes of the block still to go
    if (r->state == XY_SEND_HEAD) {
        left = 3 - static_cast<uint32_t>(r->substate - XY_TX_LEAD) + len + checks;
    } else {
        const uint32_t pos = static_cast<uint32_t>(r->block_pos);
        if (pos > len + checks - 1) return Run::NONE;
        left = len + checks - pos;
    }
    PortStatus st{};
    if (port_getstatus(r->port, &st) != 0) return Run::NONE;  // the byte way reports it
    if (static_cast<uint32_t>(st.tx_waiting) > static_cast<uint32_t>(st.tx_queue_size)) return Run::NONE;
    uint32_t room = static_cast<uint32_t>(st.tx_queue_size - st.tx_waiting);
    if (room < left && room < kRunMin) return Run::NONE;
    if (room > left) room = left;
    r->port_status = st;

    uint8_t out[kWholeBlock];
    uint32_t n = 0;
    if (r->state == XY_SEND_HEAD) {
        if (r->substate == XY_TX_LEAD) {
            r->crc16 = 0;
            r->block_pos = 0;
            r->checksum = 0;
            r->sum = 0;
            out[n++] = len == 128 ? SOH : STX;
            r->substate = XY_TX_NUMBER;
        }
        if (r->substate == XY_TX_NUMBER && n < room) {
            out[n++] = static_cast<uint8_t>(r->block_no);
            r->substate = XY_TX_COMPLEMENT;
        }
        if (r->substate == XY_TX_COMPLEMENT && n < room) {
            out[n++] = static_cast<uint8_t>(~static_cast<uint8_t>(r->block_no));
            set_state(r, XY_SEND_DATA);
        }
    }
    bool done = false;
    if (r->state == XY_SEND_DATA) {
        uint32_t pos = static_cast<uint32_t>(r->block_pos);
        if (pos < len && n < room) {
            const uint32_t k = room - n < len - pos ? room - n : len - pos;
            const uint8_t *src = r->buffer + pos;
            std::memcpy(out + n, src, k);
            r->checksum = byte_sum(r->checksum, src, k);
            r->crc16 = xfer_crc16_run(r->crc16, src, k);
            n += k;
            pos += k;
            r->block_pos = static_cast<int32_t>(pos);
        }
        if (pos == len && n < room) {
            if (checksum_mode) {
                out[n++] = r->checksum;
                r->substate = XY_TX_BLOCK_ANSWER;
                done = true;
            } else {
                if (r->substate != XY_TX_BLOCK_ANSWER) {
                    r->crc16 = crc_update(crc_update(r->crc16, 0), 0);
                    r->substate = XY_TX_BLOCK_ANSWER;
                }
                out[n++] = static_cast<uint8_t>(r->crc16 >> 8);
                pos = len + 1;
                r->block_pos = static_cast<int32_t>(pos);
            }
        }
        if (!checksum_mode && pos == len + 1 && n < room) {
            out[n++] = static_cast<uint8_t>(r->crc16);
            done = true;
        }
    }
    r->port_error = port_write(r->port, static_cast<int32_t>(n), out);
    if (r->port_error != 0) {
        finish(r, XFER_FAILED);
        return Run::FAILED;
    }
    timer_start(r->tx_timeout, &r->tx_timer);
    if (!done) return Run::PARTIAL;
    await_block_answer(r);
    return Run::DONE;
}

// A direct write, and whether the step is over with it.
bool run_ends_step(Ftpcb *r) {
    switch (write_run(r)) {
    case Run::NONE: return false;
    case Run::FAILED: return true;
    default: running(r); return true;
    }
}

// XY_SEND_HEAD: the block head, and the block after it in the same step.
void send_head(Ftpcb *r) {
    r->status = XFER_FAILED;
    if (run_ends_step(r)) return;
    while (r->state == XY_SEND_HEAD) {
        uint8_t b;
        if (r->substate == XY_TX_LEAD) {
            r->crc16 = 0;
            r->block_pos = 0;
            r->checksum = 0;
            r->sum = 0;
            b = r->block_len == 128 ? SOH : STX;
        } else if (r->substate == XY_TX_NUMBER) {
            b = static_cast<uint8_t>(r->block_no);
        } else {
            b = static_cast<uint8_t>(~static_cast<uint8_t>(r->block_no));
        }
        const int32_t rc = xfer_putbyte(r, &b);
        if (rc == XFER_BYTE_FAILED) return finish(r, XFER_FAILED);
        if (rc == XFER_BYTE_LATER) return running(r);
        if (r->substate == XY_TX_COMPLEMENT) set_state(r, XY_SEND_DATA);
        else r->substate += 1;
    }
    // The block follows in the same step.
    send_data(r);
}

// What offering the next byte of a block did.
enum class Offer {
    TAKEN,       // staged: go on
    WROTE,       // the full chunk was written, the byte not taken: offer it again
    NO_ROOM,     // no room in the transmit queue (the byte layer has waited)
    BLOCK_SENT,  // the last check byte is staged: the answer is awaited
    FAILED,      // the transfer has ended
};

// One data or check byte of the block, through the byte layer.
Offer data_byte(Ftpcb *r) {
    const bool checksum_mode = (r->flags & XF_XY_CHECKSUM) != 0;
    const bool data = r->block_pos < r->block_len;
    uint8_t b;
    if (data) {
        b = r->buffer[r->block_pos];
    } else if (checksum_mode) {
        b = r->checksum;
    } else if (r->block_pos == r->block_len) {
        if (r->substate != XY_TX_BLOCK_ANSWER) {
            // finish the register once, when the high byte is first offered
            r->crc16 = crc_update(crc_update(r->crc16, 0), 0);
            r->substate = XY_TX_BLOCK_ANSWER;
        }
        b = static_cast<uint8_t>(r->crc16 >> 8);
    } else {
        b = static_cast<uint8_t>(r->crc16);
    }
    // tx_timer bounds a wait for room, which can only begin where a chunk
    // opens, right after the byte layer has written the full one before it.
    // Arming it there, rather than after every byte taken, measures the
    // same wait (from the last byte taken, give or take one step) with one
    // clock reading a chunk instead of one a byte.
    const bool writes_chunk = r->tx_limit != 0 && static_cast<uint32_t>(r->tx_count) >= static_cast<uint32_t>(r->tx_limit);
    const int32_t rc = xfer_putbyte(r, &b);
    if (rc == XFER_BYTE_FAILED) {
        finish(r, XFER_FAILED);
        return Offer::FAILED;
    }
    if (rc == XFER_BYTE_LATER) {
        if (!writes_chunk) return Offer::NO_ROOM;
        timer_start(r->tx_timeout, &r->tx_timer);
        return Offer::WROTE;
    }
    if (data) {
        r->checksum = static_cast<uint8_t>(r->checksum + b);
        r->crc16 = crc_update(r->crc16, b);
        r->block_pos += 1;
    } else {
        r->substate = XY_TX_BLOCK_ANSWER;
        if (checksum_mode || r->block_pos == r->block_len + 1) {
            await_block_answer(r);
            return Offer::BLOCK_SENT;
        }
        r->block_pos = r->block_len + 1;
    }
    return Offer::TAKEN;
}


// Plain data bytes straight into the byte layer's open chunk, as many as
// it has room for: what as many data_byte calls would stage without a
// port call.
void data_run(Ftpcb *r) {
    if (r->block_pos >= r->block_len) return;
    uint32_t n = xfer_tx_room(r);
    const uint32_t left = static_cast<uint32_t>(r->block_len - r->block_pos);
    if (n > left) n = left;
    if (n == 0) return;
    const uint8_t *src = r->buffer + r->block_pos;
    uint8_t *dst = xfer_tx_room_bytes(r);
    std::memcpy(dst, src, n);
    r->checksum = byte_sum(r->checksum, src, n);
    r->crc16 = xfer_crc16_run(r->crc16, src, n);
    xfer_tx_fill(r, n);
    r->block_pos += static_cast<int32_t>(n);
}

// XY_SEND_DATA: the rest of the block, in one step as far as the transmit
// queue has room: chunk after chunk, until the last check byte is staged,
// the queue is full (one wait at most, in the byte layer) or the transfer
// fails.  A step thus moves at most one block.
void send_data(Ftpcb *r) {
    r->status = XFER_FAILED;
    for (;;) {
        if (run_ends_step(r)) return;
        data_run(r);
        const Offer o = data_byte(r);
        if (o == Offer::FAILED) return;
        if (o == Offer::NO_ROOM || o == Offer::BLOCK_SENT) break;
    }
    running(r);
}

// A send that fell back from ZMODEM on a 'C' cannot tell an XMODEM
// receiver (rx -c) from a YMODEM one, and sends block 0.  A receiver that
// acknowledges it and then asks for nothing more, or asks with a NAK for
// the block it is still waiting for, took it for a repeat of the block
// before its first: it is an XMODEM receiver, and the file goes on as
// XMODEM, one file, its data from block 1.
bool xmodem_receiver(Ftpcb *r) {
    if (!(r->flags & XF_SEND_AS_YMODEM) || r->block_no != 0) return false;
    r->flags &= ~(XF_SEND_AS_YMODEM | XF_XY_BATCH | XF_XY_HDR_PENDING | XF_XY_HDR_ACKED);
    r->flags |= XF_SEND_AS_XMODEM;
    r->retry_count = 0;
    set_state(r, XY_SEND_READ);
    return true;
}

// XY_SEND_ANSWER while block 0 is pending.
void header_answer(Ftpcb *r, int32_t rc, uint8_t b) {
    const bool streaming = (r->flags & XF_XY_STREAMING) != 0;
    if (r->filename[0] == 0) {
        // The empty block 0 that closes the batch.  Every file has been
        // acknowledged already; the wait only lets a receiver that lost the
        // block ask for it again.  Silence or an ACK ends the transfer.
        if (rc == XFER_BYTE_LATER) return running(r);
        // Bytes still staged when the wait runs out: the block never left
        // (every write of it failed), and the receiver still waits for it.
        if (rc == XFER_BYTE_FAILED && r->tx_count != 0) return finish(r, XFER_FAILED);
        if (rc == XFER_BYTE_FAILED || b == ACK) return finish(r, XFER_OK);
        if (b == NAK || b == CRC_REQUEST || b == STREAM_REQUEST) {
            if (!count_try(r)) return finish(r, XFER_OK);
            timer_start(r->rx_timeout, &r->rx_timer);
            set_state(r, XY_SEND_HEADER);
        } else if (wait_ran_out(r)) {
            return finish(r, XFER_OK);
        }
        return running(r);
    }
    if (rc == XFER_BYTE_LATER) return running(r);
    // noise that has outlasted the wait counts as its time-out
    const bool noise = rc == XFER_BYTE_DONE && b != ACK && b != NAK && b != (streaming ? STREAM_REQUEST : CRC_REQUEST);
    if (noise && !wait_ran_out(r)) return running(r);
    const bool after_ack = (r->flags & XF_XY_HDR_ACKED) != 0;
    if (after_ack && (rc == XFER_BYTE_FAILED || noise || b == NAK) && r->port_error == 0 && xmodem_receiver(r))
        return running(r);
    if (rc == XFER_BYTE_FAILED || noise) {
        // A port failure ends the wait.  A time-out is a failed try: a
        // receiver that has given up (or lost the block) must not keep the
        // sender waiting for ever.  Until block 0 is acknowledged it goes
        // out again; after its ACK the receiver's own request is awaited.
        if (r->port_error != 0) return finish(r, XFER_FAILED);
        r->error_count += 1;
        if (!count_try(r)) return finish(r, XFER_FAILED);
        timer_start(r->rx_timeout, &r->rx_timer);
        if (!(r->flags & XF_XY_HDR_ACKED)) set_state(r, XY_SEND_HEADER);
        return running(r);
    }
    if (streaming) {
        if (b == STREAM_REQUEST) {
            r->flags &= ~(XF_XY_HDR_PENDING | XF_XY_HDR_ACKED);
            set_state(r, XY_SEND_READ);
            return running(r);
        }
        if (b == ACK) {
            // a receiver that acknowledges block 0 before its 'G'
            r->flags |= XF_XY_HDR_ACKED;
            return running(r);
        }
        // a NAK: block 0 arrived damaged, as unstreamed
    }
    if (b == ACK) {
        // the ACK ends block 0's exchange: the NAKs it drew leave the data
        // blocks their full count of retries
        r->retry_count = 0;
        r->flags |= XF_XY_HDR_ACKED;
    } else if (b == CRC_REQUEST) {
        if (r->flags & XF_XY_HDR_ACKED) {
            // the receiver asks for the data with 'C': CRC-16 from here on,
            // also when block 0 went out under a NAK start request
            r->flags &= ~(XF_XY_HDR_PENDING | XF_XY_HDR_ACKED | XF_XY_CHECKSUM);
            set_state(r, XY_SEND_READ);
        } else {
            set_state(r, XY_SEND_HEADER);
        }
    } else if (b == NAK) {
        // block 0 arrived damaged: send it again, as any block
        r->error_count += 1;
        if (!count_try(r)) return finish(r, XFER_FAILED);
        timer_start(r->rx_timeout, &r->rx_timer);
        set_state(r, XY_SEND_HEADER);
    }
    running(r);
}

// XY_SEND_ANSWER: one look at the line after a block or an EOT.  After a data
// block in streaming mode nothing is awaited: the look does not idle while
// the transmit queue has room for the next block.
void await_answer(int32_t protocol, Ftpcb *r) {
    r->status = XFER_FAILED;
    const bool header = (r->flags & (XF_XY_BATCH | XF_XY_HDR_PENDING)) == (XF_XY_BATCH | XF_XY_HDR_PENDING);
    const bool streaming = (r->flags & XF_XY_STREAMING) != 0;
    if (streaming && !header && r->substate == XY_TX_BLOCK_ANSWER) r->flags |= XF_LOOK_ONLY;
    uint8_t b = 0;
    const int32_t rc = xfer_getbyte(r, &b);
    r->flags &= ~XF_LOOK_ONLY;
    if (receiver_cancels(r, rc, b)) return finish(r, XFER_CANCELED);
    if (header) return header_answer(r, rc, b);
    if (r->substate == XY_TX_QUIET) {
        // after a late ACK that followed a probe: whatever comes (the NAK
        // the probe drew) is passed over until the window closes
        if (rc == XFER_BYTE_FAILED && r->port_error != 0) return finish(r, XFER_FAILED);
        if (rc == XFER_BYTE_FAILED || wait_ran_out(r)) {
            r->substate = XY_TX_BLOCK_ANSWER;
            set_state(r, XY_SEND_READ);
            return read_block(r);
        }
        return running(r);
    }
    const bool nak = rc == XFER_BYTE_DONE && b == NAK;
    const bool ack = rc == XFER_BYTE_DONE && b == ACK;
    if (streaming && nak) return start_cancel(r, XFER_ABORTED);
    // any other byte is passed over; once the wait has run out it counts
    // as the time-out it has hidden
    const bool failed = rc == XFER_BYTE_FAILED || nak || (rc == XFER_BYTE_DONE && !ack && wait_ran_out(r));
    if (r->substate == XY_TX_BLOCK_ANSWER) {
        if (streaming || ack) {
            r->retry_count = 0;
            if (ack && note_ack(r)) {
                r->substate = XY_TX_QUIET;
                timer_start(quiet_window(r), &r->rx_timer);
                return running(r);
            }
            set_state(r, XY_SEND_READ);
            // The next block is read and sent in the same step.
            return read_block(r);
        } else if (failed && !nak && send_probe(r)) {
            return running(r);
        } else if (failed) {
            forget_probe(r);
            r->error_count += 1;
            if (!count_try(r)) return finish(r, XFER_FAILED);
            resend_block(r);
        }
        return running(r);
    }
    // the answer to an EOT
    if (ack) {
        r->retry_count = 0;
        timer_start(r->rx_timeout, &r->rx_timer);
        if (!xfer_protocol_is_batch(protocol)) return finish(r, XFER_OK);
        set_state(r, XY_SEND_FILE);
    } else if (failed) {
        r->error_count += 1;
        if (!count_try(r)) return finish(r, XFER_FAILED);
        enter_eot(r);
    }
    running(r);
}

// XY_SEND_EOT: the EOT of a file; the file is counted as done on the first try.
void send_eot(Ftpcb *r) {
    r->status = XFER_FAILED;
    if (r->file_handle != -1) {
        r->total_errors += r->error_count;
        r->error_count = 0;
        r->flags |= XF_FILE_DONE;
        xfer_closefile(r);
    }
    const int32_t rc = send_control(r, EOT);
    if (rc == XFER_BYTE_FAILED) return finish(r, XFER_FAILED);
    if (rc == XFER_BYTE_LATER) return running(r);
    // the answer is awaited afresh for each EOT sent
    timer_start(r->rx_timeout, &r->rx_timer);
    set_state(r, XY_SEND_ANSWER);
    r->substate = XY_TX_EOT_ANSWER;
    running(r);
}

}  // namespace

void xy_send(int32_t protocol, Ftpcb *r) {
    if (!valid_protocol(protocol)) {
        r->status = XFER_FAILED;
        return;
    }
    switch (r->state) {
    case XY_SEND_START:
        start_transfer(r, true);
        store_watch(r, Watch{0, 0, 0, 0});
        r->crc_requests = 0;
        r->g_requests = 0;
        r->timeout_count = 0;
        [[fallthrough]];
    case XY_SEND_FILE:
        set_state(r, XY_SEND_REQUEST);
        r->retry_count = 0;
        r->block_no = 0;
        r->byte_count = 0;
        r->start_offset = 0;
        r->file_handle = -1;
        r->flags &= ~XF_XY_HDR_ACKED;
        timer_start(r->rx_timeout, &r->rx_timer);
        return await_request(protocol, r);
    case XY_SEND_REQUEST: return await_request(protocol, r);
    case XY_SEND_DATA: return send_data(r);
    case XY_SEND_HEADER: {
        xfer_memset(r->buffer, 0, r->block_len);
        if (r->filename[0] != 0) drop_unconvertible_time(r, xfer_buildheader(r));
        set_state(r, XY_SEND_HEAD);
        r->substate = XY_TX_LEAD;
        return send_head(r);
    }
    case XY_SEND_HEAD: return send_head(r);
    case XY_SEND_READ: return read_block(r);
    case XY_SEND_ANSWER: return await_answer(protocol, r);
    case XY_SEND_EOT: return send_eot(r);
    case XY_SEND_CANCEL: return send_cancel(r);
    default: return running(r);
    }
}
