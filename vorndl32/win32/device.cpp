// Win32 backend: COM ports.
//
// Nothing here may make the caller wait for the line, and nothing polls:
// the port is opened for overlapped I/O and port_wait blocks on one event
// that the system sets when something happens on it.
// - input: reads run with ReadIntervalTimeout = MAXDWORD and the other read
//   values 0.  The standard serial driver then completes a read at once
//   with what it holds, and an overlapped WaitCommEvent for EV_RXCHAR,
//   armed before the driver is read, completes when a byte arrives after
//   that read.  A driver that instead leaves such a read pending until
//   input comes (Wine does) gets it kept in flight: its completion is the
//   wake-up, and no comm wait is needed.  While the driver holds more input
//   than a read would take at a time, the time-outs make a read gather
//   input until it pauses (see set_burst): under Wine each read costs
//   several round trips to the server, and a pseudo-terminal hands over at
//   most 4 KiB a time.
// - the next read starts after the engine has taken the last one's input
//   and its answer has gone out: a read issued at once would hold back the
//   answer by its own cost, and with it the far end.
// - output: one overlapped write is kept in flight, of at most half the
//   transmit queue, so that the engine stages the next piece while the
//   driver sends this one.  A lone byte with nothing before it goes as the
//   driver's immediate character (see transmit).  The standard serial
//   driver completes a write only when its bytes have left the UART; until
//   then they count as waiting to be sent.  Write time-outs are off: with
//   flow control off a UART always drains.
// - the read, the comm wait and the write signal the same manual-reset
//   event (the port's wait handle).  A wait resets it and looks at the
//   operations once more before it blocks, so that it is never left asleep
//   with a completion to collect; a pump does not touch it (under Wine each
//   reset is a round trip to the server, and a busy port is pumped without
//   ever waiting).  Starting an operation may reset it too, so every pump
//   ends by setting it again when an operation in flight has already
//   completed, for a thread that waits on the port meanwhile.
// - every call into the driver is dear (under Wine tens of microseconds):
//   status queries, reads and writes of the port ask the driver nothing.
//   Line errors are asked for at most every ERROR_CHECK_MS.
#include "../internal.h"

#include <algorithm>
#include <cstdio>
#include <windows.h>

namespace vorndl {

namespace {

constexpr uint64_t ERROR_CHECK_MS = 100;
constexpr uint32_t DRIVER_QUEUE = 65536;
constexpr uint32_t STAGE_BYTES_COM = 16384;
// Input waiting in the driver that makes a burst, the smallest read worth
// one, the pause that ends a burst read and the longest it lasts.
constexpr DWORD BURST_QUEUED = 2048;
constexpr uint32_t BURST_MIN_READ = 16384;
constexpr DWORD BURST_GAP_MS = 2;
constexpr DWORD BURST_SPAN_MS = 20;

// The event of an operation, with its low bit set: the system still sets
// the event when the operation completes, but queues no completion packet
// for it.  Without the bit every operation that completes at once costs one
// more call into the system (under Wine a round trip to the server), which
// finds that no completion port is bound to the handle.  The bit is taken
// off again before a call that waits on the event itself.
HANDLE tagged(HANDLE ev) { return (HANDLE)((ULONG_PTR)ev | 1); }

// An overlapped operation's record and buffer, on the heap: a driver that
// does not let go of an operation at close keeps them (they are left to it
// rather than freed under a late completion).
struct Op {
    OVERLAPPED ov{};
    DWORD mask = 0;               // for WaitCommEvent
    std::vector<uint8_t> data;    // for a read
    bool busy = false;
    bool done() const { return busy && HasOverlappedIoCompleted(&ov); }
};

class ComDevice : public Device {
public:
    ComDevice(HANDLE h, HANDLE io_event, uint32_t chunk, uint32_t rx_chunk, uint32_t rxq, uint32_t baud,
              bool comm_events)
        : h_(h), ev_(io_event), wbuf_(chunk), baud_(baud ? baud : 9600), rxq_(rxq), comm_events_(comm_events)
    {
        read_->data.resize(rx_chunk);
    }

