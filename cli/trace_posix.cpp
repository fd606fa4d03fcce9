// VORNXF32_TRACE in the tool's environment: every state change of the
// engines goes to standard error (the engines' own stderr hooks), so a
// transfer that hangs or gives up on a real line reads as a log.  Only the
// program installs them; the library never reads the environment.
#include <cstdlib>

#include "trace.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

void vornxfer_install_trace()
{
    const char *v = std::getenv("VORNXF32_TRACE");
    if (v == nullptr || *v == '\0' || (v[0] == '0' && v[1] == '\0')) return;
    zm_trace_hook = zm_trace_stderr;
    xy_trace_hook = xy_trace_stderr;
}
