// Internal declarations of the port library, shared by the common code and
// the POSIX and Win32 backends.
#ifndef VORNDL32_INTERNAL_H
#define VORNDL32_INTERNAL_H

#include "vorndl32.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorndl {

// A fixed-capacity byte ring.  Capacity is set once, when the port opens;
// nothing here ever grows.
class Queue {
public:
    void init(uint32_t capacity)
    {
        buf_.assign(capacity, 0);
        head_ = size_ = 0;
        high_ = 0;
    }
    uint32_t capacity() const { return (uint32_t)buf_.size(); }
    uint32_t size() const { return size_; }
    uint32_t room() const { return capacity() - size_; }
    uint32_t high_water() const { return high_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }

    // n at most room(): in at most two copies, either side of the wrap.
    void push(const uint8_t *p, uint32_t n)
    {
        if (n == 0)
            return;
        uint32_t cap = capacity();
        uint32_t tail = head_ + size_;
        if (tail >= cap)
            tail -= cap;
        uint32_t first = std::min(n, cap - tail);
        std::memcpy(buf_.data() + tail, p, first);
        if (n > first)
            std::memcpy(buf_.data(), p + first, n - first);
        size_ += n;
        if (size_ > high_)
            high_ = size_;
    }
    void push1(uint8_t b)
    {
        uint32_t cap = capacity();
        uint32_t tail = head_ + size_;
        if (tail >= cap)
            tail -= cap;
        buf_[tail] = b;
        if (++size_ > high_)
            high_ = size_;
    }
    // n at most size().
    void pop(uint8_t *p, uint32_t n)
    {
        peek(p, n);
        drop(n);
    }
    // Copies the oldest n bytes (n at most size()) and leaves them queued.
    void peek(uint8_t *p, uint32_t n) const
    {
        if (n == 0)
            return;
        uint32_t cap = capacity();
        uint32_t first = std::min(n, cap - head_);
        std::memcpy(p, buf_.data() + head_, first);
        if (n > first)
            std::memcpy(p + first, buf_.data(), n - first);
    }
    uint8_t pop1()
    {
        uint8_t b = buf_[head_];
        drop(1);
        return b;
    }
    void drop(uint32_t n)
    {
        // n is at most size(), so one wrap at most.
        head_ += n;
        if (head_ >= capacity())
            head_ -= capacity();
        size_ -= n;
        if (size_ == 0)
            head_ = 0;
    }
    // The longest stretch of queued bytes that lies in one piece.
    const uint8_t *front_run(uint32_t *n) const
    {
        uint32_t cap = capacity();
        uint32_t run = cap - head_;
        *n = size_ < run ? size_ : run;
        return buf_.data() + head_;
    }
    // The longest stretch of free space in one piece, for a device read.
    uint8_t *free_run(uint32_t *n)
    {
        uint32_t cap = capacity();
        uint32_t tail = (head_ + size_) % cap;
        uint32_t run = (tail >= head_ && size_ < cap) ? cap - tail : head_ - tail;
        if (size_ == cap)
            run = 0;
        *n = run;
        return buf_.data() + tail;
    }
    void commit(uint32_t n)
    {
        size_ += n;
        if (size_ > high_)
            high_ = size_;
    }

private:
    std::vector<uint8_t> buf_;
    uint32_t head_ = 0, size_ = 0, high_ = 0;
};

struct Port;

// Staged output goes to the system once this much waits (a block or two;
// half of a smaller queue) or once the oldest staged byte has waited
// STAGE_AGE_US.
constexpr uint32_t STAGE_BYTES = 2048;
constexpr uint64_t STAGE_AGE_US = 1000;

// A device or standard input/output, as the backend drives it.
//
// The port's transmit queue is also the device's staging: port_write only
// queues, and the bytes go to the system in large pieces (flush) when
// enough are staged, when the oldest has waited long enough, and before
// every wait (pump).  What the system has received is taken in by pump,
// which port_wait runs, everything waiting at once; a status query, a read
// or a write asks the system nothing.
// How a pump looks for input at a device whose last read found the system
// empty and where no poll has reported input since (Device::pump_lazy).
enum class DeviceLook {
    FULL,          // it asks the system, as pump does
    BEFORE_WAIT,   // a wait follows whose own poll tells of input and of a
                   // hang-up (the backend may still read first where input
                   // has been coming faster than it is taken)
    OUTPUT,        // a push of output, which does not need the input
};