    ~ComDevice() override
    {
        bool keep_event = false;
        for (Op *op : {wait_, read_}) {
            if (op->busy) {
                if (op == wait_)
                    SetCommMask(h_, 0);   // ends the comm wait
                CancelIoEx(h_, &op->ov);
                if (!settle(*op, 200)) {
                    keep_event = true;
                    continue;   // left to the driver
                }
            }
            delete op;
        }
        if (writing_) {
            // Let the block in flight leave (as long as it needs at the line
            // rate, and a second more), then give up on it.
            DWORD ms = (DWORD)((uint64_t)wlen_ * 10000u / baud_ + 1000u);
            if (!settle_write(ms)) {
                CancelIoEx(h_, &wov_);
                DWORD n = 0;
                wov_.hEvent = ev_;
                GetOverlappedResult(h_, &wov_, &n, TRUE);
            }
        }
        CloseHandle(h_);
        if (!keep_event)
            CloseHandle(ev_);
    }

    // The event is not reset here: a wait resets it before it blocks (see
    // arm_event), so a pump of a port that is never idle asks the system
    // nothing for it.
    void pump(Port &p) override
    {
        if (!check_errors(p) || !transmit(p) || !receive(p)) {
            p.line_ok = false;
            return;
        }
        resignal();
    }

    // Starts a write of what is staged when none is in flight; a write in
    // flight is only looked at (no system call), not waited for.
    void flush(Port &p) override
    {
        if (!transmit(p)) {
            p.line_ok = false;
            return;
        }
        if (writing_ && !p.tx.empty()) {
            // Still busy with the last piece: what is staged goes with the
            // next one, at the next wait or once this one is done.
            p.flush_blocked_until = clock_now_us() + STAGE_AGE_US;
        }
        resignal();
    }

    // Each write costs the same whatever its size (under Wine an
    // asynchronous round trip through the server): hand over large pieces.
    // The age limit of staging still sends a short reply at once.
    uint32_t stage_bytes() const override { return STAGE_BYTES_COM; }

    // Brought up to date by pump and flush.
    uint32_t driver_pending() override { return writing_ ? wlen_ : 0; }

    // Blocks on the event until the read, the comm wait or the write
    // completes, or ms pass.  With nothing in flight that could bring input
    // (a driver without comm events) input is looked for every millisecond.
    void wait_io(bool readable, bool, uint32_t ms, uint64_t woken_at) override
    {
        if (ms == 0 || completed())
            return;
        if (readable && !read_->busy && !wait_->busy)
            ms = std::min<uint32_t>(ms, 1);
        // A close since the caller's last look set the event before the
        // reset: it is not waited through.
        if (!arm_event() || wake_generation() != woken_at)
            return;
        ++system_calls;
        WaitForSingleObject(ev_, ms);
    }

    void *wait_handle() override { return ev_; }

    // The event, for a wait over several ports, where it tells what is
    // asked for: input while a read or a comm wait is in flight, room while
    // a write is.  Otherwise nothing (that wait then looks in short steps,
    // as wait_io does).
    int wait_fds(bool readable, bool writable, WaitFd *out) override
    {
        if ((readable && !read_->busy && !wait_->busy) || (writable && !writing_))
            return 0;
        if (!arm_event())
            SetEvent(ev_);   // the wait ends at once, and the caller looks again
        out[0] = {-1, readable, writable, ev_};
        return 1;
    }

    // Ends the waits on this port: they look again and find it closed.
    void wake() override { SetEvent(ev_); }

    // RTS/CTS: we send only while CTS is up and the driver drops RTS when
    // its queue fills.  XON/XOFF: both ways, the driver sending XOFF when
    // its queue is three quarters full and XON when it is down to a quarter.
    int32_t set_flow(int32_t flow) override
    {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb))
            return PORT_ERR_SYSTEM + (int32_t)GetLastError();
        dcb.fOutxCtsFlow = flow == PORT_FLOW_RTSCTS;
        dcb.fRtsControl = flow == PORT_FLOW_RTSCTS ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb.fOutX = dcb.fInX = flow == PORT_FLOW_XONXOFF;
        dcb.fTXContinueOnXoff = FALSE;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        WORD lim = (WORD)std::min<uint32_t>(rxq_ / 4, 0xFFFF);
        dcb.XonLim = lim;
        dcb.XoffLim = lim;
        if (!SetCommState(h_, &dcb))
            return PORT_ERR_SYSTEM + (int32_t)GetLastError();
        flow_ = flow;
        return 0;
    }

