// The shared clock, timers and agents.
//
// One clock serves every timer and every sleep of both libraries: the real
// monotonic clock, or a virtual clock that starts at 0 and moves only when
// somebody sleeps.  Agents are per process and run on the thread that
// sleeps (or that calls clock_run_agents): they are never stepped on a
// thread of their own, and never two at once.
//
// A wait for a port (port_wait) is a sleep that ends early: the scheduler
// looks at the waited ports whenever an agent has run and whenever the
// clock moves, and moves the clock no further than the simulated line's
// next delivery, so that a waiter wakes at the instant its byte arrives or
// its room frees, the same instant on every run.
#include "internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#endif

using namespace vorndl;

namespace {

std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_vnow{0};

#ifdef _WIN32
// The performance counter itself: the C library's monotonic clock asks for
// the counter's frequency at every reading as well, and under Wine each of
// the two is a call into the host (the byte layer reads the clock a few
// times for every chunk it moves).
struct PerfClock {
    LARGE_INTEGER freq{}, epoch{};
    PerfClock()
    {
        QueryPerformanceFrequency(&freq);
        QueryPerformanceCounter(&epoch);
    }
};

uint64_t real_now_us()
{
    static const PerfClock c;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    uint64_t ticks = (uint64_t)(now.QuadPart - c.epoch.QuadPart), f = (uint64_t)c.freq.QuadPart;
    return ticks / f * 1000000u + ticks % f * 1000000u / f;
}
#else
uint64_t real_now_us()
{
    using namespace std::chrono;
    static const steady_clock::time_point epoch = steady_clock::now();
    return (uint64_t)duration_cast<microseconds>(steady_clock::now() - epoch).count();
}
#endif

// A port and what is waited for on it (PORT_WAIT_* bits).
struct WaitOn {
    int32_t port;
    int32_t what;
};

// Waits of one step that can wake its agent early; a step that waits on
// more ports than this sleeps its time out.
constexpr int MAX_STEP_WAITS = 4;

struct Agent {
    ClockAgentFn step;
    void *context;
    uint64_t wake;      // due at this clock reading
    bool running;
    bool removed;
    // While it waits: the ports that wake it before wake, when they are
    // worth looking at again unless one of the ports changes, and the sum
    // of their port_changes() as of the last look.
    int nwaits = 0;
    WaitOn waits[MAX_STEP_WAITS] = {};
    uint64_t look = 0;
    uint64_t seen = 0;
};

// The agents by id, in a vector kept in id order: a handful of them at
// most, looked at every round, added and removed once per transfer.
class AgentTable {
public:
    using Entry = std::pair<int32_t, Agent>;
    using iterator = std::vector<Entry>::iterator;
    iterator begin() { return v_.begin(); }
    iterator end() { return v_.end(); }
    bool empty() const { return v_.empty(); }
    iterator find(int32_t id)
    {
        auto it = std::lower_bound(v_.begin(), v_.end(), id,
                                   [](const Entry &e, int32_t k) { return e.first < k; });
        return it != v_.end() && it->first == id ? it : v_.end();
    }
    void erase(iterator it) { v_.erase(it); }
    Agent &operator[](int32_t id)
    {
        auto it = std::lower_bound(v_.begin(), v_.end(), id,
                                   [](const Entry &e, int32_t k) { return e.first < k; });
        if (it == v_.end() || it->first != id)
            it = v_.insert(it, Entry{id, Agent{}});
        return it->second;
    }

private:
    std::vector<Entry> v_;
};

std::mutex g_agents_mtx;
AgentTable g_agents;   // by id: ties in wake time go by id
int32_t g_next_id = 1;

// The agent this thread is stepping, and what it has slept during the step:
// the time, the waits that may end it early, and whether a plain sleep
// (which nothing ends early) was among it.
// One thread-local record, found once per call (each lookup of a
// thread-local of a shared library is a call of its own).
struct AgentThread {
    bool in_agent = false;
    uint64_t postpone_us = 0;
    int nwaits = 0;
    WaitOn waits[MAX_STEP_WAITS] = {};
    bool slept_plainly = false;
    // run_due's list of the agents due, kept between calls: no allocation
    // per round.  Never used by two calls at once, as agents cannot run
    // the scheduler from their steps.
    std::vector<std::pair<uint64_t, int32_t>> due;
};
thread_local AgentThread t_agent;

// Rounds at one instant before the clock moves on regardless: an agent
// that never sleeps must not keep a caller's sleep from completing.  The
// clock then moves by a small step, not to the end of the sleep, so that a
// busy agent does not see every timer of its peers run out at once; the
// step doubles while the agents stay busy without moving a byte, so that
// even an agent that never sleeps lets a long sleep end after a bounded
// number of rounds.  Agents that read and write are getting somewhere: the
// step starts small again, or a fast pair (an unlimited line, where nobody
// need ever sleep) would see the clock leap by minutes over its transfer;
// and while they move bytes the clock waits TRAFFIC_WINDOWS times as long
// before it steps, so that such a pair takes next to no line time.
constexpr int SAME_INSTANT_ROUNDS = 10000;
constexpr uint64_t BUSY_STEP_US = 1000;
constexpr int TRAFFIC_WINDOWS = 100;

void advance_to(uint64_t t, std::unique_lock<std::mutex> &lk)
{
    if (g_virtual.load()) {
        uint64_t cur = g_vnow.load();
        if (t > cur)
            g_vnow.store(t);
        return;
    }
    uint64_t now = real_now_us();
    if (t > now) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(t - now));
        lk.lock();
    }
}

