// ZMODEM receiver: announces itself with ZRINIT, takes each offered file
// under the existing-file policy, asks for its data from the right position
// and writes each good subpacket straight from the buffer.
//
// Retries (the counters are described in zm_engine.h): retry_count counts
// failures since the last good header, and a header that only repeats what
// brought nothing (an offer or a ZEOF that does not fit, a ZNAK, a ZRQINIT
// answered again) counts as one too.  zm_reserved counts the same events
// since the last progress (a subpacket written, a file opened, closed or
// skipped) and ends, at NO_PROGRESS_TRIES per allowed retry, any exchange
// that cycles on good but useless headers; and a transfer that brings no
// progress for STALL_TIMEOUTS receive time-outs per allowed retry ends too,
// however many bytes keep arriving (a flood of noise or of '*').
//
// While a file is open a failure is answered with ZRPOS at the position on
// disk: that is the one request that brings the data on.  Until its answer
// (ZDATA at that position) arrives, the subpackets the line still held are
// thrown away without counting: the reader hunts for a header through them,
// and bytes that keep arriving are not silence.  Each frame that cannot be
// used is answered once: a header the line damaged while the answer is
// due may be that answer (a streaming sender sends no other header before
// its ZEOF), so it is asked for again at once rather than after the rest
// of the file has gone by, but once only per request: every repeat makes
// the sender start over, and a start the receiver does not expect lands
// in the middle of a stream it reads.  Such a repeat counts against the
// no-progress bound only.  A ZDATA elsewhere is the sender's answer to an
// earlier request and goes with the rest.  Silence (a quarter of the
// receive time-out of it: the sender is waiting too) asks again as well.
// With no request out, a ZDATA behind the position on disk is read on:
// what is on disk already is skipped and the rest written, with no new
// request that would make the sender start over once more; each ZCRCQ or
// ZCRCW in it is acknowledged at the end of its own subpacket, the
// position that sender waits for.
//
// Steps.  A sender that starts over sends one subpacket ended by ZCRCW and
// waits for its answer; after a ZACK it streams the rest of the file.  On
// a line that damages a subpacket every kilobyte or two, that stream is
// lost at its first error, and all the line holds behind it (tens of
// kilobytes on a deep one) has to be thrown away before the sender hears
// the ZRPOS.  So after damage the lone ZCRCW subpacket of a new start is
// answered with a ZRPOS at its end instead of a ZACK: the sender starts
// over there with one more such subpacket, and the data comes in steps,
// each asked for, with nothing in flight behind it.  error_run holds the
// bytes still to be taken so: STEP_SPAN from each damage, less every byte
// written; once that many came clean, the next ZCRCW gets its ZACK and the
// sender streams again.  While stepping the line is quiet but for the
// answer due, so silence asks again after STEP_QUIET_TICKS.  Steps go on
// only while they pay: see step_pays.
// Only such a sender is stepped.  One that starts over streaming, or that
// ends every subpacket with ZCRCW of its own accord after errors (ours
// does both), needs no steps, and a ZRPOS in place of its ZACK would only
// count against it.  The sender shows which by its first two new starts
// after damage (a lone ZCRCW subpacket, or a stream: ours streams at its
// first two and acknowledges each subpacket only from the third), and by
// the frame that follows the ZACK of a new start (a stream, or one more
// lone ZCRCW, after which it is never stepped).  rx_hdr[16] keeps what it
// showed, rx_hdr[17] is set while the frame after a ZACK is still to come,
// and rx_hdr[19] counts the new starts after damage (START_COUNT), notes
// damage since the last one (START_DUE) and whether the frame being read
// is one of the first two (START_SHOWS); its bits in START_KEEP are
// step_pays's.
#include "zmodem/zm_engine.h"
#include "zmodem/zmodem.h"

#include <algorithm>

using namespace zm;

