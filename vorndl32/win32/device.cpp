// Win32 backend: COM ports.
//
// Reads never block: COMMTIMEOUTS with ReadIntervalTimeout = MAXDWORD and
// the other read values 0 make ReadFile return at once with what the
// driver holds.  Writes are only handed to the driver in pieces that fit
// its output buffer (ClearCommError tells what it still holds), so the
// driver never makes us wait either.
#include "../internal.h"

#include <algorithm>
#include <cstdio>
#include <windows.h>

namespace vorndl {

namespace {

class ComDevice : public Device {
public:
    ComDevice(HANDLE h, uint32_t driver_tx) : h_(h), driver_tx_(driver_tx) {}
    ~ComDevice() override { CloseHandle(h_); }

    void pump(Port &p) override
    {
        DWORD errors = 0;
        COMSTAT st{};
        if (!ClearCommError(h_, &errors, &st)) {
            p.line_ok = false;
            return;
        }
        if (errors & CE_OVERRUN)
            ++p.overruns;
        while (p.rx.room() > 0) {
            uint32_t n;
            uint8_t *dst = p.rx.free_run(&n);
            DWORD got = 0;
            if (!ReadFile(h_, dst, n, &got, nullptr)) {
                p.line_ok = false;
                return;
            }
            if (got == 0)
                break;
            p.rx.commit(got);
        }
        pending_ = st.cbOutQue;
        while (!p.tx.empty()) {
            uint32_t n;
            const uint8_t *src = p.tx.front_run(&n);
            uint32_t fits = driver_tx_ > pending_ ? driver_tx_ - pending_ : 0;
            n = std::min(n, fits);
            if (n == 0)
                break;
            DWORD put = 0;
            if (!WriteFile(h_, src, n, &put, nullptr)) {
                p.line_ok = false;
                return;
            }
            if (put == 0)
                break;
            p.tx.drop(put);
            pending_ += put;
        }
    }

    uint32_t driver_pending() override
    {
        DWORD errors = 0;
        COMSTAT st{};
        if (ClearCommError(h_, &errors, &st))
            pending_ = st.cbOutQue;
        return pending_;
    }

    void purge(int mode) override
    {
        DWORD flags = 0;
        if (mode != PURGE_TX)
            flags |= PURGE_RXCLEAR | PURGE_RXABORT;
        if (mode != PURGE_RX)
            flags |= PURGE_TXCLEAR | PURGE_TXABORT;
        PurgeComm(h_, flags);
    }

private:
    HANDLE h_;
    uint32_t driver_tx_;
    uint32_t pending_ = 0;
};

} // namespace

int32_t backend_open_device(const char *path, int32_t baud, uint32_t rxq, uint32_t txq,
                            std::unique_ptr<Device> &out)
{
    char name[280];
    // "COM10" and above only open through the device namespace.
    if (std::strncmp(path, "\\\\.\\", 4) == 0)
        std::snprintf(name, sizeof name, "%s", path);
    else
        std::snprintf(name, sizeof name, "\\\\.\\%s", path);
    HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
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
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        ok = SetCommState(h, &dcb) != 0 && SetCommTimeouts(h, &to) != 0;
    }
    if (!ok) {
        DWORD e = GetLastError();
        CloseHandle(h);
        return PORT_ERR_SYSTEM + (int32_t)e;
    }
    out = std::make_unique<ComDevice>(h, txq);
    return 0;
}

int32_t backend_open_stdio(std::unique_ptr<Device> &)
{
    return PORT_ERR_SYSTEM + ERROR_NOT_SUPPORTED;
}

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
