// Whether standard error is a console the progress line may be drawn on
// (Windows).
#include "cli_internal.h"
#include "winapi.h"

namespace vornxfer {

bool stderr_is_terminal()
{
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
           GetConsoleMode(h, &mode) != 0;
}

// Standard input and output are no line on Windows.
bool stderr_is_stdio_line()
{
    return false;
}

} // namespace vornxfer
