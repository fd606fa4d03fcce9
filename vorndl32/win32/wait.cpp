// Waits over several ports (Win32).  Each device offers its wait handle (a
// manual-reset event the system or the device's threads set when something
// happens on it, and that a pump leaves set while a completion waits to be
// collected); a wait over several ports blocks on all of them at once.  A
// port that closes sets its device's event (Device::wake), and the caller
// holds the devices while it waits, so no handle is closed under the wait.
#include "../internal.h"

#include <algorithm>
#include <windows.h>

namespace vorndl {

// The events are reset here only in a look under the port's lock that
// finds the port open (Device::wait_fds), and a close after it sets them
// again: no wake-up is lost, and woken_at is not needed.
bool backend_wait_fds(const WaitFd *fds, int n, uint32_t ms, uint64_t)
{
    HANDLE handles[2 * PORT_COUNT];
    DWORD k = 0;
    for (int i = 0; i < n && k < 2 * PORT_COUNT; ++i) {
        HANDLE h = static_cast<HANDLE>(fds[i].handle);
        if (!h)
            return false;   // a device without a handle: the caller looks in steps
        // A port asked for input and room offers its handle twice.
        if (std::find(handles, handles + k, h) == handles + k)
            handles[k++] = h;
    }
    if (k == 0)
        return false;
    // One system wait takes MAXIMUM_WAIT_OBJECTS handles.  With more ports
    // than that, the others are looked at without waiting first, and the
    // wait on the first ones lasts a millisecond at most.
    DWORD in_first = std::min<DWORD>(k, MAXIMUM_WAIT_OBJECTS);
    if (k > in_first) {
        for (DWORD at = in_first; at < k; at += MAXIMUM_WAIT_OBJECTS) {
            DWORD m = std::min<DWORD>(k - at, MAXIMUM_WAIT_OBJECTS);
            if (WaitForMultipleObjects(m, handles + at, FALSE, 0) < WAIT_OBJECT_0 + m) {
                for (int i = 0; i < n; ++i)
                    fds[i].hit = true;
                return true;
            }
        }
        ms = std::min<uint32_t>(ms, 1);
    }
    WaitForMultipleObjects(in_first, handles, FALSE, ms);
    // Which event woke the wait says little (a pump may have set another
    // one meanwhile): every port offered is looked at again.
    for (int i = 0; i < n; ++i)
        fds[i].hit = true;
    return true;
}

// Nothing to do: a closing port ends the waits on it through its device.
void backend_wake_waiters() {}

} // namespace vorndl
