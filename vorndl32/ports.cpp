// Ports: the table of open ports, their records, and the operations the
// transfer library imports.
//
// Every operation first brings the port up to date: a simulated line is
// advanced to the clock; a device or stdio port hands its staged output to
// the system when enough is staged or the oldest byte has waited long
// enough.  Then the queues answer: a status query, a read and a write cost
// no system call, the counts being those of the library's own I/O.  The
// system is asked what it has received in port_wait (and when a port
// closes): that is where an idle engine ends up, and a wait that finds
// input fetches everything waiting at once.  Once LINE_OK is clear (hang-up, or the other end
// of a line closed), the bytes already received can still be read; a read
// with nothing waiting, a write, and a status query with nothing waiting
// return PORT_ERR_HANGUP.
#include "internal.h"
#include "vorndl32_testing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

using namespace vorndl;

namespace {

// The table owns the ports (shared pointers, under g_table_mtx, for opens,
// closes and waits).  The operations on the fast path (read, write, status,
// purge) find a port through its slot instead: a plain pointer and a count
// of the operations using it, no lock and no reference count of the port's
// own.  A close empties the slot and lets the operations already inside
// finish before it touches the port.
std::mutex g_table_mtx;
std::array<std::shared_ptr<Port>, PORT_COUNT> g_ports;

struct Slot {
    std::atomic<Port *> port{nullptr};
    std::atomic<uint32_t> users{0};
};
Slot g_slots[PORT_COUNT];

// An operation's hold on the port of its slot, for the length of one call.
class PortRef {
public:
    explicit PortRef(int32_t n)
    {
        if (n < 0 || n >= PORT_COUNT)
            return;
        Slot &s = g_slots[n];
        s.users.fetch_add(1, std::memory_order_seq_cst);
        Port *p = s.port.load(std::memory_order_seq_cst);
        if (!p) {
            s.users.fetch_sub(1, std::memory_order_release);
            return;
        }
        slot_ = &s;
        port_ = p;
    }
    ~PortRef()
    {
        if (slot_)
            slot_->users.fetch_sub(1, std::memory_order_release);
    }
    PortRef(const PortRef &) = delete;
    PortRef &operator=(const PortRef &) = delete;
    explicit operator bool() const { return port_ != nullptr; }
    Port *operator->() const { return port_; }
    Port &operator*() const { return *port_; }

private:
    Slot *slot_ = nullptr;
    Port *port_ = nullptr;
};

// Called with g_table_mtx held, once the table no longer holds the port:
// no new operation finds it, and those inside have left when this returns.
void empty_slot(int32_t n)
{
    Slot &s = g_slots[n];
    s.port.store(nullptr, std::memory_order_seq_cst);
    while (s.users.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}

// Per port number, bumped by every read, write, purge, open and close of
// the port or of the other end of its line: what may make a port ready
// other than the clock moving.
std::atomic<uint64_t> g_changes[PORT_COUNT];
// Reads and writes of bytes on every port: see port_traffic().
std::atomic<uint64_t> g_traffic{0};

// See wake_generation().
std::atomic<uint64_t> g_wake_gen{0};

void bump(int32_t port)
{
    if (port >= 0 && port < PORT_COUNT)
        g_changes[port].fetch_add(1, std::memory_order_relaxed);
}

// The records the transfer library sees; stable addresses, zeroed on open.
PortRecord g_records[PORT_COUNT];
PortXferArea g_areas[PORT_COUNT];

constexpr uint32_t MAX_QUEUE = 1u << 24;

// Fault injection (vorndl32_testing.h): null unless a test set a plan.
std::atomic<PortFaultPlan *> g_fault_plan{nullptr};

// The wait hook (vorndl32_testing.h): null unless a test set one.
std::atomic<PortWaitHook> g_wait_hook{nullptr};
std::atomic<void *> g_wait_hook_ctx{nullptr};

void before_blocking()
{
    if (PortWaitHook h = g_wait_hook.load(std::memory_order_acquire))
        h(g_wait_hook_ctx.load(std::memory_order_acquire));
}

bool write_fault(int32_t port)
{
    PortFaultPlan *plan = g_fault_plan.load(std::memory_order_acquire);
    if (!plan || (plan->port >= 0 && plan->port != port))
        return false;
    const uint32_t call = ++plan->calls;
    if (plan->fail_at == 0 || call < plan->fail_at || (call > plan->fail_at && !plan->sticky))
        return false;
    ++plan->failed;
    return true;
}

std::shared_ptr<Port> find_port(int32_t port)
{
    if (port < 0 || port >= PORT_COUNT)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_table_mtx);
    return g_ports[(size_t)port];
}

void sync_record(Port &p)
{
    g_records[p.number].line_status = p.line_ok ? (uint8_t)LINE_OK : (uint8_t)0;
}

uint32_t stage_limit(const Port &p)
{
    uint32_t want = p.dev ? p.dev->stage_bytes() : STAGE_BYTES;
    return std::max<uint32_t>(1, std::min<uint32_t>(want, p.tx.capacity() / 2));
}

// Brings the port up to date as far as its own I/O tells; called with its
// mutex held.  A device is not asked for input here.
// Only the staging of a device needs the time (its age limit); a device
// operation reads the clock at most once, and not at all with nothing staged.
void refresh_staging(Port &p, uint64_t now)
{
    if (now >= p.flush_blocked_until &&
        (p.tx.size() >= stage_limit(p) || now - p.staged_since >= STAGE_AGE_US))
        p.dev->flush(p);
}

void refresh(Port &p)
{
    if (p.line) {
        line_advance(p);
    } else if (p.dev && p.line_ok && !p.tx.empty()) {
        refresh_staging(p, clock_now_us());
    }
    sync_record(p);
}

// refresh() around the copy of a write.  A device takes the one clock
// reading of the write (now): its staged output's age is judged at that
// instant both before and after the copy.
void refresh_for_write(Port &p, bool device, uint64_t now)
{
    if (!device) {
        refresh(p);
        return;
    }
    if (p.line_ok && !p.tx.empty())
        refresh_staging(p, now);
    sync_record(p);
}

// Brings the port up to date with the world: a device is asked for its
// input and takes the staged output.  For waits and closes.  A device
// whose last read found the system empty need not be asked for input
// where the caller says so (DeviceLook).
void refresh_io(Port &p, DeviceLook look = DeviceLook::FULL)
{
    if (p.line)
        line_advance(p);
    else if (p.dev && p.line_ok && look == DeviceLook::FULL)
        p.dev->pump(p);
    else if (p.dev && p.line_ok)
        p.dev->pump_lazy(p, look);
    sync_record(p);
}

uint32_t tx_waiting(Port &p)
{
    uint64_t w = p.tx.size();
    if (p.dev)
        w += p.dev->driver_pending();
    return w > p.tx.capacity() ? p.tx.capacity() : (uint32_t)w;
}

// What a wait for room asks: room for a useful write, or all of a small queue.
uint32_t room_wanted(const Port &p)
{
    return std::min<uint32_t>(PORT_WAIT_ROOM_BYTES, p.tx.capacity());
}

// Tells waiters that something changed on the port: real-clock waiters of
// a line are woken, the clock's scheduler looks at its waiters again.
// Real-clock waits over several ports that include a simulated line: one
// condition for all of them, told of every change while anyone waits.
std::mutex g_many_mtx;
std::condition_variable g_many_cv;
std::atomic<int> g_many_waiters{0};
uint64_t g_many_seq = 0;   // under g_many_mtx

void changed(Port &p)
{
    bump(p.number);
    bump(p.peer);
    if (p.line) {
        line_notify(*p.line);
        if (g_many_waiters.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard<std::mutex> lk(g_many_mtx);
            ++g_many_seq;
            g_many_cv.notify_all();
        }
    }
}

// A wait's look at a port that has just been refreshed, under its mutex.
bool probe_locked(Port &p, int32_t what, int32_t *result, uint64_t *next_us)
{
    *next_us = UINT64_MAX;
    *result = 0;
    if ((what & PORT_WAIT_INPUT) && !p.rx.empty())
        return true;   // what arrived can be read even after a hang-up
    if (!p.line_ok) {
        *result = PORT_ERR_HANGUP;
        return true;
    }
    // (the driver's count only where room is asked: it may cost a system call)
    const uint32_t room = (what & PORT_WAIT_ROOM) ? p.tx.capacity() - tx_waiting(p) : 0;
    if ((what & PORT_WAIT_ROOM) && room >= room_wanted(p))
        return true;
    if (p.line) {
        uint32_t needed = (what & PORT_WAIT_ROOM) ? room_wanted(p) - room : 0;
        *next_us = line_next_event(p, what, needed);
    } else {
        // The system tells nobody on the clock's behalf: look again soon.
        *next_us = clock_now_us() + 1000u;
    }
    return false;
}

constexpr int32_t WAIT_BITS = PORT_WAIT_INPUT | PORT_WAIT_ROOM;

int32_t check_queue(int32_t q, uint32_t *out)
{
    if (q < 0 || (uint32_t)q > MAX_QUEUE)
        return PORT_ERR_BAD_ARG;
    *out = q == 0 ? PORT_DEFAULT_QUEUE : (uint32_t)q;
    return 0;
}

void init_port(Port &p, int32_t number, int32_t kind, uint32_t rxq, uint32_t txq)
{
    p.number = number;
    p.kind = kind;
    p.rx.init(rxq);
    p.tx.init(txq);
    p.line_ok = true;
}

void install(const std::shared_ptr<Port> &p)
{
    PortRecord &r = g_records[p->number];
    std::memset(&r, 0, sizeof r);
    std::memset(&g_areas[p->number], 0, sizeof(PortXferArea));
    r.port = p->number;
    r.kind = p->kind;
    r.line_status = LINE_OK;
    r.xfer_area = &g_areas[p->number];
    g_ports[(size_t)p->number] = p;
    g_slots[p->number].port.store(p.get(), std::memory_order_seq_cst);
    bump(p->number);
}

PortRecord *VORN_API get_port_record(int32_t port)
{
    if (port < 0 || port >= PORT_COUNT)
        return nullptr;
    std::lock_guard<std::mutex> lk(g_table_mtx);
    return g_ports[(size_t)port] ? &g_records[port] : nullptr;
}

PortHandlers g_handlers = [] {
    PortHandlers h{};
    h.get_port_record = get_port_record;
    return h;
}();

} // namespace