class Device {
public:
    virtual ~Device() = default;
    // Moves what the system has into p.rx (up to its room) and what p.tx
    // holds to the system; clears p.line_ok on a hang-up; brings the
    // driver's count up to date.
    virtual void pump(Port &p) = 0;
    // pump, looking for input as look says.  Where the backend keeps no
    // knowledge of an empty system, it is pump.
    virtual void pump_lazy(Port &p, DeviceLook look)
    {
        (void)look;
        pump(p);
    }
    // A poll over the device's input handle (a wait over several ports)
    // reported it ready or hung up: the next pump reads.
    virtual void note_input() {}
    // Hands what p.tx holds to the system, as much as it takes now, and
    // brings the driver's count up to date; reads nothing.
    virtual void flush(Port &p) = 0;
    // Bytes handed to the driver and not yet sent, as of the last pump or
    // flush (the backend may ask the system once after output was handed
    // over or while the driver had some: only when the count is wanted).
    virtual uint32_t driver_pending() = 0;
    virtual void purge(int mode) = 0;
    // Blocks until the system has input for us (readable) or takes more
    // output (writable), or ms pass; with neither asked, for at most 1 ms.
    // Called without the port's lock: the caller holds a reference.  Does
    // not block when a port has closed since wake_generation() read
    // woken_at (the caller's last look at the port, under its lock).
    virtual void wait_io(bool readable, bool writable, uint32_t ms, uint64_t woken_at) = 0;
    // Sets the flow control (PORT_FLOW_*): 0, PORT_ERR_UNSUPPORTED, or
    // PORT_ERR_SYSTEM + the system's reason.
    virtual int32_t set_flow(int32_t flow) { return flow == PORT_FLOW_NONE ? 0 : PORT_ERR_UNSUPPORTED; }
    // How much staged output makes one hand-over to the system (still
    // capped at half the queue): larger where each system call is dear.
    virtual uint32_t stage_bytes() const { return STAGE_BYTES; }

    // The system's handles a wait over several ports polls for this device
    // (WaitFd below): how many were stored into out (at most 2), 0 when the
    // backend has none to offer (the wait then looks in short steps).
    virtual int wait_fds(bool readable, bool writable, struct WaitFd *out)
    {
        (void)readable;
        (void)writable;
        (void)out;
        return 0;
    }
    // Ends a wait_io of another thread early (the port is closing).
    virtual void wake() {}

    // The system object a wait may block on for this device, beside others
    // (Win32: a manual-reset event, set whenever input may have arrived or
    // output been taken since the last pump); null where there is none.
    virtual void *wait_handle() { return nullptr; }

    // Calls into the system for this device, and of them the writes that
    // handed bytes over; counted for the status block.
    std::atomic<uint32_t> system_calls{0}, system_writes{0};
};

// A system handle a wait over several ports polls (POSIX: a descriptor;
// Win32: an event, in handle).
struct WaitFd {
    int fd;
    bool readable;
    bool writable;
    void *handle = nullptr;
    // Set by backend_wait_fds: the system reported something on it (ready,
    // or hung up).
    mutable bool hit = false;
};

// Polls the handles until one is ready or ms pass, or a wake_waiters() call
// (any thread) ends it; the system's time-out granularity (backends).  No
// wait when a port has closed since wake_generation() read woken_at.
// false: the backend cannot (the caller then looks in short steps).
// Each handle's hit tells whether the system reported it.
bool backend_wait_fds(const WaitFd *fds, int n, uint32_t ms, uint64_t woken_at);
// Ends every backend_wait_fds in progress (cheap when none is).
void backend_wake_waiters();

// Moves each time a port closes, before its device wakes the waiters
// (ports.cpp).  A waiter reads it at its last look at its ports and
// compares once it is ready to be woken (the backends): a close that fell
// in between, which found nobody to wake yet, is not slept through.  A
// close of another port at that moment costs one more look, no more.
uint64_t wake_generation();


// One end of a simulated line (defined in simline.cpp).
struct Line;

struct Port {
    int32_t number = 0;
    int32_t kind = 0;
    uint32_t baud = 0;
    uint32_t latency_us = 0;
    Queue rx, tx;
    bool line_ok = true;
    // Cleared by port_close under mtx: an operation that found the port in
    // the table just before it was closed must not touch it any more.
    bool open = true;
    std::shared_ptr<std::mutex> mtx;   // shared by both ends of a line

