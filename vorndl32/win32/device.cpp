// Win32 backend: COM ports.
//
// Nothing here may make the caller wait for the line.  The port is opened
// for overlapped I/O:
// - reads: COMMTIMEOUTS with ReadIntervalTimeout = MAXDWORD and the other
//   read values 0 make a read complete at once with what the driver holds;
//   should a driver still leave one pending, it is cancelled and whatever
//   it collected is kept.
// - writes: the standard serial driver completes a write only when its
//   bytes have left the UART, so a plain WriteFile would block for the
//   whole block at low baud rates.  One overlapped write is kept in flight
//   from a buffer of the transmit queue's size; its bytes count as waiting
//   to be sent until the driver reports them gone.  Write time-outs are off:
//   with flow control off a UART always drains.
// - every call into the driver is dear (under Wine about a millisecond):
//   status queries, reads and writes of the port ask the driver nothing;
//   the staged output is handed over in one write when enough is staged,
//   when it has waited long enough, or at a wait (flush); the driver's
//   errors and input are collected by pump, which the waits run.
#include "../internal.h"

#include <algorithm>
#include <cstdio>
#include <windows.h>

namespace vorndl {

namespace {

class ComDevice : public Device {
public:
    ComDevice(HANDLE h, HANDLE read_event, HANDLE write_event, uint32_t chunk, uint32_t baud)
        : h_(h), rev_(read_event), wev_(write_event), wbuf_(chunk), baud_(baud ? baud : 9600)
    {
    }

    ~ComDevice() override
    {
        if (writing_) {
            // Let the block in flight leave (as long as it needs at the line
            // rate, and a second more), then give up on it.
            DWORD ms = (DWORD)((uint64_t)wlen_ * 10000u / baud_ + 1000u);
            if (WaitForSingleObject(wev_, ms) != WAIT_OBJECT_0)
                CancelIoEx(h_, &wov_);
            DWORD n = 0;
            GetOverlappedResult(h_, &wov_, &n, TRUE);
        }
        CloseHandle(h_);
        CloseHandle(rev_);
        CloseHandle(wev_);
    }

    void pump(Port &p) override
    {
        DWORD errors = 0;
        COMSTAT st{};
        ++system_calls;
        if (!ClearCommError(h_, &errors, &st)) {
            p.line_ok = false;
            return;
        }
        if (errors & (CE_OVERRUN | CE_RXOVER))
            ++p.overruns;
        if (errors & (CE_OVERRUN | CE_RXOVER | CE_FRAME | CE_RXPARITY | CE_BREAK))
            ++p.errors_since_query;

        while (p.rx.room() > 0) {
            uint32_t n;
            uint8_t *dst = p.rx.free_run(&n);
            DWORD got = 0;
            if (!read_now(dst, n, &got)) {
                p.line_ok = false;
                return;
            }
            if (got == 0)
                break;
            p.rx.commit(got);
        }

        bool was_writing = writing_;
        if (!finish_write(false)) {
            p.line_ok = false;
            return;
        }
        if (!writing_ && !p.tx.empty()) {
            uint32_t n = std::min<uint32_t>(p.tx.size(), (uint32_t)wbuf_.size());
            p.tx.pop(wbuf_.data(), n);
            if (!start_write(n)) {
                p.line_ok = false;
                return;
            }
            was_writing = false;
        }
        // The driver's count of what it still has to send, where it knows
        // it for the write we have in flight; otherwise the whole block.
        if (!writing_)
            pending_ = 0;
        else if (was_writing && st.cbOutQue > 0 && st.cbOutQue <= wlen_)
            pending_ = st.cbOutQue;
        else
            pending_ = wlen_;
    }

    // Starts a write of what is staged when none is in flight; a write in
    // flight is only looked at (one call), not waited for.
    void flush(Port &p) override
    {
        if (!finish_write(false)) {
            p.line_ok = false;
            return;
        }
        if (writing_) {
            // Still busy with the last piece: what is staged goes with the
            // next one, at the next wait or once this one is done.
            p.flush_blocked_until = clock_now_us() + STAGE_AGE_US;
            return;
        }
        pending_ = 0;
        if (p.tx.empty())
            return;
        uint32_t n = std::min<uint32_t>(p.tx.size(), (uint32_t)wbuf_.size());
        p.tx.pop(wbuf_.data(), n);
        if (!start_write(n)) {
            p.line_ok = false;
            return;
        }
        pending_ = writing_ ? wlen_ : 0;
    }