namespace vorndl {

uint64_t port_changes(int32_t port)
{
    if (port < 0 || port >= PORT_COUNT)
        return 0;
    return g_changes[port].load(std::memory_order_relaxed);
}

uint64_t port_traffic()
{
    return g_traffic.load(std::memory_order_relaxed);
}

uint64_t wake_generation()
{
    return g_wake_gen.load(std::memory_order_seq_cst);
}

} // namespace vorndl

namespace {

// port_probe, looking as refresh_io does.
bool probe_port(int32_t port, int32_t what, int32_t *result, uint64_t *next_us, DeviceLook look)
{
    *next_us = UINT64_MAX;
    PortRef p(port);
    if (!p) {
        *result = PORT_ERR_BAD_PORT;
        return true;
    }
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open) {
        *result = PORT_ERR_BAD_PORT;
        return true;
    }
    refresh_io(*p, look);
    return probe_locked(*p, what, result, next_us);
}

} // namespace

namespace vorndl {

bool port_probe(int32_t port, int32_t what, int32_t *result, uint64_t *next_us)
{
    return probe_port(port, what, result, next_us, DeviceLook::FULL);
}

int32_t copy_text(const char *text, char *buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return 0;
    size_t n = std::strlen(text);
    if (n >= (size_t)size)
        n = (size_t)size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
    return (int32_t)n;
}

} // namespace vorndl

