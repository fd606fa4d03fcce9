// ZMODEM sender: invites the receiver, offers each file of the pattern,
// streams it from the position the receiver asks for, and closes with ZFIN
// and "OO".  One short function per state; all state lives in the record.
//
// Retries (the counters are described in zm_engine.h): retry_count counts
// reader failures since the last good header, and a header that only
// repeats a request that brought nothing (ZRINIT during an offer, ZNAK, a
// ZRPOS that does not move on) counts as one too.  zm_reserved counts the
// same events since the last progress (the offer taken, a ZRPOS beyond the
// furthest position the receiver confirmed, a ZACK, a file opened, closed
// or skipped) and ends, at
// NO_PROGRESS_TRIES per allowed retry, any exchange that would cycle for
// ever on headers that are good but useless.
//
// A ZRPOS is answered once: the same position again while its answer is
// still going out is the receiver's repeat from before it heard us, and
// starting over would throw away the data already on its way.  The answer
// purges only what this side still holds (its transmit queue); what the
// receiver said meanwhile stays to be read.
//
// error_run chooses the subpacket size.  It climbs with every reader
// failure and every repeat the receiver asks for after data (ZRPOS, ZNAK),
// and falls back one step after CLEAN_RUN subpackets in a row went out
// without one (plus, while streaming, those still queued when a complaint
// could have come); block_pos counts that run.
#include <algorithm>
#include <cstring>

#include "xfer_protocols.h"
#include "zmodem/zm_engine.h"
#include "zmodem/zmodem.h"

using namespace zm;

