// POSIX backend: tty devices and standard input/output.
//
// Nothing here blocks but port_wait's own poll (wait_io).  A tty device is
// opened O_NONBLOCK and read and written directly: a read that finds
// nothing says EAGAIN, a write takes what fits.  Standard input/output,
// whose file description the shell shares and may be blocking, is only
// read when poll says there is something and written in pieces no larger
// than PIPE_BUF when it says there is room.  Reads take everything waiting
// (up to the receive queue's room); writes hand over all that is staged.
//
// A read that returns less than it asked for has emptied the system's
// queue: until a poll says otherwise, the device is "drained" and input is
// looked for with one poll of no time (which also tells of a hang-up), not
// at all for a push of output, and before a wait whose own poll tells of
// both only where input has lately been there at once (a streaming peer:
// one read then costs less than a poll and a read).  The driver's output
// count (TIOCOUTQ) is asked only when someone wants it, and never of a
// pseudo-terminal, which keeps no output queue.
#include "../internal.h"
#include "baud.h"
#include "lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif
#include <termios.h>
#include <time.h>
#include <unistd.h>

#if __has_include(<linux/serial.h>)
#include <linux/serial.h>
#define VORN_HAVE_SERIAL_INFO 1
#endif
#if __has_include(<sys/epoll.h>)
#include <sys/epoll.h>
#define VORN_HAVE_EPOLL 1
#endif

