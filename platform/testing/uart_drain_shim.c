/*
 * uart_drain_shim.c - LD_PRELOAD library for the peer programs of the
 * interop tests.
 *
 * A peer ends with tcdrain() and then tcflush(TCIOFLUSH) before it exits.
 * On a UART tcdrain() returns once the last byte has left the wire; on a
 * pseudo-terminal it returns at once, and the bytes the peer wrote last
 * (the final ACK, say) may be thrown away by the flush or the hang-up of
 * the closing master before our side has read them.  This library makes
 * tcdrain() behave like the UART: it waits until our side has taken every
 * byte out of its input queue.
 *
 * VORN_UART_FD names a descriptor, inherited from the test harness, of the
 * terminal our side reads from.  Its FIONREAD count is the number of bytes
 * the peer wrote that our side has not read yet.  Bytes the peer has just
 * written may still sit in the pty's flip buffer for a moment (not yet
 * counted), so the queue has to stay empty for a short quiet period.  The
 * wait is bounded; after it the real tcdrain() runs.
 *
 * Built for the host's own architecture: the peers are native programs
 * even when the tests are 32-bit.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>

enum {
    POLL_MS = 2,          /* between two looks at the queue */
    QUIET_MS = 40,        /* the queue must stay empty this long */
    LIMIT_MS = 5000       /* never hold the peer longer than this */
};

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void nap_ms(int ms)
{
    struct timespec ts = {0, (long)ms * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void wait_until_read(void)
{
    const char *env = getenv("VORN_UART_FD");
    if (env == NULL || *env == '\0')
        return;
    int fd = atoi(env);
    long long start = now_ms();
    long long empty_since = -1;
    for (;;) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0)
            return; /* the harness has gone: nothing to wait for */
        long long t = now_ms();
        if (waiting > 0) {
            empty_since = -1;
        } else {
            if (empty_since < 0)
                empty_since = t;
            if (t - empty_since >= QUIET_MS)
                return;
        }
        if (t - start >= LIMIT_MS)
            return;
        nap_ms(POLL_MS);
    }
}

int tcdrain(int fd)
{
    int saved = errno;
    wait_until_read();
    errno = saved;
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