namespace {

// What a look found ready on a port whose probe said the wait is over
// (PORT_WAIT_* bits; PORT_READY_ERROR for an error result).
int32_t ready_bits_locked(Port &p, int32_t what, int32_t result)
{
    if (result != 0)
        return PORT_READY_ERROR;
    int32_t bits = 0;
    if ((what & PORT_WAIT_INPUT) && !p.rx.empty())
        bits |= PORT_WAIT_INPUT;
    if ((what & PORT_WAIT_ROOM) && p.line_ok && p.tx.capacity() - tx_waiting(p) >= room_wanted(p))
        bits |= PORT_WAIT_ROOM;
    return bits;
}

// port_probe, telling what is ready (0: nothing yet).  polled_input: a
// poll has just reported the device's input handle.
int32_t probe_ready(int32_t port, int32_t what, uint64_t *next_us, bool polled_input = false)
{
    *next_us = UINT64_MAX;
    PortRef p(port);
    if (!p)
        return PORT_READY_ERROR;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return PORT_READY_ERROR;
    if (polled_input && p->dev)
        p->dev->note_input();
    refresh_io(*p);
    int32_t result;
    if (!probe_locked(*p, what, &result, next_us))
        return 0;
    return ready_bits_locked(*p, what, result);
}

// The look of a device wait before its poll: staged output goes to the
// system, nothing is read (the poll tells of input, and a read of every
// quiet device costs one system call each).  What is ready already (0:
// nothing), and the handles to poll into fds (*n of them).  *device false:
// not a device with handles to poll.
int32_t device_look(int32_t port, int32_t what, WaitFd *fds, int *n, bool *device, bool *pollable,
                    std::shared_ptr<Device> *held)
{
    *n = 0;
    *device = true;
    *pollable = true;
    PortRef p(port);
    if (!p)
        return PORT_READY_ERROR;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return PORT_READY_ERROR;
    if (p->line || !p->dev) {
        *device = false;
        return 0;
    }
    if (p->line_ok && !p->tx.empty())
        p->dev->flush(*p);
    sync_record(*p);
    int32_t result;
    uint64_t next;
    if (probe_locked(*p, what, &result, &next))
        return ready_bits_locked(*p, what, result);
    // What the system did not take yet goes on when it takes more, whatever
    // the caller waits for: a wait for input alone would leave it lying
    // (the far end waiting for it, and we for its answer).
    bool readable = (what & PORT_WAIT_INPUT) != 0;
    bool writable = !p->tx.empty();
    if ((what & PORT_WAIT_ROOM) != 0 && !writable)
        *pollable = false;   // room in the driver alone is not polled for
    *n = p->dev->wait_fds(readable, writable, fds);
    if (*n == 0)
        *device = false;
    else
        *held = p->dev;
    return 0;
}

// A wait over devices alone on the real clock: one poll over all their
// handles, and only the ports the system names are read.  Fills ready[]
// for every port; the index of the first ready one, -1 when none was
// within max_ms.  false: not such a wait (a simulated line among the
// ports, a backend without handles): nothing was waited.  The devices
// polled are held for the poll: a port closed meanwhile does not close its
// handles under it, where another device's could take their number.
bool device_wait(int32_t count, const int32_t *ports, const int32_t *what, uint32_t max_ms, int32_t *ready,
                 int32_t *first)
{
    const uint64_t deadline = clock_now_us() + (uint64_t)max_ms * 1000u;
    WaitFd fds[2 * PORT_COUNT];
    int32_t owner[2 * PORT_COUNT];
    std::shared_ptr<Device> held[PORT_COUNT];
    bool counted = false;
    for (bool polled = false;; polled = true) {
        int n = 0;
        bool unpollable = false;
        int32_t found = -1;
        const uint64_t woken_at = wake_generation();
        for (int32_t i = 0; i < count; ++i) {
            int k;
            bool device, pollable;
            held[i].reset();
            ready[i] = device_look(ports[i], what[i], fds + n, &k, &device, &pollable, &held[i]);
            if (!device && ready[i] == 0) {
                if (!polled)
                    return false;
                unpollable = true;   // it changed under us: look in short steps
            }
            if (ready[i] != 0 && found < 0)
                found = i;
            for (int j = 0; j < k; ++j)
                owner[n + j] = i;
            n += k;
            unpollable = unpollable || !pollable;
        }
        if (found >= 0) {
            // One port has what it waits for already (input left unread,
            // room): the others are asked without waiting, so that a line
            // that always has input to hand does not hide the rest.
            if (n > 0 && backend_wait_fds(fds, n, 0, woken_at))
                for (int j = 0; j < n; ++j) {
                    if (!fds[j].hit || ready[owner[j]] != 0)
                        continue;
                    uint64_t next;
                    ready[owner[j]] = probe_ready(ports[owner[j]], what[owner[j]], &next, fds[j].readable);
                }
            *first = found;
            return true;
        }
        uint64_t now = clock_now_us();
        if (polled && now >= deadline) {
            *first = -1;
            return true;
        }
        // Rounded up: a last fraction of a millisecond is not spun away.
        uint32_t ms = now >= deadline ? 0 : (uint32_t)((deadline - now + 999u) / 1000u);
        if (unpollable)
            ms = std::min(ms, 1u);
        if (ms > 0 && !counted) {
            counted = true;
            for (int32_t i = 0; i < count; ++i) {
                PortRef p(ports[i]);
                if (!p)
                    continue;
                std::lock_guard<std::mutex> lk(*p->mtx);
                ++((what[i] & PORT_WAIT_INPUT) ? p->idle_waits : p->room_waits);
            }
        }
        if (ms > 0)
            before_blocking();
        if (n == 0 || !backend_wait_fds(fds, n, ms, woken_at)) {
            if (ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int j = 0; j < n; ++j)
                fds[j].hit = true;
        }
        for (int j = 0; j < n; ++j) {
            if (!fds[j].hit || ready[owner[j]] != 0)
                continue;
            uint64_t next;
            int32_t i = owner[j];
            ready[i] = probe_ready(ports[i], what[i], &next, fds[j].readable);
            if (ready[i] != 0 && (found < 0 || i < found))
                found = i;
        }
        if (found >= 0) {
            *first = found;
            return true;
        }
        if (max_ms == 0) {
            *first = -1;
            return true;
        }
    }
}

// port_wait_many and port_poll: the index of the first ready port, or
// -PORT_ERR_TIMEOUT; ready[] (where given) tells what every port is ready
// for.  The arguments are checked.
int32_t wait_many(int32_t count, const int32_t *ports, const int32_t *what, uint32_t max_ms, int32_t *ready);

} // namespace

