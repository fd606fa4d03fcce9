// UUCP lock files: LCK..<name> holding the owner's process id as ten
// decimal digits and a newline (the HDB form every current program reads).
#include "lock.h"
#include "../internal.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vorndl {

std::string lock_name(const char *device)
{
    std::string path = device ? device : "";
    char resolved[PATH_MAX];
    if (device && realpath(device, resolved))
        path = resolved;
    std::string name;
    if (path.compare(0, 5, "/dev/") == 0) {
        name = path.substr(5);
        for (char &c : name)
            if (c == '/')
                c = '_';
    } else {
        const size_t cut = path.find_last_of('/');
        name = cut == std::string::npos ? path : path.substr(cut + 1);
    }
    return "LCK.." + name;
}

namespace {

// The process id in a lock file: 0 when there is none to read (empty, a
// file being written right now, or not a lock of the known form).
long lock_owner(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[32] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char *end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    return end != text && pid > 0 ? pid : 0;
}

} // namespace

int32_t lock_device(const char *device, DeviceLock &lock)
{
    lock.path.clear();
    const std::string dir = lock_directory();
    const std::string path = dir + "/" + lock_name(device);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            char text[16];
            const int len = std::snprintf(text, sizeof text, "%10ld\n", (long)getpid());
            const bool written = write(fd, text, (size_t)len) == len;
            close(fd);
            if (!written) {
                unlink(path.c_str());
                return 0;   // a full disk: no lock file, as if none could be made
            }
            lock.path = path;
            return 0;
        }
        if (errno != EEXIST)
            return 0;   // no lock directory of ours: the device's own exclusion still holds
        const long pid = lock_owner(path);
        if (pid > 0 && pid != (long)getpid() && kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
            unlink(path.c_str());   // its owner is gone
            continue;
        }
        char detail[PATH_MAX + 64];
        if (pid == (long)getpid())
            std::snprintf(detail, sizeof detail, "this program has it open already (%s)", path.c_str());
        else if (pid > 0)
            std::snprintf(detail, sizeof detail, "process %ld holds %s", pid, path.c_str());
        else
            std::snprintf(detail, sizeof detail, "%s is held", path.c_str());
        set_busy_detail(detail);
        return PORT_ERR_DEVICE_BUSY;
    }
    set_busy_detail(path + " keeps coming back");
    return PORT_ERR_DEVICE_BUSY;
}

void unlock_device(DeviceLock &lock)
{
    if (lock.path.empty())
        return;
    // Only a lock that is still ours: somebody may have broken and retaken it.
    if (lock_owner(lock.path) == (long)getpid())
        unlink(lock.path.c_str());
    lock.path.clear();
}

} // namespace vorndl
