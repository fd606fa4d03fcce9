// The headless window system of the POSIX platform layer.
//
// Windows are records in a table, their handles small integers (never
// reused, so a stale handle stays invalid).  Every window has a procedure
// and its window words; dialogs are windows of an internal class whose
// procedure calls the dialog procedure first and does the default dialog
// handling after it.  Messages are delivered as on Win32: sent messages call
// the procedure at once, posted ones wait in the queue of the thread that
// owns the window (or of the posting thread for a null window).  Nothing is
// drawn; positions and sizes are kept only so that callers can read them.
//
// This file: the window table, classes, windows and their words, texts and
// positions.  ui_internal.h holds what the parts share.
#include "ui_internal.h"

using namespace vornplat_ui;

extern "C" {

// Returns 0 for a missing name or procedure, a negative extra size or a name already taken. The
// lookup and the insertion share one lock, so two threads can't both register the same name. The
// last error is left alone.
ATOM RegisterClassA(const WNDCLASSA *wc) {
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || wc->cbWndExtra < 0) return 0;
    std::lock_guard<std::mutex> lock(table_mutex);
    if (class_locked(wc->lpszClassName)) return 0;  // already exists
    WindowClass c;
    c.name = wc->lpszClassName;
    c.proc = wc->lpfnWndProc;
    c.wnd_extra = wc->cbWndExtra;
    c.instance = wc->hInstance;
    // A null menu name or an integer resource id is not a string to copy, so both are stored as an
    // empty name.
    c.menu = IS_INTRESOURCE(wc->lpszMenuName) ? "" : wc->lpszMenuName;
    classes.push_back(c);
    return next_atom++;
}

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    // As on Win32, the menu argument of a child window carries its control id. For other windows
    // the argument is dropped and the id is 0.
    int id = (style & WS_CHILD) ? static_cast<int>(reinterpret_cast<intptr_t>(menu)) : 0;
    return create_window(ex_style, class_name, title, style, x, y, width, height, parent, id, instance,
                         param, nullptr, true);
}

// An unknown or already destroyed window gives FALSE; the default WM_CLOSE handling ends here too.
BOOL DestroyWindow(HWND window) {
    if (!find(window)) return FALSE;
    destroy_tree(window);
    return TRUE;
}

BOOL IsWindow(HWND window) { return find(window) ? TRUE : FALSE; }

// A window counts as visible when neither it nor a window on its parent chain is hidden. The lock
// is held for the whole walk, so the chain can't change halfway.
BOOL IsWindowVisible(HWND window) {
    std::lock_guard<std::mutex> lock(table_mutex);
    for (auto win = find_locked(window); win; win = win->parent ? find_locked(to_hwnd(win->parent)) : nullptr)
        if (!win->visible) return FALSE;
    // The loop does not run at all for an unknown window, so reaching this point doesn't prove
    // that the window exists.
    return find_locked(window) ? TRUE : FALSE;
}

// Holds the window text for procedures that pass the text messages on. Each text case takes
// table_mutex itself, so a caller must not hold that mutex when it calls this or sends a message
// that may end here.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    // On Win32 a FALSE answer to WM_NCCREATE stops the creation, so the default must be TRUE.
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        // No lock is held here, because DestroyWindow looks the window up itself.
        DestroyWindow(window);
        return 0;
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto win = find_locked(window);
        if (!win) return FALSE;
        const char *text = reinterpret_cast<const char *>(lparam);
        // A null pointer sets an empty text.
        win->text = text ? text : "";
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto win = find_locked(window);
        char *buffer = reinterpret_cast<char *>(lparam);
        // A zero size must be refused before the subtraction below, which would wrap to a huge
        // count.
        if (!win || !buffer || wparam == 0) return 0;
        // wparam counts the terminating zero: "Hello" with wparam 4 copies "Hel" and returns 3.
        size_t n = std::min(win->text.size(), static_cast<size_t>(wparam) - 1);
        std::memcpy(buffer, win->text.data(), n);
        buffer[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto win = find_locked(window);
        // The length leaves out the terminating zero, so a caller needs a buffer one byte larger.
        return win ? static_cast<LRESULT>(win->text.size()) : 0;
    }
    default:
        return 0;
    }
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return call_window(window, message, wparam, lparam);
}

// FALSE tells the caller that no character message was produced.
BOOL TranslateMessage(const MSG *) { return FALSE; }

// Returns the value held before the write. A result of 0 is ambiguous: the old value was 0, or the
// access failed.
LONG SetWindowLongA(HWND window, int index, LONG value) {
    LONG previous = 0;
    return word_access<LONG>(window, index, &value, true, &previous) ? previous : 0;
}

// Uses the same helper as the setter, with no new value and the write flag off.
LONG GetWindowLongA(HWND window, int index) {
    LONG previous = 0;
    return word_access<LONG>(window, index, nullptr, false, &previous) ? previous : 0;
}

// The template argument sets the width of the access; words that hold pointers need this variant
// where LONG is narrower than a pointer.
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
    LONG_PTR previous = 0;
    return word_access<LONG_PTR>(window, index, &value, true, &previous) ? previous : 0;
}

LONG_PTR GetWindowLongPtrA(HWND window, int index) {
    LONG_PTR previous = 0;
    return word_access<LONG_PTR>(window, index, nullptr, false, &previous) ? previous : 0;
}