extern "C" {

int32_t VORN_API port_purge(int32_t port, int32_t mode)
{
    PortRef p(port);
    if (!p)
        return PORT_ERR_BAD_PORT;
    if (mode != PURGE_RX && mode != PURGE_TX && mode != PURGE_BOTH)
        return PORT_ERR_BAD_ARG;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return PORT_ERR_BAD_PORT;
    refresh(*p);
    if (mode != PURGE_TX)
        p->rx.clear();
    if (mode != PURGE_RX) {
        if (p->line)
            line_purge_tx(*p);
        else
            p->tx.clear();
    }
    if (p->dev)
        p->dev->purge(mode);
    ++p->purges;
    changed(*p);
    return 0;
}

int32_t VORN_API port_read(int32_t port, int32_t count, void *buffer)
{
    PortRef p(port);
    if (!p)
        return PORT_ERR_BAD_PORT;
    if (count < 0)
        return PORT_ERR_BAD_ARG;
    if (count == 0)
        return 0;
    if (!buffer)
        return PORT_ERR_BAD_ARG;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return PORT_ERR_BAD_PORT;
    refresh(*p);
    uint32_t waiting = p->rx.size();
    if (waiting == 0 && !p->line_ok)
        return PORT_ERR_HANGUP;
    if ((uint32_t)count > waiting)
        return PORT_ERR_OVERFLOW;
    p->rx.pop(static_cast<uint8_t *>(buffer), (uint32_t)count);
    ++p->reads;
    p->bytes_read += (uint32_t)count;
    g_traffic.fetch_add(1, std::memory_order_relaxed);
    // The freed room may let a held byte onto the line.
    if (p->line)
        line_advance(*p);
    changed(*p);
    return 0;
}

int32_t VORN_API port_peek(int32_t port, int32_t max, void *buffer)
{
    PortRef p(port);
    if (!p)
        return -PORT_ERR_BAD_PORT;
    if (max < 0 || !buffer)
        return -PORT_ERR_BAD_ARG;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return -PORT_ERR_BAD_PORT;
    refresh(*p);
    uint32_t n = std::min<uint32_t>(p->rx.size(), (uint32_t)max);
    if (p->rx.empty() && !p->line_ok)
        return -PORT_ERR_HANGUP;
    p->rx.peek(static_cast<uint8_t *>(buffer), n);
    return (int32_t)n;
}

int32_t VORN_API port_write(int32_t port, int32_t count, const void *buffer)
{
    PortRef p(port);
    if (!p)
        return PORT_ERR_BAD_PORT;
    if (count < 0)
        return PORT_ERR_BAD_ARG;
    if (count == 0)
        return 0;
    if (!buffer)
        return PORT_ERR_BAD_ARG;
    if (g_fault_plan.load(std::memory_order_relaxed) && write_fault(port))
        return PORT_ERR_IO;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return PORT_ERR_BAD_PORT;
    // A device reads the clock once: for what was staged before, and as
    // the age of what this write begins to stage.
    const bool device = !p->line && p->dev;
    uint64_t now = 0;
    if (device && p->line_ok)
        now = clock_now_us();
    refresh_for_write(*p, device, now);
    if (!p->line_ok)
        return PORT_ERR_HANGUP;
    uint32_t room = p->tx.capacity() - tx_waiting(*p);
    if ((uint32_t)count > room || (uint32_t)count > p->tx.room())
        return PORT_ERR_OVERFLOW;
    if (p->tx.empty() && device)
        p->staged_since = now;
    p->tx.push(static_cast<const uint8_t *>(buffer), (uint32_t)count);
    ++p->writes;
    p->bytes_written += (uint32_t)count;
    g_traffic.fetch_add(1, std::memory_order_relaxed);
    refresh_for_write(*p, device, now);
    changed(*p);
    return 0;
}

int32_t VORN_API port_getstatus(int32_t port, PortStatus *status)
{
    PortRef p(port);
    if (!p)
        return PORT_ERR_BAD_PORT;
    if (!status)
        return PORT_ERR_BAD_ARG;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return PORT_ERR_BAD_PORT;
    refresh(*p);
    ++p->status_queries;
    PortStatus s{};
    s.baud_rate = p->baud;
    s.line_format = 8 | (0 << 4) | (1 << 8);
    s.port_flags = (uint32_t)p->kind;
    s.modem_status = p->line_ok ? 0xb0 : 0;   // CTS, DSR, DCD while the line is up
    uint32_t errs = p->errors_since_query;
    s.line_errors = errs > 0xffff ? 0xffff : (uint16_t)errs;
    p->errors_since_query = 0;
    s.xon_char = 0x11;
    s.xoff_char = 0x13;
    s.port_number = (uint32_t)p->number;
    s.latency_us = p->latency_us;
    s.rx_queue_size = p->rx.capacity();
    s.rx_high_water = p->rx.high_water();
    s.tx_high_water = p->tx.high_water();
    s.tx_queue_size = (int32_t)p->tx.capacity();
    s.line_status = p->line_ok ? (uint8_t)LINE_OK : (uint8_t)0;
    s.status_queries = p->status_queries;
    s.bytes_read = p->bytes_read;
    s.bytes_written = p->bytes_written;
    s.overruns = p->overruns;
    s.rx_waiting = (int32_t)p->rx.size();
    s.tx_waiting = (int32_t)tx_waiting(*p);
    s.bit_errors = p->bit_errors;
    s.bytes_dropped = p->bytes_dropped;
    s.reads = p->reads;
    s.writes = p->writes;
    s.purges = p->purges;
    s.idle_waits = p->idle_waits;
    s.room_waits = p->room_waits;
    if (p->dev) {
        s.system_calls = p->dev->system_calls.load(std::memory_order_relaxed);
        s.system_writes = p->dev->system_writes.load(std::memory_order_relaxed);
    }
    s.dtr = p->line_ok ? 1 : 0;
    s.rts = p->line_ok ? 1 : 0;
    *status = s;
    if (!p->line_ok && s.rx_waiting == 0)
        return PORT_ERR_HANGUP;
    return 0;
}

PortHandlers *VORN_API port_lookup(int32_t port)
{
    (void)port;
    return &g_handlers;
}

int32_t VORN_API port_open_device(int32_t port, const char *path, int32_t baud,
                                  int32_t rx_queue, int32_t tx_queue)
{
    return port_open_device_flow(port, path, baud, PORT_FLOW_NONE, rx_queue, tx_queue);
}

int32_t VORN_API port_open_device_flow(int32_t port, const char *path, int32_t baud,
                                       int32_t flow, int32_t rx_queue, int32_t tx_queue)
{
    if (port < 0 || port >= PORT_COUNT)
        return PORT_ERR_BAD_PORT;
    uint32_t rxq, txq;
    if (!path || baud <= 0 || check_queue(rx_queue, &rxq) || check_queue(tx_queue, &txq) ||
        flow < PORT_FLOW_NONE || flow > PORT_FLOW_XONXOFF)
        return PORT_ERR_BAD_ARG;
    if (find_port(port))
        return PORT_ERR_IN_USE;
    auto p = std::make_shared<Port>();
    std::unique_ptr<Device> dev;
    int32_t rc = backend_open_device(path, baud, rxq, txq, dev);
    if (rc)
        return rc;
    rc = dev->set_flow(flow);
    if (rc)
        return rc;
    p->dev = std::move(dev);
    init_port(*p, port, PORT_KIND_DEVICE, rxq, txq);
    p->baud = (uint32_t)baud;
    p->mtx = std::make_shared<std::mutex>();
    std::lock_guard<std::mutex> lk(g_table_mtx);
    if (g_ports[(size_t)port])
        return PORT_ERR_IN_USE;
    install(p);
    return 0;
}

int32_t VORN_API port_open_stdio(int32_t port, int32_t rx_queue, int32_t tx_queue)
{
    if (port < 0 || port >= PORT_COUNT)
        return PORT_ERR_BAD_PORT;
    uint32_t rxq, txq;
    if (check_queue(rx_queue, &rxq) || check_queue(tx_queue, &txq))
        return PORT_ERR_BAD_ARG;
    if (find_port(port))
        return PORT_ERR_IN_USE;
    auto p = std::make_shared<Port>();
    std::unique_ptr<Device> dev;
    int32_t rc = backend_open_stdio(dev);
    if (rc)
        return rc;
    p->dev = std::move(dev);
    init_port(*p, port, PORT_KIND_STDIO, rxq, txq);
    p->mtx = std::make_shared<std::mutex>();
    std::lock_guard<std::mutex> lk(g_table_mtx);
    if (g_ports[(size_t)port])
        return PORT_ERR_IN_USE;
    install(p);
    return 0;
}

int32_t VORN_API port_open_simline(int32_t port_a, int32_t port_b, const SimLineConfig *cfg)
{
    if (port_a < 0 || port_a >= PORT_COUNT || port_b < 0 || port_b >= PORT_COUNT)
        return PORT_ERR_BAD_PORT;
    if (port_a == port_b)
        return PORT_ERR_BAD_ARG;
    SimLineConfig c{};
    if (cfg)
        c = *cfg;
    uint32_t rxq, txq;
    if (check_queue(c.rx_queue, &rxq) || check_queue(c.tx_queue, &txq))
        return PORT_ERR_BAD_ARG;
    if (!(c.bit_error_rate >= 0.0 && c.bit_error_rate <= 1.0) ||
        !(c.drop_rate >= 0.0 && c.drop_rate <= 1.0))
        return PORT_ERR_BAD_ARG;
    std::lock_guard<std::mutex> lk(g_table_mtx);
    if (g_ports[(size_t)port_a] || g_ports[(size_t)port_b])
        return PORT_ERR_IN_USE;
    auto a = std::make_shared<Port>();
    auto b = std::make_shared<Port>();
    auto m = std::make_shared<std::mutex>();
    int32_t nums[2] = {port_a, port_b};
    Port *ends[2] = {a.get(), b.get()};
    for (int i = 0; i < 2; ++i) {
        init_port(*ends[i], nums[i], PORT_KIND_SIMLINE, rxq, txq);
        ends[i]->baud = c.baud;
        ends[i]->latency_us = c.latency_us;
        ends[i]->mtx = m;
        ends[i]->end = i;
        ends[i]->peer = nums[1 - i];
    }
    auto line = line_create(c, a.get(), b.get());
    a->line = line;
    b->line = line;
    install(a);
    install(b);
    return 0;
}

int32_t VORN_API port_close(int32_t port)
{
    // The table lock is held throughout, so that the number cannot be
    // opened again (and its record reset) while this port still lets go.
    // Lock order everywhere: table, then port; no port operation takes the
    // table lock while it holds a port's.
    std::lock_guard<std::mutex> tlk(g_table_mtx);
    if (port < 0 || port >= PORT_COUNT || !g_ports[(size_t)port])
        return PORT_ERR_BAD_PORT;
    std::shared_ptr<Port> p = std::move(g_ports[(size_t)port]);
    empty_slot(port);
    std::lock_guard<std::mutex> lk(*p->mtx);
    p->open = false;
    bump(p->number);
    bump(p->peer);
    g_records[port].line_status = 0;
    if (p->line) {
        // The other end's record shows the hang-up at once.
        if (Port *other = line_close_end(*p))
            sync_record(*other);
        p->line.reset();
    }
    if (p->dev) {
        // Give what is queued a last chance to leave, then let go; a thread
        // waiting on the device finds the port closed at once.
        if (p->line_ok)
            p->dev->pump(*p);
        g_wake_gen.fetch_add(1, std::memory_order_seq_cst);
        p->dev->wake();
        p->dev.reset();
    }
    if (g_many_waiters.load(std::memory_order_seq_cst) != 0) {
        std::lock_guard<std::mutex> mlk(g_many_mtx);
        ++g_many_seq;
        g_many_cv.notify_all();
    }
    return 0;
}

int32_t VORN_API port_wait(int32_t port, int32_t what, uint32_t max_ms)
{
    if (what == 0 || (what & ~WAIT_BITS) != 0)
        return PORT_ERR_BAD_ARG;
    int32_t result;
    uint64_t next;
    // A wait for input alone that will poll the system itself need not
    // look for input first: the poll returns at once when there is some,
    // or a hang-up.  A push of output (a look for room alone) needs no
    // input either.  Everything else looks as it always did.
    DeviceLook look = DeviceLook::FULL;
    if (what == PORT_WAIT_ROOM && max_ms == 0)
        look = DeviceLook::OUTPUT;
    else if (what == PORT_WAIT_INPUT && max_ms > 0 && clock_waits_alone())
        look = DeviceLook::BEFORE_WAIT;
    if (probe_port(port, what, &result, &next, look))
        return result;
    if (max_ms == 0)
        return PORT_ERR_TIMEOUT;
    {
        PortRef p(port);   // (no table lock for a count)
        if (p) {
            std::lock_guard<std::mutex> lk(*p->mtx);
            ++((what & PORT_WAIT_INPUT) ? p->idle_waits : p->room_waits);
        }
    }
    switch (clock_wait(port, what, max_ms)) {
    case ClockWait::DEFERRED:
        return PORT_ERR_TIMEOUT;   // nothing moves during an agent's step
    case ClockWait::RAN:
        return port_probe(port, what, &result, &next) ? result : PORT_ERR_TIMEOUT;
    case ClockWait::ALONE:
        break;
    }

    // Alone on the real clock: the system or the other end of the line
    // wakes us.
    auto p = find_port(port);
    if (!p)
        return PORT_ERR_BAD_PORT;
    const uint64_t deadline = clock_now_us() + (uint64_t)max_ms * 1000u;
    std::unique_lock<std::mutex> lk(*p->mtx);
    // The probe above has just looked; the loop looks again after each wait.
    bool looked = true;
    for (;;) {
        if (!p->open)
            return PORT_ERR_BAD_PORT;
        // After the poll of a wait for input: it has told what came.
        if (!looked)
            refresh_io(*p, (what & PORT_WAIT_INPUT) ? DeviceLook::BEFORE_WAIT : DeviceLook::FULL);
        looked = false;
        if (probe_locked(*p, what, &result, &next))
            return result;
        uint64_t now = clock_now_us();
        if (now >= deadline)
            return PORT_ERR_TIMEOUT;
        if (p->line) {
            std::shared_ptr<Line> line = p->line;
            line_wait(*line, lk, std::min(deadline, next) - now);
            continue;
        }
        std::shared_ptr<Device> dev = p->dev;
        // Whole milliseconds only, so that the wait never runs over: the
        // last fraction of one is not waited.
        uint32_t ms = (uint32_t)((deadline - now) / 1000u);
        if (!dev || ms == 0)
            return PORT_ERR_TIMEOUT;
        // Output moves by itself only while our queue holds some for the
        // system to take; room in the driver alone is not asked for.  What
        // the queue holds is handed on as the system takes it, also while
        // the wait is for input only: the answer may depend on it.
        bool readable = (what & PORT_WAIT_INPUT) != 0;
        bool writable = !p->tx.empty();
        if ((what & PORT_WAIT_ROOM) != 0 && !writable)
            ms = std::min(ms, 1u);
        const uint64_t woken_at = wake_generation();
        lk.unlock();
        before_blocking();
        dev->wait_io(readable, writable, ms, woken_at);
        lk.lock();
    }
}

int32_t VORN_API port_wait_many(int32_t count, const int32_t *ports, const int32_t *what, uint32_t max_ms)
{
    if (count <= 0 || count > PORT_COUNT || !ports || !what)
        return -PORT_ERR_BAD_ARG;
    for (int32_t i = 0; i < count; ++i)
        if (what[i] == 0 || (what[i] & ~WAIT_BITS) != 0)
            return -PORT_ERR_BAD_ARG;
    return wait_many(count, ports, what, max_ms, nullptr);
}

int32_t VORN_API port_poll(int32_t count, PortPoll *items, uint32_t max_ms)
{
    if (count <= 0 || count > PORT_COUNT || !items)
        return -PORT_ERR_BAD_ARG;
    int32_t ports[PORT_COUNT], what[PORT_COUNT], ready[PORT_COUNT];
    for (int32_t i = 0; i < count; ++i) {
        if (items[i].what == 0 || (items[i].what & ~WAIT_BITS) != 0)
            return -PORT_ERR_BAD_ARG;
        ports[i] = items[i].port;
        what[i] = items[i].what;
    }
    int32_t rc = wait_many(count, ports, what, max_ms, ready);
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        items[i].ready = rc >= 0 ? ready[i] : 0;
        n += items[i].ready != 0;
    }
    return rc >= 0 ? n : (rc == -PORT_ERR_TIMEOUT ? 0 : rc);
}

} // extern "C"

