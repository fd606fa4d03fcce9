// Whether standard error is a console the progress line may be drawn on
// (Windows).
#include <atomic>

#include "cli_internal.h"
#include "winapi.h"

namespace vornxfer {

// Queues of 64 KiB on a COM port: each read and write of the system then
// moves many of the engine's pieces (a COM driver's call is dear, and
// under Wine each one is an asynchronous round trip).
int32_t device_queue()
{
    return 65536;
}

bool stderr_is_terminal()
{
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
           GetConsoleMode(h, &mode) != 0;
}

// Standard input and output are no line on Windows.
bool stderr_is_stdio_line()
{
    return false;
}

namespace {

// The console's control handler runs on a thread of its own, so the
// watcher can block on a plain atomic wait.
std::atomic<unsigned> g_wake_count{0};
unsigned g_wake_seen = 0;

} // namespace

void interrupt_wake_open()
{
    g_wake_seen = g_wake_count.load();
}

void interrupt_wake_give()
{
    g_wake_count.fetch_add(1);
    g_wake_count.notify_all();
}

void interrupt_wake_wait()
{
    g_wake_count.wait(g_wake_seen);
    g_wake_seen = g_wake_count.load();
}

void interrupt_wake_close() {}

} // namespace vornxfer
