// The simulated null-modem line between two ports of the process.
//
// Bytes leave an end's transmit queue at the line rate (10 bits a byte) and
// reach the other end's receive queue latency_us after their transmission
// ends.  The line moves lazily: every port operation on either end first
// brings it up to clock_now_us().  Hardware flow control: a byte is only
// started when the receiving queue has room for it and for every byte still
// on the wire, so a full receive queue holds bytes in the sender's transmit
// queue and nothing is lost.  Noise comes from small integer generators per
// direction, so the same seed gives the same bytes run after run.  Bytes
// move in runs: a stretch without noise is one copy from queue to wire and
// one from wire to queue, and the noise is placed by drawing the distance to
// the next error rather than drawing for every bit.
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
#include <condition_variable>
#include <cstring>
#include <type_traits>
#include <deque>
#include <utility>
#include <vector>

namespace vorndl {

namespace {

uint64_t splitmix64(uint64_t &s)
{
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The natural logarithm of x > 0 from the four operations only: the same
// value on every machine and no maths library for a static link to pull
// in.  x = m 2^e with m in [sqrt(1/2), sqrt(2)); log m = 2 atanh s,
// s = (m - 1) / (m + 1), |s| < 0.18, whose series is exact to a rounding
// error well within 20 terms.
double log_of(double x)
{
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int e = (int)((bits >> 52) & 0x7ff) - 1023;
    bits = (bits & ~(0x7ffull << 52)) | (1023ull << 52);
    double m;
    std::memcpy(&m, &bits, sizeof m);   // in [1, 2)
    if (m > 1.4142135623730951) {
        m *= 0.5;
        ++e;
    }
    const double s = (m - 1.0) / (m + 1.0), s2 = s * s;
    double term = s, sum = 0.0;
    for (int k = 1; k < 40; k += 2) {
        sum += term / k;
        term *= s2;
    }
    return 2.0 * sum + e * 0.6931471805599453;
}

// log(1 - p) for 0 < p < 1, without the rounding of 1 - p for small p.
double log_miss_of(double p)
{
    if (p > 0.25)
        return log_of(1.0 - p);
    double sum = 0.0, term = p;
    for (int k = 1; k < 60; ++k) {
        sum -= term / k;
        term *= p;
    }
    return sum;
}

// A probability of an event per trial (a bit, a byte).  The line does not
// draw once per trial: it draws how many trials pass before the next
// event (a geometric draw), and counts them down as bytes go by, so a
// quiet stretch of line costs nothing whatever its length.
struct Chance {
    double log_miss = 0.0;   // log(1 - p)
    bool always = false;
    bool active_ = false;
    void set(double p)
    {
        if (!(p > 0.0))
            return;
        active_ = true;
        if (p >= 1.0) {
            always = true;
            return;
        }
        log_miss = log_miss_of(p);
    }
    bool active() const { return active_; }
    // Trials that pass before the next event: P(k) = (1 - p)^k p.
    uint64_t gap(uint64_t &state) const
    {
        if (always)
            return 0;
        // u in (0, 1]: never log(0).  Subnormal inputs never occur (u is
        // at least 2^-53), which log_of relies on.
        const double u = (double)((splitmix64(state) >> 11) + 1) * 0x1p-53;
        const double k = log_of(u) / log_miss;
        return k >= 0x1p62 ? (1ull << 62) : (uint64_t)k;
    }
};

// A byte queue that grows as needed (the wire, the bytes a deep line
// holds): bytes go in and out in runs, with at most two copies a call.
class Fifo {
public:
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }
    void push(const uint8_t *p, uint64_t n)
    {
        if (size_ + n > buf_.size())
            grow(size_ + n);
        const uint64_t cap = buf_.size();
        uint64_t tail = head_ + size_;
        if (tail >= cap)
            tail -= cap;
        const uint64_t first = std::min<uint64_t>(n, cap - tail);
        if (first > 0)
            std::memcpy(buf_.data() + tail, p, first);
        if (n > first)
            std::memcpy(buf_.data(), p + first, n - first);
        size_ += n;
    }
    const uint8_t *front_run(uint64_t *n) const
    {
        *n = std::min<uint64_t>(size_, buf_.size() - head_);
        return buf_.data() + head_;
    }
    void drop(uint64_t n)
    {
        head_ += n;
        if (head_ >= buf_.size())
            head_ -= buf_.size();
        size_ -= n;
        if (size_ == 0)
            head_ = 0;
    }
    // Byte i from the front, i below size().
    uint8_t &at(uint64_t i)
    {
        i += head_;
        return buf_[i >= buf_.size() ? i - buf_.size() : i];
    }

private:
    void grow(uint64_t need)
    {
        uint64_t cap = std::max<uint64_t>(buf_.size() * 2, 4096);
        while (cap < need)
            cap *= 2;
        std::vector<uint8_t> b(cap);
        uint64_t n;
        const uint8_t *run = front_run(&n);
        if (n > 0)
            std::memcpy(b.data(), run, n);
        if (size_ > n)
            std::memcpy(b.data() + n, buf_.data(), size_ - n);
        buf_.swap(b);
        head_ = 0;
    }
    std::vector<uint8_t> buf_;
    uint64_t head_ = 0, size_ = 0;
};

// A run of bytes on the wire that left one after another in one run of
// the transmitter: bytes first_k ... first_k + count - 1 of the run that
// began at run_start.  Their arrival times follow from that.
struct WireRun {
    uint64_t run_start;
    uint64_t first_k;
    uint64_t count;
};

struct Direction {
    uint64_t rng_drop = 0, rng_bit = 0;
    // Bytes that pass before the next is dropped; bits (of bytes not
    // dropped) that pass before the next flips.
    uint64_t drop_gap = 0, bit_gap = 0;
    // Transmitter: byte k (from 0) of the current run ends at
    // run_start + (k + 1) * 10e6 / baud; the run restarts whenever the
    // transmitter goes idle or waits for room.
    uint64_t run_start = 0;
    uint64_t run_sent = 0;
    // The bytes on the wire, and the runs they belong to, oldest first.
    Fifo wire;
    std::deque<WireRun> runs;
    // On a line with depth: the bytes the line holds, not yet started.
    Fifo held;
    // The transmit queue of an end that has closed, draining.
    Queue left_behind;
    bool closed = false;