namespace {

int32_t wait_many(int32_t count, const int32_t *ports, const int32_t *what, uint32_t max_ms, int32_t *ready)
{
    int32_t own[PORT_COUNT];
    if (!ready)
        ready = own;
    if (clock_waits_alone()) {
        int32_t first;
        if (device_wait(count, ports, what, max_ms, ready, &first))
            return first >= 0 ? first : -PORT_ERR_TIMEOUT;
    }

    // The first port that is ready, or whose own port_wait would answer at
    // once (a hang-up, a port that is not open); else the earliest clock
    // reading at which one of them may be.  Every port is looked at, so
    // that ready[] tells of all of them.
    auto look = [&](uint64_t *next) -> int32_t {
        *next = UINT64_MAX;
        int32_t found = -1;
        for (int32_t i = 0; i < count; ++i) {
            uint64_t n;
            ready[i] = probe_ready(ports[i], what[i], &n);
            if (ready[i] != 0 && found < 0)
                found = i;
            *next = std::min(*next, n);
        }
        return found;
    };
    uint64_t next;
    int32_t found = look(&next);
    if (found >= 0)
        return found;
    if (max_ms == 0)
        return -PORT_ERR_TIMEOUT;
    for (int32_t i = 0; i < count; ++i) {
        PortRef p(ports[i]);
        if (!p)
            continue;
        std::lock_guard<std::mutex> lk(*p->mtx);
        ++((what[i] & PORT_WAIT_INPUT) ? p->idle_waits : p->room_waits);
    }
    switch (clock_wait_many(ports, what, count, max_ms)) {
    case ClockWait::DEFERRED:
        return -PORT_ERR_TIMEOUT;
    case ClockWait::RAN:
        found = look(&next);
        return found >= 0 ? found : -PORT_ERR_TIMEOUT;
    case ClockWait::ALONE:
        break;
    }

    // Alone on the real clock.  Devices are polled by the system together;
    // simulated lines wake the one condition of such waits.  With both
    // kinds, or a backend without handles to poll, the wait looks again
    // every millisecond.
    const uint64_t deadline = clock_now_us() + (uint64_t)max_ms * 1000u;
    std::vector<WaitFd> fds;
    // The devices polled, held for the wait: a port closed meanwhile does
    // not close the handles under it (its device's wake ends the wait).
    std::vector<std::shared_ptr<Device>> held;
    for (;;) {
        uint64_t now = clock_now_us();
        if (now >= deadline)
            return -PORT_ERR_TIMEOUT;
        fds.clear();
        held.clear();
        const uint64_t woken_at = wake_generation();
        bool lines = false, unpollable = false;
        for (int32_t i = 0; i < count; ++i) {
            std::shared_ptr<Port> p = find_port(ports[i]);
            if (!p)
                continue;
            std::lock_guard<std::mutex> lk(*p->mtx);
            if (p->line) {
                lines = true;
            } else if (p->dev) {
                bool readable = (what[i] & PORT_WAIT_INPUT) != 0;
                bool writable = !p->tx.empty();   // as in device_look
                if ((what[i] & PORT_WAIT_ROOM) != 0 && !writable)
                    unpollable = true;   // room in the driver alone is not polled for
                WaitFd f[2];
                int n = p->dev->wait_fds(readable, writable, f);
                if (n == 0 && (readable || writable))
                    unpollable = true;
                if (n > 0)
                    held.push_back(p->dev);
                fds.insert(fds.end(), f, f + n);
            }
        }
        // A device's look says "soon" for the scheduler's sake; here the
        // system wakes us, and only a line's next delivery is a time.
        uint64_t until = lines ? std::min(deadline, next) : deadline;
        if (unpollable || (lines && !fds.empty()))
            until = std::min(until, now + 1000u);
        uint32_t ms = (uint32_t)((until - now + 999u) / 1000u);
        before_blocking();
        if (lines && fds.empty()) {
            // Registered before the look, so that a change after it is
            // counted: the wait then ends at once.
            uint64_t seen;
            {
                std::lock_guard<std::mutex> lk(g_many_mtx);
                g_many_waiters.fetch_add(1, std::memory_order_seq_cst);
                seen = g_many_seq;
            }
            found = look(&next);
            {
                std::unique_lock<std::mutex> lk(g_many_mtx);
                if (found < 0) {
                    uint64_t t = std::min(deadline, next), at = clock_now_us();
                    if (t > at)
                        g_many_cv.wait_for(lk, std::chrono::microseconds(t - at),
                                           [&] { return g_many_seq != seen; });
                }
                g_many_waiters.fetch_sub(1, std::memory_order_seq_cst);
            }
            if (found >= 0)
                return found;
        } else if (fds.empty() || !backend_wait_fds(fds.data(), (int)fds.size(), ms, woken_at)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(ms, 1u)));
        }
        found = look(&next);
        if (found >= 0)
            return found;
    }
}

} // namespace

