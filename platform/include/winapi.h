/*
 * winapi.h - the Win32 kernel functions the library calls, by their own
 * names.  On Windows they are the system's.  On POSIX hosts the platform
 * layer provides them (platform/posix), with our own declarations below,
 * written from what the library needs of them.
 *
 * POSIX mapping: '/' separates local paths; '*' and '?' match in the last
 * component (case-sensitive, "*.*" matches every name); read-only = no
 * owner write bit, hidden = name starts with '.', system = neither a regular
 * file nor a directory, archive = a regular file; times are st_mtime in UTC;
 * sharing modes are checked but not enforced; handles are small integers;
 * global memory is zero-filled and known to the allocator.
 */
#ifndef VORN_WINAPI_H
#define VORN_WINAPI_H

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

/* Separators of local paths, for the one directory-prefix helper. */
#define VORN_PATH_SEPARATORS "\\:"

#else /* POSIX */

#include <stddef.h>
#include <stdint.h>

#define VORN_PATH_SEPARATORS "/"

#define WINAPI

typedef int            BOOL;
typedef uint8_t        BYTE;
typedef uint16_t       WORD;
typedef uint32_t       DWORD;
typedef int32_t        LONG;
typedef uint32_t       UINT;
typedef size_t         SIZE_T;
typedef void          *HANDLE;
typedef void          *HGLOBAL;
typedef void          *LPVOID;
typedef const void    *LPCVOID;
typedef char          *LPSTR;
typedef const char    *LPCSTR;
typedef DWORD         *LPDWORD;
typedef WORD          *LPWORD;
typedef LONG          *PLONG;
typedef void          *LPSECURITY_ATTRIBUTES;
typedef void          *LPOVERLAPPED;

#define TRUE  1
#define FALSE 0
#define MAX_PATH 260

#define INVALID_HANDLE_VALUE     ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES  ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)0xFFFFFFFF)

#define GENERIC_READ   0x80000000u
#define GENERIC_WRITE  0x40000000u
#define FILE_SHARE_READ   0x00000001u
#define FILE_SHARE_WRITE  0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY  0x00000001u
#define FILE_ATTRIBUTE_HIDDEN    0x00000002u
#define FILE_ATTRIBUTE_SYSTEM    0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE   0x00000020u
#define FILE_ATTRIBUTE_NORMAL    0x00000080u

#define FILE_BEGIN   0
#define FILE_CURRENT 1
#define FILE_END     2

#define GMEM_FIXED    0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND          (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR          (GMEM_FIXED | GMEM_ZEROINIT)

#define ERROR_SUCCESS               0
#define ERROR_INVALID_FUNCTION      1
#define ERROR_FILE_NOT_FOUND        2
#define ERROR_PATH_NOT_FOUND        3
#define ERROR_TOO_MANY_OPEN_FILES   4
#define ERROR_ACCESS_DENIED         5
#define ERROR_INVALID_HANDLE        6
#define ERROR_NOT_ENOUGH_MEMORY     8
#define ERROR_NOT_SAME_DEVICE       17
#define ERROR_NO_MORE_FILES         18
#define ERROR_GEN_FAILURE           31
#define ERROR_SHARING_VIOLATION     32
#define ERROR_FILE_EXISTS           80
#define ERROR_INVALID_PARAMETER     87
#define ERROR_DISK_FULL             112
#define ERROR_NEGATIVE_SEEK         131
#define ERROR_DIR_NOT_EMPTY         145
#define ERROR_NOT_LOCKED            158
#define ERROR_ALREADY_EXISTS        183
#define ERROR_FILENAME_EXCED_RANGE  206
#define ERROR_DIRECTORY             267

/* 100-nanosecond intervals since 1601-01-01 UTC. */
typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;

typedef struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME;

typedef struct WIN32_FIND_DATAA {
    DWORD    dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD    nFileSizeHigh;
    DWORD    nFileSizeLow;
    DWORD    dwReserved0;
    DWORD    dwReserved1;
    char     cFileName[MAX_PATH];
    char     cAlternateFileName[14];
} WIN32_FIND_DATAA;

#ifdef __cplusplus
extern "C" {
#endif

HANDLE  CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                    DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);
BOOL    ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL    WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
DWORD   SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD method);
BOOL    CloseHandle(HANDLE object);
BOOL    FlushFileBuffers(HANDLE file);
BOOL    DeleteFileA(LPCSTR path);
BOOL    MoveFileA(LPCSTR existing, LPCSTR new_name);
BOOL    CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
BOOL    RemoveDirectoryA(LPCSTR path);
DWORD   GetCurrentDirectoryA(DWORD size, LPSTR buffer);
DWORD   GetFileAttributesA(LPCSTR path);
BOOL    SetFileAttributesA(LPCSTR path, DWORD attributes);
HANDLE  FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA *data);
BOOL    FindNextFileA(HANDLE search, WIN32_FIND_DATAA *data);
BOOL    FindClose(HANDLE search);
BOOL    GetFileTime(HANDLE file, FILETIME *creation, FILETIME *access, FILETIME *write);
BOOL    SetFileTime(HANDLE file, const FILETIME *creation, const FILETIME *access, const FILETIME *write);
BOOL    FileTimeToDosDateTime(const FILETIME *time, LPWORD dos_date, LPWORD dos_time);
BOOL    DosDateTimeToFileTime(WORD dos_date, WORD dos_time, FILETIME *time);
void    GetLocalTime(SYSTEMTIME *time);
void    GetSystemTime(SYSTEMTIME *time);
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID  GlobalLock(HGLOBAL memory);
BOOL    GlobalUnlock(HGLOBAL memory);
HGLOBAL GlobalHandle(LPCVOID pointer);
HGLOBAL GlobalFree(HGLOBAL memory);
void    Sleep(DWORD ms);
DWORD   GetLastError(void);
void    SetLastError(DWORD code);

/* Not Win32: the POSIX permission bits, which the file header carries and
   no Win32 call reaches.  VornGetFileMode gives st_mode of the open file
   (type and permission bits).  VornSetFileMode gives the open file the
   permission bits of mode (mode & 0777) less the process's umask: never a
   set-id or sticky bit, never more than a file created here would get. */
BOOL    VornGetFileMode(HANDLE file, DWORD *mode);
BOOL    VornSetFileMode(HANDLE file, DWORD mode);

#ifdef __cplusplus
}
#endif

#endif /* POSIX */
#endif /* VORN_WINAPI_H */
