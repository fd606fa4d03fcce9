// ui_internal.h - the state and helpers the parts of the headless window
// system share (ui.cpp: the window table; ui_dialogs.cpp: dialogs and
// controls; ui_queue.cpp: the message queue and timers; ui_format.cpp:
// wsprintfA).  Internal to platform/posix.
#ifndef VORNPLAT_UI_INTERNAL_H
#define VORNPLAT_UI_INTERNAL_H

#include "winui.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


namespace vornplat_ui {

// Dialog base units of the one font the templates use: pixels per 4
// horizontal and per 8 vertical dialog units.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
constexpr int kCaptionHeight = 19;
constexpr int kMenuHeight = 19;
constexpr int kFixedFrame = 3;
constexpr UINT kMinTimerMs = 10;  // as Win32's USER_TIMER_MINIMUM

using TimerClock = std::chrono::steady_clock;

// Picks the procedure in call_window: dialog goes to dialog_proc, none to the class's own proc,
// the rest to control_proc.
enum class Builtin { none, statictext, edit, button, dialog };

struct WindowClass {
    std::string name;
    WNDPROC proc = nullptr;
    int wnd_extra = 0;
    HINSTANCE instance = nullptr;
    std::string menu;
    Builtin builtin = Builtin::none;
};

// The table and running code share a Window through shared_ptr, so a procedure can finish after
// destroy_tree has taken its window out of the table. Parent and children are kept as handles, not
// pointers: they must be looked up again and may no longer be found.
struct Window {
    intptr_t handle = 0;
    std::string class_name;
    WNDPROC proc = nullptr;
    Builtin builtin = Builtin::none;
    DLGPROC dlgproc = nullptr;
    std::string text;
    DWORD style = 0;
    DWORD ex_style = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    intptr_t parent = 0;
    std::vector<intptr_t> children;
    // The class's extra bytes, zeroed at creation and reached by byte offset through word_access.
    std::vector<unsigned char> words;
    int id = 0;
    bool visible = false;
    // Set under table_mutex by the first destroy_tree; a nested or second call sees it and
    // returns.
    bool destroying = false;
    // The creating thread, whose queue gets this window's posted messages and timers.
    std::thread::id owner;
};

// The pair of window and id identifies a timer; setting the same pair again replaces the entry.
struct Timer {
    HWND window;
    UINT_PTR id;
    TimerClock::duration period;
    TimerClock::time_point due;
    TIMERPROC proc;
};

struct Queue {
    std::deque<MSG> posted;
    // Quit is a flag and not an entry in posted, so PeekMessageA can hand out the waiting messages
    // first.
    bool quit = false;
    int quit_code = 0;
    std::vector<Timer> timers;
    std::condition_variable changed;
    // A message posted, a quit or a timer may be pending: set under the
    // table lock whenever one is added, so that the owner's look at an
    // empty queue (once per transfer step) takes neither the lock nor a
    // copy of the queue.
    std::atomic<bool> maybe_pending{false};
};

// Guards the tables below and the contents of every Queue. It is not recursive: let it go before
// calling a window procedure, find or is_descendant, or the thread locks itself out.
inline std::mutex table_mutex;
inline std::map<intptr_t, std::shared_ptr<Window>> windows;
inline std::vector<WindowClass> classes;
inline std::map<std::thread::id, std::shared_ptr<Queue>> queues;
// Starts at 1 because 0 stands for no window, for example in Window::parent.
inline intptr_t next_handle = 1;
inline ATOM next_atom = 0xC000;

struct TemplateEntry {
    HINSTANCE module;
    std::string name;
    const VORN_DLGTEMPLATE *tmpl;
};
inline std::vector<TemplateEntry> templates;

inline thread_local HWND focus_window = nullptr;

// Compares without regard to ASCII case: in Edit against edit, e (101) becomes 69, the code of E.
// Other bytes must be equal, and a null b matches nothing.
inline bool same_name(const std::string &a, const char *b) {
    if (!b) return false;
    size_t n = std::strlen(b);
    if (n != a.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
        if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
        if (ca != cb) return false;
    }
    return true;
}

inline HWND to_hwnd(intptr_t h) { return reinterpret_cast<HWND>(h); }
inline intptr_t from_hwnd(HWND w) { return reinterpret_cast<intptr_t>(w); }

// Callers hold table_mutex.
inline std::shared_ptr<Window> find_locked(HWND w) {
    auto it = windows.find(from_hwnd(w));
    return it == windows.end() ? nullptr : it->second;
}

// The result stays valid without the lock, but another thread may remove the window from the table
// meanwhile.
inline std::shared_ptr<Window> find(HWND w) {
    std::lock_guard<std::mutex> lock(table_mutex);
    return find_locked(w);
}

// Makes the queue on a thread's first use, so the result is never null. Callers hold table_mutex.
inline std::shared_ptr<Queue> queue_of_locked(std::thread::id thread) {
    auto &q = queues[thread];
    if (!q) q = std::make_shared<Queue>();
    return q;
}

// Fills the list only while it is empty, so this has to run before any other class is added;
// otherwise the built-in ones would stay out.
inline void ensure_builtin_classes_locked() {
    if (!classes.empty()) return;
    const struct { const char *name; Builtin kind; } builtins[] = {
        {"static", Builtin::statictext}, {"edit", Builtin::edit},
        {"button", Builtin::button}, {"#32770", Builtin::dialog},
    };
    for (const auto &b : builtins) {
        WindowClass wc;
        wc.name = b.name;
        wc.builtin = b.kind;
        // Room for three pointer-sized words per dialog: 24 bytes where LONG_PTR has 8, 12 where
        // it has 4.
        wc.wnd_extra = b.kind == Builtin::dialog ? 3 * static_cast<int>(sizeof(LONG_PTR)) : 0;
        classes.push_back(wc);
    }
}

// The pointer leads into the classes vector and is good only until that vector changes, so use it
// while still holding table_mutex. The first class of that name wins.
inline const WindowClass *class_locked(const char *name) {
    ensure_builtin_classes_locked();
    for (const auto &c : classes)
        if (same_name(c.name, name)) return &c;
    return nullptr;
}

inline LRESULT call_window(HWND w, UINT message, WPARAM wparam, LPARAM lparam);

// Walks up the parent handles; a window counts as its own descendant. The walk ends with false at
// a top-level window or at a handle no longer in the table.
inline bool is_descendant(HWND window, HWND ancestor) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    while (win) {
        if (win->handle == from_hwnd(ancestor)) return true;
        win = win->parent ? find_locked(to_hwnd(win->parent)) : nullptr;
    }
    return false;
}