extern "C" {

int32_t VORN_API port_error_text(int32_t code, char *buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return 0;
    if (code >= PORT_ERR_SYSTEM)
        return backend_error_text((uint32_t)(code - PORT_ERR_SYSTEM), buffer, size);
    const char *t;
    switch (code) {
    case 0: t = "success"; break;
    case PORT_ERR_BAD_PORT: t = "port number out of range or not open"; break;
    case PORT_ERR_BAD_ARG: t = "invalid argument"; break;
    case PORT_ERR_OVERFLOW: t = "more than the queue holds or has room for"; break;
    case PORT_ERR_HANGUP: t = "the line is down (hang-up)"; break;
    case PORT_ERR_IO: t = "the device reported an error"; break;
    case PORT_ERR_IN_USE: t = "the port number is already open"; break;
    case PORT_ERR_NO_MEMORY: t = "out of memory"; break;
    case PORT_ERR_TIMEOUT: t = "the port was not ready in time"; break;
    case PORT_ERR_BAD_BAUD: t = "the device does not take this baud rate"; break;
    case PORT_ERR_DEVICE_BUSY: {
        std::string busy = "the device is in use by another program";
        if (!busy_detail().empty())
            busy += " (" + busy_detail() + ")";
        return copy_text(busy.c_str(), buffer, size);
    }
    case PORT_ERR_UNSUPPORTED: t = "not supported on this port"; break;
    default: {
        char tmp[48];
        std::snprintf(tmp, sizeof tmp, "unknown result code %d", (int)code);
        return copy_text(tmp, buffer, size);
    }
    }
    return copy_text(t, buffer, size);
}

int32_t VORN_API port_list_devices(char *buffer, int32_t size)
{
    std::vector<std::string> names;
    backend_list_devices(names);
    std::string text;
    for (auto &n : names)
        text += n + "\n";
    if (buffer && size > 0)
        copy_text(text.c_str(), buffer, size);
    return (int32_t)names.size();
}

} // extern "C"

void VORN_API port_testing_set_fault_plan(PortFaultPlan *plan)
{
    g_fault_plan.store(plan, std::memory_order_release);
}

void VORN_API port_testing_set_wait_hook(PortWaitHook hook, void *context)
{
    g_wait_hook_ctx.store(context, std::memory_order_release);
    g_wait_hook.store(hook, std::memory_order_release);
}

int32_t VORN_API port_testing_hangup(int32_t port)
{
    auto p = find_port(port);
    if (!p)
        return PORT_ERR_BAD_PORT;
    std::lock_guard<std::mutex> lk(*p->mtx);
    if (!p->open)
        return PORT_ERR_BAD_PORT;
    if (!p->line)
        return PORT_ERR_BAD_ARG;
    line_hangup(*p);
    for (int32_t n : {p->number, p->peer}) {
        if (n >= 0 && n < PORT_COUNT)
            g_records[n].line_status = 0;
    }
    changed(*p);
    return 0;
}