namespace {

bool file_open(const Ftpcb *r) { return r->file_handle != -1; }

void close_file(Ftpcb *r) {
    if (file_open(r)) xfer_closefile(r);
}

// A file still open when the transfer ends is partial: it keeps its own
// date, so that nothing that goes by dates takes it for the sender's whole
// file.  Only ZEOF closes a file with the sender's date.
void finish(Ftpcb *r, int32_t status) {
    if (file_open(r)) {
        r->file_date = 0;
        r->file_time = 0;
    }
    close_file(r);
    r->status = status;
}

// The status of a transfer that ended well: XFER_OK, unless a file had to
// be skipped for a file error on the way.
int32_t done_status(const Ftpcb *r) {
    return r->final_status != 0 ? r->final_status : XFER_OK;
}

void fail_abort(Ftpcb *r, int32_t status) {
    finish(r, status);
    xfer_abort(r);
}

// substate while a header is written and read after it: what it awaits.
constexpr int32_t AWAIT_HEADER = 0;
constexpr int32_t AWAIT_MORE_DATA = 1;  // a ZACK of ZCRCQ: the frame goes on
constexpr int32_t AWAIT_ZDATA = 2;      // a ZRPOS: its ZDATA is due
constexpr int32_t AWAIT_CRC = 3;        // a ZCRC: the sender's answer is due
constexpr int32_t AWAIT_ZDATA_AGAIN = 4;  // a ZRPOS asked once more: its ZDATA is due

constexpr int32_t STEP_SPAN = 32768;
constexpr int32_t STEP_QUIET_TICKS = TICKS_PER_SECOND;
constexpr int32_t SENDER_KIND = 16;
constexpr int32_t WATCHING = 17;
constexpr int32_t STARTS = 19;
constexpr char START_COUNT = 0x03;
constexpr char START_DUE = 0x04;
constexpr char START_SHOWS = 0x08;
constexpr char START_KEEP = 0x30;   // bits of STARTS that a new start leaves alone
constexpr char STEP_PHASE = 0x10;   // the data is being taken in steps
constexpr char ANSWER_FRAME = 0x20; // the frame being read answers a request
constexpr char KIND_UNKNOWN = 0;
constexpr char KIND_STREAMS = 1;   // starts over with a lone ZCRCW, streams after its ZACK
constexpr char KIND_NO_STEPS = 2;  // starts over streaming, or acknowledges each subpacket

void send_header(Ftpcb *r, int32_t type, uint32_t value) {
    zm_setheader(type, value, r);
    r->substate = AWAIT_HEADER;
}

void ask_position(Ftpcb *r) {
    send_header(r, ZRPOS, pos(r->byte_count));
    r->substate = AWAIT_ZDATA;
    r->rx_hdr[WATCHING] = 0;  // the frame that comes now answers this
    r->rx_hdr[STARTS] &= ~START_SHOWS;
}

// A ZDATA that answers a request after damage: a new start.
void note_new_start(Ftpcb *r) {
    char &starts = r->rx_hdr[STARTS];
    if (!(starts & START_DUE)) return;
    const int32_t n = (starts & START_COUNT) < START_COUNT ? (starts & START_COUNT) + 1 : START_COUNT;
    starts = static_cast<char>((starts & START_KEEP) | n | (n <= 2 ? START_SHOWS : 0));
}

// Whether steps pay.  A cycle runs from one new start to the next, each
// measured at the end of the new start's first subpacket (where the
// receiver chooses between a step and a ZACK): a stream cycle is the good
// run, the stale data thrown away after its damage and the round trip; a
// step cycle is one step.  Goodput is the bytes a cycle gained over its
// time, on a clock of milliseconds (run_timer, armed when the file was
// opened).  A step costs a round trip: on a line with latency a stream
// gains more even when it loses the line's tail at every error, on a deep
// one the steps do.  So the steps go on only while all the steps since the
// last stream cycle (their sum: one damaged step alone says little) gain
// at least as fast as that stream cycle did; once they fall behind, the
// lone subpacket gets its ZACK, and steps are tried again only after the
// next stream cycle was measured.  What the last steps gained is kept: a
// stream cycle that gained faster than they did is not followed by a
// trial step (on a line with latency each trial costs a round trip at
// every error), and each trial so passed over doubles the figure kept, so
// that steps are tried again after a few errors should the line change.
// Record space the receiver has no other use for: the mark (file position
// in rx_block, rx_block_inv, checksum, sum; milliseconds in crc16 and
// pad_192) where the stream cycle, or the steps, began, and the last
// stream cycle's goodput in pad_1a6 and the last steps' in pad_1ba (units
// of RATE_UNIT bytes a second; 0: not measured yet).
constexpr uint32_t RATE_UNIT = 4;
constexpr uint32_t CLOCK_TICKS = 18000000;  // run_timer read as a timer of 1e9 ms

uint32_t file_ms(const Ftpcb *r) {
    Timer t = r->run_timer;
    t.ticks = CLOCK_TICKS;
    return 1000000000u - timer_remaining_ms(&t);
}

uint32_t mark_pos(const Ftpcb *r) {
    return r->rx_block | uint32_t(r->rx_block_inv) << 8 | uint32_t(r->checksum) << 16 | uint32_t(r->sum) << 24;
}

uint32_t mark_ms(const Ftpcb *r) {
    uint16_t high = 0;
    std::memcpy(&high, r->pad_192, sizeof high);
    return r->crc16 | uint32_t(high) << 16;
}

void set_mark(Ftpcb *r) {
    const uint32_t at = pos(r->byte_count), ms = file_ms(r);
    r->rx_block = static_cast<uint8_t>(at);
    r->rx_block_inv = static_cast<uint8_t>(at >> 8);
    r->checksum = static_cast<uint8_t>(at >> 16);
    r->sum = static_cast<uint8_t>(at >> 24);
    r->crc16 = static_cast<uint16_t>(ms);
    const auto high = static_cast<uint16_t>(ms >> 16);
    std::memcpy(r->pad_192, &high, sizeof high);
}

uint64_t get_rate(const uint8_t *slot) {
    uint16_t units = 0;
    std::memcpy(&units, slot, sizeof units);
    return uint64_t(units) * RATE_UNIT;
}

void put_rate(uint8_t *slot, uint64_t bytes_per_s) {
    const uint64_t units = (bytes_per_s + RATE_UNIT - 1) / RATE_UNIT;
    const auto stored = static_cast<uint16_t>(units < 0xFFFF ? units : 0xFFFF);
    std::memcpy(slot, &stored, sizeof stored);
}

uint64_t stream_rate(const Ftpcb *r) { return get_rate(r->pad_1a6); }
void set_stream_rate(Ftpcb *r, uint64_t bytes_per_s) { put_rate(r->pad_1a6, bytes_per_s); }
uint64_t step_rate(const Ftpcb *r) { return get_rate(r->pad_1ba); }
void set_step_rate(Ftpcb *r, uint64_t bytes_per_s) { put_rate(r->pad_1ba, bytes_per_s); }

// A file's first cycle begins when it is opened.
void start_cycles(Ftpcb *r) {
    r->rx_hdr[STARTS] &= ~START_KEEP;
    set_mark(r);
    set_stream_rate(r, 0);
    set_step_rate(r, 0);
}

// At the end of a new start's first subpacket: true for a step, which the
// lone ZCRCW subpacket there allows (can_step).
bool step_pays(Ftpcb *r, bool can_step) {
    char &starts = r->rx_hdr[STARTS];
    const uint32_t at = pos(r->byte_count), from = mark_pos(r);
    const uint64_t gained = at > from ? at - from : 0;
    const uint64_t ms = file_ms(r) - mark_ms(r);
    if (starts & STEP_PHASE) {
        if (can_step && gained * 1000 >= stream_rate(r) * ms) return true;
        starts &= ~STEP_PHASE;
        set_step_rate(r, std::max<uint64_t>(1, gained * 1000 / (ms > 0 ? ms : 1)));
        set_mark(r);
        return false;
    }
    const uint64_t rate = gained * 1000 / (ms > 0 ? ms : 1);
    set_stream_rate(r, rate);
    set_mark(r);
    if (!can_step) return false;
    const uint64_t steps = step_rate(r);
    if (steps != 0 && steps < rate) {
        set_step_rate(r, 2 * steps);
        return false;
    }
    starts |= STEP_PHASE;
    return true;
}

bool stepping(const Ftpcb *r) { return file_open(r) && r->error_run > 0 && r->rx_hdr[SENDER_KIND] == KIND_STREAMS; }

// Damage to the file's data (a bad frame, a subpacket whose end never came).
void note_damage(Ftpcb *r) {
    if (!file_open(r)) return;
    r->error_run = STEP_SPAN;
    if (r->rx_hdr[SENDER_KIND] == KIND_UNKNOWN) r->rx_hdr[STARTS] |= START_DUE;
}

void progress(Ftpcb *r) {
    r->retry_count = 0;
    r->zm_reserved = 0;
    mark_progress(r);
}

// A failure, or a request that brought nothing; past either limit the
// transfer ends.
bool count_or_abort(Ftpcb *r) {
    if (count_try(r) && count_no_progress(r)) return true;
    fail_abort(r, XFER_ABORTED);
    return false;
}

// A ZRPOS is out and its ZDATA has not come yet.
bool awaiting_answer(const Ftpcb *r) {
    return file_open(r) && (r->substate == AWAIT_ZDATA || r->substate == AWAIT_ZDATA_AGAIN);
}

// A frame that cannot be used while the answer is due: the request goes
// once more, unless it went once more already.  It is no failure of the
// exchange (the answer may simply be behind what the line still holds),
// but a line that never brings one ends at the no-progress bound.
void ask_again(Ftpcb *r) {
    note_damage(r);
    if (r->substate == AWAIT_ZDATA_AGAIN) return read_header(r);
    r->total_errors += 1;
    r->error_count += 1;
    if (!count_no_progress(r)) return fail_abort(r, XFER_ABORTED);
    ask_position(r);
    r->substate = AWAIT_ZDATA_AGAIN;
}

// ZM_RECV_START and ZM_RECV_FILE.
void start(Ftpcb *r) {
    start_transfer(r);
    r->flags |= XF_RD_START;
    r->rx_hdr[SENDER_KIND] = KIND_UNKNOWN;
    r->rx_hdr[WATCHING] = 0;
    r->rx_hdr[STARTS] = 0;
    timer_start(1, &r->run_timer);
    mark_progress(r);
}

void next_file(Ftpcb *r) {
    r->retry_count = 0;
    r->timeout_count = 0;
    r->g_requests = 0;
    r->crc_requests = 0;
    r->file_size = 0;
    r->file_date = 0;
    r->file_time = 0;
    set_state(r, ZM_RECV_INIT);
}

// ZM_RECV_WRITE.  A ZACK of a ZCRCQ subpacket leaves the reader in the data: the
// frame goes on with the next subpacket.
void write_header(Ftpcb *r) {
    const int32_t rc = zm_writeframe(r);
    if (rc == XFER_BYTE_FAILED) return fail_abort(r, XFER_FAILED);
    if (rc == XFER_BYTE_LATER) return running(r);
    if (r->substate == AWAIT_MORE_DATA) read_data(r, XFER_BUFFER_SIZE);
    else read_header(r);
    if (r->substate != AWAIT_ZDATA && r->substate != AWAIT_ZDATA_AGAIN && r->substate != AWAIT_CRC)
        r->substate = AWAIT_HEADER;
    if (last_sent_type(r) == ZFIN) timer_start(OO_WAIT_TICKS, &r->tx_timer);
    set_state(r, ZM_RECV_READ);
    running(r);
}

// What becomes of an offered file.
enum class Local { create, resume, skip, check };

Local rename_or_skip(Ftpcb *r);
void checked(Ftpcb *r, bool same);

// Existing-file policy.  A file that would be continued is first checked:
// only when the sender's first bytes are those on disk (ZCRC) is it
// continued; an unrelated file of the same name is never spliced onto.
Local choose_local(Ftpcb *r) {
    r->search_name = r->filename;
    const bool exists = xfer_findfile(0, r) == 0;
    xfer_endsearch(&r->find);
    if (!exists) return Local::create;
    if (r->flags & XF_OVERWRITE) {
        dos_delete(r->filename);
        return Local::create;
    }
    const uint32_t have = r->find.found_size;
    if ((r->flags & XF_RESUME) && have == 0) return r->file_size > 0 ? Local::resume : Local::skip;
    if (r->flags & XF_RESUME) return Local::check;
    return rename_or_skip(r);
}

Local rename_or_skip(Ftpcb *r) {
    if (!(r->flags & (XF_RENAME | XF_RESUME))) return Local::skip;
    const int32_t unique = xfer_uniquename(r);
    xfer_endsearch(&r->find);
    return unique == 0 ? Local::create : Local::skip;
}

// A file not taken: the sender hears ZSKIP and the record says so
// (crc_requests moves, so that a progress report follows even when the
// name stays the same).
void skip_file(Ftpcb *r) {
    progress(r);
    r->flags |= XF_FILE_SKIPPED;
    r->crc_requests += 1;
    send_header(r, ZSKIP, 0);
}

// A file that cannot be created, opened or positioned is skipped so that
// the rest of the batch still arrives, but the transfer ends as a file
// error (the system's reason stays in dos_lasterror): a batch that lost a
// file is never reported complete.
void skip_failed_file(Ftpcb *r) {
    r->final_status = XFER_FILE_ERROR;
    skip_file(r);
}

// A received name that cannot be used here ("..", "dir/", one that would
// have to be cut): the file is declined and the rest of the batch goes
// on.  filename keeps only its directory (the name of the file before is
// not this one's); the header text stays in buffer for whoever reports it,
// the reason in dos_lasterror.  error_count moves, so that a report follows
// every refusal, one after another too.
void refuse_name(Ftpcb *r) {
    r->filename[xfer_dirprefix(r->filename)] = '\0';
    r->error_count += 1;
    r->total_errors += 1;
    skip_failed_file(r);
}

// Opens (resume) or creates the local file and asks for its data from
// byte_count.
void take_file(Ftpcb *r, bool resume) {
    r->file_handle = resume ? dos_open(r->filename, DOS_OPEN_WRITE) : dos_create(r->filename, 0);
    if (!file_open(r)) {
        xfer_purge(r, PURGE_BOTH);
        return skip_failed_file(r);
    }
    if (dos_seek(r->file_handle, 0, r->byte_count) != r->byte_count) {
        dos_close(r->file_handle);
        r->file_handle = -1;
        return skip_failed_file(r);
    }
    r->start_offset = r->byte_count;
    timer_start(1, &r->run_timer);
    start_cycles(r);
    progress(r);
    ask_position(r);
}

// ZCRC for the first n bytes of the offered file.  The request stays in
// tx_hdr until its answer comes: a repeat sends it again.
void ask_crc(Ftpcb *r, uint32_t n) {
    r->crc_requests += 1;
    send_header(r, ZCRC, n);
    r->substate = AWAIT_CRC;
}

// After a good file-header block with no file open.
void open_local(Ftpcb *r) {
    r->block_no = 0;
    r->byte_count = 0;
    r->error_count = 0;
    switch (choose_local(r)) {
    case Local::skip: return skip_file(r);
    case Local::create: return take_file(r, false);
    case Local::resume: return take_file(r, true);
    case Local::check: {
        // A sender that never answers ZCRC but offers the file again and
        // again must not keep the check going for ever: every request
        // counts until an answer comes or the decision is taken.
        const uint32_t have = r->find.found_size;
        r->retry_count = 0;
        if (!count_no_progress(r)) return checked(r, false);
        return ask_crc(r, have < r->file_size || r->file_size == 0 ? have : r->file_size);
    }
    }
}

// The outcome of the check: the same first bytes continue the file (or,
// when it is complete already, skip it: nothing to add); different ones,
// or none to compare (a sender that does not answer ZCRC), make it a new
// file under the policy's unique name.
void checked(Ftpcb *r, bool same) {
    r->crc_requests += 1;
    r->search_name = r->filename;
    const bool exists = xfer_findfile(0, r) == 0;
    xfer_endsearch(&r->find);
    const uint32_t have = r->find.found_size;
    if (same && exists && have < r->file_size) {
        r->byte_count = field(have);
        return take_file(r, true);
    }
    if (same && exists) return skip_file(r);
    if (rename_or_skip(r) == Local::skip) return skip_file(r);
    take_file(r, false);
}

// ZCRC from the sender while its answer is awaited: the local file's CRC
// over the same bytes follows in state 2, the sender's kept in rx_hdr and
// the register in wr_crc (no header is written meanwhile).
void on_zcrc(Ftpcb *r) {
    if (r->substate != AWAIT_CRC || file_open(r)) return read_header(r);
    r->substate = AWAIT_HEADER;
    r->block_pos = 0;
    r->wr_crc = 0xFFFFFFFFu;
    set_state(r, ZM_RECV_CHECK);
}

// State 2: a piece of the local file a step; block_pos counts the bytes
// done, the limit is the count the ZCRC asked for (still in tx_hdr).
bool check_local(Ftpcb *r) {
    const uint32_t limit = header_value(r->tx_hdr);
    uint32_t done = pos(r->block_pos);
    uint32_t crc = r->wr_crc;
    int32_t rc = -1;
    const int32_t h = dos_open(r->filename, DOS_OPEN_READ_SHARED);
    if (h != -1) {
        rc = crc_file_step(h, limit, done, crc);
        dos_close(h);
    }
    r->block_pos = field(done);
    r->wr_crc = crc;
    if (rc == 0) {
        running(r);
        return false;
    }
    r->block_pos = 0;
    checked(r, rc == 1 && ~crc == header_value(r->rx_hdr));
    return true;
}

void on_file_info(Ftpcb *r, int32_t end) {
    if (end != ZCRCW) return fail_abort(r, XFER_ABORTED);
    if (file_open(r)) {
        // A second offer of the file being received: its name and date stay,
        // the sender is told where the data goes on.
        if (count_or_abort(r)) ask_position(r);
        return;
    }
    r->file_date = 0;
    r->file_time = 0;
    r->flags &= ~XF_FILE_SKIPPED;
    if (xfer_parseheader(r, r->rd_limit) != 0) return refuse_name(r);
    open_local(r);
}

// A data subpacket of ZDATA.
// block_pos is the file position of the subpacket's first byte: behind
// byte_count while a frame that started behind it catches up, when only
// the part beyond the data on disk is written.
void on_file_data(Ftpcb *r, int32_t end) {
    const int32_t n = r->rd_limit;
    const bool first = file_open(r) && static_cast<uint8_t>(r->rx_hdr[0]) == ZDATA &&
                       pos(r->block_pos) == header_value(r->rx_hdr);
    if (first && r->rx_hdr[WATCHING] && end != ZCRCE) {
        r->rx_hdr[WATCHING] = 0;
        if (end == ZCRCW) r->rx_hdr[SENDER_KIND] = KIND_NO_STEPS;
        else if (r->rx_hdr[SENDER_KIND] == KIND_UNKNOWN) r->rx_hdr[SENDER_KIND] = KIND_STREAMS;
    }
    if (first && (r->rx_hdr[STARTS] & START_SHOWS) && end != ZCRCE) {
        r->rx_hdr[STARTS] &= ~START_SHOWS;
        if (r->rx_hdr[SENDER_KIND] == KIND_UNKNOWN) r->rx_hdr[SENDER_KIND] = end == ZCRCW ? KIND_STREAMS : KIND_NO_STEPS;
    }
    if (file_open(r)) {
        const uint64_t at = pos(r->block_pos);
        const uint64_t have = pos(r->byte_count);
        const uint64_t stop = at + static_cast<uint32_t>(n);
        r->block_pos = field(static_cast<uint32_t>(stop));
        if (stop > have) {
            const auto skip = static_cast<int32_t>(have - at);
            const int32_t put = n - skip;
            if (stop > 0xFFFFFFFFull || dos_write(r->file_handle, r->buffer + skip, put) != put) {
                xfer_purge(r, PURGE_BOTH);
                return fail_abort(r, XFER_FILE_ERROR);
            }
            r->byte_count = field(static_cast<uint32_t>(stop));
            r->block_no += 1;
            r->block_len = put;
            r->error_run = r->error_run > put ? r->error_run - put : 0;
            progress(r);
        } else if (n == 0) {
            r->block_no += 1;
            r->block_len = 0;
        }
    }
    // A ZACK names the end of the subpacket it answers.  In a frame that
    // catches up from behind the data on disk that is short of byte_count:
    // a sender that started over with shorter subpackets waits for its
    // own position and takes a ZACK for any other for a stale one.
    const uint32_t acked = file_open(r) ? pos(r->block_pos) : pos(r->byte_count);
    // The lone subpacket of a new start, while stepping: the next step.
    // (Not at the end of the file: nothing is left to step to there.)
    // Acknowledged, it shows what the sender does next.
    const bool new_start = first && end == ZCRCW && acked == pos(r->byte_count);
    if (first && end != ZCRCE && (r->rx_hdr[STARTS] & ANSWER_FRAME)) {
        r->rx_hdr[STARTS] &= ~ANSWER_FRAME;
        const bool can_step = new_start && stepping(r) && (r->file_size == 0 || acked < r->file_size);
        if (step_pays(r, can_step)) return ask_position(r);
    }
    if (new_start && r->rx_hdr[SENDER_KIND] != KIND_NO_STEPS) r->rx_hdr[WATCHING] = 1;
    switch (end) {
    case ZCRCE: read_header(r); return;
    case ZCRCG: read_data(r, XFER_BUFFER_SIZE); return;
    case ZCRCQ:
        send_header(r, ZACK, acked);
        r->substate = AWAIT_MORE_DATA;
        return;
    default: send_header(r, ZACK, acked); return;
    }
}

void on_subpacket(Ftpcb *r, int32_t end) {
    switch (r->last_rx_type) {
    case ZSINIT:
        if (end != ZCRCW) return fail_abort(r, XFER_ABORTED);
        return send_header(r, ZACK, 0);
    case ZFILE: return on_file_info(r, end);
    case ZDATA: return on_file_data(r, end);
    default: read_header(r); return;
    }
}

void on_zeof(Ftpcb *r) {
    const bool at_end = header_value(r->rx_hdr) == pos(r->byte_count);
    if (file_open(r) && at_end) {
        r->flags |= XF_FILE_DONE;
        close_file(r);
        set_state(r, ZM_RECV_FILE);
        return;
    }
    // A ZEOF elsewhere while a ZRPOS is on its way ends a stream sent before
    // the sender heard it: the answer follows.
    if (awaiting_answer(r)) return read_header(r);
    if (!count_or_abort(r)) return;
    // A ZEOF short of the data on disk: the data is asked for again.  With
    // no file open (a repeated ZEOF) the invitation goes out again.
    if (file_open(r)) ask_position(r);
    else set_state(r, ZM_RECV_INIT);
}

// A ZDATA elsewhere while a ZRPOS is on its way is one the sender sent
// before it heard the ZRPOS: its data is thrown away with the rest (read
// on, it would put the answer that is still to come in the middle of its
// stream).  With no request out, one behind the position on disk brings
// the data on (see on_file_data); one beyond it cannot be used.
void on_zdata(Ftpcb *r) {
    const uint32_t at = header_value(r->rx_hdr);
    r->rx_hdr[STARTS] &= ~ANSWER_FRAME;
    if (!file_open(r) || at == pos(r->byte_count) || (at < pos(r->byte_count) && !awaiting_answer(r))) {
        if (file_open(r) && at == pos(r->byte_count) && awaiting_answer(r)) {
            note_new_start(r);
            r->rx_hdr[STARTS] |= ANSWER_FRAME;
        }
        r->substate = AWAIT_HEADER;
        r->block_pos = field(at);
        return read_data(r, XFER_BUFFER_SIZE);
    }
    if (awaiting_answer(r)) return read_header(r);
    if (count_or_abort(r)) ask_position(r);
}

void on_header(Ftpcb *r) {
    r->retry_count = 0;
    r->last_rx_type = static_cast<uint8_t>(r->rx_hdr[0]);
    switch (r->last_rx_type) {
    case ZRQINIT:
        // Answered while it brings nothing new, but not for ever: a flood
        // of invitations ends the transfer.
        if (count_no_progress(r)) set_state(r, ZM_RECV_INIT);
        else fail_abort(r, XFER_ABORTED);
        return;
    case ZSINIT:
        if (header_zf0(r->rx_hdr) & TESCCTL) r->flags |= XF_WR_ESC_ALL;
        return read_data(r, XFER_BUFFER_SIZE);
    case ZFILE:
        r->zfile_conv = static_cast<uint8_t>(r->rx_hdr[4]);
        r->zfile_manage = static_cast<uint8_t>(r->rx_hdr[3]);
        r->zfile_trans = static_cast<uint8_t>(r->rx_hdr[2]);
        return read_data(r, XFER_BUFFER_SIZE);
    case ZDATA: return on_zdata(r);
    case ZEOF: return on_zeof(r);
    case ZFIN:
        if (!file_open(r)) return send_header(r, ZFIN, 0);
        return read_header(r);
    case ZCAN: return finish(r, XFER_CANCELED);
    case ZFERR:
        // The sender cannot read or position its file (or the file ended
        // short of the size it announced): it gives up, and what arrived
        // is kept as a partial file.
        return finish(r, XFER_FILE_ERROR);
    case ZFREECNT: return send_header(r, ZACK, FREE_SPACE);
    case ZCRC: return on_zcrc(r);
    case ZNAK:
        // Our last header arrived damaged: it goes out once more.
        if (!count_or_abort(r)) return;
        if (last_sent_type(r) == ZCRC && r->substate == AWAIT_CRC) return ask_crc(r, header_value(r->tx_hdr));
        send_header(r, last_sent_type(r), header_value(r->tx_hdr));
        return;
    default: read_header(r); return;
    }
}

// Failures of the reader.  Once ZFIN has been answered every file is
// closed and the sender's "OO" is a courtesy: silence ends the transfer.

void on_failure(Ftpcb *r, int32_t rc) {
    if (rc == ZRD_FAILED && last_sent_type(r) == ZFIN && !file_open(r))
        return finish(r, done_status(r));
    note_damage(r);
    if (rc != ZRD_FAILED && awaiting_answer(r)) return ask_again(r);
    r->total_errors += 1;
    r->error_count += 1;
    if (rc == ZRD_FAILED) r->timeout_count += 1;
    // A ZCRC without an answer goes again; a sender that never answers
    // one gets its file as a new one.
    if (r->substate == AWAIT_CRC && !file_open(r)) {
        if (r->retry_count >= r->retry_limit || !count_no_progress(r)) {
            r->substate = AWAIT_HEADER;
            return checked(r, false);
        }
        r->retry_count += 1;
        return ask_crc(r, header_value(r->tx_hdr));
    }
    if (!count_or_abort(r)) return;
    if (file_open(r)) return ask_position(r);
    const int32_t last = r->last_rx_type;
    if (last == ZRQINIT || last == ZFILE || last == ZDATA || last == ZEOF) {
        set_state(r, ZM_RECV_INIT);
        return;
    }
    send_header(r, ZNAK, 0);
}

// ZM_RECV_READ: one frame.
// After answering ZFIN every file is closed and the sender's "OO" is a
// courtesy: it is waited for OO_WAIT_TICKS at most (tx_timer, armed when
// the ZFIN went out), not a whole receive time-out.
bool closing_overdue(const Ftpcb *r) {
    return last_sent_type(r) == ZFIN && !file_open(r) && !timer_running(&r->tx_timer);
}

// While a ZRPOS awaits its answer, bytes that keep coming are the line's
// stale tail; once the line has gone quiet for a quarter of the receive
// time-out, the sender is waiting too (its answer, or the subpacket that
// followed, was lost and it waits for a ZACK): the request goes again
// without sitting out the whole time-out.
// The same silence inside the first subpacket of a frame: its end was lost,
// and a sender that ended it with ZCRCW (as one does after every new start)
// waits for its ZACK as long as this side would wait for more data.  Later
// in a frame the sender streams, and silence there is the sender's own
// (it stopped, or it is about to cancel): it gets the whole time-out.
bool reading_first_subpacket(const Ftpcb *r) {
    return file_open(r) && (r->flags & XF_RD_DATA) && r->last_rx_type == ZDATA &&
           static_cast<uint8_t>(r->rx_hdr[0]) == ZDATA && pos(r->block_pos) == header_value(r->rx_hdr);
}

int32_t answer_quiet(const Ftpcb *r) {
    const int32_t quiet = r->rx_timeout / 4 > 0 ? r->rx_timeout / 4 : 1;
    return stepping(r) && quiet > STEP_QUIET_TICKS ? STEP_QUIET_TICKS : quiet;
}

bool answer_due(const Ftpcb *r) { return awaiting_answer(r) || reading_first_subpacket(r); }

bool answer_overdue(const Ftpcb *r) { return answer_due(r) && timer_elapsed(&r->rx_timer) >= answer_quiet(r); }

// The reader's timer runs that silence rather than the whole time-out
// while an answer is due (ZM_EARLY_WAIT): a wait on the line ends when it
// is over, and its end, a time-out of the reader, asks again as the check
// above does.  (Silences too long for the byte are left to that check.)
void set_early_wait(Ftpcb *r) {
    const int32_t quiet = answer_due(r) ? answer_quiet(r) : 0;
    r->rx_hdr[ZM_EARLY_WAIT] = static_cast<char>(quiet <= 0xFF ? quiet : 0);
}

void read_frame(Ftpcb *r) {
    if (stalled(r)) return fail_abort(r, XFER_ABORTED);
    set_early_wait(r);
    const int32_t rc = zm_readframe(r);
    if (rc == ZRD_PENDING) {
        if (closing_overdue(r)) return finish(r, done_status(r));
        if (answer_overdue(r)) {
            note_damage(r);
            r->total_errors += 1;
            r->error_count += 1;
            r->timeout_count += 1;
            if (count_or_abort(r)) ask_position(r);
            if (r->status == XFER_RUNNING) running(r);
            return;
        }
        return running(r);
    }
    if (rc == ZRD_HEADER) on_header(r);
    else if (rc >= ZCRCE && rc <= ZCRCW) on_subpacket(r, rc);
    else if (rc == ZRD_CANCELED) finish(r, XFER_CANCELED);
    else if (rc == ZRD_FINISHED) finish(r, done_status(r));
    else on_failure(r, rc);
    if (r->status == XFER_RUNNING) running(r);
}

// Runs the states until one has to wait; false when the step is over.
bool run_state(Ftpcb *r) {
    switch (r->state) {
    case ZM_RECV_START: start(r); [[fallthrough]];
    case ZM_RECV_FILE: next_file(r); return true;
    case ZM_RECV_INIT:
        // A receiver that escapes every control byte asks the sender to.
        send_header(r, ZRINIT, ZRINIT_VALUE | ((r->flags & XF_WR_ESC_ALL) ? ESCCTL << 24 : 0u));
        return true;
    case ZM_RECV_CHECK: return check_local(r);
    case ZM_RECV_WRITE: write_header(r); return false;
    case ZM_RECV_READ: {
        read_frame(r);
        // A subpacket that leaves the reader in the data goes on at once.
        return r->status == XFER_RUNNING && r->state == ZM_RECV_READ &&
               (r->flags & XF_RD_DATA) && (r->flags & XF_RD_START);
    }
    default: return false;
    }
}

}  // namespace

extern "C" void zm_receive(Ftpcb *r) {
    r->status = XFER_RUNNING;
    while (run_state(r) && r->status == XFER_RUNNING) {
    }
    if (r->status == XFER_RUNNING) r->elapsed = timer_elapsed(&r->run_timer);
}
