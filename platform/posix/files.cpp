// Files and directories: open, read, write, seek, attributes, times.
#include "kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vornplat {

std::string base_name(const char *path) {
    std::string p(path ? path : "");
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t cut = p.find_last_of('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

DWORD attributes_of(unsigned mode, const std::string &name) {
    DWORD attributes = 0;
    if (S_ISDIR(mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISREG(mode))
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    else
        attributes |= FILE_ATTRIBUTE_SYSTEM;
    if (!(mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name.size() > 1 && name[0] == '.' && name != "..")
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes;
}

} // namespace vornplat

using namespace vornplat;

namespace {

constexpr DWORD kKnownShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// open(2) that never blocks on a FIFO or a device waiting for a peer.
int open_file(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0)
            ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return fd;
}

bool fail(DWORD code) {
    SetLastError(code);
    return false;
}

// The process's umask without changing it: Linux shows it in
// /proc/self/status.  Setting and restoring it (the only portable way)
// would let another thread create a file under a mask of 0 meanwhile, so
// that is the fallback only.
mode_t current_umask() {
    if (FILE *f = std::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned value = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f))
            found = std::sscanf(line, "Umask: %o", &value) == 1;
        std::fclose(f);
        if (found)
            return static_cast<mode_t>(value & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

extern "C" {

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE template_file) {
    (void)security;
    (void)template_file;
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Sharing is checked as Windows checks it but not enforced: POSIX has
    // no mandatory locks.
    if ((access & ~(GENERIC_READ | GENERIC_WRITE)) || (share & ~kKnownShare) ||
        disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    int flags = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY)
                                         : O_RDONLY;
    const mode_t mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    bool existed = false;
    int fd = -1;
    switch (disposition) {
    case CREATE_NEW:
        fd = open_file(path, flags | O_CREAT | O_EXCL, mode);
        break;
    case OPEN_EXISTING:
        fd = open_file(path, flags, 0);
        break;
    case TRUNCATE_EXISTING:
        fd = open_file(path, flags | O_TRUNC, 0);
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // First try to create, so that we know whether the file was there
        // (Windows reports ERROR_ALREADY_EXISTS then).  Retry in case the
        // file comes or goes between the two calls.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = open_file(path, flags | O_CREAT | O_EXCL, mode);
            if (fd >= 0 || errno != EEXIST)
                break;
            fd = open_file(path, flags | (disposition == CREATE_ALWAYS ? O_TRUNC : 0), 0);
            if (fd >= 0)
                existed = true;
            else if (errno != ENOENT)
                break;
        }
        break;
    }
    if (fd < 0) {
        set_errno_error(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<File>();
    file->fd = fd;
    file->access = access;
    HANDLE handle = handle_add(std::move(file));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
    if (read)
        *read = 0;
    auto file = handle_as<File>(handle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    if (overlapped || (!buffer && count))
        return fail(ERROR_INVALID_PARAMETER);
    if (!(file->access & GENERIC_READ))
        return fail(ERROR_ACCESS_DENIED);
    DWORD allowed = count;
    if (const int injected = fault_injected(VORNPLAT_FAULT_READ, &allowed)) {
        set_errno_error(injected);
        return FALSE;
    }
    ssize_t n;
    do {
        n = ::read(file->fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        set_errno_error(errno);
        return FALSE;
    }
    if (read)
        *read = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD count, LPDWORD written,
               LPOVERLAPPED overlapped) {
    if (written)
        *written = 0;
    auto file = handle_as<File>(handle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    if (overlapped || (!buffer && count))
        return fail(ERROR_INVALID_PARAMETER);
    if (!(file->access & GENERIC_WRITE))
        return fail(ERROR_ACCESS_DENIED);
    const char *p = static_cast<const char *>(buffer);
    // An injected fault lets the first `allowed` bytes go to the disk and
    // then fails the write as the system would.
    DWORD allowed = count;
    const int injected = fault_injected(VORNPLAT_FAULT_WRITE, &allowed);
    DWORD done = 0;
    while (done < count) {
        const ssize_t n = done < allowed ? ::write(file->fd, p + done, allowed - done)
                                         : (errno = injected, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            set_errno_error(errno);
            if (done == 0)
                return FALSE;
            break;  // report what was written, and why the rest was not
        }
        done += static_cast<DWORD>(n);
    }
    if (written)
        *written = done;
    return TRUE;
}

DWORD SetFilePointer(HANDLE handle, LONG distance, PLONG distance_high, DWORD method) {
    auto file = handle_as<File>(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    DWORD allowed = 0;
    if (const int injected = fault_injected(VORNPLAT_FAULT_SEEK, &allowed)) {
        set_errno_error(injected);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t offset = distance_high
                         ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(
                                                     *distance_high))
                                                 << 32) |
                                                static_cast<uint32_t>(distance))
                         : static_cast<int64_t>(distance);
    int64_t base;
    struct stat st;
    switch (method) {
    case FILE_BEGIN:
        base = 0;
        break;
    case FILE_CURRENT:
        base = ::lseek(file->fd, 0, SEEK_CUR);
        break;
    case FILE_END:
        base = ::fstat(file->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (base < 0) {
        set_errno_error(errno);
        return INVALID_SET_FILE_POINTER;
    }
    const int64_t target = base + offset;
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the result must fit the 32 bits returned.
    if (!distance_high && target > static_cast<int64_t>(UINT32_MAX - 1)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (::lseek(file->fd, static_cast<off_t>(target), SEEK_SET) < 0) {
        set_errno_error(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high)
        *distance_high = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    // A position whose low part is 0xFFFFFFFF is told from a failure by this.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(target);
}

BOOL FlushFileBuffers(HANDLE handle) {
    auto file = handle_as<File>(handle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    if (::fsync(file->fd) != 0 && errno != EINVAL && errno != EROFS) {
        set_errno_error(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR path) {
    if (!path)
        return fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (::lstat(path, &st) != 0) {
        set_errno_error(errno, path);
        return FALSE;
    }
    // As on Windows: a directory is not a file, and a read-only file stays.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)))
        return fail(ERROR_ACCESS_DENIED);
    if (::unlink(path) != 0) {
        set_errno_error(errno, path);
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileA(LPCSTR existing, LPCSTR new_name) {
    if (!existing || !new_name)
        return fail(ERROR_PATH_NOT_FOUND);
    // Never replaces the target: renameat2 refuses atomically; where the
    // file system cannot do that, a hard link (which refuses an existing
    // name too) and an unlink do the same for files.
    if (::renameat2(AT_FDCWD, existing, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0)
        return TRUE;
    int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
        struct stat st;
        if (::lstat(existing, &st) != 0) {
            err = errno;
        } else if (!S_ISDIR(st.st_mode)) {
            if (::link(existing, new_name) == 0) {
                ::unlink(existing);
                return TRUE;
            }
            err = errno;
        } else if (::lstat(new_name, &st) == 0) {
            err = EEXIST;
        } else if (::rename(existing, new_name) == 0) {
            return TRUE;
        } else {
            err = errno;
        }
    }
    if (err == EEXIST || err == ENOTEMPTY)
        return fail(ERROR_ALREADY_EXISTS);
    set_errno_error(err, err == ENOENT ? existing : nullptr);
    return FALSE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
    (void)security;
    if (!path)
        return fail(ERROR_PATH_NOT_FOUND);
    if (::mkdir(path, 0777) != 0) {
        if (errno == EEXIST)
            return fail(ERROR_ALREADY_EXISTS);
        set_errno_error(errno == ENOENT ? ENOTDIR : errno);  // a parent is missing
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
    if (!path)
        return fail(ERROR_PATH_NOT_FOUND);
    if (::rmdir(path) != 0) {
        if (errno == ENOTDIR)
            return fail(ERROR_DIRECTORY);
        set_errno_error(errno == EEXIST ? ENOTEMPTY : errno, path);
        return FALSE;
    }
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    std::vector<char> cwd(256);
    while (!::getcwd(cwd.data(), cwd.size())) {
        if (errno != ERANGE || cwd.size() > (1u << 20)) {
            set_errno_error(errno);
            return 0;
        }
        cwd.resize(cwd.size() * 2);
    }
    const size_t len = std::strlen(cwd.data());
    if (!buffer || size <= len)
        return static_cast<DWORD>(len + 1);
    std::memcpy(buffer, cwd.data(), len + 1);
    return static_cast<DWORD>(len);
}

DWORD GetFileAttributesA(LPCSTR path) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) {
        set_errno_error(path ? errno : ENOENT, path);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_of(st.st_mode, base_name(path));
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
    struct stat st;
    if (!path || ::stat(path, &st) != 0) {
        set_errno_error(path ? errno : ENOENT, path);
        return FALSE;
    }
    // Only read-only has a POSIX meaning that can be set: the owner write
    // bit.  Hidden, system and archive follow from the name and the type.
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~S_IWUSR) : (mode | S_IWUSR);
    if (mode != (st.st_mode & 07777) && ::chmod(path, mode) != 0) {
        set_errno_error(errno, path);
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileTime(HANDLE handle, FILETIME *creation, FILETIME *access, FILETIME *write) {
    auto file = handle_as<File>(handle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        set_errno_error(errno);
        return FALSE;
    }
    // POSIX keeps no creation time; the last-write time stands in for it.
    if (creation)
        *creation = filetime_from_timespec(st.st_mtim);
    if (access)
        *access = filetime_from_timespec(st.st_atim);
    if (write)
        *write = filetime_from_timespec(st.st_mtim);
    return TRUE;
}

BOOL SetFileTime(HANDLE handle, const FILETIME *creation, const FILETIME *access,
                 const FILETIME *write) {
    (void)creation;  // POSIX cannot set it
    auto file = handle_as<File>(handle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    // Windows asks for write access to change the times; so do we, so that
    // callers behave the same on both systems.
    if (!(file->access & GENERIC_WRITE))
        return fail(ERROR_ACCESS_DENIED);
    // A null pointer, or a time of 0, leaves that time as it is.
    auto pick = [](const FILETIME *ft) {
        struct timespec ts;
        if (!ft || filetime_value(*ft) == 0) {
            ts.tv_sec = 0;
            ts.tv_nsec = UTIME_OMIT;
        } else {
            ts = timespec_from_filetime(*ft);
        }
        return ts;
    };
    const struct timespec times[2] = {pick(access), pick(write)};
    if (::futimens(file->fd, times) != 0) {
        set_errno_error(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL VornGetFileMode(HANDLE handle, DWORD *mode) {
    auto file = handle_as<File>(handle);
    if (!file || !mode)
        return fail(ERROR_INVALID_HANDLE);
    struct stat st;
    if (::fstat(file->fd, &st) != 0) {
        set_errno_error(errno);
        return FALSE;
    }
    *mode = static_cast<DWORD>(st.st_mode);
    return TRUE;
}

BOOL VornSetFileMode(HANDLE handle, DWORD mode) {
    auto file = handle_as<File>(handle);
    if (!file)
        return fail(ERROR_INVALID_HANDLE);
    if (!(file->access & GENERIC_WRITE))
        return fail(ERROR_ACCESS_DENIED);
    const mode_t wanted = static_cast<mode_t>(mode & 0777) & ~current_umask();
    if (::fchmod(file->fd, wanted) != 0) {
        set_errno_error(errno);
        return FALSE;
    }
    return TRUE;
}

} // extern "C"
