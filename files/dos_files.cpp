// The DOS-style file functions (export ordinals 13 to 34) and the directory
// search, each a thin layer over the Win32 kernel calls.  Results: 0 or a
// handle for success, -1 for failure; a refused code costs no platform call.
#include "winapi.h"
#include "xfer_files.h"
#include "files_platform.h"
#include "xfer_hold.h"

#include <cstring>

namespace {

constexpr uint32_t kAttrBits = DOS_ATTR_MASK;  // the five DOS attribute bits
constexpr int32_t kNoHandle = -1;
constexpr uint64_t kTicksPerSecond = 10000000;      // FILETIME counts 100 ns
constexpr uint64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01

HANDLE to_handle(int32_t h) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
}

int32_t from_handle(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? kNoHandle
                                     : static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

// The system's reason for the last file operation of this thread that
// failed (a Win32 error code; the POSIX platform layer maps errno to the
// same codes), so that a caller can say why a transfer hit a file error.
// Searches are not recorded: a name not found is their ordinary answer.
thread_local uint32_t last_file_error = 0;

int32_t failed() {
    const uint32_t code = GetLastError();
    last_file_error = code != 0 ? code : ERROR_GEN_FAILURE;
    return -1;
}

int32_t result(BOOL ok) {
    return ok ? 0 : failed();
}

int32_t handle_result(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? (failed(), kNoHandle) : from_handle(h);
}

// A handle just opened names a new file, whatever was held under its value.
int32_t fresh(int32_t handle) {
    if (handle != kNoHandle)
        xfer_hold_forget(handle);
    return handle;
}

// Length of s within limit bytes, or limit when it holds no NUL there.
int32_t bounded_len(const char *s, int32_t limit) {
    const void *nul = std::memchr(s, 0, static_cast<size_t>(limit));
    return nul ? static_cast<int32_t>(static_cast<const char *>(nul) - s) : limit;
}

} // namespace

extern "C" {

int32_t VORN_API dos_lasterror(void) {
    return static_cast<int32_t>(last_file_error);
}

void xfer_clearfileerror(void) {
    last_file_error = 0;
}

int32_t xfer_filesize64(int32_t handle, uint64_t *size) {
    if (handle == kNoHandle || xfer_hold_flush(handle) != 0)
        return -1;
    LONG high = 0;
    SetLastError(0);
    const DWORD low = SetFilePointer(to_handle(handle), 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0)
        return failed();
    LONG start = 0;
    SetLastError(0);
    if (SetFilePointer(to_handle(handle), 0, &start, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != 0)
        return failed();
    *size = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low;
    return 0;
}

void xfer_setfileerror(uint32_t code) {
    last_file_error = code;
}

void xfer_endsearch(FindRecord *find) {
    if (!find)
        return;
    // Only an opened search holds a platform handle; a record that was set
    // up but never opened (or whose open failed) keeps -1 there.
    if (find->started != 0 && find->find_handle != kNoHandle)
        FindClose(to_handle(find->find_handle));
    find->find_handle = kNoHandle;
    find->started = 1;  // ended: dos_getnextfile answers -1 without a call
}

void xfer_clearsearch(FindRecord *find) {
    find->find_handle = kNoHandle;
    find->started = 1;
}

// Bytes held for the file are written before it closes; when they cannot
// be, the file is closed all the same and the close reports the failure.
int32_t VORN_API dos_close(int32_t handle) {
    if (handle == kNoHandle)
        return -1;
    const int32_t held = xfer_hold_end(handle);
    const int32_t closed = result(CloseHandle(to_handle(handle)));
    return held != 0 ? -1 : closed;
}

int32_t VORN_API dos_commit(int32_t handle) {
    if (handle == kNoHandle || xfer_hold_flush(handle) != 0)
        return -1;
    return result(FlushFileBuffers(to_handle(handle)));
}

int32_t VORN_API dos_create(const char *path, int32_t attribute) {
    static const DWORD attributes[] = {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY,
                                       FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM};
    if (!path || attribute < 0 || attribute > 3)
        return -1;
    return fresh(handle_result(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                           CREATE_NEW, attributes[attribute], nullptr)));
}

int32_t VORN_API dos_createdir(const char *path) {
    return path ? result(CreateDirectoryA(path, nullptr)) : -1;
}

int32_t VORN_API dos_delete(const char *path) {
    return path ? result(DeleteFileA(path)) : -1;
}

int32_t VORN_API dos_deletedir(const char *path) {
    return path ? result(RemoveDirectoryA(path)) : -1;
}

void VORN_API dos_getdate(int32_t *year, int32_t *month, int32_t *day, int32_t *day_of_week) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    if (year) *year = now.wYear;
    if (month) *month = now.wMonth;
    if (day) *day = now.wDay;
    if (day_of_week) *day_of_week = now.wDayOfWeek;
}

