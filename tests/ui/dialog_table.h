// The "Transfer Statistics" dialog and menu as they must come out of the
// build, written out by hand (not from ui/dialog_controls.h) so that the
// resource compiler's defaults, a slipped macro or an edited line show up.
// Both the POSIX template and the compiled Windows resource are held to it.
#ifndef VORN_TESTS_UI_DIALOG_TABLE_H
#define VORN_TESTS_UI_DIALOG_TABLE_H

#include <cstdint>

namespace ui_test {

struct ExpectedControl {
    const char *class_name;
    int id;
    const char *text;
    short x, y, cx, cy;
    uint32_t style;
};

constexpr uint32_t kDialogStyle = 0x40000040;  // WS_CHILD | DS_SETFONT, not visible
constexpr short kDialogCx = 160, kDialogCy = 151;
constexpr int kDialogPoints = 8;
constexpr const char *kDialogFace = "MS Sans Serif";

constexpr uint32_t kLabel = 0x50020000;   // WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT
constexpr uint32_t kField = 0x50810080;   // WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL
constexpr uint32_t kButton = 0x50010000;  // WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON

constexpr ExpectedControl kControls[] = {
    {"static", -1, "Filename", 2, 15, 48, 8, kLabel},
    {"edit", 1617, "", 52, 15, 97, 12, kField},
    {"static", -1, "Byte Count", 2, 36, 48, 8, kLabel},
    {"edit", 1618, "", 52, 36, 46, 12, kField},
    {"static", -1, "Error Count", 2, 57, 48, 8, kLabel},
    {"edit", 1619, "", 52, 57, 30, 12, kField},
    {"static", -1, "Transfer Rate", 2, 79, 48, 8, kLabel},
    {"edit", 1620, "", 52, 79, 48, 12, kField},
    {"static", -1, "File Size", 2, 100, 48, 8, kLabel},
    {"edit", 1621, "", 52, 100, 48, 12, kField},
    {"button", 2, "CANCEL", 60, 131, 40, 14, kButton},
};

constexpr const char *kMenuPopup = "&File";
constexpr const char *kMenuItem = "C&LOSE";
constexpr int kMenuItemId = 2;

}  // namespace ui_test

#endif
