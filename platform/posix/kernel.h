// kernel.h - what the POSIX kernel files share: the handle table, the
// last-error helpers and the FILETIME conversions.
#ifndef VORN_PLATFORM_POSIX_KERNEL_H
#define VORN_PLATFORM_POSIX_KERNEL_H

#include "winapi.h"
#include "vornplat_testing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <time.h>

namespace vornplat {

// Everything a handle can stand for.  The descriptor (or the search state)
// is released when the last user lets go of the object, so a handle closed
// by one thread while another is still inside ReadFile does not leave that
// thread with a recycled descriptor.
struct Object {
    virtual ~Object() = default;
};

struct File : Object {
    int fd = -1;
    DWORD access = 0;  // GENERIC_READ / GENERIC_WRITE as asked at open
    ~File() override;
};


// Handles are small integers in one process-wide table.
HANDLE handle_add(std::shared_ptr<Object> object);
std::shared_ptr<Object> handle_get(HANDLE handle);
// Removes the handle when it holds an object that `accept` takes; the
// object itself is released once no caller uses it any more.
bool handle_remove_if(HANDLE handle, bool (*accept)(const Object &));

template <typename T>
std::shared_ptr<T> handle_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(handle_get(handle));
}

// Sets the last error from errno (or from a given errno value).  For ENOENT
// the path tells ERROR_FILE_NOT_FOUND from ERROR_PATH_NOT_FOUND.
void set_errno_error(int err, const char *path = nullptr);
DWORD errno_to_error(int err, const char *path = nullptr);

// 100 ns since 1601 <-> struct timespec (seconds since 1970).
uint64_t filetime_value(const FILETIME &ft);
FILETIME filetime_from_value(uint64_t value);
FILETIME filetime_from_timespec(const struct timespec &ts);
struct timespec timespec_from_filetime(const FILETIME &ft);

// The five attribute bits of a file, from its stat data and its name.
DWORD attributes_of(unsigned mode, const std::string &name);

// The last component of a path (trailing '/' ignored).
std::string base_name(const char *path);

// Fault injection (vornplat_testing.h).  The file calls look at the plan
// pointer only; with a plan set, fault_check counts the call and returns 0
// to go on, or the errno value the call fails with.  *count is then what
// may still be done before the failure (part of a short write, else 0).
extern std::atomic<VornplatFaultPlan *> fault_plan;
int fault_check(int kind, DWORD *count);
inline int fault_injected(int kind, DWORD *count) {
    return fault_plan.load(std::memory_order_relaxed) ? fault_check(kind, count) : 0;
}

} // namespace vornplat

#endif
