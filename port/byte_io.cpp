// The byte I/O layer between the engines and the port library.  Output is
// staged in the record and written in chunks of at most 50 bytes; input is
// fetched in chunks of at most 50 bytes and handed out one byte per call.
// Nothing here waits for the line for long: when nothing can be done a
// routine waits once, at most 20 ms, for the port to become ready, and tells
// the engine to come back (XF_NO_WAIT: not at all; for the record of
// xfer_wait_until_due: until the engine's time-out is due, two seconds at
// most unless the port is marked PORT_STOP_BY_CLOSE).  The wait ends as
// soon as input arrives (or room frees), so an answer is taken up at once
// rather than after the rest of a fixed 20 ms sleep; with nothing coming
// it lasts the full 20 ms, as a sleep would.  Its result is not needed: the next call looks at the port anyway.
// Counts are compared unsigned, so a status block that reports more waiting
// than capacity gives a full chunk rather than a negative one.  The status
// block's rx_waiting counts down with each chunk fetched, so that input the
// last query saw is fetched in full chunks without a query for each.
#include "port/xfer_port.h"

namespace {

constexpr uint32_t kChunk = 50;
constexpr uint32_t kIdleWaitMs = 20;
constexpr uint32_t kDrainRounds = 1024;

const uint8_t abort_sequence[10] = {0x18, 0x18, 0x18, 0x18, 0x18,
                                    0x18, 0x18, 0x18, 0x18, 0x18};

uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// The record whose idle waits on this thread last until its engine's
// time-out is due (xfer_wait_until_due).
thread_local const Ftpcb *t_wait_due = nullptr;

// A long idle wait lasts until the engine's time-out is due, but two
// seconds at most, so that a stop request set by another thread (a plain
// write to the port's record, which wakes nobody) is still seen soon.  A
// stop is followed by the cancel sequence's sixteen seconds anyway, so a
// second more changes little for the user, while each wake-up of a quiet
// process costs about 0.1 ms of CPU (a receiver waiting for its sender
// spent more on them than on starting).  A close of the port, a line
// event or the window's messages end the wait at once.  A program that
// stops transfers only by closing the port says so (PORT_STOP_BY_CLOSE),
// and its waits last until the time-out is due.
constexpr uint32_t kLongIdleMaxMs = 2000;

bool stops_by_close(int32_t port) {
    const PortRecord *record = xfer_getport(port);
    if (!record || !record->xfer_area) return false;
    return (*static_cast<const volatile uint32_t *>(&record->xfer_area->xfer_control) & PORT_STOP_BY_CLOSE) != 0;
}

// The idle wait of a call that found nothing to do, for the port bits given,
// within the time-out of timer; none under XF_NO_WAIT.
void idle_wait(Ftpcb *r, int32_t what, const Timer *timer) {
    const uint32_t flags = u(r->flags);
    if (flags & XF_NO_WAIT) {
        // The caller waits; the status block tells it whether for room.
        r->flags |= XF_IDLE;
        return;
    }
    uint32_t ms = kIdleWaitMs;
    if (t_wait_due == r) {
        ms = timer_remaining_ms(timer);
        if (ms == 0) ms = 1;
        // (the record is looked up only for a wait the cap would cut)
        if (ms > kLongIdleMaxMs && !stops_by_close(r->port)) ms = kLongIdleMaxMs;
    }
    port_wait(r->port, what, ms);
}

// The port library stages what is written to a device and hands it to the
// system in large pieces, at the latest at its next wait.  A byte that must
// leave now (a control byte, the cancel sequence) is pushed on with a wait
// of no time, which hands the staged output over; its result is not needed.
void push_out(Ftpcb *r) { port_wait(r->port, PORT_WAIT_ROOM, 0); }

}  // namespace

