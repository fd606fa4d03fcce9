// Pseudo-terminal helpers for tests: the far end of a serial line.
#include "vorn_pty.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Plays one end of a Linux pseudo-terminal from inside a test and looks at or changes the terminal
// settings at the other. The master descriptor and slave path come from one open call; the write,
// read and close helpers then take that descriptor, while the settings and stdio helpers take a
// path and open it for themselves. Only the stdio pair keeps state between calls: two saved
// descriptors, so a swap must be undone before the next one. Failures come back as -1.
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
    // The name needs room for its terminating NUL: "/dev/pts/3" has 10 characters, so a size of 11
    // is enough and 10 is refused.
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
            // A short write moves the start on: of 5000 bytes with 4096 taken, the next round
            // offers the 904 from offset 4096. Progress also clears the idle count, so the limit
            // is on a stall and not on the whole call.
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
        // A negative time-out would make poll wait forever; here it means just a look.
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
    // End of file (a read of 0) lands here along with the real errors, so that 0 keeps meaning
    // that nothing came in time.
    return -1;
}

extern "C" void vorn_pty_close(int fd)
{
    if (fd >= 0)
        close(fd);
}

extern "C" int vorn_tty_settings(const char *path, int *baud, int *raw_8n1)
{
    if (!path || !baud || !raw_8n1) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct termios t;
    int rc = tcgetattr(fd, &t);
    // Saved because close may change errno.
    int e = errno;
    close(fd);
    if (rc != 0) {
        errno = e;
        return -1;
    }
    static const struct {
        speed_t code;
        int bps;
    } rates[] = {
        {B300, 300},       {B1200, 1200},     {B2400, 2400},     {B4800, 4800},
        {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
        {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    speed_t sp = cfgetospeed(&t);
    *baud = 0;
    // The B constants are codes, not necessarily the rates themselves, hence the table; without a
    // match the rate stays 0.
    for (const auto &r : rates)
        if (r.code == sp)
            *baud = r.bps;
    bool raw = !(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) &&
               !(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK)) &&
               !(t.c_oflag & OPOST);
    // CSIZE is a field of several bits, so it is masked and compared as a whole. The receiver must
    // be enabled (CREAD) too.
    bool eight_n1 = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & (PARENB | CSTOPB | CRTSCTS)) &&
                    (t.c_cflag & CREAD);
    *raw_8n1 = raw && eight_n1;
    return 0;
}

extern "C" int vorn_tty_cook(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct termios t;
    int rc = tcgetattr(fd, &t);
    if (rc == 0) {
        t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
        t.c_iflag |= ICRNL | IXON;
        t.c_oflag |= OPOST | ONLCR;
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        rc = tcsetattr(fd, TCSANOW, &t);
    }
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

namespace {
// -1 means nothing is saved; a saved input also marks a swap as in force.
int g_saved_in = -1, g_saved_out = -1;
}

extern "C" int vorn_stdio_swap(const char *path)
{
    if (!path || g_saved_in >= 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    // Text still buffered would otherwise come out on the new terminal.
    fflush(stdout);
    g_saved_in = dup(0);
    g_saved_out = dup(1);
    if (g_saved_in < 0 || g_saved_out < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0) {
        int e = errno;
        close(fd);
        // Undoes whichever steps succeeded, as each descriptor is put back only if it was saved.
        vorn_stdio_restore();
        errno = e;
        return -1;
    }
    close(fd);
    return 0;
}

extern "C" int vorn_stdio_restore(void)
{
    int rc = 0;
    if (g_saved_in >= 0) {
        // A failure here stays in the result even when the output is restored well.
        rc |= dup2(g_saved_in, 0) < 0 ? -1 : 0;
        close(g_saved_in);
        g_saved_in = -1;
    }
    if (g_saved_out >= 0) {
        rc |= dup2(g_saved_out, 1) < 0 ? -1 : 0;
        close(g_saved_out);
        g_saved_out = -1;
    }
    return rc;
}