    // Brought up to date by pump and flush.
    uint32_t driver_pending() override { return pending_; }

    // Waits in steps of 1 ms: the caller pumps the port between them.  A
    // wait on the driver (WaitCommEvent) would wake sooner, but only with
    // a second overlapped operation in flight beside the reads and writes.
    void wait_io(bool, bool, uint32_t ms) override
    {
        if (ms > 0)
            Sleep(1);
    }

    void purge(int mode) override
    {
        DWORD flags = 0;
        if (mode != PURGE_TX)
            flags |= PURGE_RXCLEAR | PURGE_RXABORT;
        if (mode != PURGE_RX)
            flags |= PURGE_TXCLEAR | PURGE_TXABORT;
        PurgeComm(h_, flags);
        if (mode != PURGE_RX) {
            // The write in flight is aborted: collect it now.
            finish_write(true);
            writing_ = false;
            pending_ = 0;
        }
    }

private:
    // Reads what the driver holds, up to n bytes, without waiting.
    bool read_now(uint8_t *dst, uint32_t n, DWORD *got)
    {
        OVERLAPPED ov{};
        ov.hEvent = rev_;
        ResetEvent(rev_);
        *got = 0;
        ++system_calls;
        if (ReadFile(h_, dst, n, nullptr, &ov))
            return GetOverlappedResult(h_, &ov, got, FALSE) != 0;
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        if (GetOverlappedResult(h_, &ov, got, FALSE))
            return true;
        if (GetLastError() != ERROR_IO_INCOMPLETE)
            return false;
        // Not complete at once after all: cancel it and keep what it got.
        CancelIoEx(h_, &ov);
        if (GetOverlappedResult(h_, &ov, got, TRUE))
            return true;
        return GetLastError() == ERROR_OPERATION_ABORTED;
    }

    bool start_write(uint32_t n)
    {
        wov_ = OVERLAPPED{};
        wov_.hEvent = wev_;
        ResetEvent(wev_);
        wlen_ = n;
        ++system_calls;
        ++system_writes;
        if (WriteFile(h_, wbuf_.data(), n, nullptr, &wov_)) {
            DWORD put = 0;
            GetOverlappedResult(h_, &wov_, &put, FALSE);
            writing_ = false;
            return true;
        }
        if (GetLastError() != ERROR_IO_PENDING)
            return false;
        writing_ = true;
        return true;
    }

    // Notes the end of the write in flight; false on a device error.
    bool finish_write(bool wait)
    {
        if (!writing_)
            return true;
        DWORD put = 0;
        ++system_calls;
        if (GetOverlappedResult(h_, &wov_, &put, wait ? TRUE : FALSE)) {
            writing_ = false;
            return true;
        }
        DWORD e = GetLastError();
        if (e == ERROR_IO_INCOMPLETE)
            return true;
        writing_ = false;
        return e == ERROR_OPERATION_ABORTED;   // a purge
    }

    HANDLE h_, rev_, wev_;
    std::vector<uint8_t> wbuf_;
    uint32_t baud_;
    OVERLAPPED wov_{};
    bool writing_ = false;
    uint32_t wlen_ = 0;
    uint32_t pending_ = 0;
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
    SetupComm(h, rxq, txq);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS to{};
    to.ReadIntervalTimeout = MAXDWORD;
    bool ok = GetCommState(h, &dcb) != 0;
    if (ok) {
        dcb.BaudRate = (DWORD)baud;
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
        ok = SetCommState(h, &dcb) != 0 && SetCommTimeouts(h, &to) != 0;
    }
    HANDLE rev = nullptr, wev = nullptr;
    if (ok) {
        rev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        wev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ok = rev && wev;
    }
    if (!ok) {
        DWORD e = GetLastError();
        if (rev)
            CloseHandle(rev);
        if (wev)
            CloseHandle(wev);
        CloseHandle(h);
        return PORT_ERR_SYSTEM + (int32_t)e;
    }
    out = std::make_unique<ComDevice>(h, rev, wev, txq, (uint32_t)baud);
    return 0;
}

int32_t backend_open_stdio(std::unique_ptr<Device> &)
{
    return PORT_ERR_SYSTEM + ERROR_NOT_SUPPORTED;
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