void VORN_API dos_gettime(int32_t *hour, int32_t *minute, int32_t *second, int32_t *hundredths) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    if (hour) *hour = now.wHour;
    if (minute) *minute = now.wMinute;
    if (second) *second = now.wSecond;
    if (hundredths) *hundredths = now.wMilliseconds / 10;
}

int32_t VORN_API dos_getdir(char *buffer) {
    if (!buffer)
        return -1;
    // Into a buffer of our own, so that a directory that does not fit
    // leaves the caller's untouched whatever the platform writes.
    char current[256];
    const DWORD n = GetCurrentDirectoryA(sizeof current, current);
    if (n == 0 || n >= sizeof current)
        return -1;
    std::memcpy(buffer, current, n + 1);
    return 0;
}

int32_t VORN_API dos_getfdate(int32_t handle, uint16_t *date, uint16_t *time) {
    if (handle == kNoHandle || !date || !time || xfer_hold_flush(handle) != 0)
        return -1;
    FILETIME written;
    WORD d, t;
    if (!GetFileTime(to_handle(handle), nullptr, nullptr, &written) ||
        !FileTimeToDosDateTime(&written, &d, &t))
        return -1;
    *date = d;
    *time = t;
    return 0;
}

int32_t VORN_API dos_getfileattribute(const char *path, uint32_t *attributes) {
    if (!path || !attributes)
        return -1;
    const DWORD a = GetFileAttributesA(path);
    if (a == INVALID_FILE_ATTRIBUTES)
        return -1;
    *attributes |= a & kAttrBits;  // adds bits, never clears one
    return 0;
}

int32_t VORN_API dos_setfileattribute(const char *path, int32_t attributes) {
    if (!path)
        return -1;
    return result(SetFileAttributesA(path, static_cast<DWORD>(attributes) & kAttrBits));
}

int32_t VORN_API dos_getfiledatetime(const char *path, int32_t *date, int32_t *time) {
    if (date) *date = 0;
    if (time) *time = 0;
    if (!path || !date || !time)
        return -1;
    const int32_t handle = dos_open(path, DOS_OPEN_READ_SHARED);
    if (handle == kNoHandle)
        return -1;
    uint16_t d, t;
    const int32_t r = dos_getfdate(handle, &d, &t);
    dos_close(handle);
    if (r != 0)
        return -1;
    *date = d;
    *time = t;
    return 0;
}

