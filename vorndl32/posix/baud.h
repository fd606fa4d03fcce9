// Any line rate a POSIX driver takes, beyond the B-constants.
#ifndef VORNDL32_POSIX_BAUD_H
#define VORNDL32_POSIX_BAUD_H

#include <cstdint>

namespace vorndl {

// Sets fd's input and output rate to baud as a number (Linux termios2,
// BOTHER) and gives the rate the driver settled on.  0, or an errno
// (EINVAL where the system has no such call).
int set_any_baud(int fd, uint32_t baud, uint32_t *actual);
// The output rate fd has now, as a number.  0 or an errno.
int get_baud(int fd, uint32_t *baud);

// Whether a rate the driver settled on is the one asked for: within 2 %,
// the error a UART still takes (a divisor rounds the rate).
inline bool baud_close_enough(uint32_t asked, uint32_t actual)
{
    const uint64_t diff = asked > actual ? asked - actual : actual - asked;
    return diff * 50 <= asked;
}

} // namespace vorndl

#endif