    void purge(int mode) override
    {
        DWORD flags = 0;
        if (mode != PURGE_TX)
            flags |= PURGE_RXCLEAR | PURGE_RXABORT;
        if (mode != PURGE_RX)
            flags |= PURGE_TXCLEAR | PURGE_TXABORT;
        ++system_calls;
        PurgeComm(h_, flags);
        if (mode != PURGE_TX && read_->busy) {
            // What the read in flight got is purged with the rest.
            CancelIoEx(h_, &read_->ov);
            DWORD got = 0;
            read_->ov.hEvent = ev_;
            GetOverlappedResult(h_, &read_->ov, &got, TRUE);
            read_->busy = false;
        }
        if (mode != PURGE_RX && writing_) {
            // The write in flight is aborted: collect it now.
            DWORD put = 0;
            wov_.hEvent = ev_;
            GetOverlappedResult(h_, &wov_, &put, TRUE);
            writing_ = false;
        }
    }

private:
    // Whether an operation in flight has completed and waits to be collected.
    bool completed() const
    {
        return read_->done() || wait_->done() || (writing_ && HasOverlappedIoCompleted(&wov_));
    }

    // Starting an operation may reset the event (the system does): set it
    // again when one in flight has already completed, for a thread that
    // waits on the port meanwhile.
    void resignal()
    {
        if (completed())
            SetEvent(ev_);
    }

    // Readies the event for a wait: reset, so that it tells of completions
    // from now on; false when an operation completed before that (it is
    // still to be collected, and nothing must wait for it).  A completion
    // after the reset sets the event again.
    bool arm_event()
    {
        if (completed())
            return false;
        ResetEvent(ev_);
        return !completed();
    }

    // Waits up to ms for a cancelled operation to end; true when it did.
    bool settle(Op &op, DWORD ms)
    {
        for (DWORD waited = 0; !HasOverlappedIoCompleted(&op.ov) && waited < ms; waited += 20)
            WaitForSingleObject(ev_, 20);
        if (!HasOverlappedIoCompleted(&op.ov))
            return false;
        DWORD n = 0;
        GetOverlappedResult(h_, &op.ov, &n, FALSE);
        op.busy = false;
        return true;
    }

    bool settle_write(DWORD ms)
    {
        for (DWORD waited = 0; !HasOverlappedIoCompleted(&wov_) && waited < ms; waited += 20)
            WaitForSingleObject(ev_, 20);
        if (!HasOverlappedIoCompleted(&wov_))
            return false;
        DWORD n = 0;
        GetOverlappedResult(h_, &wov_, &n, FALSE);
        writing_ = false;
        return true;
    }

    // The line's errors, counted at most every ERROR_CHECK_MS (each read's
    // look at the driver counts them too); false when the device is gone.
    bool check_errors(Port &p)
    {
        if (GetTickCount64() - last_error_check_ < ERROR_CHECK_MS)
            return true;
        DWORD queued = 0;
        return input_queued(p, &queued);
    }

    void arm_comm_wait()
    {
        wait_->ov = OVERLAPPED{};
        wait_->ov.hEvent = tagged(ev_);
        wait_->mask = 0;
        ++system_calls;
        if (WaitCommEvent(h_, &wait_->mask, &wait_->ov) || GetLastError() == ERROR_IO_PENDING) {
            wait_->busy = true;   // done at once or later: collected by a pump
            return;
        }
        // A driver without comm events: the waits look every millisecond.
        comm_events_ = false;
    }

    // Collects the read in flight, or reads when nothing is in flight;
    // false on a device error.
    //
    // Input that a read in flight brings is left to the engine before the
    // next read starts: the pump that precedes the engine's next wait
    // starts it, after the engine's answer has gone out (each read costs
    // several calls into the system under Wine, and an answer held back
    // behind them holds back the far end).
    bool receive(Port &p)
    {
        if (wait_->done()) {
            wait_->busy = false;
            DWORD n = 0;
            if (!GetOverlappedResult(h_, &wait_->ov, &n, FALSE) && GetLastError() != ERROR_OPERATION_ABORTED)
                comm_events_ = false;   // the reads tell whether the device is gone
        }
        // The read in flight was asked for no more than the room then; the
        // room has only grown since.
        if (read_->busy) {
            if (!HasOverlappedIoCompleted(&read_->ov))
                return true;
            DWORD got = 0;
            if (!collect_read(p, &got))
                return false;
            if (got > 0)
                return true;
        }
        while (p.rx.room() > 0) {
            uint32_t n = std::min<uint32_t>(p.rx.room(), (uint32_t)read_->data.size());
            DWORD queued = 0;
            if (!input_queued(p, &queued))
                return false;
            set_burst(queued >= BURST_QUEUED && n >= BURST_MIN_READ);
            if (queued == 0 && comm_events_ && !wait_->busy && pending_reads_ == 0)
                arm_comm_wait();
            read_->ov = OVERLAPPED{};
            read_->ov.hEvent = tagged(ev_);
            ++system_calls;
            if (!ReadFile(h_, read_->data.data(), n, nullptr, &read_->ov)) {
                if (GetLastError() != ERROR_IO_PENDING)
                    return false;
                read_->busy = true;
                if (!HasOverlappedIoCompleted(&read_->ov)) {
                    // In flight until input comes (or, in a burst, until
                    // the input pauses): the read is the wake-up.
                    if (!burst_)
                        ++pending_reads_;
                    return true;
                }
            }
            read_->busy = true;
            DWORD got = 0;
            if (!collect_read(p, &got))
                return false;
            if (got < n)
                return true;   // all there was
        }
        return true;
    }

