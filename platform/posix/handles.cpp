// The handle table, last-error value and errno mapping.
#include "kernel.h"

#include <cerrno>
#include <mutex>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace vornplat {

namespace {

// Slot i holds handle value i + 1, so no handle is NULL and none is -1.
std::mutex table_mutex;
// An emptied slot stays in the vector as a null pointer, so the handles behind it keep their
// values and the vector never shrinks.
std::vector<std::shared_ptr<Object>> table;

// Each thread has its own value, so a failure in one thread can't overwrite the error another is
// about to read.
thread_local DWORD last_error = ERROR_SUCCESS;

// A null handle wraps to SIZE_MAX and -1 gives SIZE_MAX - 1, so both fail the callers' test
// against the table size.
size_t slot_of(HANDLE handle) {
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(handle)) - 1;
}

} // namespace

File::~File() {
    if (fd >= 0)
        ::close(fd);
}

// Takes the lowest empty slot: with handles 1, 2 and 3 open, closing 2 makes the next object
// handle 2 again. The object must not be null, or its slot would still look free and the next call
// would return the same handle.
HANDLE handle_add(std::shared_ptr<Object> object) {
    std::lock_guard<std::mutex> lock(table_mutex);
    size_t slot = 0;
    while (slot < table.size() && table[slot])
        ++slot;
    if (slot == table.size())
        table.emplace_back();
    table[slot] = std::move(object);
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot + 1));
}

// Returns a shared reference, so the object outlives a removal by another thread. An emptied slot
// gives null too.
std::shared_ptr<Object> handle_get(HANDLE handle) {
    std::lock_guard<std::mutex> lock(table_mutex);
    const size_t slot = slot_of(handle);
    if (slot < table.size())
        return table[slot];
    return nullptr;
}

// `accept` runs with the table locked, so it must not call back into the handle functions: a
// std::mutex can't be locked twice by one thread.
bool handle_remove_if(HANDLE handle, bool (*accept)(const Object &)) {
    // Locals are destroyed in reverse order, so this must stay declared ahead of the lock guard.
    std::shared_ptr<Object> removed;  // released after the lock is dropped
    std::lock_guard<std::mutex> lock(table_mutex);
    const size_t slot = slot_of(handle);
    if (slot >= table.size() || !table[slot] || !accept(*table[slot]))
        return false;
    removed.swap(table[slot]);
    return true;
}

DWORD errno_to_error(int err, const char *path) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        if (path) {
            // A missing last component is "file not found"; a missing
            // directory on the way is "path not found", as on Windows.
            std::string dir(path);
            // "/a/b/" must be treated as "/a/b", or the cut below would yield "/a/b" instead of
            // the parent "/a".
            while (dir.size() > 1 && dir.back() == '/')
                dir.pop_back();
            const size_t cut = dir.find_last_of('/');
            if (cut != std::string::npos) {
                // For "/x" the slash itself is kept, since the parent is the root and not an empty
                // path.
                dir.resize(cut == 0 ? 1 : cut);
                struct stat st;
                if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                    return ERROR_PATH_NOT_FOUND;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_INVALID_FUNCTION;
    // EIO, which fault_check can return, ends up here.
    default:
        return ERROR_GEN_FAILURE;
    }
}

void set_errno_error(int err, const char *path) {
    last_error = errno_to_error(err, path);
}

} // namespace vornplat

using namespace vornplat;

extern "C" {

DWORD GetLastError(void) { return last_error; }

// Counts files and searches alike, as both live in this table.
uint32_t vornplat_open_handles(void) {
    std::lock_guard<std::mutex> lock(table_mutex);
    uint32_t open = 0;
    for (const auto &object : table)
        open += object ? 1u : 0u;
    return open;
}

void SetLastError(DWORD code) { last_error = code; }

// Closes File objects and nothing else; a search handle is refused and stays open, since FindClose
// is its counterpart.
BOOL CloseHandle(HANDLE object) {
    if (!handle_remove_if(object, [](const Object &o) {
            return dynamic_cast<const File *>(&o) != nullptr;
        })) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
