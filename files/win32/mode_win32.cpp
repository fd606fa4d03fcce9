// File modes on Windows: the read-only attribute is all that maps.  A file
// goes out as 0100444 when it is read-only, else 0100644; a received mode
// without the owner's write bit makes the file read-only, and any other
// mode leaves its attributes alone (execute and group/other bits have no
// meaning here).
#include "../files_platform.h"
#include "winapi.h"

namespace {

HANDLE to_handle(int32_t h) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
}

} // namespace

uint32_t xfer_platform_filemode(int32_t handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == -1 || !GetFileInformationByHandle(to_handle(handle), &info))
        return 0;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0100444u : 0100644u;
}

int32_t xfer_platform_setmode(int32_t, const char *path, uint32_t mode) {
    if (!path || (mode & 0200u) != 0)
        return 0;
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return -1;
    return SetFileAttributesA(path, attributes | FILE_ATTRIBUTE_READONLY) ? 0 : -1;
}