    // The read time-outs: a read returns at once with what the driver
    // holds; in a burst (the driver holds input enough that we are behind
    // the far end) a read gathers input until its buffer is full, the input
    // pauses for BURST_GAP_MS or BURST_SPAN_MS have passed.  Every read
    // costs several calls into the system under Wine whatever it brings,
    // and a pseudo-terminal hands over at most 4 KiB at a time: a burst
    // read takes many of those in one.  The span bounds how late a burst
    // read hands over what it has on a slow line.
    void set_burst(bool on)
    {
        if (on == burst_)
            return;
        COMMTIMEOUTS to{};
        to.ReadIntervalTimeout = on ? BURST_GAP_MS : MAXDWORD;
        to.ReadTotalTimeoutConstant = on ? BURST_SPAN_MS : 0;
        ++system_calls;
        if (SetCommTimeouts(h_, &to))
            burst_ = on;
    }

    // What the driver holds of input (and its line errors, counted); false
    // when the device is gone.
    bool input_queued(Port &p, DWORD *queued)
    {
        DWORD errors = 0;
        COMSTAT st{};
        ++system_calls;
        if (!ClearCommError(h_, &errors, &st))
            return GetLastError() != ERROR_INVALID_HANDLE && GetLastError() != ERROR_ACCESS_DENIED;
        last_error_check_ = GetTickCount64();
        count_errors(p, errors);
        *queued = st.cbInQue;
        return true;
    }

    void count_errors(Port &p, DWORD errors)
    {
        if (errors & (CE_OVERRUN | CE_RXOVER))
            ++p.overruns;
        if (errors & (CE_OVERRUN | CE_RXOVER | CE_FRAME | CE_RXPARITY | CE_BREAK))
            ++p.errors_since_query;
    }

    bool collect_read(Port &p, DWORD *out = nullptr)
    {
        read_->busy = false;
        DWORD got = 0;
        if (!GetOverlappedResult(h_, &read_->ov, &got, FALSE)) {
            if (GetLastError() != ERROR_OPERATION_ABORTED)
                return false;
            got = 0;
        }
        got = std::min<DWORD>(got, p.rx.room());
        p.rx.push(read_->data.data(), got);
        if (out)
            *out = got;
        return true;
    }

    // Collects the write in flight when it is done and starts the next one
    // with what is staged; false on a device error.
    bool transmit(Port &p)
    {
        for (;;) {
            if (writing_) {
                if (!HasOverlappedIoCompleted(&wov_))
                    return true;
                writing_ = false;
                DWORD put = 0;
                if (!GetOverlappedResult(h_, &wov_, &put, FALSE) && GetLastError() != ERROR_OPERATION_ABORTED)
                    return false;
            }
            if (p.tx.empty())
                return true;
            if (p.tx.size() == 1 && immediate_ok_ && flow_ == PORT_FLOW_NONE) {
                // A lone byte (an XMODEM receiver's answer) with nothing
                // ahead of it in the driver: handed over as the driver's
                // immediate character, which under Wine asks the server
                // nothing (a write costs two round trips).  Flow control
                // holds back writes and may not hold back that character:
                // only without it.
                uint8_t c = 0;
                p.tx.peek(&c, 1);
                ++system_calls;
                ++system_writes;
                if (TransmitCommChar(h_, (char)c)) {
                    p.tx.drop(1);
                    return true;
                }
                // The driver has none (or its last one is still to go).
                if (GetLastError() == ERROR_INVALID_FUNCTION || GetLastError() == ERROR_NOT_SUPPORTED)
                    immediate_ok_ = false;
            }
            uint32_t n = std::min<uint32_t>(p.tx.size(), (uint32_t)wbuf_.size());
            p.tx.pop(wbuf_.data(), n);
            wov_ = OVERLAPPED{};
            wov_.hEvent = tagged(ev_);
            wlen_ = n;
            ++system_calls;
            ++system_writes;
            if (!WriteFile(h_, wbuf_.data(), n, nullptr, &wov_) && GetLastError() != ERROR_IO_PENDING)
                return false;
            // Done at once or pending: the loop looks at it again.
            writing_ = true;
        }
    }

