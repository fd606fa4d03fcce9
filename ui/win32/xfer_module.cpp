// The library's entry point on Windows: it keeps the module handle, under
// which the class, the frame and the dialog template are found.
#include "ui/xfer_ui.h"

namespace {
HINSTANCE module_handle = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if ((reason & 0xffff) == DLL_PROCESS_ATTACH) module_handle = instance;
    return TRUE;
}

// Linked into a program instead of the DLL (the static library of the
// tests), nobody calls our DllMain: the program's own module stands in, and
// its resources must then carry the dialog and the menu.
HINSTANCE xfer_module(void) { return module_handle ? module_handle : GetModuleHandleA(nullptr); }