// Steps every agent due at the current reading once, in wake-time order.
void run_due(std::unique_lock<std::mutex> &lk)
{
    AgentThread &t = t_agent;
    uint64_t now = clock_now_us();
    auto &due = t.due;
    due.clear();
    for (auto &[id, a] : g_agents)
        if (!a.running && !a.removed && a.wake <= now)
            due.emplace_back(a.wake, id);
    std::sort(due.begin(), due.end());
    for (auto &d : due) {
        auto it = g_agents.find(d.second);
        if (it == g_agents.end() || it->second.removed || it->second.running)
            continue;
        Agent &a = it->second;
        a.running = true;
        ClockAgentFn fn = a.step;
        void *ctx = a.context;
        lk.unlock();
        bool saved_in = t.in_agent;
        uint64_t saved_pp = t.postpone_us;
        t.in_agent = true;
        t.postpone_us = 0;
        t.nwaits = 0;
        t.slept_plainly = false;
        int32_t stay = fn(ctx);
        uint64_t slept = t.postpone_us;
        int nwaits = t.slept_plainly || slept == 0 ? 0 : t.nwaits;
        t.in_agent = saved_in;
        t.postpone_us = saved_pp;
        t.nwaits = 0;
        lk.lock();
        it = g_agents.find(d.second);
        if (it == g_agents.end())
            continue;
        Agent &after = it->second;
        after.running = false;
        if (!stay || after.removed) {
            g_agents.erase(it);
            continue;
        }
        after.wake = clock_now_us() + slept;
        after.nwaits = nwaits;
        for (int i = 0; i < nwaits; ++i)
            after.waits[i] = t.waits[i];
        after.look = 0;   // a new wait: look at once
    }
}

// Looks at one wait: true when it is over; else *look is when to look again
// (after now).
bool wait_over(const WaitOn &w, uint64_t now, uint64_t *look)
{
    int32_t result;
    uint64_t next;
    if (port_probe(w.port, w.what, &result, &next))
        return true;
    *look = std::max(next, now + 1);
    return false;
}

// Makes every waiting agent whose port is ready due now, and notes for the
// others when to look again.  An agent is looked at only when its look time
// has come or some port has changed since its last look.
void look_at_waiters(uint64_t now)
{
    for (auto &[id, a] : g_agents) {
        if (a.running || a.removed || a.nwaits == 0)
            continue;
        if (a.wake <= now) {
            a.nwaits = 0;   // due anyway
            continue;
        }
        uint64_t changes = 0;
        for (int i = 0; i < a.nwaits; ++i)
            changes += port_changes(a.waits[i].port);
        if (a.look > now && a.seen == changes)
            continue;
        a.seen = changes;
        a.look = UINT64_MAX;
        for (int i = 0; i < a.nwaits; ++i) {
            uint64_t look = UINT64_MAX;
            if (wait_over(a.waits[i], now, &look)) {
                a.wake = now;
                a.nwaits = 0;
                break;
            }
            a.look = std::min(a.look, look);
        }
    }
}