namespace vorndl {

namespace {

// ---- Saved terminal settings, restored on close and on a fatal signal ----

constexpr int MAX_SAVED = 2 * PORT_COUNT;

struct Saved {
    volatile sig_atomic_t used;
    int fd;
    struct termios tio;
};

Saved g_saved[MAX_SAVED];
std::mutex g_saved_mtx;
const int k_fatal[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
bool g_handlers_installed = false;

void restore_all_ttys()
{
    for (int i = MAX_SAVED - 1; i >= 0; --i)
        if (g_saved[i].used)
            tcsetattr(g_saved[i].fd, TCSANOW, &g_saved[i].tio);
}

extern "C" void vorn_fatal_signal(int sig)
{
    restore_all_ttys();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Only where nobody else has a handler: a program's own handler stays.
void install_handlers_locked()
{
    if (g_handlers_installed)
        return;
    g_handlers_installed = true;
    for (int sig : k_fatal) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = vorn_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

int save_tty(int fd, const struct termios &tio)
{
    std::lock_guard<std::mutex> lk(g_saved_mtx);
    install_handlers_locked();
    for (int i = 0; i < MAX_SAVED; ++i)
        if (!g_saved[i].used) {
            g_saved[i].fd = fd;
            g_saved[i].tio = tio;
            g_saved[i].used = 1;
            return i;
        }
    return -1;
}

void restore_tty(int slot)
{
    if (slot < 0)
        return;
    std::lock_guard<std::mutex> lk(g_saved_mtx);
    tcsetattr(g_saved[slot].fd, TCSANOW, &g_saved[slot].tio);
    g_saved[slot].used = 0;
}

struct Rate {
    int32_t baud;
    speed_t code;
};

const Rate k_rates[] = {
    {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200},
    {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400},
    {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
    {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
    {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

bool find_rate(int32_t baud, speed_t *code)
{
    for (const Rate &r : k_rates)
        if (r.baud == baud) {
            *code = r.code;
            return true;
        }
    return false;
}

void make_raw(struct termios &t)
{
    cfmakeraw(&t);
    t.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Whether the driver behind fd may hold written bytes that it has not sent
// (TIOCOUTQ worth asking).  A pseudo-terminal puts them straight into the
// other end's input; its count is always 0.
bool keeps_output_queue(int fd)
{
#if defined(__linux__) && defined(major)
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        const unsigned m = major(st.st_rdev);
        if (m >= 136 && m <= 143)   // the Unix 98 pty slaves
            return false;
    }
#else
    (void)fd;
#endif
    return true;
}

// ---- Waking waiters: every waiting thread polls its own pipe too ----

struct ThreadWaker {
    int rd = -1, wr = -1;
    ThreadWaker()
    {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~ThreadWaker()
    {
        if (rd >= 0) {
            close(rd);
            close(wr);
        }
    }
    void drain()
    {
        char buf[64];
        while (read(rd, buf, sizeof buf) > 0) {
        }
    }
};

std::mutex g_waiters_mtx;
std::vector<int> g_waiters;   // write ends of the pipes of waiting threads
std::atomic<int> g_nwaiters{0};

ThreadWaker &thread_waker()
{
    thread_local ThreadWaker w;
    return w;
}

// A waiter's entry in g_waiters, for the length of one wait: from here on
// a close of a port writes to the thread's pipe.  A close that came before
// (since the waiter's last look at its ports, woken_at) found nobody to
// wake: missed() tells of it, and the wait does not begin.  The close
// moves the generation before it looks for waiters, and the waiter is
// listed before it reads the generation, so one of the two sees the other.
class Waiting {
public:
    Waiting(ThreadWaker &w, uint64_t woken_at) : w_(w)
    {
        if (w_.rd >= 0) {
            std::lock_guard<std::mutex> lk(g_waiters_mtx);
            g_waiters.push_back(w_.wr);
            g_nwaiters.fetch_add(1, std::memory_order_seq_cst);
        }
        missed_ = wake_generation() != woken_at;
    }
    ~Waiting()
    {
        if (w_.rd < 0)
            return;
        std::lock_guard<std::mutex> lk(g_waiters_mtx);
        auto it = std::find(g_waiters.begin(), g_waiters.end(), w_.wr);
        if (it != g_waiters.end())
            g_waiters.erase(it);
        g_nwaiters.fetch_sub(1, std::memory_order_seq_cst);
    }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;
    bool missed() const { return missed_; }

private:
    ThreadWaker &w_;
    bool missed_ = false;
};

// Polls pfd[0 .. n) and the thread's own pipe for at most ms; the pipe is
// left empty again.  The result of poll over pfd (the pipe's slot not
// counted); 0 without a poll when a close since woken_at was missed.
int wakeable_poll(struct pollfd *pfd, nfds_t n, uint32_t ms, uint64_t woken_at)
{
    ThreadWaker &w = thread_waker();
    int r;
    {
        Waiting waiting(w, woken_at);
        if (waiting.missed()) {
            for (nfds_t i = 0; i < n; ++i)
                pfd[i].revents = 0;
            return 0;
        }
        if (w.rd < 0)
            return poll(pfd, n, (int)std::min<uint32_t>(ms, INT_MAX));
        pfd[n] = {w.rd, POLLIN, 0};
        r = poll(pfd, n + 1, (int)std::min<uint32_t>(ms, INT_MAX));
    }
    if (r > 0 && pfd[n].revents) {
        w.drain();
        --r;
    }
    return r;
}

// Devices closed so far: a descriptor number seen before may now be
// another device (the waits' epoll sets start afresh).
std::atomic<uint64_t> g_closes{0};

#if VORN_HAVE_EPOLL
// A wait over many descriptors, kept per thread: the kernel remembers what
// the last waits asked for, so that a wait costs in proportion to the
// descriptors that are ready.  poll looks at every descriptor on every
// call, and on a tty each look flushes its input work: with 32 lines that
// was most of a waiting thread's time.  The entries are one-shot: one that
// fired is armed again only when a later wait asks for it, so that a
// descriptor nobody waits for any more (its line is busy, or done) cannot
// end the waits that follow.
class EpollSet {
public:
    ~EpollSet()
    {
        if (ep_ >= 0)
            close(ep_);
    }
    // As poll over fds with the thread's wake pipe: false when the set
    // cannot serve (the caller polls).
    bool wait(const WaitFd *fds, int n, uint32_t ms, int wake_rd, bool *woken)
    {
        *woken = false;
        uint64_t closes = g_closes.load(std::memory_order_acquire);
        if (ep_ >= 0 && closes != closes_)
            reset();
        closes_ = closes;
        if (ep_ < 0) {
            ep_ = epoll_create1(EPOLL_CLOEXEC);
            if (ep_ < 0)
                return false;
            if (wake_rd >= 0) {
                struct epoll_event ev = {};
                ev.events = EPOLLIN;
                ev.data.fd = wake_rd;
                epoll_ctl(ep_, EPOLL_CTL_ADD, wake_rd, &ev);
            }
        }
        for (int i = 0; i < n; ++i) {
            uint32_t want = (fds[i].readable ? EPOLLIN : 0u) | (fds[i].writable ? EPOLLOUT : 0u);
            for (int j = 0; j < n; ++j)   // the same descriptor asked twice (input and room)
                if (j != i && fds[j].fd == fds[i].fd)
                    want |= (fds[j].readable ? EPOLLIN : 0u) | (fds[j].writable ? EPOLLOUT : 0u);
            if (!arm(fds[i].fd, want))
                return false;
        }
        struct epoll_event out[2 * PORT_COUNT + 1];
        int r = epoll_wait(ep_, out, (int)(sizeof out / sizeof out[0]), (int)std::min<uint32_t>(ms, INT_MAX));
        for (int k = 0; k < r; ++k) {
            int fd = out[k].data.fd;
            if (fd == wake_rd) {
                *woken = true;
                continue;
            }
            if (Entry *e = find(fd))
                e->armed = false;
            uint32_t got = out[k].events;
            for (int i = 0; i < n; ++i)
                if (fds[i].fd == fd &&
                    ((got & (EPOLLERR | EPOLLHUP)) || (fds[i].readable && (got & EPOLLIN)) ||
                     (fds[i].writable && (got & EPOLLOUT))))
                    fds[i].hit = true;
        }
        return true;
    }

private:
    struct Entry {
        int fd;
        uint32_t events;
        bool armed;
    };
    Entry *find(int fd)
    {
        for (Entry &e : entries_)
            if (e.fd == fd)
                return &e;
        return nullptr;
    }
    bool arm(int fd, uint32_t want)
    {
        Entry *e = find(fd);
        if (e && e->armed && e->events == want)
            return true;
        struct epoll_event ev = {};
        ev.events = want | EPOLLONESHOT;
        ev.data.fd = fd;
        int op = e ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(ep_, op, fd, &ev) != 0) {
            op = errno == ENOENT ? EPOLL_CTL_ADD : errno == EEXIST ? EPOLL_CTL_MOD : -1;
            if (op < 0 || epoll_ctl(ep_, op, fd, &ev) != 0)
                return false;   // not a descriptor epoll takes (a plain file)
        }
        if (!e) {
            entries_.push_back(Entry{fd, want, true});
        } else {
            e->events = want;
            e->armed = true;
        }
        return true;
    }
    void reset()
    {
        close(ep_);
        ep_ = -1;
        entries_.clear();
    }

    int ep_ = -1;
    uint64_t closes_ = 0;
    std::vector<Entry> entries_;
};
#endif

class FdDevice : public Device {
public:
    FdDevice(int in, int out, bool own) : in_(in), out_(out), own_(own)
    {
        tty_out_ = isatty(out_) != 0;
        tty_in_ = isatty(in_) != 0;
        ask_outq_ = tty_out_ && keeps_output_queue(out_);
        // A device of our own is non-blocking; standard input/output is
        // asked with poll first.
        direct_ = own_;
    }
    ~FdDevice() override
    {
        // Restore in the reverse order of saving: stdin and stdout may be
        // the same terminal.
        restore_tty(slot_out_);
        restore_tty(slot_in_);
        if (own_) {
            if (exclusive_)
                ioctl(in_, TIOCNXCL);
            close(in_);   // the flock goes with the descriptor
            g_closes.fetch_add(1, std::memory_order_release);
        }
        unlock_device(lock_);
    }
    void set_slots(int in_slot, int out_slot)
    {
        slot_in_ = in_slot;
        slot_out_ = out_slot;
    }
    // The device's lock file and exclusive mode, released at close.
    void hold(DeviceLock &lock, bool exclusive)
    {
        lock_ = lock;
        lock.path.clear();
        exclusive_ = exclusive;
    }

    int32_t set_flow(int32_t flow) override
    {
        struct termios t;
        if (tcgetattr(in_, &t) != 0)
            return PORT_ERR_SYSTEM + errno;
        const struct termios before = t;
        t.c_cflag &= ~(tcflag_t)CRTSCTS;
        t.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
        if (flow == PORT_FLOW_RTSCTS)
            t.c_cflag |= CRTSCTS;
        else if (flow == PORT_FLOW_XONXOFF) {
            t.c_iflag |= IXON | IXOFF;
            t.c_cc[VSTART] = 0x11;
            t.c_cc[VSTOP] = 0x13;
        }
        // As the open left it (no flow control) is the common case: no
        // second setting of the driver.
        if (t.c_cflag == before.c_cflag && t.c_iflag == before.c_iflag && t.c_cc[VSTART] == before.c_cc[VSTART] &&
            t.c_cc[VSTOP] == before.c_cc[VSTOP])
            return 0;
        if (tcsetattr(in_, TCSANOW, &t) != 0)
            return PORT_ERR_SYSTEM + errno;
        return 0;
    }

    void pump(Port &p) override
    {
        receive(p, DeviceLook::FULL);
        if (p.line_ok)
            flush(p);
    }

    void pump_lazy(Port &p, DeviceLook look) override
    {
        receive(p, look);
        if (p.line_ok)
            flush(p);
    }

    void note_input() override { drained_.store(false, std::memory_order_relaxed); }

    void flush(Port &p) override
    {
        bool wrote = transmit(p);
        // The driver's count moves only while it has some to send; it is
        // asked when next wanted (a status query, a room check), once.
        if (p.line_ok && ask_outq_ && (wrote || pending_ > 0))
            outq_stale_ = true;
    }

    uint32_t driver_pending() override
    {
        if (outq_stale_) {
            outq_stale_ = false;
            int n = 0;
            ++system_calls;
            pending_ = ioctl(out_, TIOCOUTQ, &n) == 0 && n > 0 ? (uint32_t)n : 0;
        }
        return pending_;
    }

    // The one place that blocks: poll with the time-out the wait has left.
    // A hang-up or an error ends the poll at once, and the next pump finds
    // it.
    void wait_io(bool readable, bool writable, uint32_t ms, uint64_t woken_at) override
    {
        struct pollfd pfd[2];
        nfds_t n = 0;
        if (readable)
            pfd[n++] = {in_, POLLIN, 0};
        if (writable)
            pfd[n++] = {out_, POLLOUT, 0};
        if (n == 0)
            ms = std::min<uint32_t>(ms, 1);
        ++system_calls;
        struct pollfd all[3];
        std::copy(pfd, pfd + n, all);
        const auto t0 = std::chrono::steady_clock::now();
        wakeable_poll(all, n, ms, woken_at);
        // What the poll said of the input, for the pump that follows: read
        // then, and a read of nothing after POLLHUP is the hang-up.  Input
        // that was there without a sleep is likely there before the next
        // wait too.
        if (readable && all[0].revents) {
            in_events_.store(all[0].revents, std::memory_order_relaxed);
            drained_.store(false, std::memory_order_relaxed);
            expect_input_.store(std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(kAtOnceUs),
                                std::memory_order_relaxed);
        } else if (readable) {
            expect_input_.store(false, std::memory_order_relaxed);
        }
    }

    int wait_fds(bool readable, bool writable, WaitFd *out) override
    {
        int n = 0;
        if (readable)
            out[n++] = {in_, true, false};
        if (writable)
            out[n++] = {out_, false, true};
        return n;
    }

    void wake() override { backend_wake_waiters(); }

    void purge(int mode) override
    {
        if (mode != PURGE_TX && tty_in_) {
            ++system_calls;
            tcflush(in_, TCIFLUSH);
            drained_.store(true, std::memory_order_relaxed);
        }
        if (mode != PURGE_RX && tty_out_) {
            ++system_calls;
            tcflush(out_, TCOFLUSH);
            pending_ = 0;
            outq_stale_ = false;
        }
    }

private:
    static bool fatal_errno(int e) { return e != EAGAIN && e != EWOULDBLOCK && e != EINTR; }

    // poll(fd, events, 0) for standard input/output: false when there is
    // nothing to do now; a hang-up or an error clears line_ok.
    bool ready(Port &p, int fd, short events)
    {
        struct pollfd pfd = {fd, events, 0};
        ++system_calls;
        if (poll(&pfd, 1, 0) <= 0)
            return false;
        if (pfd.revents & POLLNVAL) {
            p.line_ok = false;
            return false;
        }
        if (pfd.revents & events)
            return true;
        if (pfd.revents & (POLLHUP | POLLERR))
            p.line_ok = false;
        return false;
    }

    // How a drained device is looked at: see the top of the file.
    void receive(Port &p, DeviceLook look)
    {
        if (p.rx.room() == 0)
            return;
        // A hang-up that a poll reported: the read of nothing that follows
        // it is the end of the line, not an empty queue.
        short told = in_events_.exchange(0, std::memory_order_relaxed);
        // Before a wait, a read of nothing needs no poll for a hang-up: the
        // wait's own poll tells.
        bool wait_tells = false;
        if (drained_.load(std::memory_order_relaxed)) {
            if (look == DeviceLook::OUTPUT)
                return;
            if (look == DeviceLook::BEFORE_WAIT) {
                if (!direct_ || !expect_input_.load(std::memory_order_relaxed))
                    return;
                wait_tells = true;
            } else if (direct_) {
                // One look of no time rather than a read of nothing and a
                // poll for the hang-up after it.
                struct pollfd pfd = {in_, POLLIN, 0};
                ++system_calls;
                if (poll(&pfd, 1, 0) <= 0)
                    return;
                if (pfd.revents & POLLNVAL) {
                    p.line_ok = false;
                    return;
                }
                told = pfd.revents;
            }
            drained_.store(false, std::memory_order_relaxed);
        }
        while (p.rx.room() > 0) {
            if (!direct_ && !ready(p, in_, POLLIN)) {
                drained_.store(true, std::memory_order_relaxed);
                return;
            }
            uint32_t n;
            uint8_t *dst = p.rx.free_run(&n);
            ++system_calls;
            ssize_t r = read(in_, dst, n);
            if (r > 0) {
                p.rx.commit((uint32_t)r);
                if ((uint32_t)r < n) {
                    // All there was (the queue's wrap is not the end).
                    drained_.store(true, std::memory_order_relaxed);
                    return;
                }
                continue;
            }
            if (r == 0 && direct_) {
                // A raw tty with nothing to read says 0 (no EAGAIN with
                // VMIN and VTIME 0): the poll that sent us here, or one now,
                // tells whether it has hung up.
                drained_.store(true, std::memory_order_relaxed);
                if (wait_tells) {
                    expect_input_.store(false, std::memory_order_relaxed);
                    return;
                }
                if (!(told & (POLLHUP | POLLERR))) {
                    struct pollfd pfd = {in_, POLLIN, 0};
                    ++system_calls;
                    if (poll(&pfd, 1, 0) > 0)
                        told = pfd.revents;
                }
                if (told & (POLLHUP | POLLERR | POLLNVAL))
                    p.line_ok = false;
                return;
            }
            if (r < 0 && !fatal_errno(errno)) {
                drained_.store(true, std::memory_order_relaxed);
                return;
            }
            p.line_ok = false;   // EOF, EIO: the other side is gone
            return;
        }
    }

    // true when something was written.
    bool transmit(Port &p)
    {
        bool wrote = false;
        while (!p.tx.empty()) {
            if (!direct_ && !ready(p, out_, POLLOUT))
                break;
            uint32_t n;
            const uint8_t *src = p.tx.front_run(&n);
            if (!direct_)
                n = std::min<uint32_t>(n, PIPE_BUF);
            ++system_calls;
            ssize_t w = write(out_, src, n);
            if (w > 0) {
                ++system_writes;
                wrote = true;
                p.tx.drop((uint32_t)w);
                if ((uint32_t)w < n)
                    break;   // the system is full for now
                continue;
            }
            if (w < 0 && fatal_errno(errno))
                p.line_ok = false;   // EIO, EPIPE
            break;
        }
        // The system is full for now: what is left is offered again after
        // the age limit or at the next wait, not at every port operation.
        if (!p.tx.empty())
            p.flush_blocked_until = clock_now_us() + STAGE_AGE_US;
        return wrote;
    }

    int in_, out_;
    bool own_;
    bool direct_ = false;
    bool tty_in_ = false, tty_out_ = false;
    int slot_in_ = -1, slot_out_ = -1;
    uint32_t pending_ = 0;
    bool ask_outq_ = false;     // the driver may hold output (not a pty)
    bool outq_stale_ = false;   // pending_ to be asked before it is used
    // The last read emptied the system's queue, and no poll has reported
    // input since (written by wait_io outside the port's lock).
    // (So it is at first: what waited before the open is looked for.)
    std::atomic<bool> drained_{true};
    std::atomic<short> in_events_{0};   // what wait_io's poll said of the input
    // The last wait's poll found input without sleeping: before the next
    // wait a read is tried first.
    std::atomic<bool> expect_input_{false};
    static constexpr int kAtOnceUs = 50;
    DeviceLock lock_;
    bool exclusive_ = false;
};

} // namespace

namespace {

// Sets the rate: a classic one through its B-constant, any other as a
// number.  0, PORT_ERR_BAD_BAUD (refused, or settled more than 2 % away),
// or PORT_ERR_SYSTEM + errno.
int32_t set_rate(int fd, struct termios &t, int32_t baud)
{
    speed_t code;
    if (find_rate(baud, &code)) {
        if (cfsetispeed(&t, code) != 0 || cfsetospeed(&t, code) != 0)
            return PORT_ERR_BAD_BAUD;
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            return errno == EINVAL ? PORT_ERR_BAD_BAUD : PORT_ERR_SYSTEM + errno;
        // A driver that cannot make the rate keeps another one and says so
        // only in what it reads back.
        struct termios now;
        if (tcgetattr(fd, &now) == 0 && cfgetospeed(&now) != code) {
            uint32_t actual = 0;
            if (get_baud(fd, &actual) != 0 || !baud_close_enough((uint32_t)baud, actual))
                return PORT_ERR_BAD_BAUD;
        }
        return 0;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return PORT_ERR_SYSTEM + errno;
    uint32_t actual = 0;
    const int e = set_any_baud(fd, (uint32_t)baud, &actual);
    if (e == EINVAL || e == ENOTTY || (e == 0 && !baud_close_enough((uint32_t)baud, actual)))
        return PORT_ERR_BAD_BAUD;
    return e ? PORT_ERR_SYSTEM + e : 0;
}

} // namespace

int32_t backend_open_device(const char *path, int32_t baud, uint32_t, uint32_t,
                            std::unique_ptr<Device> &out)
{
    // Another program's lock file first: opening a device raises DTR and
    // RTS, which may reset the board that program is talking to.
    DeviceLock lock;
    int32_t rc = lock_device(path, lock);
    if (rc)
        return rc;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        unlock_device(lock);
        if (e == EBUSY) {
            set_busy_detail("it is opened for exclusive use");
            return PORT_ERR_DEVICE_BUSY;
        }
        return PORT_ERR_SYSTEM + e;
    }
    auto fail = [&](int32_t code) {
        close(fd);
        unlock_device(lock);
        return code;
    };
    // The programs that lock with flock (picocom, screen...) and not with a
    // lock file.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        set_busy_detail("another program holds its flock");
        return fail(PORT_ERR_DEVICE_BUSY);
    }
    struct termios saved, t;
    if (tcgetattr(fd, &saved) != 0)
        return fail(PORT_ERR_SYSTEM + errno);
    // While we have it, nobody else opens it (root aside).
    const bool exclusive = ioctl(fd, TIOCEXCL) == 0;
    t = saved;
    make_raw(t);
    rc = set_rate(fd, t, baud);
    if (rc) {
        tcsetattr(fd, TCSANOW, &saved);
        if (exclusive)
            ioctl(fd, TIOCNXCL);
        return fail(rc);
    }
    auto dev = std::make_unique<FdDevice>(fd, fd, true);
    dev->set_slots(save_tty(fd, saved), -1);
    dev->hold(lock, exclusive);
    out = std::move(dev);
    return 0;
}

int32_t backend_open_stdio(std::unique_ptr<Device> &out)
{
    // A peer that goes away must end the transfer with a hang-up, not kill
    // the process; only where nobody chose otherwise.
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);

    int slots[2] = {-1, -1};
    for (int fd = 0; fd < 2; ++fd) {
        struct termios saved;
        if (!isatty(fd) || tcgetattr(fd, &saved) != 0)
            continue;
        struct termios t = saved;
        make_raw(t);
        // Keep the rate the terminal has.
        cfsetispeed(&t, cfgetispeed(&saved));
        cfsetospeed(&t, cfgetospeed(&saved));
        if (tcsetattr(fd, TCSANOW, &t) == 0)
            slots[fd] = save_tty(fd, saved);
    }
    auto dev = std::make_unique<FdDevice>(0, 1, false);
    dev->set_slots(slots[0], slots[1]);
    out = std::move(dev);
    return 0;
}

bool backend_wait_fds(const WaitFd *fds, int n, uint32_t ms, uint64_t woken_at)
{
#if VORN_HAVE_EPOLL
    // A few descriptors cost poll little; many are worth the kernel's memory.
    if (n > 4) {
        thread_local EpollSet set;
        ThreadWaker &w = thread_waker();
        bool woken = false, done;
        {
            Waiting waiting(w, woken_at);
            if (waiting.missed())
                return true;   // nothing reported: the caller looks again
            done = set.wait(fds, n, ms, w.rd, &woken);
        }
        if (woken)
            w.drain();
        if (done)
            return true;
    }
#endif
    constexpr int kMax = 2 * PORT_COUNT;
    struct pollfd pfd[kMax + 1];
    nfds_t k = 0;
    for (int i = 0; i < n && k < (nfds_t)kMax; ++i)
        pfd[k++] = {fds[i].fd, (short)((fds[i].readable ? POLLIN : 0) | (fds[i].writable ? POLLOUT : 0)), 0};
    wakeable_poll(pfd, k, ms, woken_at);
    for (nfds_t i = 0; i < k; ++i)
        fds[i].hit = pfd[i].revents != 0;
    return true;
}

void backend_wake_waiters()
{
    if (g_nwaiters.load(std::memory_order_seq_cst) == 0)
        return;
    std::lock_guard<std::mutex> lk(g_waiters_mtx);
    for (int fd : g_waiters) {
        char b = 1;
        ssize_t r = write(fd, &b, 1);   // a full pipe is awake already
        (void)r;
    }
}

uint64_t backend_coarse_now_us()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int32_t backend_error_text(uint32_t syscode, char *buffer, int32_t size)
{
    static std::mutex m;
    std::lock_guard<std::mutex> lk(m);
    return copy_text(std::strerror((int)syscode), buffer, size);
}

namespace {

// A ttyS node exists for every possible UART; only ones the kernel found
// a chip behind are worth listing.  The kernel tells the chip type in
// sysfs; opening the device to ask would raise its DTR and RTS, which some
// attached boards take as a reset, so that is only the fallback.
bool has_uart(const char *path)
{
    const char *base = std::strrchr(path, '/');
    std::string sys = std::string("/sys/class/tty/") + (base ? base + 1 : path) + "/type";
    int sfd = open(sys.c_str(), O_RDONLY | O_CLOEXEC);
    if (sfd >= 0) {
        char buf[16] = {};
        ssize_t n = read(sfd, buf, sizeof buf - 1);
        close(sfd);
        if (n > 0)
            return std::atoi(buf) != 0;   // 0 is PORT_UNKNOWN
    }
#ifdef VORN_HAVE_SERIAL_INFO
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    bool ok = ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
    close(fd);
    return ok;
#else
    (void)path;
    return true;
#endif
}

void add_glob(const char *pattern, bool check_uart, std::vector<std::string> &names)
{
    glob_t g;
    std::memset(&g, 0, sizeof g);
    if (glob(pattern, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i)
            if (!check_uart || has_uart(g.gl_pathv[i]))
                names.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
}

} // namespace

void backend_list_devices(std::vector<std::string> &names)
{
    add_glob("/dev/ttyS*", true, names);
    add_glob("/dev/ttyUSB*", false, names);
    add_glob("/dev/ttyACM*", false, names);
    add_glob("/dev/serial/by-id/*", false, names);
}

} // namespace vorndl
