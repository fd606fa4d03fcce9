// XMODEM/YMODEM receiver: asks for the data, checks every block, answers it
// and writes the file.  A block is taken in one loop for as long as its
// bytes come, from its lead byte to its check value, and a good block is
// answered and written in the same step; every other event ends the step.
#include "port/xfer_run.h"
#include "xymodem/xy_common.h"
#include "xymodem/xymodem.h"

using namespace xy;

namespace {

// The pause after an error ends once the line has been quiet for one
// second, or for a quarter of rx_timeout when that is shorter (at least a
// tick); it never lasts longer than rx_timeout from the error.  The NAK must
// reach the sender well before its own wait for an answer (the same time-out)
// runs out: a sender that repeats the block into the quiet wait restarts it,
// and one error snowballs into a failed transfer.
constexpr int32_t QUIET_TICKS = TICKS_PER_SECOND;

int32_t quiet_ticks(const Ftpcb *r) {
    const int32_t quarter = r->rx_timeout / 4;
    if (quarter >= QUIET_TICKS) return QUIET_TICKS;
    return quarter > 0 ? quarter : 1;
}

// The file's data is written through the file layer's hold (gathered in
// the buffer beyond XFER_BUFFER_SIZE), so that the system sees a few large
// writes instead of one a block.  Whatever ends the file writes the rest
// first: the EOT, every end of the transfer here, and otherwise the close
// of OP_CLEANUP or vornxfer_gclose.  False when that write failed.
bool write_held(Ftpcb *r) {
    return r->file_handle == -1 || xfer_hold_flush(r->file_handle) == 0;
}

// A file still open when the transfer ends is partial: it keeps its own
// date (only the EOT closes a file with the header's).  False when bytes
// acknowledged could not be written.
bool close_partial(Ftpcb *r) {
    if (r->file_handle == -1) return true;
    const bool written = write_held(r);
    r->file_date = 0;
    r->file_time = 0;
    close_file(r);
    return written;
}

// A write that failed at the end is the file error it would have been at
// its own block, whatever else ended the transfer.
void finish(Ftpcb *r, int32_t status) {
    r->status = close_partial(r) ? status : XFER_FILE_ERROR;
}

// Moves to a state whose first act is a control byte: tx_timer bounds how
// long that byte may wait for room in the transmit queue.
void due(Ftpcb *r, int32_t state, int32_t substate) {
    set_state(r, state);
    r->substate = substate;
    timer_start(r->tx_timeout, &r->tx_timer);
}

// XY_RECV_CANCEL: NAK (after errors) and CAN CAN, then the end.  A byte that
// cannot go out changes nothing about the outcome.
void send_cancel(Ftpcb *r) {
    while (r->substate > 0) {
        const int32_t rc = send_control(r, r->substate == CANCEL_BYTES_AFTER_ERRORS ? NAK : CAN);
        if (rc == XFER_BYTE_LATER) return running(r);
        if (rc == XFER_BYTE_FAILED) break;
        r->substate -= 1;
    }
    finish(r, r->final_status);
}

void start_cancel(Ftpcb *r, int32_t status, int32_t bytes) {
    r->final_status = close_partial(r) ? status : XFER_FILE_ERROR;
    due(r, XY_RECV_CANCEL, bytes);
    send_cancel(r);
}

void file_error(Ftpcb *r) {
    xfer_purge(r, PURGE_BOTH);
    start_cancel(r, XFER_FILE_ERROR, CANCEL_BYTES);
}

void error(Ftpcb *r) {
    set_state(r, XY_RECV_ERROR);
    r->substate = XY_ERR_QUIET;
    timer_start(r->rx_timeout, &r->rx_timer);
    timer_start(quiet_ticks(r), &r->tx_timer);
    running(r);
}

bool is_header(const Ftpcb *r) { return r->rx_block == 0 && r->block_no == 0; }

bool number_passes(const Ftpcb *r) {
    const uint8_t expected = static_cast<uint8_t>(r->block_no);
    if (r->rx_block == expected) return true;
    return r->block_no >= 1 && r->rx_block == static_cast<uint8_t>(r->block_no - 1);
}

bool is_new_data(const Ftpcb *r) {
    return r->block_no >= 1 && r->rx_block == static_cast<uint8_t>(r->block_no);
}

// A block that passed its check.  Block 0 is a header in either check mode.
void good_block(Ftpcb *r) {
    if (is_header(r) && r->file_handle == -1) {
        if (r->buffer[0] == 0) return due(r, XY_RECV_ACCEPT, XY_ACC_BATCH_END), running(r);
        const int32_t parsed = xfer_parseheader(r, r->block_len);
        // A name that would have to be cut is refused as the local file
        // that cannot be made, not as a bad header.
        if (parsed == XFER_HEADER_TOO_LONG) return file_error(r);
        if (parsed != 0) {
            r->port_error = 0;
            return start_cancel(r, XFER_ABORTED, CANCEL_BYTES);
        }
    }
    // (a block 0 that comes again while its file is open is answered
    // again, without a second look at its header)
    due(r, XY_RECV_ACCEPT, XY_ACC_ACK);
    running(r);
}

// The local file of the current block, under the existing-file policy.
bool create_file(Ftpcb *r) {
    r->search_name = r->filename;
    const bool exists = xfer_findfile(0, r) == 0;
    xfer_endsearch(&r->find);
    if (exists) {
        if (r->flags & XF_OVERWRITE) {
            dos_delete(r->filename);
        } else if (r->flags & (XF_RESUME | XF_RENAME)) {
            const int32_t unique = xfer_uniquename(r);
            xfer_endsearch(&r->find);
            if (unique != 0) return false;
        } else {
            return false;
        }
    }
    r->file_handle = dos_create(r->filename, 0);
    if (r->file_handle == -1) return false;
    // Without a hold (none free) every block is written as it comes.
    xfer_hold_begin(r->file_handle, r->buffer + XFER_BUFFER_SIZE, XFER_HOLD_SIZE);
    timer_start(1, &r->run_timer);
    return true;
}

// XY_RECV_ACCEPT: answer a good block (or an EOT), create the file, write the data.
void accept(Ftpcb *r) {
    r->status = XFER_FAILED;
    int32_t rc;
    switch (r->substate) {
    case XY_ACC_ACK:
        r->timeout_count = 0;
        // Streaming leaves every block unanswered, block 0 too: its answer
        // is the 'G' alone.
        if (!(r->flags & XF_XY_STREAMING)) {
            rc = send_control(r, ACK);
            if (rc == XFER_BYTE_LATER) return running(r);
            if (rc == XFER_BYTE_FAILED) return finish(r, XFER_FAILED);
        }
        if (!is_header(r)) {
            r->substate = XY_ACC_WRITE;
            return accept(r);
        }
        due(r, XY_RECV_ACCEPT, XY_ACC_REQUEST);
        [[fallthrough]];
    case XY_ACC_REQUEST:
        rc = send_control(r, (r->flags & XF_XY_STREAMING) ? STREAM_REQUEST : CRC_REQUEST);
        if (rc == XFER_BYTE_LATER) return running(r);
        if (rc == XFER_BYTE_FAILED) return finish(r, XFER_FAILED);
        // 'C' (and 'G') ask for the file's data with CRC-16, whatever the
        // check of block 0 was: a sender answers with CRC blocks.
        r->flags &= ~XF_XY_CHECKSUM;
        r->substate = XY_ACC_WRITE;
        [[fallthrough]];
    case XY_ACC_WRITE: {
        if (r->file_handle == -1 && !create_file(r)) return file_error(r);
        if (is_new_data(r)) {
            // The count written stays within 0 .. block_len whatever size
            // the header announced (0: none announced, the block is whole).
            uint32_t n = static_cast<uint32_t>(r->block_len);
            if (r->file_size != 0) {
                const uint32_t done = static_cast<uint32_t>(r->byte_count);
                const uint32_t left = done >= r->file_size ? 0u : r->file_size - done;
                if (left < n) n = left;
            }
            if (n != 0 &&
                xfer_hold_write(r->file_handle, r->buffer, static_cast<int32_t>(n)) != static_cast<int32_t>(n))
                return file_error(r);
            r->byte_count += static_cast<int32_t>(n);
            r->block_no += 1;
        }
        set_state(r, XY_RECV_BLOCK);
        r->substate = XY_RX_LEAD;
        timer_start(r->rx_timeout, &r->rx_timer);
        return running(r);
    }
    case XY_ACC_EOT:
        rc = send_control(r, ACK);
        if (rc == XFER_BYTE_LATER) return running(r);
        if (rc == XFER_BYTE_FAILED) return finish(r, XFER_FAILED);
        if (!(r->flags & XF_XY_BATCH)) return finish(r, XFER_OK);
        r->flags &= ~XF_XY_STARTED;
        set_state(r, XY_RECV_FILE);
        return running(r);
    case XY_ACC_BATCH_END:
        rc = send_control(r, ACK);
        if (rc == XFER_BYTE_LATER) return running(r);
        return finish(r, rc == XFER_BYTE_FAILED ? XFER_FAILED : XFER_OK);
    default: return running(r);
    }
}

// XY_RECV_ERROR.  After an error the receiver drains the line and answers once
// it has been quiet, so that the NAK does not land in the middle of the
// rest of a block the sender is still sending.
void after_error(Ftpcb *r) {
    r->status = XFER_FAILED;
    if (r->substate == XY_ERR_QUIET) {
        const bool started = (r->flags & XF_XY_STARTED) != 0;
        if ((started && (r->flags & XF_XY_STREAMING)) || r->timeout_count > r->retry_limit)
            return start_cancel(r, XFER_ABORTED, CANCEL_BYTES_AFTER_ERRORS);
        uint8_t b;
        int32_t rc;
        while ((rc = xfer_getbyte(r, &b)) == XFER_BYTE_DONE) timer_start(quiet_ticks(r), &r->tx_timer);
        if (rc == XFER_BYTE_FAILED && r->port_error != 0) return finish(r, XFER_FAILED);
        if (rc == XFER_BYTE_LATER && timer_running(&r->tx_timer) && timer_running(&r->rx_timer)) return running(r);
        r->timeout_count += 1;
        r->error_count += 1;
        xfer_purge(r, PURGE_BOTH);
        due(r, XY_RECV_ERROR, XY_ERR_ANSWER);
    }
    // Before the sender has begun, a NAK would be read as a request for
    // checksum mode; the request of the current mode is repeated instead.
    uint8_t answer = NAK;
    if (!(r->flags & XF_XY_STARTED) && !(r->flags & XF_XY_CHECKSUM))
        answer = (r->flags & XF_XY_STREAMING) ? STREAM_REQUEST : CRC_REQUEST;
    const int32_t rc = send_control(r, answer);
    if (rc == XFER_BYTE_LATER) return running(r);
    if (rc == XFER_BYTE_FAILED) return finish(r, XFER_FAILED);
    // Before the sender has begun, this NAK is one of the start requests
    // XY_RECV_REQUEST counts; after, timeout_count is the limit.
    if (!(r->flags & XF_XY_STARTED)) r->retry_count += 1;
    set_state(r, XY_RECV_BLOCK);
    r->substate = XY_RX_LEAD;
    timer_start(r->rx_timeout, &r->rx_timer);
    running(r);
}

// XY_RECV_REQUEST: the next start request, in the order the code gives,
// requests_of_a_kind() of each kind.
bool send_request(int32_t protocol, Ftpcb *r) {
    r->status = XFER_FAILED;
    const int32_t limit = requests_of_a_kind(r);
    uint8_t b;
    if ((r->flags & XF_XY_STREAMING) && r->g_requests < limit) b = STREAM_REQUEST;
    else if (r->crc_requests < limit && xfer_protocol_asks_crc(protocol)) b = CRC_REQUEST;
    else if (r->retry_count < limit) b = NAK;
    else {
        finish(r, XFER_FAILED);
        return false;
    }
    const int32_t rc = send_control(r, b);
    if (rc == XFER_BYTE_LATER) {
        running(r);
        return false;
    }
    if (rc == XFER_BYTE_FAILED) {
        finish(r, XFER_FAILED);
        return false;
    }
    if (b == STREAM_REQUEST) {
        r->flags &= ~XF_XY_CHECKSUM;
        r->g_requests += 1;
    } else if (b == CRC_REQUEST) {
        r->flags &= ~(XF_XY_STREAMING | XF_XY_CHECKSUM);
        r->crc_requests += 1;
    } else {
        r->flags |= XF_XY_CHECKSUM;
        r->retry_count += 1;
    }
    timer_start(r->rx_timeout, &r->rx_timer);
    set_state(r, XY_RECV_BLOCK);
    r->substate = XY_RX_LEAD;
    return true;
}

// What a handler of XY_RECV_BLOCK leaves to do after its byte.
enum class After {
    NEXT_BYTE,  // take the next byte in the same step (inside a block)
    STEP_ENDS,  // the step is over (the handler has set status)
    RUN_ON,     // a new state runs at once, in the same call
};

After error_ends_step(Ftpcb *r) {
    error(r);
    return After::STEP_ENDS;
}

// A good block is answered and written in the same step; a header that
// ends the transfer ends it.
After after_good_block(Ftpcb *r) {
    good_block(r);
    return r->state == XY_RECV_ACCEPT ? After::RUN_ON : After::STEP_ENDS;
}

// XY_RX_LEAD: a block's lead byte, an EOT or a CAN.
After on_lead(Ftpcb *r, uint8_t b) {
    if (b == SOH || b == STX) {
        r->block_len = b == SOH ? 128 : 1024;
        r->block_pos = 0;  // never left beyond a shorter block
        r->flags |= XF_XY_STARTED;
        r->substate = XY_RX_NUMBER;
        timer_start(r->rx_timeout, &r->rx_timer);
        return After::NEXT_BYTE;
    }
    if (b == EOT) {
        // A header that announced a size tells a short file from a whole
        // one: an EOT (a real one, or a damaged lead byte) before that size
        // is an error, never the end of the file.
        if (r->file_handle != -1 && r->file_size > 0 &&
            static_cast<uint32_t>(r->byte_count) < static_cast<uint32_t>(r->file_size))
            return error_ends_step(r);
        // An EOT before any block is an empty file only on a clean line:
        // after an error the blocks may have gone by unseen (a streaming
        // sender does not wait while the receiver drains the line), and
        // success would hide a lost file.
        if (r->file_handle == -1 && r->error_count > 0) return error_ends_step(r);
        if (r->file_handle != -1) {
            // The whole file is on disk before its EOT is acknowledged and
            // before the next file of a batch is looked for.
            if (!write_held(r)) {
                file_error(r);
                return After::STEP_ENDS;
            }
            r->flags |= XF_FILE_DONE;
            xfer_closefile(r);
        }
        due(r, XY_RECV_ACCEPT, XY_ACC_EOT);
        return After::RUN_ON;
    }
    if (b == CAN) {
        finish(r, XFER_CANCELED);
        return After::STEP_ENDS;
    }
    return error_ends_step(r);
}

// XY_RX_NUMBER
After on_number(Ftpcb *r, uint8_t b) {
    r->rx_block = b;
    r->substate = XY_RX_COMPLEMENT;
    timer_start(r->rx_timeout, &r->rx_timer);
    return After::NEXT_BYTE;
}

// XY_RX_COMPLEMENT: with it, the batch and first-block rules.
After on_complement(Ftpcb *r, uint8_t b) {
    r->rx_block_inv = b;
    if (b != static_cast<uint8_t>(~r->rx_block)) return error_ends_step(r);
    if (r->rx_block == 0 && r->block_no == 0) r->flags |= XF_XY_BATCH;
    else if (r->rx_block == 1 && r->block_no == 0) r->block_no = 1;
    r->crc16 = 0;
    r->block_pos = 0;
    r->checksum = 0;
    r->sum = 0;
    r->substate = XY_RX_DATA;
    timer_start(r->rx_timeout, &r->rx_timer);
    return After::NEXT_BYTE;
}

// XY_RX_DATA
After on_data(Ftpcb *r, uint8_t b) {
    if (r->flags & XF_XY_CHECKSUM) r->sum = static_cast<uint8_t>(r->sum + b);
    else r->crc16 = crc_update(r->crc16, b);
    r->buffer[r->block_pos] = b;
    r->block_pos += 1;
    if (r->block_pos >= r->block_len) r->substate = XY_RX_CHECK1;
    timer_start(r->rx_timeout, &r->rx_timer);
    return After::NEXT_BYTE;
}

// XY_RX_CHECK1: the checksum byte, or the first CRC byte.
After on_check1(Ftpcb *r, uint8_t b) {
    r->checksum = b;
    r->crc16 = crc_update(r->crc16, b);
    if (!(r->flags & XF_XY_CHECKSUM)) {
        r->substate = XY_RX_CHECK2;
        return After::NEXT_BYTE;
    }
    if (r->sum != b || !number_passes(r)) return error_ends_step(r);
    return after_good_block(r);
}

// XY_RX_CHECK2: the second CRC byte.
After on_check2(Ftpcb *r, uint8_t b) {
    r->checksum = b;
    r->crc16 = crc_update(r->crc16, b);
    if (r->crc16 != 0 || !number_passes(r)) return error_ends_step(r);
    return after_good_block(r);
}

// n data bytes of the block, at p, into the running check value.
void add_to_check(Ftpcb *r, const uint8_t *p, uint32_t n) {
    if (r->flags & XF_XY_CHECKSUM) {
        r->sum = byte_sum(r->sum, p, n);
    } else {
        r->crc16 = xfer_crc16_run(r->crc16, p, n);
    }
}

// Data bytes that the byte layer holds fetched already, taken as a run:
// what as many on_data calls would do, with one arming of rx_timer.  The
// last data byte goes through on_data, which moves on to the check.
void data_run(Ftpcb *r) {
    if (r->substate != XY_RX_DATA || r->block_pos + 1 >= r->block_len) return;
    uint32_t n = xfer_rx_run(r);
    const uint32_t left = static_cast<uint32_t>(r->block_len - r->block_pos - 1);
    if (n > left) n = left;
    if (n == 0) return;
    const uint8_t *src = xfer_rx_run_bytes(r);
    uint8_t *dst = r->buffer + r->block_pos;
    std::memcpy(dst, src, n);
    add_to_check(r, dst, n);
    xfer_rx_take(r, n);
    r->block_pos += static_cast<int32_t>(n);
    timer_start(r->rx_timeout, &r->rx_timer);
}

// The rest of a block's data read from the port straight into buffer, as
// much of it as has arrived, when the byte layer holds none fetched: what
// taking those bytes one by one does, without the 50-byte chunks.  The
// status query is skipped while the last one (counted down with each read)
// shows the rest waiting.  False when nothing was read; the byte way then
// asks, waits or fails as it does.
bool data_read(Ftpcb *r) {
    if (r->substate != XY_RX_DATA || r->tx_count != 0 || xfer_rx_run(r) != 0) return false;
    const uint32_t pos = static_cast<uint32_t>(r->block_pos), len = static_cast<uint32_t>(r->block_len);
    if (pos >= len || len > XFER_BUFFER_SIZE) return false;
    const uint32_t left = len - pos;
    uint32_t waiting = static_cast<uint32_t>(r->port_status.rx_waiting);
    if (waiting < left || waiting > static_cast<uint32_t>(r->port_status.rx_queue_size)) {
        PortStatus st{};
        if (port_getstatus(r->port, &st) != 0) return false;
        r->port_status = st;
        waiting = static_cast<uint32_t>(st.rx_waiting);
        if (waiting > static_cast<uint32_t>(st.rx_queue_size)) return false;
    }
    const uint32_t n = waiting < left ? waiting : left;
    if (n == 0) return false;
    uint8_t *dst = r->buffer + pos;
    if (port_read(r->port, static_cast<int32_t>(n), dst) != 0) {
        r->port_status.rx_waiting = 0;
        return false;
    }
    r->port_error = 0;
    r->port_status.rx_waiting -= static_cast<int32_t>(n);
    add_to_check(r, dst, n);
    r->block_pos += static_cast<int32_t>(n);
    if (r->block_pos >= r->block_len) r->substate = XY_RX_CHECK1;
    timer_start(r->rx_timeout, &r->rx_timer);
    return true;
}

After on_block_byte(Ftpcb *r, uint8_t b) {
    switch (r->substate) {
    case XY_RX_LEAD: return on_lead(r, b);
    case XY_RX_NUMBER: return on_number(r, b);
    case XY_RX_COMPLEMENT: return on_complement(r, b);
    case XY_RX_DATA: return on_data(r, b);
    case XY_RX_CHECK1: return on_check1(r, b);
    default: return on_check2(r, b);  // XY_RX_CHECK2
    }
}

// XY_RECV_BLOCK.  Returns true when the caller should go on in the same call
// (a new state that runs at once), false when the step has ended.
bool receive(Ftpcb *r) {
    r->status = XFER_FAILED;
    for (;;) {
        data_run(r);
        if (data_read(r) && r->substate == XY_RX_DATA) continue;
        uint8_t b = 0;
        const int32_t rc = xfer_getbyte(r, &b);
        if (rc == XFER_BYTE_LATER) {
            // A chunk just fetched is taken in the same step; the step
            // still ends with the block (or the first event that is not a
            // byte of it).
            if (xfer_rx_run(r) != 0) continue;
            running(r);
            return false;
        }
        if (rc == XFER_BYTE_FAILED) {
            if (r->flags & XF_XY_STARTED) {
                error(r);
                return false;
            }
            due(r, XY_RECV_REQUEST, 0);
            return true;
        }
        const After after = on_block_byte(r, b);
        if (after != After::NEXT_BYTE) return after == After::RUN_ON;
    }
}

}  // namespace