// Runs agents and moves the clock until target.  for_caller: a caller's
// sleep, which lasts until target even with no agents; otherwise the run
// also ends when no agent is left.  caller_wait: the caller's own wait,
// which ends the run as soon as its port is ready.
void run_until(uint64_t target, bool for_caller, const WaitOn *caller_wait = nullptr, int ncaller = 0)
{
    std::unique_lock<std::mutex> lk(g_agents_mtx);
    int same_rounds = 0;
    int traffic_windows = 0;
    uint64_t busy_step = BUSY_STEP_US;
    uint64_t traffic = port_traffic();
    bool moved = true;
    uint64_t caller_look = 0, caller_seen = 0;
    auto caller_changes = [&] {
        uint64_t c = 0;
        for (int i = 0; i < ncaller; ++i)
            c += port_changes(caller_wait[i].port);
        return c;
    };
    for (;;) {
        if (moved)
            look_at_waiters(clock_now_us());
        run_due(lk);
        uint64_t now = clock_now_us();
        if (caller_wait && (caller_look <= now || caller_seen != caller_changes())) {
            caller_seen = caller_changes();
            caller_look = UINT64_MAX;
            for (int i = 0; i < ncaller; ++i) {
                uint64_t look = UINT64_MAX;
                if (wait_over(caller_wait[i], now, &look))
                    return;
                caller_look = std::min(caller_look, look);
            }
        }
        if (!for_caller && g_agents.empty())
            return;
        if (now >= target)
            return;
        look_at_waiters(now);
        uint64_t next = caller_wait ? std::min(target, caller_look) : target, later = next;
        for (auto &[id, a] : g_agents) {
            if (a.running || a.removed)
                continue;
            uint64_t due = a.nwaits ? std::min(a.wake, a.look) : a.wake;
            next = std::min(next, due);
            if (due > now)
                later = std::min(later, due);
        }
        if (next <= now) {
            // Somebody did not sleep: due again at this instant.
            if (++same_rounds < SAME_INSTANT_ROUNDS) {
                moved = false;
                continue;
            }
            if (port_traffic() != traffic) {
                traffic = port_traffic();
                busy_step = BUSY_STEP_US;
                // Bytes moved: the agents are getting somewhere at no cost
                // in line time (an unlimited line without latency, where
                // nobody need sleep), so the clock stays, for a good many
                // rounds; only a pair that talked on for ever without
                // sleeping would see it move, by a millisecond a million
                // rounds.
                if (++traffic_windows < TRAFFIC_WINDOWS) {
                    same_rounds = 0;
                    moved = false;
                    continue;
                }
            }
            traffic_windows = 0;
            next = std::min(later, now + busy_step);
            busy_step = std::min<uint64_t>(busy_step * 2, 1000000000ull);
        } else {
            busy_step = BUSY_STEP_US;
        }
        same_rounds = 0;
        advance_to(next, lk);
        moved = true;
    }
}

} // namespace

extern "C" {

void VORN_API clock_set_virtual(int32_t on)
{
    if (on)
        g_vnow.store(0);
    g_virtual.store(on != 0);
}

int32_t VORN_API clock_is_virtual(void) { return g_virtual.load() ? 1 : 0; }

uint64_t VORN_API clock_now_us(void)
{
    return g_virtual.load() ? g_vnow.load() : real_now_us();
}

void VORN_API clock_sleep(uint32_t ms)
{
    AgentThread &t = t_agent;
    uint64_t us = (uint64_t)ms * 1000u;
    if (t.in_agent) {
        // Inside a step: the agent's own time moves, nobody else's.
        t.postpone_us += us;
        t.slept_plainly = true;
        return;
    }
    bool any;
    {
        std::lock_guard<std::mutex> lk(g_agents_mtx);
        any = !g_agents.empty();
    }
    if (!any && !g_virtual.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return;
    }
    run_until(clock_now_us() + us, true);
}

} // extern "C"

