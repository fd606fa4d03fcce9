// The simulated null-modem line between two ports of the process.
//
// Bytes leave an end's transmit queue at the line rate (10 bits a byte) and
// reach the other end's receive queue latency_us after their transmission
// ends.  The line moves lazily: every port operation on either end first
// brings it up to clock_now_us().  Hardware flow control: a byte is only
// started when the receiving queue has room for it and for every byte still
// on the wire, so a full receive queue holds bytes in the sender's transmit
// queue and nothing is lost.  Noise comes from a small integer generator per
// direction, so the same seed gives the same bytes everywhere.
//
// A line with depth holds bytes of its own between the two ends: what an
// end queues moves onto the line at once (up to depth bytes), and from
// there on neither a purge of the transmit queue nor anything else the
// sender does takes it back; it drains at the line rate as before.  That
// is a UART's FIFO, a terminal server or a long ssh hop.
//
// Closing one end is like closing a serial port: what it had queued still
// drains onto the line at the line rate, and the other end loses LINE_OK
// when the last of it has arrived, not before, so that a peer's final
// bytes are never cut off by its close.
#include "internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <utility>

namespace vorndl {

namespace {

uint64_t splitmix64(uint64_t &s)
{
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// A probability as a 64-bit threshold: an event happens when a draw is
// below it.  Computed once per line; the draws are integers only.
struct Chance {
    uint64_t threshold = 0;
    bool always = false;
    void set(double p)
    {
        if (!(p > 0.0))
            return;
        if (p >= 1.0) {
            always = true;
            return;
        }
        threshold = (uint64_t)std::ldexp(p, 64);
    }
    bool active() const { return always || threshold != 0; }
    bool hit(uint64_t &state) const
    {
        if (always)
            return true;
        return splitmix64(state) < threshold;
    }
};

struct InFlight {
    uint64_t arrive;
    uint8_t byte;
};

struct Direction {
    uint64_t rng = 0;
    // Transmitter: byte k (from 0) of the current run ends at
    // run_start + (k + 1) * 10e6 / baud; the run restarts whenever the
    // transmitter goes idle or waits for room.
    uint64_t run_start = 0;
    uint64_t run_sent = 0;
    std::deque<InFlight> wire;
    // On a line with depth: the bytes the line holds, not yet started.
    std::deque<uint8_t> held;
    // The transmit queue of an end that has closed, draining.
    Queue left_behind;
    bool closed = false;
};

} // namespace

struct Line {
    uint32_t baud = 0;
    uint32_t latency_us = 0;
    uint32_t depth = 0;
    Chance bit_error, drop;
    Port *ends[2] = {nullptr, nullptr};
    Direction dir[2];   // dir[d]: from ends[d] to ends[1 - d]
    bool down = false;  // hung up: nothing moves any more
    uint64_t last = 0;
    // Real-clock waiters on either end (port_wait); under the line's mutex.
    std::condition_variable changed;
};

namespace {

uint64_t byte_end(const Line &l, const Direction &d, uint64_t k)
{
    if (l.baud == 0)
        return d.run_start;
    return d.run_start + (k + 1) * 10000000ull / l.baud;
}

void advance_dir(Line &l, int di, uint64_t now)
{
    if (l.down)
        return;
    Direction &d = l.dir[di];
    Port *from = l.ends[di];
    Port *to = l.ends[1 - di];
    Queue *tx = from ? &from->tx : d.closed ? &d.left_behind : nullptr;

    if (tx && to) {
        // What the line can hold leaves the transmit queue at once.
        if (l.depth != 0)
            while (!tx->empty() && d.held.size() < l.depth)
                d.held.push_back(tx->pop1());
        for (;;) {
            const bool idle = l.depth != 0 ? d.held.empty() : tx->empty();
            if (idle) {
                d.run_start = now;
                d.run_sent = 0;
                break;
            }
            // Room for this byte and all still on the wire, or the receiver
            // holds its RTS down and the transmitter waits.
            if (to->rx.room() <= d.wire.size()) {
                d.run_start = now;
                d.run_sent = 0;
                break;
            }
            uint64_t end = byte_end(l, d, d.run_sent);
            if (end > now)
                break;
            uint8_t b;
            if (l.depth != 0) {
                b = d.held.front();
                d.held.pop_front();
                if (!tx->empty())
                    d.held.push_back(tx->pop1());
            } else {
                b = tx->pop1();
            }
            ++d.run_sent;
            if (l.drop.active() && l.drop.hit(d.rng)) {
                ++to->bytes_dropped;
                ++to->errors_since_query;
                continue;
            }
            if (l.bit_error.active()) {
                for (int bit = 0; bit < 8; ++bit)
                    if (l.bit_error.hit(d.rng)) {
                        b ^= (uint8_t)(1u << bit);
                        ++to->bit_errors;
                        ++to->errors_since_query;
                    }
            }
            d.wire.push_back(InFlight{end + l.latency_us, b});
        }
    } else if (tx) {
        // Nobody at the other end: what is sent goes nowhere.
        tx->clear();
        d.held.clear();
    }

    while (!d.wire.empty() && d.wire.front().arrive <= now) {
        if (to && to->rx.room() > 0)
            to->rx.push1(d.wire.front().byte);
        else if (to)
            ++to->overruns;
        d.wire.pop_front();
    }

    // The sender is gone and the last of its bytes has arrived.
    if (d.closed && to && d.left_behind.empty() && d.held.empty() && d.wire.empty())
        to->line_ok = false;
}

} // namespace

std::shared_ptr<Line> line_create(const SimLineConfig &cfg, Port *a, Port *b)
{
    auto l = std::make_shared<Line>();
    l->baud = cfg.baud;
    l->latency_us = cfg.latency_us;
    l->depth = cfg.depth;
    l->bit_error.set(cfg.bit_error_rate);
    l->drop.set(cfg.drop_rate);
    l->ends[0] = a;
    l->ends[1] = b;
    uint64_t now = clock_now_us();
    l->last = now;
    for (int i = 0; i < 2; ++i) {
        l->dir[i].rng = ((uint64_t)cfg.seed << 1) | (uint64_t)i;
        l->dir[i].run_start = now;
    }
    return l;
}

void line_advance(Port &p)
{
    Line &l = *p.line;
    uint64_t now = clock_now_us();
    if (now < l.last) {
        // The clock was switched (virtual clocks start at 0): carry what is
        // on the wire over to the new time base.
        uint64_t back = l.last - now;
        for (auto &d : l.dir) {
            d.run_start = d.run_start > back ? d.run_start - back : 0;
            for (auto &f : d.wire)
                f.arrive = f.arrive > back ? f.arrive - back : 0;
        }
    }
    l.last = now;
    advance_dir(l, 0, now);
    advance_dir(l, 1, now);
}

uint64_t line_next_event(Port &p, int32_t what, uint32_t room_needed)
{
    Line &l = *p.line;
    uint64_t t = UINT64_MAX;
    if (what & PORT_WAIT_INPUT) {
        // Towards p: the first byte on the wire arrives first; with the
        // wire empty, the next byte the other end sends, if the receiving
        // queue lets it go.
        const int di = 1 - p.end;
        Direction &d = l.dir[di];
        const Port *from = l.ends[di];
        const Queue *tx = from ? &from->tx : d.closed ? &d.left_behind : nullptr;
        const bool queued = !d.held.empty() || (tx && !tx->empty());
        if (!d.wire.empty())
            t = std::min(t, d.wire.front().arrive);
        else if (queued && p.rx.room() > 0)
            t = std::min(t, byte_end(l, d, d.run_sent) + l.latency_us);
    }
    if ((what & PORT_WAIT_ROOM) && room_needed > 0) {
        // Away from p: room frees byte by byte as they leave; the far
        // receive queue bounds how many may go before its owner reads.
        Direction &d = l.dir[p.end];
        const Port *to = l.ends[1 - p.end];
        if (to && p.tx.size() >= room_needed) {
            uint64_t free = to->rx.room();
            uint64_t may_go = free > d.wire.size() ? free - d.wire.size() : 0;
            if (may_go > 0) {
                uint64_t k = std::min<uint64_t>(may_go, room_needed);
                t = std::min(t, byte_end(l, d, d.run_sent + k - 1));
            }
        }
    }
    return t;
}

void line_notify(Line &l) { l.changed.notify_all(); }

void line_wait(Line &l, std::unique_lock<std::mutex> &lk, uint64_t us)
{
    l.changed.wait_for(lk, std::chrono::microseconds(us));
}

void line_purge_tx(Port &p)
{
    Direction &d = p.line->dir[p.end];
    p.tx.clear();
    // What the line already holds goes on at its own pace.
    if (!d.held.empty())
        return;
    d.run_start = clock_now_us();
    d.run_sent = 0;
}

Port *line_close_end(Port &p)
{
    Line &l = *p.line;
    line_advance(p);
    Port *other = l.ends[1 - p.end];
    // What this end still had queued leaves as from a closed UART; what
    // was on its way to this end is gone with it.
    Direction &towards = l.dir[p.end];
    std::swap(towards.left_behind, p.tx);
    towards.closed = true;
    l.dir[1 - p.end].wire.clear();
    l.dir[1 - p.end].held.clear();
    l.ends[p.end] = nullptr;
    if (other) {
        // Moves what is due already, and takes LINE_OK away at once when
        // nothing is left to come.
        advance_dir(l, p.end, clock_now_us());
    }
    line_notify(l);
    return other;
}

void line_hangup(Port &p)
{
    Line &l = *p.line;
    line_advance(p);
    l.down = true;
    for (int e = 0; e < 2; ++e) {
        l.dir[e].wire.clear();
        l.dir[e].held.clear();
        l.dir[e].left_behind.clear();
        if (Port *end = l.ends[e]) {
            end->tx.clear();
            end->line_ok = false;
        }
    }
    line_notify(l);
}

} // namespace vorndl
