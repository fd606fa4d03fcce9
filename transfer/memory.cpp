// The data buffer allocator: moveable global memory, locked once for its
// whole life, so that the pointer the engines keep stays valid and
// GlobalHandle finds the block again when it is freed.
#include "transfer/xfer_transfer.h"

#include "winapi.h"

extern "C" {

void *xfer_alloc(uint32_t size) {
    HGLOBAL memory = GlobalAlloc(GHND, size);
    if (!memory) return nullptr;
    void *pointer = GlobalLock(memory);
    if (!pointer) GlobalFree(memory);
    return pointer;
}

int32_t xfer_free(void *pointer) {
    if (!pointer) return -1;
    HGLOBAL memory = GlobalHandle(pointer);
    if (!memory) return -1;
    GlobalUnlock(memory);
    return GlobalFree(memory) == nullptr ? 0 : -1;
}

}  // extern "C"