    void clear_wire()
    {
        wire.clear();
        runs.clear();
    }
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

// How many bytes of a run have ended their transmission t microseconds
// after it began: the k with (k + 1) * 10e6 / baud <= t, that is
// k + 1 <= ((t + 1) * baud - 1) / 10e6, taken apart so that it cannot
// overflow.
uint64_t ended_within(uint32_t baud, uint64_t t)
{
    const uint64_t q = t / 10000000ull, r = t % 10000000ull;
    return q * baud + ((r + 1) * baud - 1) / 10000000ull;
}

// Bytes of the current run, from run_sent on, whose transmission has
// ended by now.
uint64_t bytes_due(const Line &l, const Direction &d, uint64_t now)
{
    if (d.run_start > now)
        return 0;
    if (l.baud == 0)
        return UINT64_MAX;
    const uint64_t k = ended_within(l.baud, now - d.run_start);
    return k > d.run_sent ? k - d.run_sent : 0;
}

// Bytes at the front of a wire run that have arrived by now.
uint64_t arrived(const Line &l, const WireRun &w, uint64_t now)
{
    const uint64_t first = w.run_start + l.latency_us;
    if (first > now)
        return 0;
    if (l.baud == 0)
        return w.count;
    const uint64_t k = ended_within(l.baud, now - first);
    return k > w.first_k ? std::min(k - w.first_k, w.count) : 0;
}

uint64_t first_arrival(const Line &l, const Direction &d)
{
    const WireRun &w = d.runs.front();
    if (l.baud == 0)
        return w.run_start + l.latency_us;
    return w.run_start + (w.first_k + 1) * 10000000ull / l.baud + l.latency_us;
}

// Moves n bytes from a queue's front to the back of a fifo.
template <class From>
void move_bytes(From &from, Fifo &to, uint64_t n)
{
    while (n > 0) {
        std::conditional_t<std::is_same_v<From, Queue>, uint32_t, uint64_t> run;
        const uint8_t *p = from.front_run(&run);
        const uint64_t k = std::min<uint64_t>(run, n);
        to.push(p, k);
        from.drop((uint32_t)k);
        n -= k;
    }
}

// A line with depth takes what its depth allows from the transmit queue.
void fill_held(Line &l, Direction &d, Queue &tx)
{
    if (d.held.size() < l.depth && !tx.empty())
        move_bytes(tx, d.held, std::min<uint64_t>(tx.size(), l.depth - d.held.size()));
}

// Starts n bytes of the transmitter's run that are not dropped: onto the
// wire, with the bit errors that fall on them.
void start_bytes(Line &l, Direction &d, Queue &tx, Port &to, uint64_t n)
{
    const uint64_t at = d.wire.size();
    if (l.depth != 0)
        move_bytes(d.held, d.wire, n);
    else
        move_bytes(tx, d.wire, n);
    if (l.bit_error.active()) {
        uint64_t bits = n * 8;
        uint64_t pos = 0;
        while (d.bit_gap < bits - pos) {
            pos += d.bit_gap;
            d.wire.at(at + pos / 8) ^= (uint8_t)(1u << (pos % 8));
            ++to.bit_errors;
            ++to.errors_since_query;
            ++pos;
            d.bit_gap = l.bit_error.gap(d.rng_bit);
        }
        d.bit_gap -= bits - pos;
    }
    if (!d.runs.empty()) {
        WireRun &last = d.runs.back();
        if (last.run_start == d.run_start && last.first_k + last.count == d.run_sent) {
            last.count += n;
            d.run_sent += n;
            return;
        }
    }
    d.runs.push_back(WireRun{d.run_start, d.run_sent, n});
    d.run_sent += n;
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
            fill_held(l, d, *tx);
        for (;;) {
            const uint64_t queued = l.depth != 0 ? d.held.size() : tx->size();
            if (queued == 0) {
                d.run_start = now;
                d.run_sent = 0;
                break;
            }
            // Room for the next byte and all still on the wire, or the
            // receiver holds its RTS down and the transmitter waits.
            const uint64_t room = to->rx.room();
            if (room <= d.wire.size()) {
                d.run_start = now;
                d.run_sent = 0;
                break;
            }
            const uint64_t due = bytes_due(l, d, now);
            if (due == 0)
                break;
            uint64_t n = std::min({queued, room - d.wire.size(), due});
            if (l.drop.active()) {
                if (d.drop_gap == 0) {
                    // This one is lost on the wire; it took its line time.
                    if (l.depth != 0)
                        d.held.drop(1);
                    else
                        tx->drop(1);
                    ++d.run_sent;
                    ++to->bytes_dropped;
                    ++to->errors_since_query;
                    d.drop_gap = l.drop.gap(d.rng_drop);
                    if (l.depth != 0)
                        fill_held(l, d, *tx);
                    continue;
                }
                n = std::min(n, d.drop_gap);
                d.drop_gap -= n;
            }
            start_bytes(l, d, *tx, *to, n);
            if (l.depth != 0)
                fill_held(l, d, *tx);
        }
    } else if (tx) {
        // Nobody at the other end: what is sent goes nowhere.
        tx->clear();
        d.held.clear();
    }