inline HWND cancel_button(HWND dialog) { return GetDlgItem(dialog, IDCANCEL); }

// The procedure of the built-in controls.
inline LRESULT control_proc(const std::shared_ptr<Window> &win, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND self = to_hwnd(win->handle);
    // A click becomes a WM_COMMAND to the parent, with the control's id in the low word of wparam
    // and the notification code in the high word. A button without a parent swallows it.
    if (win->builtin == Builtin::button && message == BM_CLICK) {
        HWND parent = GetParent(self);
        if (parent)
            SendMessageA(parent, WM_COMMAND, MAKEWPARAM(win->id, BN_CLICKED),
                         reinterpret_cast<LPARAM>(self));
        return 0;
    }
    return DefWindowProcA(self, message, wparam, lparam);
}

// The window procedure of every dialog: the dialog procedure first; what it
// leaves alone gets the default dialog handling.
inline LRESULT dialog_proc(const std::shared_ptr<Window> &win, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND self = to_hwnd(win->handle);
    INT_PTR handled = win->dlgproc ? win->dlgproc(self, message, wparam, lparam) : 0;
    // The result goes back even when it is zero, since for this message zero is an answer and not
    // a request for default handling.
    if (message == WM_INITDIALOG) return handled;
    if (handled) return handled;
    switch (message) {
    // Closing only sends the Cancel command; the window is not destroyed here, so the dialog
    // procedure decides what happens next.
    case WM_CLOSE: {
        HWND button = cancel_button(self);
        SendMessageA(self, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return 0;
    }
    case WM_SETFOCUS:
    case WM_COMMAND:
        return 0;
    default:
        return DefWindowProcA(self, message, wparam, lparam);
    }
}

// Runs the procedure in the calling thread and without the lock, so it may create, destroy or
// post. An unknown handle gives 0, which create_window takes as a refusal when the message is
// WM_NCCREATE.
inline LRESULT call_window(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
    auto win = find(w);
    if (!win) return 0;
    switch (win->builtin) {
    case Builtin::dialog:
        return dialog_proc(win, message, wparam, lparam);
    case Builtin::none:
        return win->proc ? win->proc(w, message, wparam, lparam) : DefWindowProcA(w, message, wparam, lparam);
    default:
        return control_proc(win, message, wparam, lparam);
    }
}

// Enters the window in the table first and only then tells its procedure, so the handle already
// works inside WM_NCCREATE and WM_CREATE. Returns null for an unknown class or parent, or when the
// procedure refuses. Without send_create neither message is sent.
inline HWND create_window(DWORD ex_style, const char *class_name, const char *title, DWORD style, int x, int y,
                   int cx, int cy, HWND parent, int id, HINSTANCE instance, LPVOID param, DLGPROC dlgproc,
                   bool send_create) {
    auto win = std::make_shared<Window>();
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        const WindowClass *wc = class_locked(class_name);
        if (!wc) return nullptr;
        if (parent && !find_locked(parent)) return nullptr;
        win->handle = next_handle++;
        win->class_name = wc->name;
        win->proc = wc->proc;
        win->builtin = wc->builtin;
        win->dlgproc = dlgproc;
        win->text = title ? title : "";
        win->style = style;
        win->ex_style = ex_style;
        win->x = x == CW_USEDEFAULT ? 0 : x;
        win->y = y;
        win->cx = cx == CW_USEDEFAULT ? 0 : cx;
        win->cy = cy == CW_USEDEFAULT ? 0 : cy;
        win->parent = from_hwnd(parent);
        win->words.assign(static_cast<size_t>(std::max(0, wc->wnd_extra)), 0);
        win->id = id;
        win->owner = std::this_thread::get_id();
        windows[win->handle] = win;
        if (parent) find_locked(parent)->children.push_back(win->handle);
    }
    HWND self = to_hwnd(win->handle);
    if (send_create) {
        CREATESTRUCTA cs{};
        cs.lpCreateParams = param;
        cs.hInstance = instance;
        cs.hwndParent = parent;
        cs.cx = cx;
        cs.cy = cy;
        cs.x = x;
        cs.y = y;
        cs.style = static_cast<LONG>(style);
        cs.lpszName = title;
        cs.lpszClass = class_name;
        cs.dwExStyle = ex_style;
        // WM_CREATE goes out only if WM_NCCREATE returned non-zero. On either refusal the window
        // is already in the table and in its parent's list, hence the DestroyWindow.
        if (!call_window(self, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
            call_window(self, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
            DestroyWindow(self);
            return nullptr;
        }
    }
    if (style & WS_VISIBLE) win->visible = true;
    return self;
}

// Takes down a window and everything below it. The entry leaves the table last, so the handle
// still works while WM_DESTROY and WM_NCDESTROY are handled. The messages go out without the lock.
inline void destroy_tree(HWND w) {
    std::shared_ptr<Window> win;
    {
        // Other threads read these flags under the lock (FindWindowA).
        std::lock_guard<std::mutex> lock(table_mutex);
        win = find_locked(w);
        if (!win || win->destroying) return;
        win->destroying = true;
        win->visible = false;
    }
    if (focus_window == w) focus_window = nullptr;
    // Win32 order: the window hears WM_DESTROY before its children do.
    call_window(w, WM_DESTROY, 0, 0);
    // Copied after WM_DESTROY, since each child removes itself from the parent's list on its way
    // out and would upset a loop over the original.
    std::vector<intptr_t> children;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        children = win->children;
    }
    for (intptr_t child : children) destroy_tree(to_hwnd(child));
    call_window(w, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(table_mutex);
    // Timers sit in the owner's queue, which need not be that of the calling thread.
    auto &timers = queue_of_locked(win->owner)->timers;
    timers.erase(std::remove_if(timers.begin(), timers.end(), [w](const Timer &t) { return t.window == w; }),
                 timers.end());
    if (win->parent) {
        auto parent = find_locked(to_hwnd(win->parent));
        if (parent) {
            auto &c = parent->children;
            c.erase(std::remove(c.begin(), c.end(), win->handle), c.end());
        }
    }
    windows.erase(win->handle);
}

// Call without table_mutex, as is_descendant takes it. The filter admits the window and its
// descendants; first and last are inclusive, and 0, 0 admits every message number.
inline bool matches(const MSG &m, HWND filter, UINT first, UINT last) {
    if (filter && m.hwnd != filter && !(m.hwnd && is_descendant(m.hwnd, filter))) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

// The WM_TIMER of the first due timer the filter lets through; taken, the
// timer is next due a period from now.  Called without the table lock (the
// filter takes it).
inline bool take_due_timer(const std::shared_ptr<Queue> &q, MSG *msg, HWND filter, UINT first, UINT last, UINT remove) {
    std::vector<Timer> timers;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        timers = q->timers;
    }
    const TimerClock::time_point now = TimerClock::now();
    for (const Timer &t : timers) {
        if (t.due > now) continue;
        MSG m{};
        m.hwnd = t.window;
        m.message = WM_TIMER;
        m.wParam = t.id;
        m.lParam = reinterpret_cast<LPARAM>(t.proc);
        if (!matches(m, filter, first, last)) continue;
        std::lock_guard<std::mutex> lock(table_mutex);
        // The lock was released since the copy was made, so the timer is looked up again; one
        // killed meanwhile is skipped.
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer &x) { return x.window == t.window && x.id == t.id; });
        if (it == q->timers.end()) continue;
        // Counted from now and not from the old due time: a 10 ms timer taken 35 ms late gives one
        // message and is next due in 10 ms. A look without PM_REMOVE leaves it due.
        if (remove & PM_REMOVE) it->due = now + it->period;
        *msg = m;
        return true;
    }
    return false;
}