// Answers for WS_CHILD windows alone; a top-level window gives null even if it was created with a
// parent.
HWND GetParent(HWND window) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    return win && (win->style & WS_CHILD) ? to_hwnd(win->parent) : nullptr;
}

// Goes through the window procedure and not straight to the table, so a window class can handle
// its own text.
BOOL SetWindowTextA(HWND window, LPCSTR text) {
    return static_cast<BOOL>(SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextA(HWND window, LPSTR buffer, int size) {
    // A negative size is raised to 0, since the cast to the unsigned WPARAM would turn it into a
    // huge one. With size 0 the default handling writes nothing, not even a terminating zero.
    return static_cast<int>(SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(std::max(size, 0)),
                                         reinterpret_cast<LPARAM>(buffer)));
}

// The insert-after window is ignored, and no message tells the window of its new place.
BOOL SetWindowPos(HWND window, HWND, int x, int y, int cx, int cy, UINT flags) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    if (!win) return FALSE;
    if (!(flags & SWP_NOMOVE)) {
        win->x = x;
        win->y = y;
    }
    if (!(flags & SWP_NOSIZE)) {
        win->cx = cx;
        win->cy = cy;
    }
    return TRUE;
}

// Positions are relative to the parent, so the offsets of all ancestors are added up. A 30 by 40
// child at (10, 20) in a top-level window at (100, 50) gives left 110, top 70, right 140, bottom
// 110.
BOOL GetWindowRect(HWND window, RECT *rect) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    if (!win || !rect) return FALSE;
    LONG x = win->x, y = win->y;
    for (auto p = win->parent ? find_locked(to_hwnd(win->parent)) : nullptr; p;
         p = p->parent ? find_locked(to_hwnd(p->parent)) : nullptr) {
        x += p->x;
        y += p->y;
    }
    *rect = RECT{x, y, x + win->cx, y + win->cy};
    return TRUE;
}

BOOL ShowWindow(HWND window, int command) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    if (!win) return FALSE;
    // The result is the visibility before the call, not success; a hidden window and an unknown
    // one both give FALSE.
    BOOL was = win->visible ? TRUE : FALSE;
    // Any command other than SW_HIDE shows the window.
    win->visible = command != SW_HIDE;
    return was;
}

BOOL UpdateWindow(HWND window) { return IsWindow(window); }

HWND SetFocus(HWND window) {
    HWND previous = focus_window;
    if (window == previous) return previous;
    // An invalid window leaves the focus where it was; null is accepted and clears it.
    if (window && !IsWindow(window)) return nullptr;
    // Set before the messages go out, so a handler that calls GetFocus already sees the new
    // window.
    focus_window = window;
    // The old window may have been destroyed while it held the focus. WM_KILLFOCUS names the
    // window that gains the focus, WM_SETFOCUS the one that lost it.
    if (previous && IsWindow(previous)) SendMessageA(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window) SendMessageA(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND GetFocus(void) { return focus_window; }

// Reports a fixed 1024 by 768 screen. The caption, menu and frame sizes are the constants
// AdjustWindowRectEx uses, so callers' layout sums agree with it.
int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN: return 1024;
    case SM_CYSCREEN: return 768;
    case SM_CYCAPTION: return kCaptionHeight;
    case SM_CYMENU: return kMenuHeight;
    case SM_CXFIXEDFRAME:
    case SM_CYFIXEDFRAME: return kFixedFrame;
    default: return 0;
    }
}

BOOL AdjustWindowRectEx(RECT *rect, DWORD style, BOOL menu, DWORD) {
    if (!rect) return FALSE;
    // WS_CAPTION consists of two style bits, so both must be set; a plain border alone adds
    // nothing.
    if ((style & WS_CAPTION) == WS_CAPTION) {
        rect->left -= kFixedFrame;
        rect->right += kFixedFrame;
        rect->top -= kFixedFrame + kCaptionHeight;
        rect->bottom += kFixedFrame;
    }
    if (menu) rect->top -= kMenuHeight;
    return TRUE;
}

BOOL EndMenu(void) { return TRUE; }
BOOL ReleaseCapture(void) { return TRUE; }

// Icons, cursors and brushes are never drawn: any non-null handle will do.
HICON LoadIconA(HINSTANCE, LPCSTR name) { return name ? reinterpret_cast<HICON>(0x10001) : nullptr; }
HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) { return name ? reinterpret_cast<HCURSOR>(0x10002) : nullptr; }
// The offset keeps object 0 from becoming a null handle: object 5 gives 0x20005.
HGDIOBJ GetStockObject(int object) {
    return object >= 0 ? reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(0x20000 + object)) : nullptr;
}

// A null class name or title matches anything. Child windows and windows being destroyed are
// skipped, and the title must match exactly.
HWND FindWindowA(LPCSTR class_name, LPCSTR title) {
    std::lock_guard<std::mutex> lock(table_mutex);
    for (const auto &[handle, win] : windows) {
        if (win->parent || win->destroying) continue;
        if (class_name && !same_name(win->class_name, class_name)) continue;
        if (title && win->text != title) continue;
        return to_hwnd(handle);
    }
    return nullptr;
}

int GetClassNameA(HWND window, LPSTR buffer, int size) {
    auto win = find(window);
    if (!win || !buffer || size <= 0) return 0;
    // Cuts the name to fit: "Button" with size 4 gives "But" and returns 3.
    size_t n = std::min(win->class_name.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, win->class_name.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

}  // extern "C"