    HANDLE h_, ev_;
    std::vector<uint8_t> wbuf_;
    uint32_t baud_;
    uint32_t rxq_;   // the driver's input queue
    bool comm_events_;
    Op *read_ = new Op, *wait_ = new Op;
    // Reads the driver has left pending: once it does, the reads are the
    // wake-up and no comm wait is armed.
    uint32_t pending_reads_ = 0;
    bool burst_ = false;   // the read time-outs of a burst are set
    int32_t flow_ = PORT_FLOW_NONE;
    bool immediate_ok_ = true;   // the driver takes TransmitCommChar
    OVERLAPPED wov_{};
    bool writing_ = false;
    uint32_t wlen_ = 0;
    uint64_t last_error_check_ = 0;
};

} // namespace

int32_t backend_open_device(const char *path, int32_t baud, uint32_t rxq, uint32_t txq,
                            std::unique_ptr<Device> &out)
{
    char name[280];
    // "COM10" and above only open through the device namespace.
    if (std::strlen(path) > 250)
        return PORT_ERR_BAD_ARG;
    if (std::strncmp(path, "\\\\.\\", 4) == 0)
        std::snprintf(name, sizeof name, "%s", path);
    else
        std::snprintf(name, sizeof name, "\\\\.\\%s", path);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return PORT_ERR_SYSTEM + (int32_t)GetLastError();
    // The driver's queues: at least DRIVER_QUEUE each, so that one read or
    // write of the driver moves many of our pieces (under Wine each costs
    // an asynchronous round trip whatever its size).
    uint32_t drxq = std::max(rxq, DRIVER_QUEUE), dtxq = std::max(txq, DRIVER_QUEUE);
    SetupComm(h, drxq, dtxq);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = MAXDWORD;
    bool ok = GetCommState(h, &dcb) != 0;
    bool bad_baud = false;
    if (ok) {
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        // The framing first, at the rate the device has: a refusal of the
        // rate alone is then told apart from a device that takes nothing.
        ok = SetCommState(h, &dcb) != 0;
        if (ok) {
            dcb.BaudRate = (DWORD)baud;
            DCB got{};
            got.DCBlength = sizeof got;
            if (!SetCommState(h, &dcb) || !GetCommState(h, &got) ||
                (uint64_t)got.BaudRate * 50u < (uint64_t)baud * 49u ||
                (uint64_t)got.BaudRate * 50u > (uint64_t)baud * 51u)
                bad_baud = true;
        }
        ok = ok && !bad_baud && SetCommTimeouts(h, &to) != 0;
    }
    HANDLE wev = nullptr;
    if (ok) {
        wev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ok = wev != nullptr;
    }
    // Comm events are a help, not a need: without them waits look for
    // input every millisecond.
    bool comm_events = ok && SetCommMask(h, EV_RXCHAR) != 0;
    if (!ok) {
        DWORD e = GetLastError();
        if (wev)
            CloseHandle(wev);
        CloseHandle(h);
        return bad_baud ? PORT_ERR_BAD_BAUD : PORT_ERR_SYSTEM + (int32_t)e;
    }
    // Half the queue a write: the other half is staged meanwhile.
    out = std::make_unique<ComDevice>(h, wev, std::max<uint32_t>(1, txq / 2), std::min<uint32_t>(rxq, 65536),
                                      drxq, (uint32_t)baud, comm_events);
    return 0;
}

uint64_t backend_coarse_now_us() { return (uint64_t)GetTickCount64() * 1000u; }

int32_t backend_error_text(uint32_t syscode, char *buffer, int32_t size)
{
    char tmp[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             syscode, 0, tmp, sizeof tmp, nullptr);
    if (n == 0)
        std::snprintf(tmp, sizeof tmp, "system error %lu", (unsigned long)syscode);
    else
        while (n > 0 && (tmp[n - 1] == '\r' || tmp[n - 1] == '\n' || tmp[n - 1] == ' '))
            tmp[--n] = 0;
    return copy_text(tmp, buffer, size);
}

void backend_list_devices(std::vector<std::string> &names)
{
    char target[1024];
    for (int i = 1; i <= 256; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "COM%d", i);
        if (QueryDosDeviceA(name, target, sizeof target) != 0)
            names.emplace_back(name);
    }
}

} // namespace vorndl