namespace {

constexpr int32_t CLEAN_RUN = 8;
constexpr int32_t ERROR_RUN_CAP = 8;
// error_run from which subpackets are half and a quarter of max_block, and
// above which each one waits for its ZACK.
constexpr int32_t SIZE_HALF_AT = 2;
constexpr int32_t SIZE_QUARTER_AT = 4;
constexpr int32_t ACK_EACH_ABOVE = 2;
// XF_ZM_EOF_SENT: the file's ZEOF at its whole length has gone out, so a
// ZRINIT from now on means the receiver has the file, even after a late
// ZRPOS sent us back.
constexpr int32_t DEFAULT_BLOCK = 1024;

uint8_t closing_oo[2] = {'O', 'O'};

// The wait for a frame's answer during a recovery (described with
// ROUND_TRIP below): its flags, and the copies of the frame sent since the
// last progress.
constexpr int32_t WAIT_FLAGS = 5;
constexpr int32_t RESENDS_SHIFT = 2;
constexpr char RESENDS = 7 << RESENDS_SHIFT;
// The empty subpacket that ends a frame before the data goes again (see
// on_failure) is on its way.
constexpr char CLOSING = 0x20;

void finish(Ftpcb *r, int32_t status) {
    if (r->file_handle != -1) {
        dos_close(r->file_handle);
        r->file_handle = -1;
    }
    xfer_endsearch(&r->find);
    r->status = status;
}

void fail_abort(Ftpcb *r, int32_t status) {
    finish(r, status);
    xfer_abort(r);
}

// The exits through ZM_SEND_END: a header (ZFIN or ZFERR) first, then 'O'.
void give_up(Ftpcb *r, int32_t type, int32_t status) {
    r->final_status = status;
    zm_setheader(type, 0, r);
    r->substate = ZM_SEND_END;
}

void progress(Ftpcb *r) {
    r->retry_count = 0;
    r->zm_reserved = 0;
    r->tx_hdr[WAIT_FLAGS] &= ~RESENDS;
    mark_progress(r);
}

// A try that brought nothing: false once a limit is passed.
bool no_progress(Ftpcb *r) {
    const bool retries_left = count_try(r);
    return count_no_progress(r) && retries_left;
}

// ZNAK and the ZACK to a ZCHALLENGE are said in between: once out, the
// header sent before them (and its last end code) is again what the
// engine answers to.  Bytes 8..13 of tx_hdr keep it meanwhile; byte 14
// tells the next header not to purge the interjection still queued.
constexpr int32_t SAVED = 8;
constexpr int32_t KEEP_QUEUED = 14;

void interject(Ftpcb *r, int32_t type, uint32_t value, int32_t next) {
    if (last_sent_type(r) != ZNAK && last_sent_type(r) != ZACK) {
        for (int32_t i = 0; i < 5; ++i) r->tx_hdr[SAVED + i] = r->tx_hdr[i];
        r->tx_hdr[SAVED + 5] = static_cast<char>(r->wr_end);
    }
    zm_setheader(type, value, r);
    r->substate = next;
}

void restore_after_interjection(Ftpcb *r) {
    if (last_sent_type(r) != ZNAK && last_sent_type(r) != ZACK) return;
    for (int32_t i = 0; i < 5; ++i) r->tx_hdr[i] = r->tx_hdr[SAVED + i];
    r->wr_end = static_cast<uint8_t>(r->tx_hdr[SAVED + 5]);
    r->tx_hdr[KEEP_QUEUED] = 1;
}

void auto_error(Ftpcb *r);

void error_event(Ftpcb *r) {
    auto_error(r);
    r->error_count += 1;
    if (r->error_run < ERROR_RUN_CAP) r->error_run += 1;
    r->block_pos = 0;
}

int32_t subpacket_size(const Ftpcb *r) {
    const int32_t base = r->max_block > 0 ? r->max_block : DEFAULT_BLOCK;
    int32_t size = base;
    if (r->error_run >= SIZE_QUARTER_AT) size = base / 4;
    else if (r->error_run >= SIZE_HALF_AT) size = base / 2;
    return size > 0 ? size : 1;
}

// Subpackets sent since the last error that show the line has recovered.
// While streaming, the receiver's complaint about a subpacket comes only
// after those still queued behind it have gone out, so they do not count.
int32_t clean_run(const Ftpcb *r) {
    const int32_t size = r->block_len > 0 ? r->block_len : 1;
    const int32_t queue = r->port_status.tx_queue_size > 0 ? r->port_status.tx_queue_size : 0;
    const int32_t in_flight = (r->wr_end == ZCRCG) ? (queue + size - 1) / size : 0;
    return CLEAN_RUN + in_flight;
}

// The window: bytes sent that the receiver has not acknowledged yet are at
// most the smaller of the receiver's buffer (ZP0/ZP1 of its ZRINIT, kept in
// pad_1a6) and the caller's window (zfile_trans, which the sender does not
// otherwise use); 0 is no limit.  The receiver's position comes back in
// ZACKs to ZCRCQ subpackets, sent every WINDOW_ACK_PARTS-th of the window;
// it is kept in rx_hdr[16..19].
constexpr int32_t ACKED = 16;
constexpr uint32_t WINDOW_ACK_PARTS = 4;

// After an error the window closes to RECOVERY_WINDOW until the line has
// stayed clean again (error_run back at 0): on a line that holds kilobytes,
// everything sent beyond the receiver's position is lost at its next
// complaint, and the receiver must wade through all of it before our
// answer reaches it.  Kept small, the stale tail is short, each recovery
// costs a fraction of the line's depth, and a receiver that repeats its
// request while it waits (rz does, by the bytes it throws away) meets our
// answer before it repeats.
constexpr uint32_t RECOVERY_WINDOW = 2048;

// The adaptive window (zfile_trans XF_ZM_WINDOW_AUTO) is bounded in line
// time rather than bytes.  It starts at AUTO_FLOOR and doubles, up to
// AUTO_CEILING, each time the receiver confirms a whole window within
// AUTO_CONFIRM_TICKS of where the measurement started, so it settles at
// about what the line moves in that time: on a fast line the ZACK round
// trip no longer stalls the sender, while on a serial line (115200 baud
// moves 2.5 KiB in that time) it stays at the floor, which is what bounds
// the losses on a line that holds everything written.  An error halves it.
// The sender keeps its size in zfile_conv and the measurement's start, the
// confirmed position and the low 16 bits of its tick, in zfile_manage and
// pad_192: fields only a receiver uses otherwise.
constexpr uint32_t AUTO_FLOOR = 32768;
constexpr uint32_t AUTO_CEILING = 1u << 20;
constexpr int32_t AUTO_CONFIRM_TICKS = 4;  // 220 ms

uint32_t receiver_buffer(const Ftpcb *r) {
    uint16_t buffer = 0;
    std::memcpy(&buffer, r->pad_1a6, sizeof buffer);
    return buffer;
}

uint32_t auto_size(const Ftpcb *r) {
    return std::clamp(r->zfile_conv, AUTO_FLOOR, AUTO_CEILING);
}

uint16_t tick16(const Ftpcb *r) { return static_cast<uint16_t>(timer_elapsed(&r->run_timer)); }

void auto_restart(Ftpcb *r, uint32_t position) {
    r->zfile_manage = position;
    const uint16_t now = tick16(r);
    std::memcpy(r->pad_192, &now, sizeof now);
}

// The receiver confirmed everything before position.
void auto_confirmed(Ftpcb *r, uint32_t position) {
    if (r->zfile_trans != XF_ZM_WINDOW_AUTO) return;
    uint16_t since = 0;
    std::memcpy(&since, r->pad_192, sizeof since);
    const int32_t ticks = static_cast<uint16_t>(tick16(r) - since);
    if (position < r->zfile_manage || ticks > AUTO_CONFIRM_TICKS) return auto_restart(r, position);
    const uint32_t size = auto_size(r);
    if (position - r->zfile_manage < size) return;
    const uint32_t buffer = receiver_buffer(r);
    if (r->error_run == 0 && size < AUTO_CEILING && (buffer == 0 || size < buffer)) r->zfile_conv = size * 2;
    auto_restart(r, position);
}

void auto_error(Ftpcb *r) {
    if (r->zfile_trans == XF_ZM_WINDOW_AUTO) r->zfile_conv = auto_size(r) / 2;
}

uint32_t window(const Ftpcb *r) {
    const uint32_t buffer = receiver_buffer(r);
    uint32_t w = r->zfile_trans == XF_ZM_WINDOW_AUTO ? auto_size(r) : r->zfile_trans;
    if (buffer != 0 && (w == 0 || w > buffer)) w = buffer;
    if (r->error_run > 0 && (w == 0 || w > RECOVERY_WINDOW)) w = RECOVERY_WINDOW;
    return w;
}

uint32_t acked(const Ftpcb *r) {
    uint32_t v = 0;
    std::memcpy(&v, r->rx_hdr + ACKED, sizeof v);
    return v;
}

void set_acked(Ftpcb *r, uint32_t position) { std::memcpy(r->rx_hdr + ACKED, &position, sizeof position); }

// A ZACK confirmed everything before position: the window moves on and the
// adaptive window learns how fast.
void take_ack(Ftpcb *r, uint32_t position) {
    set_acked(r, position);
    auto_confirmed(r, position);
}

// Frames ended by ZCRCW that the receiver has not answered yet, in
// tx_hdr[19].  A receiver answers each such frame once, in order: ZACK
// when it took it, ZRPOS when it did not (an error, or a frame at a
// position it no longer wants).  While an older frame's answer is still to
// come, a ZRPOS for the position the newest frame starts at is the
// receiver's word on that older frame: the newest one is still on its way
// and is the answer.  Sending it again would leave one more stale frame on
// the line for every such repeat, each one more error in the receiver's
// count, until it gives up.  A time-out or a ZNAK starts the count again.
constexpr int32_t OUTSTANDING = 19;
constexpr uint8_t OUTSTANDING_CAP = 255;

uint8_t outstanding(const Ftpcb *r) { return static_cast<uint8_t>(r->tx_hdr[OUTSTANDING]); }

void set_outstanding(Ftpcb *r, uint8_t n) { r->tx_hdr[OUTSTANDING] = static_cast<char>(n); }

// The answers the receiver may still owe are not always known: frames
// sent before a count started (while streaming, or before a time-out)
// answer too.  A ZRPOS for the newest frame's position that was answered
// already, or one that comes while the count says an older answer is due,
// is such a stale answer or the newest frame's failure: it is not answered
// at once.  The newest frame is sent again only once the receiver has been
// quiet for QUIET_TICKS (or three times the gap between its last two
// repeats, if longer), so that every stale frame has been answered and
// the newest had time to be.
//
// During a recovery a frame whose header the line damaged draws no answer
// at all: the receiver waits for a header until its own time-out (seconds).
// So a frame that waits for its ZACK after errors is sent again, too, when
// nothing came back within twice the round trip the last ZACK took (at
// least QUIET_TICKS); a copy that proves needless costs the receiver one
// frame at a position it no longer wants.  Each copy that brings no
// progress doubles the wait (up to half the time-out), so that a receiver
// that waits for a quiet line before it asks again gets one.
//
// tx_hdr[5] holds the wait (WAITING, and HELD once a repeat was held back,
// and the copies sent since the last progress in the bits of RESENDS),
// tx_hdr[6] the round trip in ticks, tx_hdr[7] the low byte of the time the
// newest frame went out or the last repeat came; tx_timer (the writer is
// idle while the sender reads) runs the wait.
constexpr int32_t ROUND_TRIP = 6;
constexpr int32_t WAIT_AT = 7;
constexpr char WAITING = 1;
constexpr char HELD = 2;
constexpr int32_t QUIET_TICKS = 4;

void new_frame(Ftpcb *r) { r->tx_hdr[WAIT_FLAGS] &= RESENDS; }

int32_t resends(const Ftpcb *r) { return (r->tx_hdr[WAIT_FLAGS] & RESENDS) >> RESENDS_SHIFT; }

int32_t ticks_since_wait_at(const Ftpcb *r) {
    return (timer_elapsed(&r->run_timer) - static_cast<uint8_t>(r->tx_hdr[WAIT_AT])) & 0xFF;
}

void arm_wait(Ftpcb *r, int32_t ticks, char flags) {
    if (r->rx_timeout > 0 && ticks > r->rx_timeout / 2) ticks = r->rx_timeout / 2;
    if (ticks < 1) ticks = 1;
    r->tx_hdr[WAIT_AT] = static_cast<char>(timer_elapsed(&r->run_timer) & 0xFF);
    r->tx_hdr[WAIT_FLAGS] = static_cast<char>((r->tx_hdr[WAIT_FLAGS] & RESENDS) | flags);
    timer_start(ticks, &r->tx_timer);
}

// A frame ended by ZCRCW went out.
void await_answer(Ftpcb *r) {
    if (r->error_run == 0) {
        r->tx_hdr[WAIT_AT] = static_cast<char>(timer_elapsed(&r->run_timer) & 0xFF);
        return;
    }
    const int32_t rtt = static_cast<uint8_t>(r->tx_hdr[ROUND_TRIP]);
    arm_wait(r, (2 * rtt > QUIET_TICKS ? 2 * rtt : QUIET_TICKS) << resends(r), WAITING);
}

// Its ZACK came: the round trip, unless repeats were held meanwhile.
void note_round_trip(Ftpcb *r) {
    if (!(r->tx_hdr[WAIT_FLAGS] & HELD)) r->tx_hdr[ROUND_TRIP] = static_cast<char>(ticks_since_wait_at(r));
}

// One answer came: false when none was outstanding.
bool take_answer(Ftpcb *r) {
    const uint8_t n = outstanding(r);
    if (n == 0) return false;
    set_outstanding(r, static_cast<uint8_t>(n - 1));
    return true;
}

bool window_full(const Ftpcb *r) {
    const uint32_t w = window(r);
    return w != 0 && pos(r->byte_count) >= acked(r) && pos(r->byte_count) - acked(r) >= w;
}

bool streaming(const Ftpcb *r) {
    return last_sent_type(r) == ZDATA && (r->wr_end == ZCRCG || r->wr_end == ZCRCQ) && !window_full(r);
}

// ZM_SEND_START and ZM_SEND_INVITE: the start, and the invitation again after ZSKIP.
void start(Ftpcb *r) {
    start_transfer(r);
    r->flags |= XF_ZM_SENDER | XF_RD_START;
    r->block_pos = 0;
    timer_start(1, &r->run_timer);
    mark_progress(r);
    r->zfile_conv = AUTO_FLOOR;
    auto_restart(r, 0);
}

void invite(Ftpcb *r) {
    progress(r);
    r->timeout_count = 0;
    r->g_requests = 0;
    r->crc_requests = 0;
    r->block_no = 0;
    r->file_size = 0;
    r->byte_count = 0;
    r->rx_count = 0;
    r->rx_index = 0;
    r->tx_count = 0;
    r->tx_limit = 0;
    set_outstanding(r, 0);
    new_frame(r);
    r->tx_hdr[ROUND_TRIP] = 0;
    zm_setheader(ZRQINIT, 0, r);
    r->substate = ZM_SEND_READ_FRAME;
}

// ZM_SEND_HEADER: a prepared header, or the "OO" frame.  A new invitation, offer
// or data position starts on an empty line: what is still queued either way
// is stale.
void write_header(Ftpcb *r) {
    if ((r->flags & XF_WR_START) && r->wr_len == 5) {
        const int32_t type = last_sent_type(r);
        if ((type == ZRQINIT || type == ZFILE) && !r->tx_hdr[KEEP_QUEUED]) {
            xfer_purge(r, PURGE_BOTH);
            r->flags |= XF_RD_START;
        } else if (type == ZDATA && !r->tx_hdr[KEEP_QUEUED]) {
            // Data from a new position: what is still queued of the old is
            // stale, but the receiver's next words may already be waiting.
            // Frames still queued are not taken off the count of those to
            // be answered: a line may deliver what it reported purged.
            xfer_purge(r, PURGE_TX);
        }
        r->tx_hdr[KEEP_QUEUED] = 0;
    }
    const int32_t rc = zm_writeframe(r);
    if (rc == XFER_BYTE_FAILED) return fail_abort(r, XFER_FAILED);
    if (rc == XFER_BYTE_LATER) return running(r);
    // The answer is awaited from now on, not from when the reader last
    // started a frame (during a stream that may be long ago).
    r->flags &= ~XF_LOOK_ONLY;
    timer_start(r->rx_timeout, &r->rx_timer);
    restore_after_interjection(r);
    set_state(r, r->substate);
    running(r);
}

// Opens the next file of the pattern and offers it; ZFIN when none is left.
void offer_next(Ftpcb *r) {
    r->byte_count = 0;
    const int32_t found = xfer_nextfile(r);
    if (found != 0) {
        zm_setheader(ZFIN, 0, r);
        r->substate = ZM_SEND_READ_FRAME;
        return;
    }
    r->flags &= ~XF_FILE_SKIPPED;
    r->file_handle = dos_open(r->filename, DOS_OPEN_READ);
    if (r->file_handle == -1) return give_up(r, ZFERR, XFER_FILE_ERROR);
    // Positions are 32 bits: a file of 4 GiB or more cannot be announced
    // or positioned, so it is refused before a wrapped size goes out.
    // 4 GiB - 1 too: a ZRPOS there could not be told from a failed seek.
    uint64_t size = 0;
    if (xfer_filesize64(r->file_handle, &size) != 0) return give_up(r, ZFERR, XFER_FILE_ERROR);
    if (size >= 0xFFFFFFFFu) {
        xfer_setfileerror(XFER_ERROR_FILE_TOO_LARGE);
        return give_up(r, ZFERR, XFER_FILE_ERROR);
    }
    timer_start(1, &r->run_timer);
    progress(r);
    r->flags &= ~XF_ZM_EOF_SENT;
    zm_setheader(ZFILE, ZFILE_VALUE, r);
    r->substate = ZM_SEND_FILE_INFO;
}

// ZRINIT, and a ZNAK to a ZFILE or ZFIN taken as one (capabilities false:
// those of the last real ZRINIT stay).
void on_zrinit(Ftpcb *r, bool capabilities) {
    const bool eof_out = last_sent_type(r) == ZEOF || (r->flags & XF_ZM_EOF_SENT);
    if (r->file_handle != -1 && eof_out && capabilities) {
        dos_close(r->file_handle);
        r->file_handle = -1;
        r->flags &= ~XF_ZM_EOF_SENT;
        progress(r);
        r->flags |= XF_FILE_DONE;
        set_state(r, ZM_SEND_REPROCESS);
        return running(r);
    }
    r->total_errors += r->error_count;
    r->error_count = 0;
    r->error_run = 0;
    r->block_pos = 0;
    if (capabilities) {
        const uint32_t zf0 = header_zf0(r->rx_hdr);
        const uint16_t buffer = static_cast<uint16_t>(static_cast<uint8_t>(r->rx_hdr[1]) |
                                                      static_cast<uint8_t>(r->rx_hdr[2]) << 8);
        std::memcpy(r->pad_1a6, &buffer, sizeof buffer);
        // Escaping every control byte, once on (asked for here or by the
        // receiver), stays on: more escapes are never wrong.
        r->flags &= ~(XF_ZM_CRC32 | XF_ZM_ACK_EACH);
        if (zf0 & CANFC32) r->flags |= XF_ZM_CRC32;
        if ((zf0 & (CANFDX | CANOVIO)) != (CANFDX | CANOVIO)) r->flags |= XF_ZM_ACK_EACH;
        if (zf0 & ESCCTL) r->flags |= XF_WR_ESC_ALL;
    }
    if (r->file_handle != -1 || last_sent_type(r) == ZFIN) {
        // The offer (or the end) again: a try that brought nothing.  The
        // first ZRINIT during an offer is taken as the receiver's answer to
        // ZRQINIT crossing our ZFILE (it answers both): resending at once
        // would purge the offer half-way and damage it.
        const bool first = r->zm_reserved == 0;
        if (!no_progress(r)) return give_up(r, ZFIN, XFER_ABORTED), running(r);
        if (first && capabilities && r->file_handle != -1 && last_sent_type(r) == ZFILE) {
            set_state(r, ZM_SEND_READ_FRAME);
            return running(r);
        }
        if (r->file_handle != -1) {
            zm_setheader(ZFILE, ZFILE_VALUE, r);
            r->substate = ZM_SEND_FILE_INFO;
            return running(r);
        }
    }
    offer_next(r);
    running(r);
}

// A ZRPOS names a position within the file; one past its end, or one that
// reads as negative, is no position and is ignored (counted as a try that
// brought nothing).  The same position again while the data of the answer
// is still in this side's transmit queue is the receiver's repeat from
// before it heard us: the receiver cannot have seen that data fail.
// Bytes 15..18 of tx_hdr keep the position of the last ZRPOS answered.
constexpr int32_t ANSWERED = 15;

uint32_t answered(const Ftpcb *r) {
    uint32_t v = 0;
    std::memcpy(&v, r->tx_hdr + ANSWERED, sizeof v);
    return v;
}

// A repeat for the newest frame (at position), held back: true when it is
// to be waited out.
bool hold_repeat(Ftpcb *r, uint32_t position, bool older_due) {
    if (!older_due && answered(r) != position) return false;
    int32_t quiet = QUIET_TICKS;
    if (r->tx_hdr[WAIT_FLAGS] & HELD) {
        const int32_t gap = ticks_since_wait_at(r);
        if (3 * gap > quiet) quiet = 3 * gap;
    }
    arm_wait(r, quiet, WAITING | HELD);
    return true;
}

bool answering(Ftpcb *r, uint32_t position) {
    const int32_t sent = last_sent_type(r);
    if ((sent != ZDATA && sent != ZEOF) || answered(r) != position) return false;
    const uint32_t since = pos(r->byte_count) - position;
    const int32_t queued = xfer_tx_pending(r);
    // Nothing queued: the answer has gone out whole (an empty frame at the
    // end of the file, say), and the same position again is a new request.
    return queued > 0 && since <= static_cast<uint32_t>(queued);
}

void read_on(Ftpcb *r) {
    r->flags |= XF_RD_START;
    set_state(r, streaming(r) ? ZM_SEND_READ_FILE : ZM_SEND_READ_FRAME);
    running(r);
}

void on_zrpos(Ftpcb *r) {
    if (r->file_handle == -1) {
        r->flags |= XF_RD_START;
        set_state(r, ZM_SEND_READ_FRAME);
        return running(r);
    }
    const uint32_t position = header_value(r->rx_hdr);
    if (position > r->find.found_size) {
        if (!no_progress(r)) return give_up(r, ZFIN, XFER_ABORTED), running(r);
        return read_on(r);
    }
    // The same request again while its answer is going out, or while an
    // older frame's answer may still be to come (see OUTSTANDING).
    const bool older_due = take_answer(r) && outstanding(r) > 0;
    if (last_sent_type(r) == ZDATA && r->wr_end == ZCRCW && position == header_value(r->tx_hdr) &&
        hold_repeat(r, position, older_due)) {
        // Held repeats are no tries, but a receiver that only ever repeats
        // is given up on once nothing moved for the stall bound.
        if (stalled(r)) return give_up(r, ZFIN, XFER_ABORTED), running(r);
        return read_on(r);
    }
    if (answering(r, position)) return read_on(r);
    if (dos_seek(r->file_handle, 0, field(position)) != field(position)) {
        give_up(r, ZFERR, XFER_FILE_ERROR);
        return running(r);
    }
    const int32_t sent = last_sent_type(r);
    if (sent == ZDATA || sent == ZEOF) {
        // Data again from where it was: no failure of this side's (the
        // receiver has counted it), but a bounded number of times.  A
        // position beyond the furthest the receiver has confirmed is
        // progress, whether the request comes during the data or, on a
        // line that holds the rest of the file, after its ZEOF; the
        // confirmed position only moves on, so requests that go back and
        // forth cannot pass for progress.
        error_event(r);
        if (position > acked(r)) {
            progress(r);
            set_acked(r, position);
        } else if (!count_no_progress(r)) {
            return give_up(r, ZFIN, XFER_ABORTED), running(r);
        }
    } else {
        progress(r);
        if (position != 0) r->error_count += 1;
        set_acked(r, position);
    }
    if (r->byte_count == 0) r->start_offset = field(position);
    r->byte_count = field(position);
    auto_restart(r, position);
    std::memcpy(r->tx_hdr + ANSWERED, &position, sizeof position);
    set_state(r, ZM_SEND_ZDATA);
    running(r);
}

// A ZCRCW subpacket ends its frame: after its ZACK the data goes on under a
// new ZDATA header, as a receiver that has read the frame's end expects.
void on_zack(Ftpcb *r) {
    if (last_sent_type(r) == ZDATA && r->wr_end == ZCRCW) {
        const uint32_t at = header_value(r->rx_hdr);
        const uint32_t frame = header_value(r->tx_hdr);
        if (at > acked(r) && at < pos(r->byte_count)) {
            // Not yet the end of the newest frame: the answer to a ZCRCQ
            // within it, or to an older frame (one that starts no later
            // than the newest).  The newest one's answer is still to come.
            if (at <= frame) take_answer(r);
            take_ack(r, at);
            progress(r);
            r->flags |= XF_RD_START;
            set_state(r, ZM_SEND_READ_FRAME);
            return running(r);
        }
        take_answer(r);
        note_round_trip(r);
        progress(r);
        take_ack(r, pos(r->byte_count));
        set_state(r, ZM_SEND_ZDATA);
        return running(r);
    }
    if (last_sent_type(r) == ZDATA) {
        // The answer to a ZCRCQ: the window moves on.  A late answer to a
        // subpacket already taken care of changes nothing.
        const uint32_t at = header_value(r->rx_hdr);
        if (at > acked(r) && at <= pos(r->byte_count)) {
            take_ack(r, at);
            progress(r);
        }
        r->flags |= XF_RD_START;
        set_state(r, streaming(r) ? ZM_SEND_READ_FILE : ZM_SEND_READ_FRAME);
        return running(r);
    }
    if (last_sent_type(r) == ZEOF) {
        // The answer to a ZCRCQ of this file that crossed its ZEOF.
        r->flags |= XF_RD_START;
        set_state(r, ZM_SEND_READ_FRAME);
        return running(r);
    }
    give_up(r, ZFIN, XFER_ABORTED);
    running(r);
}

void on_znak(Ftpcb *r) {
    error_event(r);
    set_outstanding(r, 0);
    const int32_t sent = last_sent_type(r);
    if (sent == ZFILE || sent == ZFIN) return on_zrinit(r, false);
    if (sent != ZRQINIT && sent != ZDATA && sent != ZEOF) return finish(r, XFER_CANCELED);
    if (!no_progress(r)) return give_up(r, ZFIN, XFER_ABORTED), running(r);
    if (sent == ZRQINIT) {
        zm_setheader(ZRQINIT, 0, r);
        r->substate = ZM_SEND_READ_FRAME;
    } else if (sent == ZDATA) {
        set_state(r, ZM_SEND_ZDATA);
    } else {
        zm_setheader(ZEOF, pos(r->byte_count), r);
        r->substate = ZM_SEND_READ_FRAME;
    }
    running(r);
}

// The receiver does not take the file: the invitation again brings the
// next one.  The file stays named in filename, marked as declined, until
// the next one is offered.
void on_zskip(Ftpcb *r) {
    if (r->file_handle != -1) {
        dos_close(r->file_handle);
        r->file_handle = -1;
        r->flags |= XF_FILE_SKIPPED;
    }
    invite(r);
    running(r);
}

// The receiver asks for the CRC-32 of the file's first bytes (ZP0..ZP3 of
// them, 0 or more than the file meaning all of it) before it continues a
// file it has in part.  The request stays in rx_hdr and the register in
// wr_crc (the writer is idle) while ZM_SEND_FILE_CRC computes it a piece a step.
void on_zcrc(Ftpcb *r) {
    if (r->file_handle == -1) {
        r->flags |= XF_RD_START;
        set_state(r, ZM_SEND_READ_FRAME);
        return running(r);
    }
    progress(r);
    r->wr_crc = 0xFFFFFFFFu;
    r->block_pos = 0;
    set_state(r, ZM_SEND_FILE_CRC);
    running(r);
}

// ZM_SEND_FILE_CRC.  block_pos keeps the bytes done (the clean-run count it
// otherwise holds starts again with the data).
bool file_crc(Ftpcb *r) {
    uint32_t limit = header_value(r->rx_hdr);
    if (limit == 0 || limit > r->find.found_size) limit = r->find.found_size;
    uint32_t done = pos(r->block_pos);
    uint32_t crc = r->wr_crc;
    const int32_t rc = crc_file_step(r->file_handle, limit, done, crc);
    r->block_pos = field(done);
    r->wr_crc = crc;
    if (rc < 0) {
        give_up(r, ZFERR, XFER_FILE_ERROR);
        return true;
    }
    if (rc == 0) {
        running(r);
        return false;
    }
    r->block_pos = 0;
    zm_setheader(ZCRC, ~crc, r);
    r->substate = ZM_SEND_READ_FRAME;
    return true;
}

// The receiver's ZFIN: answered with "OO".  During a file it ends the
// transfer as canceled: that file was not received.  Before any file was
// offered it is no receiver's answer to us but the end of an earlier
// session left on the line: it is passed over and the invitation goes out
// again, so that a batch never ends "complete" with none of its files.
void on_zfin(Ftpcb *r) {
    if (!(r->flags & XF_SEARCH_STARTED) && last_sent_type(r) == ZRQINIT) {
        error_event(r);
        if (!no_progress(r)) return give_up(r, ZFIN, XFER_ABORTED), running(r);
        zm_setheader(ZRQINIT, 0, r);
        r->substate = ZM_SEND_READ_FRAME;
        return running(r);
    }
    if (r->file_handle != -1) r->final_status = XFER_CANCELED;
    r->wr_prefix = closing_oo;
    r->wr_prefix_len = 2;
    r->wr_len = 0;
    r->wr_suffix_len = 0;
    r->wr_end = 0;
    r->flags |= XF_WR_START;
    r->flags &= ~(XF_WR_CRC | XF_WR_CRC_DUE);
    set_state(r, ZM_SEND_HEADER);
    r->substate = ZM_SEND_END;
    running(r);
}

// ZM_SEND_REPROCESS and the reader's headers.
void on_header(Ftpcb *r) {
    r->retry_count = 0;
    r->last_rx_type = static_cast<uint8_t>(r->rx_hdr[0]);
    switch (r->last_rx_type) {
    case ZRINIT: return on_zrinit(r, true);
    case ZRPOS: return on_zrpos(r);
    case ZACK: return on_zack(r);
    case ZSKIP: return on_zskip(r);
    case ZCRC: return on_zcrc(r);
    case ZNAK: return on_znak(r);
    case ZFIN: return on_zfin(r);
    case ZCHALLENGE:
        // Answered with its own value; data that was streaming goes on
        // under a new ZDATA header, a wait goes on as a wait.
        interject(r, ZACK, header_value(r->rx_hdr),
                  last_sent_type(r) == ZDATA ? ZM_SEND_ZDATA : ZM_SEND_READ_FRAME);
        return running(r);
    case ZCAN: return finish(r, XFER_CANCELED);
    default: return fail_abort(r, XFER_ABORTED);
    }
}

// The wait for the newest frame's answer (see WAIT_FLAGS) is over.
bool awaiting(const Ftpcb *r) {
    return (r->tx_hdr[WAIT_FLAGS] & WAITING) && last_sent_type(r) == ZDATA && r->wr_end == ZCRCW;
}

bool wait_over(const Ftpcb *r) { return awaiting(r) && !timer_running(&r->tx_timer); }

// No ZACK came: the newest frame failed too, and goes again.
void send_newest_again(Ftpcb *r) {
    const int32_t n = resends(r) < 7 ? resends(r) + 1 : 7;
    r->tx_hdr[WAIT_FLAGS] = static_cast<char>(n << RESENDS_SHIFT);
    set_outstanding(r, 0);
    // From the frame's start, or from as far into it as a ZCRCQ's answer
    // confirmed.
    uint32_t from = header_value(r->tx_hdr);
    if (acked(r) > from && acked(r) < pos(r->byte_count)) from = acked(r);
    if (dos_seek(r->file_handle, 0, field(from)) != field(from)) return give_up(r, ZFERR, XFER_FILE_ERROR), running(r);
    error_event(r);
    if (!count_no_progress(r)) return give_up(r, ZFIN, XFER_ABORTED), running(r);
    r->byte_count = field(from);
    r->flags |= XF_RD_START;
    set_state(r, ZM_SEND_ZDATA);
    running(r);
}

// Reader failures: a time-out while streaming is no failure (the receiver
// has nothing to say); waiting for ZRINIT or for the answer to ZFIN the
// header goes out again.
void on_failure(Ftpcb *r, int32_t rc) {
    // The reader's time-out during the wait is the wait's end.
    if (rc == ZRD_FAILED && r->port_error == 0 && awaiting(r)) return send_newest_again(r);
    // A full window whose ZACK never came: the data goes again from the
    // last position the receiver confirmed (counted as a try).
    if (rc == ZRD_FAILED && window_full(r) && r->port_error == 0 && last_sent_type(r) == ZDATA) {
        error_event(r);
        r->timeout_count += 1;
        set_outstanding(r, 0);
        if (!no_progress(r)) return give_up(r, ZFIN, XFER_ABORTED), running(r);
        const uint32_t from = acked(r);
        if (dos_seek(r->file_handle, 0, field(from)) != field(from)) return give_up(r, ZFERR, XFER_FILE_ERROR), running(r);
        r->byte_count = field(from);
        r->flags |= XF_RD_START;
        if (r->wr_end == ZCRCG || r->wr_end == ZCRCQ) {
            // The frame is still open: a receiver that took it all reads on
            // as data and would take the new header for part of a
            // subpacket.  An empty ZCRCE ends it; the header follows.
            xfer_purge(r, PURGE_TX);
            r->tx_hdr[WAIT_FLAGS] |= CLOSING;
            r->wr_end = ZCRCE;
            r->block_len = 0;
            r->wr_len = 0;
            set_state(r, ZM_SEND_SUBPACKET);
            return running(r);
        }
        set_state(r, ZM_SEND_ZDATA);
        return running(r);
    }
    if (rc == ZRD_FAILED && streaming(r) && r->port_error == 0) {
        r->flags |= XF_RD_START;
        set_state(r, ZM_SEND_READ_FILE);
        return running(r);
    }
    error_event(r);
    if (rc == ZRD_FAILED) {
        r->timeout_count += 1;
        set_outstanding(r, 0);
    }
    if (!no_progress(r)) {
        // Waiting for the answer to ZFIN, every file is already through.
        if (last_sent_type(r) == ZFIN && r->file_handle == -1 && r->final_status == XFER_OK) {
            set_state(r, ZM_SEND_END);
            return running(r);
        }
        give_up(r, ZFIN, XFER_ABORTED);
        return running(r);
    }
    r->flags |= XF_RD_START;
    const int32_t sent = last_sent_type(r);
    if (rc != ZRD_FAILED) {
        interject(r, ZNAK, 0, ZM_SEND_READ_FRAME);
    } else if (sent == ZRQINIT || sent == ZFIN) {
        zm_setheader(sent, 0, r);
        r->substate = ZM_SEND_READ_FRAME;
    }
    running(r);
}

// Before the first ZRINIT, a receiver that asks with 'C', 'G' or NAK is a
// YMODEM or XMODEM one (rb, rx): the send goes on as that, with the
// request left to be read.  Only input the reader has not taken yet, while
// it hunts for a frame, and only up to a ZPAD, is looked at.
bool falls_back(Ftpcb *r) {
    if (last_sent_type(r) != ZRQINIT || (r->flags & (XF_SEARCH_STARTED | XF_SEND_AS_MASK))) return false;
    if (!(r->flags & XF_RD_START) && r->rd_state != ZM_RD_HUNT && r->rd_state != ZM_RD_RESTART) return false;
    for (int32_t i = r->rx_index; i < r->rx_count && i < static_cast<int32_t>(sizeof r->rx_buf); ++i) {
        const uint8_t b = r->rx_buf[i];
        if ((b & 0x7F) == ZPAD) return false;
        if (b == 'C' || b == 'G' || b == 0x15 /* NAK */) {
            r->rx_index = i;
            xfer_send_fall_back(r, b == 0x15 ? XF_SEND_AS_XMODEM : XF_SEND_AS_YMODEM);
            return true;
        }
    }
    return false;
}

// ZM_SEND_READ_FRAME.
void read_frame(Ftpcb *r) {
    if (falls_back(r)) return running(r);
    // While a frame's answer is awaited the reader times out at the end of
    // that wait: its time-out is what an idle wait sleeps to.
    const int32_t timeout = r->rx_timeout;
    if (r->tx_hdr[WAIT_FLAGS] & WAITING) {
        const int32_t left = static_cast<int32_t>(
            (static_cast<uint64_t>(timer_remaining_ms(&r->tx_timer)) * TICKS_PER_SECOND + 999) / 1000);
        if (left < r->rx_timeout) r->rx_timeout = left > 0 ? left : 1;
    }
    const int32_t rc = zm_readframe(r);
    r->rx_timeout = timeout;
    if (rc == ZRD_PENDING) {
        if (wait_over(r)) return send_newest_again(r);
        if (streaming(r)) set_state(r, ZM_SEND_READ_FILE);
        return running(r);
    }
    r->flags &= ~XF_LOOK_ONLY;
    r->flags |= XF_RD_START;
    if (rc == ZRD_HEADER) return on_header(r);
    if (rc == ZRD_CANCELED) return finish(r, XFER_CANCELED);
    on_failure(r, rc);
}

// ZM_SEND_FILE_INFO: the file-header block after ZFILE.
void file_info(Ftpcb *r) {
    const int32_t n = xfer_buildheader(r);
    if (n < 0) return fail_abort(r, XFER_ABORTED);
    r->wr_end = ZCRCW;
    r->wr_len = n;
    set_state(r, ZM_SEND_SUBPACKET);
}

// ZM_SEND_READ_FILE: the next block of the file and its end code.
void read_file(Ftpcb *r) {
    r->block_len = subpacket_size(r);
    const int32_t n = dos_read(r->file_handle, r->buffer, r->block_len);
    if (n < 0) return give_up(r, ZFERR, XFER_FILE_ERROR);
    // A file that ends before the size its ZFILE announced changed while it
    // was sent: its last bytes still end the frame (ZCRCE), but ZFERR takes
    // the place of ZEOF, so the receiver never takes a short file for a
    // complete one.  One that grew is sent to its new end.
    if (n < r->block_len && pos(r->byte_count) + static_cast<uint32_t>(n) < r->find.found_size)
        r->final_status = XFER_FILE_ERROR;
    uint8_t end = ZCRCG;
    const uint32_t w = window(r);
    const uint32_t part = w / WINDOW_ACK_PARTS > 0 ? w / WINDOW_ACK_PARTS : 1;
    if (n < r->block_len) end = ZCRCE;
    else if ((r->flags & XF_ZM_ACK_EACH) || r->error_run > ACK_EACH_ABOVE) end = ZCRCW;
    else if (w != 0 && (pos(r->byte_count) + static_cast<uint32_t>(n)) / part != pos(r->byte_count) / part)
        end = ZCRCQ;
    r->wr_end = end;
    r->block_len = n;
    r->wr_len = n;
    set_state(r, ZM_SEND_SUBPACKET);
}

void prepare_subpacket(Ftpcb *r) {
    r->flags |= XF_WR_START | XF_WR_CRC;
    r->flags &= ~(XF_WR_HEX | XF_WR_CRC32);
    if (r->flags & XF_ZM_CRC32) r->flags |= XF_WR_CRC32;
    r->wr_prefix_len = 0;
    r->wr_suffix_len = 0;
    r->wr_data = r->buffer;
    set_state(r, ZM_SEND_DATA);
}

// ZM_SEND_DATA.  After a ZCRCG subpacket the input gets one look only; after
// any other the sender waits for the answer.
void write_subpacket(Ftpcb *r) {
    const int32_t rc = zm_writeframe(r);
    if (rc == XFER_BYTE_FAILED) return fail_abort(r, XFER_FAILED);
    if (rc == XFER_BYTE_LATER) return running(r);
    set_state(r, ZM_SEND_READ_FRAME);
    if (last_sent_type(r) == ZFILE) return timer_start(r->rx_timeout, &r->rx_timer);
    if (r->tx_hdr[WAIT_FLAGS] & CLOSING) {
        // The header must not purge the end just queued.
        r->tx_hdr[WAIT_FLAGS] &= ~CLOSING;
        r->tx_hdr[KEEP_QUEUED] = 1;
        return set_state(r, ZM_SEND_ZDATA);
    }
    r->byte_count = field(pos(r->byte_count) + static_cast<uint32_t>(r->block_len));
    if (r->wr_end == ZCRCW && last_sent_type(r) == ZDATA) {
        if (outstanding(r) < OUTSTANDING_CAP) set_outstanding(r, static_cast<uint8_t>(outstanding(r) + 1));
        await_answer(r);
    }
    if (++r->block_pos >= clean_run(r)) {
        r->block_pos = 0;
        if (r->error_run > 0) r->error_run -= 1;
    }
    if (r->wr_end == ZCRCE && r->final_status == XFER_FILE_ERROR) {
        give_up(r, ZFERR, XFER_FILE_ERROR);
    } else if (r->wr_end == ZCRCE) {
        if (pos(r->byte_count) >= r->find.found_size) r->flags |= XF_ZM_EOF_SENT;
        zm_setheader(ZEOF, pos(r->byte_count), r);
        r->substate = ZM_SEND_READ_FRAME;
    } else if (streaming(r)) {
        r->flags |= XF_LOOK_ONLY;
    } else {
        r->flags &= ~XF_LOOK_ONLY;
        timer_start(r->rx_timeout, &r->rx_timer);
    }
}

void end(Ftpcb *r) {
    const uint8_t o = 'O';
    xfer_sendbyte(r, &o);
    finish(r, r->final_status);
}

// Runs the states until one has to wait; false when the step is over.
bool run_state(Ftpcb *r) {
    switch (r->state) {
    case ZM_SEND_START: start(r); [[fallthrough]];
    case ZM_SEND_INVITE: invite(r); return true;
    case ZM_SEND_RQINIT: zm_setheader(ZRQINIT, 0, r); r->substate = ZM_SEND_READ_FRAME; return true;
    case ZM_SEND_HEADER: write_header(r); return false;
    case ZM_SEND_FILE_INFO: file_info(r); return r->status == XFER_RUNNING;
    case ZM_SEND_READ_FILE: read_file(r); return true;
    case ZM_SEND_FILE_CRC: return file_crc(r);
    case ZM_SEND_SUBPACKET: prepare_subpacket(r); return true;
    case ZM_SEND_DATA:
        write_subpacket(r);
        return r->status == XFER_RUNNING && r->state != ZM_SEND_DATA;
    case ZM_SEND_ZDATA:
        new_frame(r);
        zm_setheader(ZDATA, pos(r->byte_count), r);
        r->substate = ZM_SEND_READ_FILE;
        return true;
    case ZM_SEND_READ_FRAME: read_frame(r); return false;
    case ZM_SEND_REPROCESS: on_header(r); return false;
    case ZM_SEND_END: end(r); return false;
    default: return false;
    }
}

}  // namespace

extern "C" void zm_send(Ftpcb *r) {
    r->status = XFER_RUNNING;
    while (run_state(r) && r->status == XFER_RUNNING) {
    }
    if (r->status == XFER_RUNNING) r->elapsed = timer_elapsed(&r->run_timer);
}
