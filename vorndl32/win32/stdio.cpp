// Win32 backend: standard input and output.
//
// What a program that starts us gives as standard input and output is
// usually an anonymous pipe (a script, an SSH server, another program) or
// a file; neither can be read or written overlapped, and a ReadFile or a
// WriteFile on a pipe blocks until the other end moves.  So each direction
// has a thread of its own that makes the blocking calls:
// - the reader reads whatever comes, as much as the receive queue could
//   take, into a buffer of its own; the end of the input (a closed pipe,
//   the end of a file) is a hang-up once every byte before it has been
//   read from the port;
// - the writer hands what the port staged to WriteFile; those bytes count
//   as waiting to be sent until the call returns.  A failed write (the
//   reader of our output has gone) is a hang-up.
// Both set one manual-reset event whenever they move something, which is
// what port_wait blocks on; the port's own calls only look at the buffers.
// A console is no byte stream (it edits lines and translates keys) and is
// refused.
#include "../internal.h"

#include <algorithm>
#include <condition_variable>
#include <windows.h>

namespace vorndl {

namespace {

// The state both threads and the port share; kept alive by whoever still
// needs it (a reader blocked in ReadFile at close is left to the process's
// end).
struct Pipes {
    std::mutex m;
    std::condition_variable room;   // the reader waits for room, the writer for work
    HANDLE in = nullptr, out = nullptr;
    HANDLE ev = nullptr;            // set whenever a thread moved something
    std::vector<uint8_t> got;       // read, not yet taken by the port
    uint32_t got_cap = 0;
    bool in_end = false;            // the input has ended (or failed)
    std::vector<uint8_t> put;       // staged for the writer
    uint32_t writing = 0;           // handed to WriteFile, not yet returned
    bool out_failed = false;
    bool stop = false;

    ~Pipes()
    {
        if (ev)
            CloseHandle(ev);
    }
};

DWORD WINAPI reader_main(void *arg)
{
    auto *holder = static_cast<std::shared_ptr<Pipes> *>(arg);
    std::shared_ptr<Pipes> s = *holder;
    delete holder;
    std::vector<uint8_t> buf(4096);
    for (;;) {
        DWORD want;
        {
            std::unique_lock<std::mutex> lk(s->m);
            s->room.wait(lk, [&] { return s->stop || s->got.size() < s->got_cap; });
            if (s->stop)
                return 0;
            want = (DWORD)std::min<size_t>(buf.size(), s->got_cap - s->got.size());
        }
        DWORD n = 0;
        BOOL ok = ReadFile(s->in, buf.data(), want, &n, nullptr);
        std::lock_guard<std::mutex> lk(s->m);
        if (!ok || n == 0) {
            // A closed pipe, the end of a file, a cancel at close.
            s->in_end = true;
            SetEvent(s->ev);
            return 0;
        }
        s->got.insert(s->got.end(), buf.begin(), buf.begin() + n);
        SetEvent(s->ev);
    }
}

DWORD WINAPI writer_main(void *arg)
{
    auto *holder = static_cast<std::shared_ptr<Pipes> *>(arg);
    std::shared_ptr<Pipes> s = *holder;
    delete holder;
    std::vector<uint8_t> buf;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(s->m);
            s->room.wait(lk, [&] { return s->put.size() > 0 || s->stop || s->out_failed; });
            if (s->put.empty() || s->out_failed)
                return 0;   // stopped, with everything written
            buf.swap(s->put);
            s->put.clear();
            s->writing = (uint32_t)buf.size();
        }
        size_t done = 0;
        bool ok = true;
        while (ok && done < buf.size()) {
            DWORD n = 0;
            ok = WriteFile(s->out, buf.data() + done, (DWORD)(buf.size() - done), &n, nullptr) && n > 0;
            done += n;
        }
        std::lock_guard<std::mutex> lk(s->m);
        s->writing = 0;
        if (!ok)
            s->out_failed = true;
        SetEvent(s->ev);
        s->room.notify_all();
    }
}

class StdioDevice : public Device {
public:
    StdioDevice(std::shared_ptr<Pipes> s, HANDLE reader, HANDLE writer, uint32_t tx_cap)
        : s_(std::move(s)), reader_(reader), writer_(writer), tx_cap_(tx_cap)
    {
    }

    ~StdioDevice() override
    {
        {
            std::lock_guard<std::mutex> lk(s_->m);
            s_->stop = true;
        }
        s_->room.notify_all();
        // What is staged still goes out, for as long as the other end takes
        // it (at most a few seconds); the reader is woken from its ReadFile
        // where the system can, else left to the process's end.
        if (WaitForSingleObject(writer_, 5000) != WAIT_OBJECT_0)
            CancelSynchronousIo(writer_);
        CancelSynchronousIo(reader_);
        CloseHandle(writer_);
        CloseHandle(reader_);
    }

