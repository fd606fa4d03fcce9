/*
 * winui.h - the Win32 user-interface functions the library calls, by their
 * own names.  On Windows they are the system's.  On POSIX hosts the platform
 * layer provides them (platform/posix/ui.cpp): a headless window system with
 * classes, windows with their procedures and window words, dialogs built
 * from a template, control texts and one message queue per thread.  It
 * draws nothing.  The declarations below are our own, written from what the
 * library and its tests need of them.
 *
 * Dialog templates: Windows takes them from the module's resources.  The
 * POSIX layer has no resources; a module registers its templates by name
 * with VornRegisterDialogTemplate, and CreateDialogParamA looks them up.
 */
#ifndef VORN_WINUI_H
#define VORN_WINUI_H

#include "winapi.h"

#ifndef _WIN32

#include <stdint.h>

#define CALLBACK
#define WINAPIV

typedef struct VornWindow__ *HWND;
typedef void          *HINSTANCE;
typedef void          *HMODULE;
typedef void          *HICON;
typedef void          *HCURSOR;
typedef void          *HBRUSH;
typedef void          *HMENU;
typedef void          *HGDIOBJ;
typedef uintptr_t      WPARAM;
typedef intptr_t       LPARAM;
typedef intptr_t       LRESULT;
typedef intptr_t       INT_PTR;
typedef intptr_t       LONG_PTR;
typedef uintptr_t      UINT_PTR;
typedef WORD           ATOM;

