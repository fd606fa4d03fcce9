// Rates that have no B-constant (250000, 1000000 on a driver that takes it
// only as a number...): Linux's termios2 with BOTHER carries the rate as a
// number.  Its header clashes with <termios.h>, so it lives in a file of
// its own.
#include "baud.h"

#if __has_include(<asm/termbits.h>) && __has_include(<asm/ioctls.h>)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace vorndl {

int set_any_baud(int fd, uint32_t baud, uint32_t *actual)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    t.c_cflag &= ~(tcflag_t)CBAUD;
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(tcflag_t)(CBAUD << IBSHIFT);   // input rate = output rate
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0)
        return errno;
    // The driver keeps the rate nearest to what it can make: read it back.
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    *actual = t.c_ospeed;
    return 0;
}

int get_baud(int fd, uint32_t *baud)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return errno;
    *baud = t.c_ospeed;
    return 0;
}

} // namespace vorndl

#else

#include <cerrno>

namespace vorndl {

int set_any_baud(int, uint32_t, uint32_t *) { return EINVAL; }
int get_baud(int, uint32_t *) { return EINVAL; }

} // namespace vorndl

#endif
