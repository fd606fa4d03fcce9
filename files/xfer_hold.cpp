// Write-behind for a file the library writes front to back (a received
// file): its writes are gathered in storage that the engine provides and
// reach the system in large pieces.  Every other use of the handle writes
// what is held first, so that no caller of the file functions can tell
// the difference, except by the count of system calls.
//
// A hold is named by its file handle: the one open file that value stands
// for until dos_close.  The table is the process's, since dos_close and
// the other functions know only the handle; each hold is used by the one
// thread that runs the transfer writing its file, so only the handle that
// claims a slot is atomic.
#include "winapi.h"
#include "xfer_files.h"
#include "xfer_hold.h"

#include <atomic>
#include <cstring>

namespace {

constexpr int32_t kFree = -1;      // the "no file" handle
constexpr int32_t kClaiming = -2;  // taken, not yet published; no file handle has this value

struct Hold {
    std::atomic<int32_t> handle{kFree};
    uint8_t *storage = nullptr;
    uint32_t capacity = 0;
    uint32_t held = 0;
    uint32_t error = 0;  // set once a write of held bytes failed: its reason
};

// One hold for each transfer that can run at once (one a port).
constexpr size_t kHolds = 64;
Hold g_holds[kHolds];
std::atomic<uint32_t> g_in_use{0};

Hold *find(int32_t handle) {
    if (handle == kFree || handle == kClaiming || g_in_use.load(std::memory_order_acquire) == 0)
        return nullptr;
    for (Hold &h : g_holds)
        if (h.handle.load(std::memory_order_acquire) == handle)
            return &h;
    return nullptr;
}

void release(Hold &h) {
    h.storage = nullptr;
    h.capacity = 0;
    h.held = 0;
    h.error = 0;
    h.handle.store(kFree, std::memory_order_release);
    g_in_use.fetch_sub(1, std::memory_order_acq_rel);
}

// A hold whose write has failed fails every later use, with that reason:
// what it held is lost, and no later success may hide it.
int32_t failed(const Hold &h) {
    xfer_setfileerror(h.error);
    return -1;
}

// n bytes at p written in one call; a short or failed write fails the hold.
int32_t write_all(Hold &h, int32_t handle, const void *p, uint32_t n) {
    if (n == 0)
        return 0;
    if (xfer_write_through(handle, p, static_cast<int32_t>(n)) == static_cast<int32_t>(n))
        return 0;
    const int32_t reason = dos_lasterror();
    h.error = reason != 0 ? static_cast<uint32_t>(reason) : ERROR_GEN_FAILURE;
    return -1;
}

int32_t flush(Hold &h, int32_t handle) {
    if (h.error != 0)
        return failed(h);
    const uint32_t n = h.held;
    h.held = 0;
    return write_all(h, handle, h.storage, n);
}

} // namespace

extern "C" {

int32_t xfer_hold_begin(int32_t handle, void *storage, uint32_t capacity) {
    if (handle == kFree || handle == kClaiming || !storage || capacity == 0)
        return -1;
    if (find(handle))
        return 0;  // held already, by the same file
    for (Hold &h : g_holds) {
        int32_t expected = kFree;
        if (!h.handle.compare_exchange_strong(expected, kClaiming, std::memory_order_acq_rel))
            continue;
        h.storage = static_cast<uint8_t *>(storage);
        h.capacity = capacity;
        h.held = 0;
        h.error = 0;
        g_in_use.fetch_add(1, std::memory_order_acq_rel);
        h.handle.store(handle, std::memory_order_release);
        return 0;
    }
    return -1;
}

int32_t xfer_hold_write(int32_t handle, const void *data, int32_t count) {
    Hold *h = find(handle);
    if (!h)
        return dos_write(handle, data, count);
    if (count < 0 || (!data && count > 0))
        return -1;
    if (h->error != 0)
        return failed(*h);
    const uint32_t n = static_cast<uint32_t>(count);
    if (n > h->capacity - h->held && flush(*h, handle) != 0)
        return -1;
    if (n >= h->capacity)
        return write_all(*h, handle, data, n) == 0 ? count : -1;
    if (n != 0)
        std::memcpy(h->storage + h->held, data, n);
    h->held += n;
    // Never left full: a full hold is written at once, not at the next block.
    if (h->held == h->capacity && flush(*h, handle) != 0)
        return -1;
    return count;
}

int32_t xfer_hold_flush(int32_t handle) {
    Hold *h = find(handle);
    return h ? flush(*h, handle) : 0;
}

int32_t xfer_hold_end(int32_t handle) {
    Hold *h = find(handle);
    if (!h)
        return 0;
    const int32_t r = flush(*h, handle);
    release(*h);
    return r;
}

void xfer_hold_forget(int32_t handle) {
    if (Hold *h = find(handle))
        release(*h);
}

} // extern "C"
