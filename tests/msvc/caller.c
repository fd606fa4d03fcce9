/*
 * A C caller as an MSVC project would write it: the public header, the
 * MSVC import libraries VORNXF32.lib and VORNDL32.lib, stdcall calls.  It is
 * built without a C runtime (no MSVC CRT or SDK on the build machine), so it
 * declares the three kernel32 functions it needs and starts at its own
 * entry point.  Prints one line per check and exits with the number of
 * failed checks.
 */
#include "vornxf32.h"

__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long count,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

/* Static: zero-filled without a call to memset, which there is none of. */
static Ftpcb record;
static char buffer[16];
static char dir[260];
static int failures;

static unsigned long length(const char *s)
{
    unsigned long n = 0;
    while (s[n]) ++n;
    return n;
}

static int same(const char *a, const char *b)
{
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static void check(int ok, const char *what)
{
    unsigned long written;
    void *out = GetStdHandle((unsigned long)-11); /* STD_OUTPUT_HANDLE */
    WriteFile(out, ok ? "ok   " : "FAIL ", 5, &written, 0);
    WriteFile(out, what, length(what), &written, 0);
    WriteFile(out, "\r\n", 2, &written, 0);
    if (!ok) ++failures;
}

void caller_main(void)
{
    static const char path[] = "msvc-caller.tmp";
    int32_t handle;

    check(vornxfer_GetTestFtpcb(&record) == 0, "vornxfer_GetTestFtpcb returns 0");
    check(same(record.filename, "TstFile.Tst") && record.port == 5 && record.elapsed == 220,
          "the test pattern lands in the fields this compiler lays out");
    check(SetXferParameters(PARAM_COUNT, 0) == -1, "SetXferParameters refuses an unknown index");
    check(dos_getdir(dir) == 0 && dir[0] != '\0', "dos_getdir gives the current directory");

    dos_delete(path);
    handle = dos_create(path, 0);
    check(handle != -1 && dos_write(handle, "hello", 5) == 5 && dos_close(handle) == 0,
          "dos_create, dos_write, dos_close");
    handle = dos_open(path, 0);
    check(handle != -1 && dos_read(handle, buffer, sizeof buffer) == 5 && same(buffer, "hello") &&
              dos_close(handle) == 0,
          "dos_open, dos_read read the file back");
    check(dos_delete(path) == 0, "dos_delete");

    /* The port library: an ordinal-only import and one by name. */
    check(port_lookup(1) != 0, "port_lookup (imported by ordinal)");
    check(clock_is_virtual() == 0, "clock_is_virtual (imported by name)");

    ExitProcess((unsigned int)failures);
}