extern "C" {

void xfer_wait_until_due(const Ftpcb *record) { t_wait_due = record; }

PortRecord *xfer_getport(int32_t port) {
    PortHandlers *handlers = port_lookup(port);
    if (!handlers || !handlers->get_port_record) return nullptr;
    return handlers->get_port_record(port);
}

void xfer_sleep(uint32_t ms) { clock_sleep(ms); }

// XFER_BYTE_DONE: staged.  XFER_BYTE_LATER: not taken, offer the same byte
// again (a full chunk was just written, or there is no room yet).
// XFER_BYTE_FAILED: port error or tx_timer ran out; not taken, and a chunk
// whose write failed stays staged for the next call.
int32_t xfer_putbyte(Ftpcb *r, const uint8_t *byte) {
    if (u(r->tx_count) >= u(r->tx_limit)) {
        if (r->tx_limit != 0) {
            r->port_error = port_write(r->port, r->tx_limit, r->tx_buf);
            if (r->port_error != 0) return XFER_BYTE_FAILED;
            r->tx_limit = 0;
            r->tx_count = 0;
            return XFER_BYTE_LATER;
        }
        r->port_error = port_getstatus(r->port, &r->port_status);
        if (r->port_error != 0) return XFER_BYTE_FAILED;
        port_write(r->port, 0, r->tx_buf);

        r->tx_limit = r->port_status.tx_queue_size - r->port_status.tx_waiting;
        if (r->tx_limit == 0) {
            if (timer_running(&r->tx_timer) == 0) return XFER_BYTE_FAILED;
            idle_wait(r, PORT_WAIT_ROOM, &r->tx_timer);
            return XFER_BYTE_LATER;
        }
        if (u(r->tx_limit) > kChunk) r->tx_limit = static_cast<int32_t>(kChunk);
    }
    r->tx_buf[r->tx_count] = *byte;
    r->tx_count += 1;
    return XFER_BYTE_DONE;
}

// XFER_BYTE_DONE: a byte stored at *byte.  XFER_BYTE_LATER: none yet (a new
// chunk may just have been fetched; its first byte comes with the next
// call).  XFER_BYTE_FAILED: port error, or rx_timer ran out (port_error 0
// then).  Staged output goes out first, so an engine's request is on the
// line before it waits for the answer.  With XF_LOOK_ONLY in flags,
// finding nothing does not idle while the transmit queue has room (see
// xfer_port.h).
int32_t xfer_getbyte(Ftpcb *r, uint8_t *byte) {
    if (r->tx_count != 0) {
        r->tx_limit = r->tx_count;
        xfer_putbyte(r, byte);  // writes the staged chunk; a failure leaves it staged
    }
    if (u(r->rx_count) > u(r->rx_index)) {
        *byte = r->rx_buf[r->rx_index];
        r->rx_index += 1;
        return XFER_BYTE_DONE;
    }

    // The last status query saw more waiting than has been fetched since
    // (port_status.rx_waiting counts down with each fetch): a full chunk
    // is there, and is fetched without asking again.  Should the read not
    // get it after all, the ordinary way below asks.
    if (u(r->port_status.rx_waiting) >= kChunk && u(r->port_status.rx_waiting) <= u(r->port_status.rx_queue_size) &&
        port_read(r->port, static_cast<int32_t>(kChunk), r->rx_buf) == 0) {
        r->port_error = 0;
        r->port_status.rx_waiting -= static_cast<int32_t>(kChunk);
        r->rx_index = 0;
        r->rx_count = static_cast<int32_t>(kChunk);
        return XFER_BYTE_LATER;
    }

    port_read(r->port, 0, r->rx_buf);
    r->port_error = port_getstatus(r->port, &r->port_status);
    if (r->port_error != 0) return XFER_BYTE_FAILED;

    uint32_t n = u(r->port_status.rx_waiting);
    if (n == 0) {
        if (timer_running(&r->rx_timer) == 0) return XFER_BYTE_FAILED;
        if ((u(r->flags) & XF_LOOK_ONLY) == 0) {
            idle_wait(r, PORT_WAIT_INPUT, &r->rx_timer);
        } else if (r->port_status.tx_waiting >= r->port_status.tx_queue_size) {
            // A look between blocks idles only when the sender could not go
            // on anyway; it ends on whichever comes first.
            idle_wait(r, PORT_WAIT_INPUT | PORT_WAIT_ROOM, &r->rx_timer);
        }
        return XFER_BYTE_LATER;
    }
    if (n >= kChunk) n = kChunk;
    r->port_error = port_read(r->port, static_cast<int32_t>(n), r->rx_buf);
    if (r->port_error != 0) return XFER_BYTE_FAILED;
    r->port_status.rx_waiting -= static_cast<int32_t>(n);
    r->rx_index = 0;
    r->rx_count = static_cast<int32_t>(n);
    return XFER_BYTE_LATER;
}

// XFER_BYTE_DONE when the byte has been written together with everything
// staged before it (two writes then, the staged bytes and the byte alone),
// else XFER_BYTE_FAILED.  A transmit queue without room makes it fail.  The
// byte leaves at once.
int32_t xfer_sendbyte(Ftpcb *r, const uint8_t *byte) {
    if (r->tx_limit != 0) {
        r->tx_limit = r->tx_count;
        if (xfer_putbyte(r, byte) != XFER_BYTE_LATER) return XFER_BYTE_FAILED;
    }
    if (xfer_putbyte(r, byte) != XFER_BYTE_DONE) return XFER_BYTE_FAILED;
    r->tx_limit = r->tx_count;
    if (xfer_putbyte(r, byte) != XFER_BYTE_LATER) return XFER_BYTE_FAILED;
    push_out(r);
    return XFER_BYTE_DONE;
}

// Empties the staging of that side (PURGE_RX, PURGE_TX, PURGE_BOTH; any
// other mode resets nothing) and gives the port's purge result for the mode
// as given.
int32_t xfer_purge(Ftpcb *r, int32_t mode) {
    if (mode == PURGE_RX || mode == PURGE_BOTH) {
        r->rx_count = 0;
        r->rx_index = 0;
        r->port_status.rx_waiting = 0;
    }
    if (mode == PURGE_TX || mode == PURGE_BOTH) {
        r->tx_limit = 0;
        r->tx_count = 0;
    }
    return port_purge(r->port, mode);
}

// Discards everything waiting in both directions, as xfer_purge(PURGE_BOTH)
// does, except one byte: the last of the wanted bytes found among the input
// that had arrived (fetched input not yet handed out, and what the port and
// the system hold) stays, to be handed out by the next xfer_getbyte.  A
// peer that spoke first (a receiver's start request) is thus heard, and
// nothing else of the old input survives.  Gives the port's purge result.
int32_t xfer_purge_keep(Ftpcb *r, const uint8_t *wanted, int32_t count) {
    int32_t kept = -1;
    auto scan = [&](int32_t from, int32_t to) {
        for (int32_t i = from; i < to; ++i)
            for (int32_t k = 0; k < count; ++k)
                if (r->rx_buf[i] == wanted[k]) kept = r->rx_buf[i];
    };
    if (u(r->rx_count) > u(r->rx_index) && u(r->rx_count) <= kChunk) scan(r->rx_index, r->rx_count);
    xfer_purge(r, PURGE_TX);
    r->rx_count = 0;
    r->rx_index = 0;
    // Bounded, so that a peer that never stops talking cannot hold us here.
    for (uint32_t round = 0; round < kDrainRounds; ++round) {
        if (port_getstatus(r->port, &r->port_status) != 0) break;
        uint32_t n = u(r->port_status.rx_waiting);
        if (n == 0) {
            // What the system holds beyond the port's queue: a look, no wait.
            if (port_wait(r->port, PORT_WAIT_INPUT, 0) != 0) break;
            continue;
        }
        if (n > kChunk) n = kChunk;
        if (port_read(r->port, static_cast<int32_t>(n), r->rx_buf) != 0) break;
        scan(0, static_cast<int32_t>(n));
    }
    const int32_t rc = port_purge(r->port, PURGE_RX);
    r->port_status.rx_waiting = 0;
    if (kept >= 0) {
        r->rx_buf[0] = static_cast<uint8_t>(kept);
        r->rx_count = 1;
    }
    return rc;
}

// Both sides emptied, then ten CAN bytes in one write, past the staging and
// the room check.
int32_t xfer_abort(Ftpcb *r) {
    xfer_purge(r, PURGE_BOTH);
    const int32_t rc = port_write(r->port, static_cast<int32_t>(sizeof abort_sequence), abort_sequence);
    push_out(r);
    return rc;
}

int32_t xfer_tx_pending(Ftpcb *r) {
    PortStatus st{};
    if (port_getstatus(r->port, &st) != 0) return -1;
    const int32_t staged = u(r->tx_count) <= kChunk ? r->tx_count : 0;
    return st.tx_waiting + staged;
}

}  // extern "C"