typedef LRESULT (*WNDPROC)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
typedef INT_PTR (*DLGPROC)(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
typedef void (*TIMERPROC)(HWND window, UINT message, UINT_PTR id, DWORD time);

typedef struct POINT { LONG x; LONG y; } POINT;
typedef struct RECT { LONG left; LONG top; LONG right; LONG bottom; } RECT;

typedef struct MSG {
    HWND   hwnd;
    UINT   message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD  time;
    POINT  pt;
} MSG;

typedef struct WNDCLASSA {
    UINT      style;
    WNDPROC   lpfnWndProc;
    int       cbClsExtra;
    int       cbWndExtra;
    HINSTANCE hInstance;
    HICON     hIcon;
    HCURSOR   hCursor;
    HBRUSH    hbrBackground;
    LPCSTR    lpszMenuName;
    LPCSTR    lpszClassName;
} WNDCLASSA;

typedef struct CREATESTRUCTA {
    LPVOID    lpCreateParams;
    HINSTANCE hInstance;
    HMENU     hMenu;
    HWND      hwndParent;
    int       cy;
    int       cx;
    int       y;
    int       x;
    LONG      style;
    LPCSTR    lpszName;
    LPCSTR    lpszClass;
    DWORD     dwExStyle;
} CREATESTRUCTA;

#define MAKEINTRESOURCEA(i) ((LPSTR)(uintptr_t)(WORD)(i))
#define IS_INTRESOURCE(p)   ((((uintptr_t)(p)) >> 16) == 0)
#define LOWORD(v)  ((WORD)(((uintptr_t)(v)) & 0xffff))
#define HIWORD(v)  ((WORD)((((uintptr_t)(v)) >> 16) & 0xffff))
#define MAKEWPARAM(lo, hi) ((WPARAM)(DWORD)(((WORD)(lo)) | (((DWORD)(WORD)(hi)) << 16)))

#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
#define IDC_ARROW       MAKEINTRESOURCEA(32512)
#define WHITE_BRUSH     0

#define IDOK     1
#define IDCANCEL 2

#define WM_NULL          0x0000
#define WM_CREATE        0x0001
#define WM_DESTROY       0x0002
#define WM_SETFOCUS      0x0007
#define WM_KILLFOCUS     0x0008
#define WM_SETTEXT       0x000C
#define WM_GETTEXT       0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE         0x0010
#define WM_QUIT          0x0012
#define WM_NCCREATE      0x0081
#define WM_NCDESTROY     0x0082
#define WM_KEYDOWN       0x0100
#define WM_CHAR          0x0102
#define WM_INITDIALOG    0x0110
#define WM_COMMAND       0x0111
#define WM_TIMER         0x0113
#define WM_CANCELMODE    0x001F
#define WM_ENTERMENULOOP 0x0211
#define WM_EXITMENULOOP  0x0212
#define WM_ENTERSIZEMOVE 0x0231
#define WM_EXITSIZEMOVE  0x0232
#define WM_USER          0x0400
#define EM_SETSEL        0x00B1
#define EM_SCROLLCARET   0x00B7
#define BM_CLICK         0x00F5
#define BN_CLICKED       0

#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B

#define WS_POPUP       0x80000000L
#define WS_CHILD       0x40000000L
#define WS_VISIBLE     0x10000000L
#define WS_CAPTION     0x00C00000L
#define WS_BORDER      0x00800000L
#define WS_SYSMENU     0x00080000L
#define WS_GROUP       0x00020000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_TABSTOP     0x00010000L
#define DS_SETFONT     0x00000040L
#define SS_LEFT        0x00000000L
#define ES_LEFT        0x00000000L
#define ES_AUTOHSCROLL 0x00000080L
#define BS_PUSHBUTTON  0x00000000L

#define CW_USEDEFAULT ((int)0x80000000)

#define SW_HIDE 0
#define SW_SHOW 5

#define SWP_NOSIZE     0x0001
#define SWP_NOMOVE     0x0002
#define SWP_NOZORDER   0x0004
#define SWP_NOACTIVATE 0x0010

#define SM_CXSCREEN  0
#define SM_CYSCREEN  1
#define SM_CYCAPTION 4
#define SM_CXFIXEDFRAME 7
#define SM_CYFIXEDFRAME 8
#define SM_CYMENU    15

#define PM_NOREMOVE 0x0000
#define PM_REMOVE   0x0001

/* One item of a dialog template: coordinates in dialog units. */
typedef struct VORN_DLGITEM {
    LPCSTR class_name;       /* "static", "edit", "button" */
    int    id;
    LPCSTR text;
    short  x, y, cx, cy;
    DWORD  style;
} VORN_DLGITEM;

typedef struct VORN_DLGTEMPLATE {
    DWORD  style;
    short  cx, cy;           /* dialog units */
    WORD   point_size;
    LPCSTR face_name;
    int    item_count;
    const VORN_DLGITEM *items;
} VORN_DLGTEMPLATE;

#ifdef __cplusplus
extern "C" {
#endif

/* Makes a template known to CreateDialogParamA under (module, name); the
   name compares without regard to case, as resource names do.  The
   template must stay valid while it is registered.  TRUE when stored. */
BOOL    VornRegisterDialogTemplate(HINSTANCE module, LPCSTR name, const VORN_DLGTEMPLATE *tmpl);

ATOM    RegisterClassA(const WNDCLASSA *wc);
HWND    CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style,
                        int x, int y, int width, int height, HWND parent, HMENU menu,
                        HINSTANCE instance, LPVOID param);
HWND    CreateDialogParamA(HINSTANCE instance, LPCSTR template_name, HWND parent,
                           DLGPROC proc, LPARAM init_param);
BOOL    DestroyWindow(HWND window);
BOOL    IsWindow(HWND window);
BOOL    IsWindowVisible(HWND window);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL    PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void    PostQuitMessage(int exit_code);
BOOL    PeekMessageA(MSG *msg, HWND window, UINT first, UINT last, UINT remove);
BOOL    GetMessageA(MSG *msg, HWND window, UINT first, UINT last);
BOOL    TranslateMessage(const MSG *msg);
LRESULT DispatchMessageA(const MSG *msg);
BOOL    IsDialogMessageA(HWND dialog, MSG *msg);
LONG    SetWindowLongA(HWND window, int index, LONG value);
LONG    GetWindowLongA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrA(HWND window, int index);
HWND    GetParent(HWND window);
HWND    GetDlgItem(HWND dialog, int id);
int     GetDlgCtrlID(HWND window);
BOOL    SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
UINT    GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam);
BOOL    SetWindowTextA(HWND window, LPCSTR text);
int     GetWindowTextA(HWND window, LPSTR buffer, int size);
BOOL    SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL    GetWindowRect(HWND window, RECT *rect);
BOOL    ShowWindow(HWND window, int command);
BOOL    UpdateWindow(HWND window);
HWND    SetFocus(HWND window);
HWND    GetFocus(void);
int     GetSystemMetrics(int index);
/* The window rectangle whose client area is *rect: the fixed frame of a
   captioned window, its caption and, with menu TRUE, one menu bar. */
BOOL    AdjustWindowRectEx(RECT *rect, DWORD style, BOOL menu, DWORD ex_style);
/* Timers of the thread that owns the window: PeekMessageA and GetMessageA
   hand out WM_TIMER (wParam id, lParam the TIMERPROC or 0) when a timer is
   due and no posted message or WM_QUIT waits, at most one per period.
   Time is the real monotonic clock.  A timer goes with its window. */
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
BOOL    KillTimer(HWND window, UINT_PTR id);
/* The headless system runs no menu or move loop: there is none to end, and
   no mouse to capture.  Both succeed. */
BOOL    EndMenu(void);
BOOL    ReleaseCapture(void);
HICON   LoadIconA(HINSTANCE instance, LPCSTR name);
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
HGDIOBJ GetStockObject(int object);
HWND    FindWindowA(LPCSTR class_name, LPCSTR title);
int     GetClassNameA(HWND window, LPSTR buffer, int size);
/* Formats as Win32 does: 'l' means 32 bits; the output is cut at 1024
   bytes.  %d %i %u %x %X %c %s %% with flags, width and precision. */
int     WINAPIV wsprintfA(LPSTR buffer, LPCSTR format, ...);

#ifdef __cplusplus
}
#endif

#endif /* !_WIN32 */
#endif /* VORN_WINUI_H */
