// The DLL exports by ordinal only, and its trace hooks are not among the
// exports: on Windows the tool offers no trace.
#include "trace.h"

void vornxfer_install_trace() {}