int32_t VORN_API dos_open(const char *path, int32_t mode) {
    static const DWORD access[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
    static const DWORD sharing[] = {0, 0, FILE_SHARE_READ, FILE_SHARE_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE};
    const int32_t a = mode & 0x07;
    const int32_t s = (mode >> 4) & 0x07;
    if (!path || a > 2 || s > 4)
        return -1;
    return fresh(handle_result(CreateFileA(path, access[a], sharing[s], nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr)));
}

int32_t VORN_API dos_read(int32_t handle, void *buffer, int32_t count) {
    if (handle == kNoHandle || count < 0 || (!buffer && count > 0) || xfer_hold_flush(handle) != 0)
        return -1;
    DWORD n = 0;
    if (!ReadFile(to_handle(handle), buffer, static_cast<DWORD>(count), &n, nullptr))
        return failed();
    return static_cast<int32_t>(n);
}

int32_t VORN_API dos_write(int32_t handle, const void *buffer, int32_t count) {
    if (handle == kNoHandle || count < 0 || (!buffer && count > 0) || xfer_hold_flush(handle) != 0)
        return -1;
    return xfer_write_through(handle, buffer, count);
}

int32_t xfer_write_through(int32_t handle, const void *buffer, int32_t count) {
    if (handle == kNoHandle || count < 0 || (!buffer && count > 0))
        return -1;
    DWORD n = 0;
    SetLastError(0);
    if (!WriteFile(to_handle(handle), buffer, static_cast<DWORD>(count), &n, nullptr))
        return failed();
    // A disk file takes every byte unless it is out of room: a short write
    // without a reason of its own is a full disk.
    if (static_cast<int32_t>(n) < count)
        last_file_error = GetLastError() != 0 ? GetLastError() : ERROR_DISK_FULL;
    return static_cast<int32_t>(n);
}

int32_t VORN_API dos_rename(const char *existing_path, const char *new_path) {
    if (!existing_path || !new_path)
        return -1;
    return result(MoveFileA(existing_path, new_path));
}

int32_t VORN_API dos_seek(int32_t handle, int32_t origin, int32_t offset) {
    if (handle == kNoHandle || xfer_hold_flush(handle) != 0)
        return -1;
    const DWORD method = origin == 0 ? FILE_BEGIN : origin == 1 ? FILE_CURRENT : FILE_END;
    // From the start the offset is a position, taken unsigned, so that
    // files of 2 to 4 GiB can be positioned anywhere.
    LONG high = 0;
    SetLastError(0);
    const DWORD at = SetFilePointer(to_handle(handle), offset, method == FILE_BEGIN ? &high : nullptr, method);
    if (at == INVALID_SET_FILE_POINTER && GetLastError() != 0) {
        failed();
        return -1;
    }
    return static_cast<int32_t>(at);
}

int32_t VORN_API dos_setfdate(int32_t handle, int32_t date, int32_t time) {
    if (handle == kNoHandle || xfer_hold_flush(handle) != 0)
        return -1;
    FILETIME written;
    if (!DosDateTimeToFileTime(static_cast<WORD>(date), static_cast<WORD>(time), &written))
        return -1;
    return result(SetFileTime(to_handle(handle), nullptr, nullptr, &written));
}

int32_t VORN_API dos_setfiledatetime(const char *path, int32_t date, int32_t time) {
    if (!path)
        return -1;
    const int32_t handle = dos_open(path, DOS_OPEN_RW_SHARED);
    if (handle == kNoHandle)
        return -1;
    const int32_t r = dos_setfdate(handle, date, time);
    dos_close(handle);
    return r;
}

// Sets the search up; the platform search opens in dos_getnextfile.  The
// old fields are not looked at: a caller's record may hold anything, so an
// open search is ended by its owner (xfer_endsearch), never here.
int32_t VORN_API dos_getfirstfile(FindRecord *find, int32_t mask, const char *pattern) {
    if (!find)
        return -1;
    find->attr_mask = mask & static_cast<int32_t>(kAttrBits);
    find->search_attrib = static_cast<uint8_t>(mask & 0xFF);
    find->find_handle = kNoHandle;
    if (!pattern || bounded_len(pattern, sizeof find->search_path) >=
                        static_cast<int32_t>(sizeof find->search_path)) {
        // A pattern of 256 bytes or more has no room: refused, and the
        // record is left as an ended search.
        find->prefix_len = 0;
        find->search_path[0] = '\0';
        find->started = 1;
        return -1;
    }
    find->prefix_len = xfer_dirprefix(pattern);
    std::strcpy(find->search_path, pattern);
    find->started = 0;
    return dos_getnextfile(find);
}

int32_t VORN_API dos_getnextfile(FindRecord *find) {
    if (!find)
        return -1;
    for (;;) {
        WIN32_FIND_DATAA entry;
        if (find->started == 0) {
            const HANDLE h = FindFirstFileA(find->search_path, &entry);
            find->find_handle = from_handle(h);
            if (find->find_handle == kNoHandle)
                return -1;  // not opened: the next call tries again
            find->started = 1;
        } else {
            if (find->find_handle == kNoHandle)
                return -1;  // ended: its handle is closed already
            if (!FindNextFileA(to_handle(find->find_handle), &entry)) {
                xfer_endsearch(find);
                return -1;
            }
        }

        const uint32_t a = entry.dwFileAttributes & kAttrBits;
        if ((a & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY)) != 0 &&
            (find->attr_mask & static_cast<int32_t>(a)) == 0)
            continue;
        // A name that would not fit after the prefix in search_path (and in
        // the caller's 256-byte name buffer with the same prefix) cannot be
        // named; the entry is skipped and the search goes on.
        const int32_t len = bounded_len(entry.cFileName, sizeof entry.cFileName);
        if (len >= static_cast<int32_t>(sizeof find->found_name) ||
            find->prefix_len + len >= static_cast<int32_t>(sizeof find->search_path))
            continue;

        find->found_size = entry.nFileSizeLow;
        // A last-write time that DOS words cannot hold (before 1980, as
        // st_mtime 0 is; after 2107) is reported as date 0 and time 0, the
        // "no date" of the header builder and of vornxfer_gclose.  Ending
        // the whole search there would silently leave every later file of
        // a batch unsent.
        WORD d = 0, t = 0;
        if (!FileTimeToDosDateTime(&entry.ftLastWriteTime, &d, &t))
            d = t = 0;
        find->found_date = d;
        find->found_time = t;
        std::memcpy(find->search_path + find->prefix_len, entry.cFileName,
                    static_cast<size_t>(len) + 1);
        std::memcpy(find->found_name, entry.cFileName, static_cast<size_t>(len) + 1);
        return 0;
    }
}

