// Waits over several ports (Win32): the COM backend offers no handle of its
// own to wait on yet, so a wait over several ports looks at them in short
// steps (ports.cpp).
#include "../internal.h"

namespace vorndl {

bool backend_wait_fds(const WaitFd *, int, uint32_t)
{
    return false;
}

void backend_wake_waiters() {}

} // namespace vorndl