    while (!d.runs.empty()) {
        WireRun &w = d.runs.front();
        const uint64_t n = arrived(l, w, now);
        if (n == 0)
            break;
        uint64_t pushed = 0;
        if (to) {
            pushed = std::min<uint64_t>(n, to->rx.room());
            uint64_t left = pushed;
            while (left > 0) {
                uint64_t run;
                const uint8_t *p = d.wire.front_run(&run);
                const uint32_t k = (uint32_t)std::min(run, left);
                to->rx.push(p, k);
                d.wire.drop(k);
                left -= k;
            }
            to->overruns += (uint32_t)(n - pushed);
        }
        d.wire.drop(n - pushed);
        if (n < w.count) {
            w.first_k += n;
            w.count -= n;
            break;
        }
        d.runs.pop_front();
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
        Direction &d = l->dir[i];
        // One generator per kind of noise and direction, so that what one
        // draws never shifts the other's pattern.
        d.rng_bit = ((uint64_t)cfg.seed << 2) | (uint64_t)i;
        d.rng_drop = ((uint64_t)cfg.seed << 2) | 2u | (uint64_t)i;
        if (l->bit_error.active())
            d.bit_gap = l->bit_error.gap(d.rng_bit);
        if (l->drop.active())
            d.drop_gap = l->drop.gap(d.rng_drop);
        d.run_start = now;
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
            for (auto &w : d.runs)
                w.run_start = w.run_start > back ? w.run_start - back : 0;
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
        if (!d.runs.empty())
            t = std::min(t, first_arrival(l, d));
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
    l.dir[1 - p.end].clear_wire();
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
        l.dir[e].clear_wire();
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