// The close of a file that came with a date: the engines' and
// vornxfer_gclose's.  A date or mode that cannot be set does not keep the
// file open.
int32_t xfer_closefile(Ftpcb *record) {
    if (record->file_handle == kNoHandle) return 0;
    // The last bytes go before the date: a write after it would move it.
    const int32_t held = xfer_hold_flush(record->file_handle);
    const uint32_t date = record->file_date & 0xFFFFu;
    const uint32_t time = record->file_time & 0xFFFFu;
    if (date != 0 || time != 0) {
        const uint32_t seconds = xfer_dostounix(date, time);
        if ((record->file_time & XF_TIME_ODD_SECOND) && seconds < 0xFFFFFFFEu) {
            // The odd second has no DOS word: the time is set from the
            // seconds themselves (the words are UTC, as the seconds are).
            const uint64_t ticks = (uint64_t{seconds} + 1 + kUnixEpochSeconds) * kTicksPerSecond;
            FILETIME written;
            written.dwLowDateTime = static_cast<DWORD>(ticks);
            written.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
            SetFileTime(to_handle(record->file_handle), nullptr, nullptr, &written);
        } else {
            dos_setfdate(record->file_handle, static_cast<int32_t>(date),
                         static_cast<int32_t>(time));
        }
    }
    // Only a complete file takes the sender's mode: a partial one must stay
    // writable for the transfer that resumes it (0444 would refuse it).
    if ((record->file_date & XF_DATE_MODE) && (record->flags & XF_FILE_DONE))
        xfer_platform_setmode(record->file_handle, record->filename,
                              (record->file_date >> XF_DATE_MODE_SHIFT) & 0777u);
    const int32_t r = dos_close(record->file_handle);
    record->file_handle = kNoHandle;
    return held != 0 ? -1 : r;
}

int32_t xfer_filetime_seconds(int32_t handle, uint32_t *seconds) {
    FILETIME written;
    if (handle == kNoHandle || !seconds || xfer_hold_flush(handle) != 0 ||
        !GetFileTime(to_handle(handle), nullptr, nullptr, &written))
        return -1;
    const uint64_t ticks = (uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime;
    const uint64_t since1601 = ticks / kTicksPerSecond;
    if (since1601 < kUnixEpochSeconds || since1601 - kUnixEpochSeconds > 0xFFFFFFFFull)
        return -1;
    *seconds = static_cast<uint32_t>(since1601 - kUnixEpochSeconds);
    return 0;
}

} // extern "C"
