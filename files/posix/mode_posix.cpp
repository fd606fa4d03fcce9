// File modes on POSIX: the permission bits themselves, through the platform
// layer (which keeps set-id and sticky bits out and applies the umask).
#include "../files_platform.h"
#include "winapi.h"

namespace {

HANDLE to_handle(int32_t h) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
}

} // namespace

uint32_t xfer_platform_filemode(int32_t handle) {
    DWORD mode = 0;
    if (handle == -1 || !VornGetFileMode(to_handle(handle), &mode))
        return 0;
    // Only what a peer can use: the file type and the permission bits.
    return mode & 0170777u;
}

int32_t xfer_platform_setmode(int32_t handle, const char *, uint32_t mode) {
    if (handle == -1)
        return -1;
    return VornSetFileMode(to_handle(handle), mode & 0777u) ? 0 : -1;
}