namespace vorndl {

uint64_t coarse_now_us()
{
    return g_virtual.load(std::memory_order_relaxed) ? g_vnow.load(std::memory_order_relaxed)
                                                     : backend_coarse_now_us();
}

ClockWait clock_wait(int32_t port, int32_t what, uint32_t max_ms)
{
    return clock_wait_many(&port, &what, 1, max_ms);
}

bool clock_waits_alone()
{
    if (t_agent.in_agent || g_virtual.load())
        return false;
    std::lock_guard<std::mutex> lk(g_agents_mtx);
    return g_agents.empty();
}

// ports.cpp has checked the list: at most PORT_COUNT ports, so the waits fit
// on the stack and a wait allocates nothing.
ClockWait clock_wait_many(const int32_t *ports, const int32_t *what, int32_t n, uint32_t max_ms)
{
    AgentThread &t = t_agent;
    uint64_t us = (uint64_t)max_ms * 1000u;
    if (t.in_agent) {
        t.postpone_us += us;
        for (int32_t i = 0; i < n; ++i) {
            if (t.nwaits < MAX_STEP_WAITS)
                t.waits[t.nwaits++] = WaitOn{ports[i], what[i]};
            else
                t.slept_plainly = true;
        }
        return ClockWait::DEFERRED;
    }
    bool any;
    {
        std::lock_guard<std::mutex> lk(g_agents_mtx);
        any = !g_agents.empty();
    }
    if (!any && !g_virtual.load())
        return ClockWait::ALONE;
    WaitOn w[PORT_COUNT];
    if (n > PORT_COUNT)
        n = PORT_COUNT;
    for (int32_t i = 0; i < n; ++i)
        w[i] = WaitOn{ports[i], what[i]};
    run_until(clock_now_us() + us, true, w, n);
    return ClockWait::RAN;
}

} // namespace vorndl

extern "C" {

int32_t VORN_API clock_add_agent(ClockAgentFn step, void *context)
{
    if (!step)
        return -PORT_ERR_BAD_ARG;
    std::lock_guard<std::mutex> lk(g_agents_mtx);
    int32_t id = g_next_id++;
    if (g_next_id <= 0)
        g_next_id = 1;
    Agent a;
    a.step = step;
    a.context = context;
    a.wake = clock_now_us();
    a.running = false;
    a.removed = false;
    g_agents[id] = a;
    return id;
}

void VORN_API clock_remove_agent(int32_t id)
{
    std::lock_guard<std::mutex> lk(g_agents_mtx);
    auto it = g_agents.find(id);
    if (it == g_agents.end())
        return;
    if (it->second.running)
        it->second.removed = true;   // erased when its step returns
    else
        g_agents.erase(it);
}

int32_t VORN_API clock_run_agents(uint32_t limit_ms)
{
    AgentThread &t = t_agent;
    if (!t.in_agent)
        run_until(clock_now_us() + (uint64_t)limit_ms * 1000u, false);
    std::lock_guard<std::mutex> lk(g_agents_mtx);
    int32_t n = 0;
    for (auto &[id, a] : g_agents)
        if (!a.removed)
            ++n;
    return n;
}

// ---- Timers: the reading when armed and the ticks they run for. ----
//
// On the real clock timers read the system's coarse clock: an engine reads
// its timers at every step, a tick is 55 ms, and a precise reading costs
// many times more (on some machines most of a transfer's processor time).
// The virtual clock is exact as ever.

static uint64_t timer_now_us()
{
    return vorndl::coarse_now_us();
}

void VORN_API timer_start(int32_t ticks, Timer *timer)
{
    if (!timer)
        return;
    uint64_t now = timer_now_us();
    timer->start_lo = (uint32_t)now;
    timer->start_hi = (uint32_t)(now >> 32);
    timer->ticks = ticks < 0 ? 0u : (uint32_t)ticks;
}

static uint64_t timer_elapsed_us(const Timer *timer)
{
    uint64_t start = ((uint64_t)timer->start_hi << 32) | timer->start_lo;
    uint64_t now = timer_now_us();
    return now > start ? now - start : 0;
}

// A null timer counts as run out, so that a caller waiting on it cannot hang.
int32_t VORN_API timer_running(const Timer *timer)
{
    if (!timer)
        return 0;
    // Running while elapsed < ticks/18 s, in integers: 18 * us < ticks * 1e6.
    return timer_elapsed_us(timer) * TICKS_PER_SECOND < (uint64_t)timer->ticks * 1000000u ? 1 : 0;
}

uint32_t VORN_API timer_remaining_ms(const Timer *timer)
{
    if (!timer)
        return 0;
    uint64_t total_us = ((uint64_t)timer->ticks * 1000000u + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND;
    uint64_t gone = timer_elapsed_us(timer);
    if (gone >= total_us)
        return 0;
    uint64_t ms = (total_us - gone + 999u) / 1000u;
    return ms > 0xffffffffu ? 0xffffffffu : (uint32_t)ms;
}

int32_t VORN_API timer_elapsed(const Timer *timer)
{
    if (!timer)
        return -PORT_ERR_BAD_ARG;
    uint64_t ticks = timer_elapsed_us(timer) * TICKS_PER_SECOND / 1000000u;
    return ticks > 0x7fffffffu ? 0x7fffffff : (int32_t)ticks;
}

} // extern "C"