    void pump(Port &p) override
    {
        std::lock_guard<std::mutex> lk(s_->m);
        // Whatever signalled the event is collected now; what the threads
        // move from here on signals it again.
        ResetEvent(s_->ev);
        uint32_t n = std::min<uint32_t>(p.rx.room(), (uint32_t)s_->got.size());
        if (n > 0) {
            p.rx.push(s_->got.data(), n);
            s_->got.erase(s_->got.begin(), s_->got.begin() + n);
            s_->room.notify_all();
        }
        // The end of the input is a hang-up once the engine has taken
        // every byte before it: the last bytes a peer sends before it
        // closes the pipe (a ZMODEM sender's "OO") still count.
        if (s_->in_end && s_->got.empty() && p.rx.empty())
            p.line_ok = false;
        transmit_locked(p);
    }

    void flush(Port &p) override
    {
        std::lock_guard<std::mutex> lk(s_->m);
        transmit_locked(p);
    }

    uint32_t driver_pending() override
    {
        std::lock_guard<std::mutex> lk(s_->m);
        return (uint32_t)s_->put.size() + s_->writing;
    }

    // Nothing resets the event between the caller's last pump and here: a
    // close meanwhile leaves it set.
    void wait_io(bool, bool, uint32_t ms, uint64_t) override
    {
        if (ms == 0)
            return;
        ++system_calls;
        WaitForSingleObject(s_->ev, ms);
    }

    void *wait_handle() override { return s_->ev; }

    // The threads set the event whenever they move bytes or meet the end.
    int wait_fds(bool readable, bool writable, WaitFd *out) override
    {
        out[0] = {-1, readable, writable, s_->ev};
        return 1;
    }

    void wake() override { SetEvent(s_->ev); }

    void purge(int mode) override
    {
        std::lock_guard<std::mutex> lk(s_->m);
        if (mode != PURGE_TX) {
            s_->got.clear();
            s_->room.notify_all();
        }
        if (mode != PURGE_RX)
            s_->put.clear();   // what WriteFile has is gone already
    }

private:
    void transmit_locked(Port &p)
    {
        if (s_->out_failed) {
            p.line_ok = false;
            return;
        }
        // The writer's share counts against the transmit queue, as the
        // driver's does for a device.
        uint32_t held = (uint32_t)s_->put.size() + s_->writing;
        uint32_t n = std::min<uint32_t>(p.tx.size(), tx_cap_ > held ? tx_cap_ - held : 0);
        if (n == 0)
            return;
        size_t at = s_->put.size();
        s_->put.resize(at + n);
        p.tx.pop(s_->put.data() + at, n);
        ++system_writes;
        s_->room.notify_all();
    }

    std::shared_ptr<Pipes> s_;
    HANDLE reader_, writer_;
    uint32_t tx_cap_;
};

bool is_console(HANDLE h)
{
    DWORD mode;
    return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}

} // namespace

int32_t backend_open_stdio(std::unique_ptr<Device> &out)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE outh = GetStdHandle(STD_OUTPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE || outh == nullptr || outh == INVALID_HANDLE_VALUE)
        return PORT_ERR_SYSTEM + ERROR_INVALID_HANDLE;
    if (is_console(in) || is_console(outh))
        return PORT_ERR_SYSTEM + ERROR_NOT_SUPPORTED;
    auto s = std::make_shared<Pipes>();
    s->in = in;
    s->out = outh;
    s->got_cap = PORT_DEFAULT_QUEUE;
    s->ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!s->ev)
        return PORT_ERR_SYSTEM + (int32_t)GetLastError();
    auto *rh = new std::shared_ptr<Pipes>(s);
    HANDLE reader = CreateThread(nullptr, 64 * 1024, reader_main, rh, 0, nullptr);
    if (!reader) {
        DWORD e = GetLastError();
        delete rh;
        return PORT_ERR_SYSTEM + (int32_t)e;
    }
    auto *wh = new std::shared_ptr<Pipes>(s);
    HANDLE writer = CreateThread(nullptr, 64 * 1024, writer_main, wh, 0, nullptr);
    if (!writer) {
        DWORD e = GetLastError();
        delete wh;
        {
            std::lock_guard<std::mutex> lk(s->m);
            s->stop = true;
        }
        s->room.notify_all();
        CancelSynchronousIo(reader);
        CloseHandle(reader);
        return PORT_ERR_SYSTEM + (int32_t)e;
    }
    out = std::make_unique<StdioDevice>(s, reader, writer, PORT_DEFAULT_QUEUE);
    return 0;
}

} // namespace vorndl
