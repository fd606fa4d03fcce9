// The rate a terminal has as a number (termios2), in a file of its own:
// the kernel's termios2 header clashes with <termios.h>.
#include "pty_baud.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

long pty_output_rate(int fd)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    return (long)t.c_ospeed;
}