    uint32_t status_queries = 0, reads = 0, writes = 0, purges = 0;
    uint32_t bytes_read = 0, bytes_written = 0, overruns = 0;
    uint32_t bit_errors = 0, bytes_dropped = 0;
    uint32_t errors_since_query = 0;
    uint32_t idle_waits = 0, room_waits = 0;
    // Clock reading at which the device's staged output (p.tx) began to
    // wait; meaningful while p.tx is not empty.
    uint64_t staged_since = 0;
    // After a flush the system did not take all of: no staging flush is
    // tried before this reading (a wait still pumps).
    uint64_t flush_blocked_until = 0;

    // Shared so that a wait can hold on to it without the port's lock.
    std::shared_ptr<Device> dev;
    std::shared_ptr<Line> line;
    int end = 0;
    int32_t peer = -1;   // the port number of the line's other end
};

// Simulated line (simline.cpp); called with the line's mutex held.
void line_advance(Port &p);
void line_purge_tx(Port &p);
// Returns the other end (now without LINE_OK), or null.
Port *line_close_end(Port &p);
// The line drops for both ends: nothing more moves, both lose LINE_OK.
void line_hangup(Port &p);
std::shared_ptr<Line> line_create(const SimLineConfig &cfg, Port *a, Port *b);
// The clock reading at which the line next brings p closer to what a wait
// asks (PORT_WAIT_* bits): the next byte to arrive at p, the byte whose
// departure gives p the room asked for (room_needed more than it has).
// UINT64_MAX when nothing is under way that could (only the other end's
// next read or write can change it).
uint64_t line_next_event(Port &p, int32_t what, uint32_t room_needed);
// Real clock: wakes whoever waits on either end of the line (called after
// every read, write, purge and close of an end); waits for that, at most
// us microseconds, with the line's mutex held in lk.
void line_notify(Line &l);
void line_wait(Line &l, std::unique_lock<std::mutex> &lk, uint64_t us);

// A wait's look at a port (ports.cpp): true when the wait is over, with
// *result 0 (ready) or an error code; else *next_us is the clock reading
// at which it is worth looking again (UINT64_MAX: only another party's
// action can change it).
bool port_probe(int32_t port, int32_t what, int32_t *result, uint64_t *next_us);
// A count per port number that moves whenever the port or the other end of
// its line is read, written, purged, opened or closed: between two equal
// readings only the clock can have made the port ready.
uint64_t port_changes(int32_t port);
// Reads and writes that moved bytes, on every port together: whether the
// agents got anywhere between two readings.
uint64_t port_traffic();

// A wait that the shared clock runs (clock.cpp): inside an agent's step it
// only postpones the agent (woken early when the port is ready): DEFERRED;
// on the virtual clock, or with agents beside the caller, it steps them and
// moves the clock until the port is ready or max_ms have passed: RAN.
// ALONE: the caller is alone on the real clock and waits by itself.
enum class ClockWait { DEFERRED, RAN, ALONE };
ClockWait clock_wait(int32_t port, int32_t what, uint32_t max_ms);
// The same over several ports: over when any of them is ready.
ClockWait clock_wait_many(const int32_t *ports, const int32_t *what, int32_t n, uint32_t max_ms);

// Whether a wait of this thread now would be ALONE (clock_wait_many):
// the real clock, no agents, not inside an agent's step.
bool clock_waits_alone();

// Backends (posix/*.cpp, win32/*.cpp).
// The timers' reading of the real clock in microseconds: monotonic, its own
// origin, as coarse as the system's tick (a few ms; a timer tick is 55 ms)
// and cheap, for it is read at every engine step.
uint64_t backend_coarse_now_us();
// The clock as timers and the staging of devices read it: the virtual
// clock, or the real one at the system's coarse resolution (clock.cpp).
// Its own origin: never compared with clock_now_us().
uint64_t coarse_now_us();
int32_t backend_open_device(const char *path, int32_t baud, uint32_t rxq, uint32_t txq,
                            std::unique_ptr<Device> &out);
int32_t backend_open_stdio(std::unique_ptr<Device> &out);
int32_t backend_error_text(uint32_t syscode, char *buffer, int32_t size);
void backend_list_devices(std::vector<std::string> &names);
// port_describe_devices' lines (serial.cpp has the format), each ending in '\n'.
void backend_describe_devices(std::vector<std::string> &lines);

// Serial device settings shared by the backends (serial.cpp).
std::string lock_directory();
std::string system_root();
// The reason for the last PORT_ERR_DEVICE_BUSY of this thread.
void set_busy_detail(const std::string &text);
const std::string &busy_detail();

// Copies text into buffer (NUL-terminated within size); returns the length written.
int32_t copy_text(const char *text, char *buffer, int32_t size);

} // namespace vorndl

#endif
