// Global memory: zero-filled blocks that the allocator knows, so that a
// pointer it did not hand out (or has taken back) is refused, not freed.
#include "kernel.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

using namespace vornplat;

namespace {

struct Block {
    void *data = nullptr;
    bool moveable = false;
    unsigned locks = 0;
};

// A fixed block's handle is its pointer.  A moveable block's handle is the
// address of its Block record, which no data pointer can equal.
std::mutex memory_mutex;
std::unordered_map<const void *, Block *> by_handle;
std::unordered_map<const void *, Block *> by_pointer;

HGLOBAL handle_of(Block *b) {
    return b->moveable ? static_cast<HGLOBAL>(b) : b->data;
}

Block *find_handle(HGLOBAL h) {
    auto it = by_handle.find(h);
    return it == by_handle.end() ? nullptr : it->second;
}

} // namespace

extern "C" {

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    DWORD ignored = 0;
    if (fault_injected(VORNPLAT_FAULT_ALLOC, &ignored) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Every block is zero-filled, GMEM_ZEROINIT or not.
    void *data = std::calloc(bytes ? bytes : 1, 1);
    Block *b = data ? new (std::nothrow) Block : nullptr;
    if (!b) {
        std::free(data);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    b->data = data;
    b->moveable = (flags & GMEM_MOVEABLE) != 0;
    std::lock_guard<std::mutex> lock(memory_mutex);
    by_pointer[data] = b;
    by_handle[handle_of(b)] = b;
    return handle_of(b);
}

LPVOID GlobalLock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    Block *b = find_handle(memory);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (b->moveable)
        ++b->locks;
    return b->data;
}

BOOL GlobalUnlock(HGLOBAL memory) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    Block *b = find_handle(memory);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // TRUE while still locked; FALSE with no error once unlocked.
    if (b->locks == 0) {
        SetLastError(b->moveable ? ERROR_NOT_LOCKED : ERROR_SUCCESS);
        return FALSE;
    }
    if (--b->locks > 0)
        return TRUE;
    SetLastError(ERROR_SUCCESS);
    return FALSE;
}

HGLOBAL GlobalHandle(LPCVOID pointer) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    auto it = by_pointer.find(pointer);
    if (it != by_pointer.end())
        return handle_of(it->second);
    if (Block *b = find_handle(const_cast<void *>(pointer)))
        return handle_of(b);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

uint32_t vornplat_global_blocks(void) {
    std::lock_guard<std::mutex> lock(memory_mutex);
    return static_cast<uint32_t>(by_handle.size());
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    if (!memory)
        return nullptr;
    Block *b;
    {
        std::lock_guard<std::mutex> lock(memory_mutex);
        b = find_handle(memory);
        if (!b) {
            SetLastError(ERROR_INVALID_HANDLE);
            return memory;
        }
        by_handle.erase(memory);
        by_pointer.erase(b->data);
    }
    std::free(b->data);
    delete b;
    return nullptr;
}

} // extern "C"
