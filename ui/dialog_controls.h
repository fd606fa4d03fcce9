/*
 * dialog_controls.h - the "Transfer Statistics" dialog, once for every
 * system.  The resource script (ui/win32/vornxf32.rc, through windres's C
 * preprocessor) and the POSIX template (ui/posix/xfer_module.cpp) both
 * expand VORN_DIALOG_CONTROLS, so the controls are declared only here.
 *
 * Needs the WS_, ES_, SS_, BS_, DS_ constants and IDCANCEL: windows.h in the
 * resource script, winui.h in C++.  Macros only, so that rc can read it.
 */
#ifndef VORN_DIALOG_CONTROLS_H
#define VORN_DIALOG_CONTROLS_H

#define IDC_FILENAME     1617
#define IDC_BYTE_COUNT   1618
#define IDC_ERROR_COUNT  1619
#define IDC_RATE         1620
#define IDC_FILE_SIZE    1621

/* Menu command of the frame: File / C&LOSE. */
#define IDM_CLOSE        2

#define VORN_DIALOG_STYLE  (WS_CHILD | DS_SETFONT)
#define VORN_DIALOG_CX     160
#define VORN_DIALOG_CY     151
#define VORN_DIALOG_POINTS 8
#define VORN_DIALOG_FACE   "MS Sans Serif"

#define VORN_LABEL_STYLE   (SS_LEFT | WS_CHILD | WS_VISIBLE | WS_GROUP)
#define VORN_FIELD_STYLE   (ES_LEFT | WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL)
#define VORN_BUTTON_STYLE  (BS_PUSHBUTTON | WS_CHILD | WS_VISIBLE | WS_TABSTOP)

/* X(class, id, text, x, y, width, height, style), in creation order. */
#define VORN_DIALOG_CONTROLS(X) \
    X("static", -1,              "Filename",      2,  15, 48,  8, VORN_LABEL_STYLE)  \
    X("edit",   IDC_FILENAME,    "",             52,  15, 97, 12, VORN_FIELD_STYLE)  \
    X("static", -1,              "Byte Count",    2,  36, 48,  8, VORN_LABEL_STYLE)  \
    X("edit",   IDC_BYTE_COUNT,  "",             52,  36, 46, 12, VORN_FIELD_STYLE)  \
    X("static", -1,              "Error Count",   2,  57, 48,  8, VORN_LABEL_STYLE)  \
    X("edit",   IDC_ERROR_COUNT, "",             52,  57, 30, 12, VORN_FIELD_STYLE)  \
    X("static", -1,              "Transfer Rate", 2,  79, 48,  8, VORN_LABEL_STYLE)  \
    X("edit",   IDC_RATE,        "",             52,  79, 48, 12, VORN_FIELD_STYLE)  \
    X("static", -1,              "File Size",     2, 100, 48,  8, VORN_LABEL_STYLE)  \
    X("edit",   IDC_FILE_SIZE,   "",             52, 100, 48, 12, VORN_FIELD_STYLE)  \
    X("button", IDCANCEL,        "CANCEL",       60, 131, 40, 14, VORN_BUTTON_STYLE)

#endif