// Word access at a byte offset, as Win32 does it.
template <typename T>
inline bool word_access(HWND w, int index, T *value, bool write, T *previous) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(w);
    // The whole value must fit: with 24 bytes and an 8-byte T, index 16 passes and 17 fails. The
    // sign is tested before the cast, which would make a negative index huge.
    if (!win || index < 0 || static_cast<size_t>(index) + sizeof(T) > win->words.size()) return false;
    // Copied bytewise because the offset need not be aligned for T; the old value is saved before
    // the write.
    std::memcpy(previous, win->words.data() + index, sizeof(T));
    if (write) std::memcpy(win->words.data() + index, value, sizeof(T));
    return true;
}

// Pads body to width and never cuts it. Zeros go between a minus sign and the digits: -5 in width
// 5 gives -0005. With left set, the fill is spaces whatever pad says.
inline void append_padded(std::string &out, const std::string &body, int width, bool left, char pad) {
    int fill = width - static_cast<int>(body.size());
    if (!left && pad == '0' && fill > 0 && !body.empty() && body[0] == '-') {
        out += '-';
        out.append(static_cast<size_t>(fill), '0');
        out.append(body, 1, std::string::npos);
        return;
    }
    if (!left && fill > 0) out.append(static_cast<size_t>(fill), pad);
    out += body;
    if (left && fill > 0) out.append(static_cast<size_t>(fill), ' ');
}

}  // namespace vornplat_ui

#endif
