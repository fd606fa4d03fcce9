// pty_relay - the line of the pseudo-terminal benchmark (scripts/bench_pty.py):
// two pseudo-terminals whose masters are joined by a relay, as two serial
// ports and a null-modem cable.  Prints the two slave paths, one a line, then
// copies whatever arrives on either master to the other until standard input
// closes (or a signal).  Without an argument, or with 0, bytes go as fast as
// they arrive; with a rate (bytes a second, baud/10 for 8N1) each direction
// is paced to it as a UART would send them, a few bytes at a time.  Nothing
// is held back otherwise: bytes that the far side cannot take yet wait in
// the relay and go as soon as it can.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

int open_pty(char *path, size_t size)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, path, size) != 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Way {
    int from, to;
    char buf[65536];
    size_t len = 0, at = 0;
};

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes a paced direction may send at once: a UART's FIFO.
constexpr double kBurst = 16.0;

} // namespace

int main(int argc, char **argv)
{
    const double rate = argc > 1 ? std::atof(argv[1]) : 0.0;
    signal(SIGPIPE, SIG_IGN);
    char a[128], b[128];
    int ma = open_pty(a, sizeof a), mb = open_pty(b, sizeof b);
    if (ma < 0 || mb < 0) {
        std::perror("pty");
        return 1;
    }
    // Keep each slave open here too, so that a program closing its end
    // between two runs does not hang the line up under the other.
    int sa = open(a, O_RDWR | O_NOCTTY), sb = open(b, O_RDWR | O_NOCTTY);
    std::printf("%s\n%s\n", a, b);
    std::fflush(stdout);
    static Way ways[2];
    ways[0].from = ma, ways[0].to = mb;
    ways[1].from = mb, ways[1].to = ma;
    double credit[2] = {0.0, 0.0};
    double last = now_s();
    for (;;) {
        bool waiting = false;   // a paced direction has bytes but no credit yet
        if (rate > 0) {
            double t = now_s();
            for (double &c : credit)
                c = std::min(c + (t - last) * rate, kBurst);
            last = t;
        }
        struct pollfd p[3];
        int n = 0;
        int idx[2];
        for (int w = 0; w < 2; ++w) {
            Way &way = ways[w];
            if (way.len == way.at) {
                p[n] = {way.from, POLLIN, 0};
            } else if (rate <= 0 || credit[w] >= 1.0) {
                p[n] = {way.to, POLLOUT, 0};
            } else {
                waiting = true;
                continue;
            }
            idx[n++] = w;
        }
        p[n++] = {0, POLLIN, 0};
        if (poll(p, (nfds_t)n, waiting ? 1 : -1) < 0 && errno != EINTR)
            return 1;
        if (p[n - 1].revents)
            return 0;   // the script is done with the line
        for (int i = 0; i < n - 1; ++i) {
            Way &way = ways[idx[i]];
            if (!p[i].revents)
                continue;
            if (way.len == way.at) {
                ssize_t r = read(way.from, way.buf, sizeof way.buf);
                if (r <= 0)
                    continue;
                way.len = (size_t)r;
                way.at = 0;
                if (rate > 0)
                    continue;   // sent as the credit comes
            }
            while (way.at < way.len) {
                size_t allow = way.len - way.at;
                if (rate > 0)
                    allow = std::min(allow, static_cast<size_t>(credit[idx[i]]));
                if (allow == 0)
                    break;
                ssize_t w = write(way.to, way.buf + way.at, allow);
                if (w <= 0)
                    break;
                way.at += (size_t)w;
                if (rate > 0)
                    credit[idx[i]] -= static_cast<double>(w);
            }
            if (way.at == way.len)
                way.len = way.at = 0;
        }
    }
    (void)sa;
    (void)sb;
}
