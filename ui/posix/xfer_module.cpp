// POSIX has no resources: the dialog template is registered with the
// platform layer under our module handle, built from the same control table
// as the resource script.
#include "ui/xfer_ui.h"
#include "ui/dialog_controls.h"

#include <mutex>

namespace {

#define VORN_POSIX_ITEM(cls, id, text, x, y, cx, cy, style) {cls, id, text, x, y, cx, cy, (DWORD)(style)},
const VORN_DLGITEM dialog_items[] = {VORN_DIALOG_CONTROLS(VORN_POSIX_ITEM)};
#undef VORN_POSIX_ITEM

const VORN_DLGTEMPLATE dialog_template = {
    (DWORD)VORN_DIALOG_STYLE, VORN_DIALOG_CX, VORN_DIALOG_CY, VORN_DIALOG_POINTS, VORN_DIALOG_FACE,
    (int)(sizeof dialog_items / sizeof dialog_items[0]), dialog_items};

// Any distinct non-null value: it only names this library to the platform.
char module_tag;

}  // namespace

HINSTANCE xfer_module(void) {
    static std::once_flag registered;
    HINSTANCE module = &module_tag;
    std::call_once(registered, [module] { VornRegisterDialogTemplate(module, "VornXferDialog", &dialog_template); });
    return module;
}

const VORN_DLGTEMPLATE *xfer_dialog_template(void) { return &dialog_template; }
