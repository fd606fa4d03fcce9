// Whether standard error is a terminal the progress line may be drawn on
// (POSIX).  The tool asks the system nothing directly: the process's own
// descriptor links name what each standard stream is.
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "cli_internal.h"

namespace fs = std::filesystem;

namespace vornxfer {

namespace {

std::optional<std::string> stream_target(int fd)
{
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec)
        return std::nullopt;
    return target.string();
}

bool is_terminal(const std::string &path)
{
    return path.starts_with("/dev/pts/") || path.starts_with("/dev/tty") || path == "/dev/console";
}

} // namespace

// A tty keeps the default queues: its calls are cheap, and a deeper queue
// only delays the sender's answer to the receiver.
int32_t device_queue()
{
    return 0;
}

bool stderr_is_terminal()
{
    auto err = stream_target(2);
    return err && is_terminal(*err);
}

bool stderr_is_stdio_line()
{
    auto err = stream_target(2);
    if (!err || !is_terminal(*err))
        return false;
    auto in = stream_target(0), out = stream_target(1);
    return (in && *in == *err) || (out && *out == *err);
}

namespace {

// The self-pipe of the interrupt watcher: write() is safe in a handler.
int g_wake[2] = {-1, -1};

} // namespace

void interrupt_wake_open()
{
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        g_wake[0] = g_wake[1] = -1;
}

void interrupt_wake_give()
{
    const int saved = errno;   // a handler must leave errno as it found it
    if (g_wake[1] >= 0) {
        char b = 1;
        ssize_t r = write(g_wake[1], &b, 1);   // a full pipe is awake anyway
        (void)r;
    }
    errno = saved;
}

void interrupt_wake_wait()
{
    if (g_wake[0] < 0) {
        // No pipe: look now and then.
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        return;
    }
    struct pollfd pfd = {g_wake[0], POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    char buf[16];
    while (read(g_wake[0], buf, sizeof buf) > 0) {
    }
}

void interrupt_wake_close()
{
    for (int &fd : g_wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

} // namespace vornxfer
