// Pseudo-terminal helpers for tests: the far end of a serial line.
#include "vorn_pty.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

extern "C" int vorn_pty_open(char *slave_path, int size)
{
    if (!slave_path || size <= 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (grantpt(fd) != 0 || unlockpt(fd) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0 || (int)strlen(name) >= size) {
        close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(slave_path, name);

    // Raw on the master as well, so that nothing the test writes is
    // translated or swallowed on the way to the slave.
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    return fd;
}

extern "C" int vorn_pty_write(int fd, const void *buf, int n)
{
    if (n < 0 || (n > 0 && !buf)) {
        errno = EINVAL;
        return -1;
    }
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    int done = 0;
    int idle_ms = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, (size_t)(n - done));
        if (w > 0) {
            done += (int)w;
            idle_ms = 0;
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        if (idle_ms >= 5000) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, 10);
        idle_ms += 10;
    }
    return done;
}

extern "C" int vorn_pty_read(int fd, void *buf, int n, int timeout_ms)
{
    if (n < 0 || (n > 0 && !buf)) {
        errno = EINVAL;
        return -1;
    }
    if (n == 0)
        return 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    int r;
    do {
        r = poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    if (r == 0)
        return 0;
    ssize_t got = read(fd, buf, (size_t)n);
    if (got > 0)
        return (int)got;
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return -1;
}

extern "C" void vorn_pty_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
