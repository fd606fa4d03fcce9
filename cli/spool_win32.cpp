// A private directory for standard input spooled to a file (Windows): a
// new directory in the user's own temporary directory.
#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "cli_internal.h"
#include "winapi.h"

namespace vornxfer {

std::optional<std::string> make_private_directory(std::string &why)
{
    char base[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) {
        why = "no temporary directory";
        return std::nullopt;
    }
    const DWORD seed = GetTickCount() ^ (GetCurrentProcessId() << 16);
    for (DWORD i = 0; i < 100; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "vornxfer-%08lx", static_cast<unsigned long>(seed + i * 7919u));
        std::string path = std::string(base) + name;
        if (CreateDirectoryA(path.c_str(), nullptr))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            why = "system error " + std::to_string(GetLastError());
            return std::nullopt;
        }
    }
    why = "no free name";
    return std::nullopt;
}

void binary_standard_input()
{
    _setmode(_fileno(stdin), _O_BINARY);
}

} // namespace vornxfer
