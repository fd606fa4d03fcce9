// Child processes and terminal settings for tests (Linux only).
#include "vorn_proc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

namespace {

// Closes everything from 3 up except keep; 0 to 2 are the child's standard streams. With keep at
// -1 nothing is spared. The limit may be unknown (-1) or huge, so the loop is held to 65536.
void close_others(int keep)
{
    // The child must not hold the test's other pty ends: a peer keeping a
    // master open would hide a hang-up.
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; ++fd)
        if (fd != keep)
            close(fd);
}

// Packs both ways of ending into one number as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

// Returns the child's pid, or -1 with errno set if argv is empty or fork fails. Later failures
// show only in the exit code: 126 for the directory, 127 for the program. The caller has to reap
// the child with vorn_proc_wait or vorn_proc_kill.
extern "C" int vorn_proc_start(const char *const *argv, int io_fd, const char *cwd, const char *const *env,
                               int keep_fd, const char *err_path)
{
    if (!argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    // The child's environment is put together here: after fork() a
    // threaded parent's child may not allocate.
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
        envp.push_back(*e);
    for (const char *const *e = env; e && *e; ++e)
        envp.push_back(const_cast<char *>(*e));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        return (int)pid;

    // Child: only async-signal-safe work until exec, as far as is easy.
    if (io_fd >= 0) {
        // The child expects ordinary blocking input and output. The flag belongs to the open file,
        // not to the descriptor, so the copies at 0 and 1 share the change.
        int fl = fcntl(io_fd, F_GETFL);
        if (fl >= 0)
            fcntl(io_fd, F_SETFL, fl & ~O_NONBLOCK);
        dup2(io_fd, 0);
        dup2(io_fd, 1);
    }
    int err = open(err_path ? err_path : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (err >= 0) {
        dup2(err, 2);
        // If open itself returned 2, that descriptor already is stderr and must stay open.
        if (err > 2)
            close(err);
    }
    if (keep_fd >= 0) {
        // keep_fd has to survive the exec under its own number, so close-on-exec is taken off.
        int fl = fcntl(keep_fd, F_GETFD);
        if (fl >= 0)
            fcntl(keep_fd, F_SETFD, fl & ~FD_CLOEXEC);
    }
    close_others(keep_fd);
    if (cwd && chdir(cwd) != 0)
        _exit(126);
    // Ignored signals stay ignored across exec, so the defaults are restored for the new program.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execvpe(argv[0], const_cast<char *const *>(argv), envp.data());
    // _exit and not exit: the parent's buffered output and exit handlers were copied by fork and
    // must not run twice.
    _exit(127);
}

// Polls every 2 ms, counting naps and not the clock, so the real wait can be longer than
// timeout_ms; 0 means a single look. After a timeout (-1) the child still runs and still has to be
// reaped.
extern "C" int vorn_proc_wait(int pid, int timeout_ms)
{
    struct timespec nap = {0, 2 * 1000 * 1000};
    for (int waited = 0;; waited += 2) {
        int status = 0;
        pid_t r = waitpid((pid_t)pid, &status, WNOHANG);
        if (r == (pid_t)pid)
            return decode(status);
        if (r < 0)
            return errno == ECHILD ? 0 : -1;
        if (waited >= timeout_ms)
            return -1;
        nanosleep(&nap, nullptr);
    }
}

extern "C" void vorn_proc_signal(int pid, int sig)
{
    // kill gives 0 and negative pids a wider meaning, process groups among them, so these are kept
    // out.
    if (pid > 0)
        kill((pid_t)pid, sig);
}

extern "C" void vorn_proc_kill(int pid)
{
    if (pid <= 0)
        return;
    kill((pid_t)pid, SIGKILL);
    int status;
    // Waits without a limit, which reaps the child and leaves no zombie.
    waitpid((pid_t)pid, &status, 0);
}

extern "C" int vorn_sigint(void) { return SIGINT; }
extern "C" int vorn_sigterm(void) { return SIGTERM; }
extern "C" int vorn_sighup(void) { return SIGHUP; }

extern "C" int vorn_tty_open(const char *path)
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal; O_CLOEXEC keeps
    // it out of programs started later.
    return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

extern "C" int vorn_tty_cooked(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    t.c_iflag = ICRNL | IXON | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    // Only size, parity and stop bits are cleared first; the other control flags stay as they
    // were, unlike the input, output and local flags, which are replaced whole.
    t.c_cflag = (t.c_cflag & ~(tcflag_t)(CSIZE | PARENB | CSTOPB)) | CS7 | PARENB | CREAD | HUPCL;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(fd, TCSANOW, &t);
}

extern "C" int vorn_tty_snapshot(int fd, char *text, int size)
{
    struct termios t;
    if (!text || size <= 0 || tcgetattr(fd, &t) != 0)
        return -1;
    int n = snprintf(text, (size_t)size, "iflag=%#x oflag=%#x cflag=%#x lflag=%#x ispeed=%u ospeed=%u cc=",
                     (unsigned)t.c_iflag, (unsigned)t.c_oflag, (unsigned)t.c_cflag, (unsigned)t.c_lflag,
                     (unsigned)cfgetispeed(&t), (unsigned)cfgetospeed(&t));
    // snprintf returns the length it wanted, so n can pass size; the loop then stops and the text
    // stays cut but NUL-terminated. The result is still 0.
    for (int i = 0; i < NCCS && n > 0 && n < size; ++i)
        n += snprintf(text + n, (size_t)(size - n), "%02x", t.c_cc[i]);
    return 0;
}

extern "C" int vorn_tty_speed(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    // Only the output speed is looked at. A speed not listed gives 0, a failed query -1.
    switch (cfgetospeed(&t)) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    case B230400: return 230400;
    default: return 0;
    }
}

extern "C" int vorn_tty_unread(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

extern "C" void vorn_fd_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