void xy_receive(int32_t protocol, Ftpcb *r) {
    if (!valid_protocol(protocol)) {
        r->status = XFER_FAILED;
        return;
    }
    for (;;) {
        switch (r->state) {
        case XY_RECV_START:
            start_transfer(r);
            set_state(r, XY_RECV_FILE);
            [[fallthrough]];
        case XY_RECV_FILE:
            r->retry_count = 0;
            r->crc_requests = 0;
            r->g_requests = 0;
            r->timeout_count = 0;
            r->block_no = 0;
            r->byte_count = 0;
            r->start_offset = 0;
            r->file_size = 0;
            r->file_date = 0;
            r->file_time = 0;
            r->total_errors += r->error_count;
            r->error_count = 0;
            r->file_handle = -1;
            if (xfer_protocol_streams(protocol)) r->flags |= XF_XY_STREAMING;
            due(r, XY_RECV_REQUEST, 0);
            [[fallthrough]];
        case XY_RECV_REQUEST:
            if (!send_request(protocol, r)) return;
            [[fallthrough]];
        case XY_RECV_BLOCK:
            if (!receive(r)) return;
            continue;
        case XY_RECV_ACCEPT: return accept(r);
        case XY_RECV_ERROR: return after_error(r);
        case XY_RECV_CANCEL: return send_cancel(r);
        default: return running(r);
        }
    }
}
