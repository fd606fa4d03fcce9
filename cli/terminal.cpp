// Whether standard error is a terminal the progress line may be drawn on.
#include <cstdlib>
#include <cstring>

#include "cli_internal.h"

namespace vornxfer {

// The tool may not ask the system directly, so this is a stand-in until the
// port library answers the question: a terminal is assumed when TERM names
// one.  VORNXFER_NO_PROGRESS switches the line off for scripts and logs
// that keep TERM from their caller.
bool stderr_is_terminal()
{
    if (std::getenv("VORNXFER_NO_PROGRESS") != nullptr)
        return false;
    const char *term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

} // namespace vornxfer
