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

namespace {

// Dialog base units of the one font the templates use: pixels per 4
// horizontal and per 8 vertical dialog units.
constexpr int kBaseUnitX = 6;
constexpr int kBaseUnitY = 13;
constexpr int kCaptionHeight = 19;
constexpr int kMenuHeight = 19;
constexpr int kFixedFrame = 3;
constexpr UINT kMinTimerMs = 10;  // as Win32's USER_TIMER_MINIMUM

using TimerClock = std::chrono::steady_clock;

enum class Builtin { none, statictext, edit, button, dialog };

struct WindowClass {
    std::string name;
    WNDPROC proc = nullptr;
    int wnd_extra = 0;
    HINSTANCE instance = nullptr;
    std::string menu;
    Builtin builtin = Builtin::none;
};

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
    std::vector<unsigned char> words;
    int id = 0;
    bool visible = false;
    bool destroying = false;
    std::thread::id owner;
};

struct Timer {
    HWND window;
    UINT_PTR id;
    TimerClock::duration period;
    TimerClock::time_point due;
    TIMERPROC proc;
};

struct Queue {
    std::deque<MSG> posted;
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

std::mutex table_mutex;
std::map<intptr_t, std::shared_ptr<Window>> windows;
std::vector<WindowClass> classes;
std::map<std::thread::id, std::shared_ptr<Queue>> queues;
intptr_t next_handle = 1;
ATOM next_atom = 0xC000;

struct TemplateEntry {
    HINSTANCE module;
    std::string name;
    const VORN_DLGTEMPLATE *tmpl;
};
std::vector<TemplateEntry> templates;

thread_local HWND focus_window = nullptr;

bool same_name(const std::string &a, const char *b) {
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

HWND to_hwnd(intptr_t h) { return reinterpret_cast<HWND>(h); }
intptr_t from_hwnd(HWND w) { return reinterpret_cast<intptr_t>(w); }

// Callers hold table_mutex.
std::shared_ptr<Window> find_locked(HWND w) {
    auto it = windows.find(from_hwnd(w));
    return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> find(HWND w) {
    std::lock_guard<std::mutex> lock(table_mutex);
    return find_locked(w);
}

std::shared_ptr<Queue> queue_of_locked(std::thread::id thread) {
    auto &q = queues[thread];
    if (!q) q = std::make_shared<Queue>();
    return q;
}

void ensure_builtin_classes_locked() {
    if (!classes.empty()) return;
    const struct { const char *name; Builtin kind; } builtins[] = {
        {"static", Builtin::statictext}, {"edit", Builtin::edit},
        {"button", Builtin::button}, {"#32770", Builtin::dialog},
    };
    for (const auto &b : builtins) {
        WindowClass wc;
        wc.name = b.name;
        wc.builtin = b.kind;
        wc.wnd_extra = b.kind == Builtin::dialog ? 3 * static_cast<int>(sizeof(LONG_PTR)) : 0;
        classes.push_back(wc);
    }
}

const WindowClass *class_locked(const char *name) {
    ensure_builtin_classes_locked();
    for (const auto &c : classes)
        if (same_name(c.name, name)) return &c;
    return nullptr;
}

LRESULT call_window(HWND w, UINT message, WPARAM wparam, LPARAM lparam);

bool is_descendant(HWND window, HWND ancestor) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    while (win) {
        if (win->handle == from_hwnd(ancestor)) return true;
        win = win->parent ? find_locked(to_hwnd(win->parent)) : nullptr;
    }
    return false;
}

HWND cancel_button(HWND dialog) { return GetDlgItem(dialog, IDCANCEL); }

// The procedure of the built-in controls.
LRESULT control_proc(const std::shared_ptr<Window> &win, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND self = to_hwnd(win->handle);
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
LRESULT dialog_proc(const std::shared_ptr<Window> &win, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND self = to_hwnd(win->handle);
    INT_PTR handled = win->dlgproc ? win->dlgproc(self, message, wparam, lparam) : 0;
    if (message == WM_INITDIALOG) return handled;
    if (handled) return handled;
    switch (message) {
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

LRESULT call_window(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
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

HWND create_window(DWORD ex_style, const char *class_name, const char *title, DWORD style, int x, int y,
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
        if (!call_window(self, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
            call_window(self, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
            DestroyWindow(self);
            return nullptr;
        }
    }
    if (style & WS_VISIBLE) win->visible = true;
    return self;
}

void destroy_tree(HWND w) {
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
    std::vector<intptr_t> children;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        children = win->children;
    }
    for (intptr_t child : children) destroy_tree(to_hwnd(child));
    call_window(w, WM_NCDESTROY, 0, 0);
    std::lock_guard<std::mutex> lock(table_mutex);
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

bool matches(const MSG &m, HWND filter, UINT first, UINT last) {
    if (filter && m.hwnd != filter && !(m.hwnd && is_descendant(m.hwnd, filter))) return false;
    if (first == 0 && last == 0) return true;
    return m.message >= first && m.message <= last;
}

// The WM_TIMER of the first due timer the filter lets through; taken, the
// timer is next due a period from now.  Called without the table lock (the
// filter takes it).
bool take_due_timer(const std::shared_ptr<Queue> &q, MSG *msg, HWND filter, UINT first, UINT last, UINT remove) {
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
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer &x) { return x.window == t.window && x.id == t.id; });
        if (it == q->timers.end()) continue;
        if (remove & PM_REMOVE) it->due = now + it->period;
        *msg = m;
        return true;
    }
    return false;
}

// Word access at a byte offset, as Win32 does it.
template <typename T>
bool word_access(HWND w, int index, T *value, bool write, T *previous) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(w);
    if (!win || index < 0 || static_cast<size_t>(index) + sizeof(T) > win->words.size()) return false;
    std::memcpy(previous, win->words.data() + index, sizeof(T));
    if (write) std::memcpy(win->words.data() + index, value, sizeof(T));
    return true;
}

void append_padded(std::string &out, const std::string &body, int width, bool left, char pad) {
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

}  // namespace

extern "C" {

BOOL VornRegisterDialogTemplate(HINSTANCE module, LPCSTR name, const VORN_DLGTEMPLATE *tmpl) {
    if (!name || !tmpl) return FALSE;
    std::lock_guard<std::mutex> lock(table_mutex);
    for (auto &t : templates)
        if (t.module == module && same_name(t.name, name)) {
            t.tmpl = tmpl;
            return TRUE;
        }
    templates.push_back({module, name, tmpl});
    return TRUE;
}

ATOM RegisterClassA(const WNDCLASSA *wc) {
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || wc->cbWndExtra < 0) return 0;
    std::lock_guard<std::mutex> lock(table_mutex);
    if (class_locked(wc->lpszClassName)) return 0;  // already exists
    WindowClass c;
    c.name = wc->lpszClassName;
    c.proc = wc->lpfnWndProc;
    c.wnd_extra = wc->cbWndExtra;
    c.instance = wc->hInstance;
    c.menu = IS_INTRESOURCE(wc->lpszMenuName) ? "" : wc->lpszMenuName;
    classes.push_back(c);
    return next_atom++;
}

HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    int id = (style & WS_CHILD) ? static_cast<int>(reinterpret_cast<intptr_t>(menu)) : 0;
    return create_window(ex_style, class_name, title, style, x, y, width, height, parent, id, instance,
                         param, nullptr, true);
}

HWND CreateDialogParamA(HINSTANCE instance, LPCSTR template_name, HWND parent, DLGPROC proc, LPARAM init_param) {
    const VORN_DLGTEMPLATE *tmpl = nullptr;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        for (const auto &t : templates)
            if (t.module == instance && !IS_INTRESOURCE(template_name) && same_name(t.name, template_name))
                tmpl = t.tmpl;
    }
    if (!tmpl) return nullptr;
    auto px = [](int du) { return du * kBaseUnitX / 4; };
    auto py = [](int du) { return du * kBaseUnitY / 8; };
    HWND dialog = create_window(0, "#32770", "", tmpl->style & ~static_cast<DWORD>(WS_VISIBLE), 0, 0,
                                px(tmpl->cx), py(tmpl->cy), parent, 0, instance, nullptr, proc, false);
    if (!dialog) return nullptr;
    HWND first_tab = nullptr;
    for (int i = 0; i < tmpl->item_count; ++i) {
        const VORN_DLGITEM &it = tmpl->items[i];
        HWND control = create_window(0, it.class_name, it.text, it.style | WS_CHILD, px(it.x), py(it.y),
                                     px(it.cx), py(it.cy), dialog, it.id, instance, nullptr, nullptr, true);
        if (!control) {
            DestroyWindow(dialog);
            return nullptr;
        }
        if (!first_tab && (it.style & WS_TABSTOP)) first_tab = control;
    }
    INT_PTR focus = SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_tab), init_param);
    if (!IsWindow(dialog)) return nullptr;
    if (focus && first_tab) SetFocus(first_tab);
    if (tmpl->style & WS_VISIBLE) ShowWindow(dialog, SW_SHOW);
    return dialog;
}

BOOL DestroyWindow(HWND window) {
    if (!find(window)) return FALSE;
    destroy_tree(window);
    return TRUE;
}

BOOL IsWindow(HWND window) { return find(window) ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND window) {
    std::lock_guard<std::mutex> lock(table_mutex);
    for (auto win = find_locked(window); win; win = win->parent ? find_locked(to_hwnd(win->parent)) : nullptr)
        if (!win->visible) return FALSE;
    return find_locked(window) ? TRUE : FALSE;
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_SETTEXT: {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto win = find_locked(window);
        if (!win) return FALSE;
        const char *text = reinterpret_cast<const char *>(lparam);
        win->text = text ? text : "";
        return TRUE;
    }
    case WM_GETTEXT: {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto win = find_locked(window);
        char *buffer = reinterpret_cast<char *>(lparam);
        if (!win || !buffer || wparam == 0) return 0;
        size_t n = std::min(win->text.size(), static_cast<size_t>(wparam) - 1);
        std::memcpy(buffer, win->text.data(), n);
        buffer[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto win = find_locked(window);
        return win ? static_cast<LRESULT>(win->text.size()) : 0;
    }
    default:
        return 0;
    }
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return call_window(window, message, wparam, lparam);
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        std::thread::id owner = std::this_thread::get_id();
        if (window) {
            auto win = find_locked(window);
            if (!win) return FALSE;
            owner = win->owner;
        }
        q = queue_of_locked(owner);
        MSG m{};
        m.hwnd = window;
        m.message = message;
        m.wParam = wparam;
        m.lParam = lparam;
        q->posted.push_back(m);
        q->maybe_pending.store(true, std::memory_order_release);
    }
    q->changed.notify_all();
    return TRUE;
}

void PostQuitMessage(int exit_code) {
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        q = queue_of_locked(std::this_thread::get_id());
        q->quit = true;
        q->quit_code = exit_code;
        q->maybe_pending.store(true, std::memory_order_release);
    }
    q->changed.notify_all();
}

BOOL PeekMessageA(MSG *msg, HWND window, UINT first, UINT last, UINT remove) {
    if (!msg) return FALSE;
    // A thread's queue lives as long as the process: found once per thread.
    thread_local std::shared_ptr<Queue> own;
    if (!own) {
        std::lock_guard<std::mutex> lock(table_mutex);
        own = queue_of_locked(std::this_thread::get_id());
    }
    const std::shared_ptr<Queue> &q = own;
    if (!q->maybe_pending.load(std::memory_order_acquire)) return FALSE;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (q->posted.empty() && !q->quit && q->timers.empty()) {
            q->maybe_pending.store(false, std::memory_order_relaxed);
            return FALSE;
        }
    }
    // The filter looks at window parents, which takes the table lock itself.
    std::deque<MSG> snapshot;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        snapshot = q->posted;
    }
    for (size_t i = 0; i < snapshot.size(); ++i) {
        if (!matches(snapshot[i], window, first, last)) continue;
        std::lock_guard<std::mutex> lock(table_mutex);
        auto it = std::find_if(q->posted.begin(), q->posted.end(), [&](const MSG &m) {
            return m.hwnd == snapshot[i].hwnd && m.message == snapshot[i].message &&
                   m.wParam == snapshot[i].wParam && m.lParam == snapshot[i].lParam;
        });
        if (it == q->posted.end()) continue;
        *msg = *it;
        if (remove & PM_REMOVE) q->posted.erase(it);
        return TRUE;
    }
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (q->quit) {
            *msg = MSG{};
            msg->message = WM_QUIT;
            msg->wParam = static_cast<WPARAM>(q->quit_code);
            if (remove & PM_REMOVE) q->quit = false;
            return TRUE;
        }
    }
    return take_due_timer(q, msg, window, first, last, remove) ? TRUE : FALSE;
}

BOOL GetMessageA(MSG *msg, HWND window, UINT first, UINT last) {
    if (!msg) return -1;
    for (;;) {
        if (PeekMessageA(msg, window, first, last, PM_REMOVE)) return msg->message == WM_QUIT ? FALSE : TRUE;
        std::unique_lock<std::mutex> lock(table_mutex);
        auto q = queue_of_locked(std::this_thread::get_id());
        auto ready = [&] { return !q->posted.empty() || q->quit; };
        if (q->timers.empty()) {
            q->changed.wait(lock, ready);
        } else {
            // A copy: the list may change while the lock is let go.
            const TimerClock::time_point due =
                std::min_element(q->timers.begin(), q->timers.end(),
                                 [](const Timer &a, const Timer &b) { return a.due < b.due; })
                    ->due;
            q->changed.wait_until(lock, due, ready);
        }
    }
}

BOOL TranslateMessage(const MSG *) { return FALSE; }

LRESULT DispatchMessageA(const MSG *msg) {
    if (msg && msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, 0);
        return 0;
    }
    if (!msg || !msg->hwnd) return 0;
    return call_window(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL IsDialogMessageA(HWND dialog, MSG *msg) {
    if (!msg || !dialog || !msg->hwnd || !IsWindow(dialog) || !is_descendant(msg->hwnd, dialog)) return FALSE;
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) {
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                     reinterpret_cast<LPARAM>(cancel_button(dialog)));
        return TRUE;
    }
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return TRUE;
    }
    DispatchMessageA(msg);
    return TRUE;
}

LONG SetWindowLongA(HWND window, int index, LONG value) {
    LONG previous = 0;
    return word_access<LONG>(window, index, &value, true, &previous) ? previous : 0;
}

LONG GetWindowLongA(HWND window, int index) {
    LONG previous = 0;
    return word_access<LONG>(window, index, nullptr, false, &previous) ? previous : 0;
}

LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
    LONG_PTR previous = 0;
    return word_access<LONG_PTR>(window, index, &value, true, &previous) ? previous : 0;
}

LONG_PTR GetWindowLongPtrA(HWND window, int index) {
    LONG_PTR previous = 0;
    return word_access<LONG_PTR>(window, index, nullptr, false, &previous) ? previous : 0;
}

HWND GetParent(HWND window) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    return win && (win->style & WS_CHILD) ? to_hwnd(win->parent) : nullptr;
}

HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(dialog);
    if (!win) return nullptr;
    for (intptr_t child : win->children) {
        auto c = find_locked(to_hwnd(child));
        if (c && c->id == id) return to_hwnd(child);
    }
    return nullptr;
}

int GetDlgCtrlID(HWND window) {
    auto win = find(window);
    return win ? win->id : 0;
}

BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
    HWND item = GetDlgItem(dialog, id);
    return item ? static_cast<BOOL>(SendMessageA(item, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text))) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR buffer, int size) {
    HWND item = GetDlgItem(dialog, id);
    if (!item) {
        if (buffer && size > 0) buffer[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(SendMessageA(item, WM_GETTEXT, static_cast<WPARAM>(std::max(size, 0)),
                                          reinterpret_cast<LPARAM>(buffer)));
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
    HWND item = GetDlgItem(dialog, id);
    return item ? SendMessageA(item, message, wparam, lparam) : 0;
}

BOOL SetWindowTextA(HWND window, LPCSTR text) {
    return static_cast<BOOL>(SendMessageA(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)));
}

int GetWindowTextA(HWND window, LPSTR buffer, int size) {
    return static_cast<int>(SendMessageA(window, WM_GETTEXT, static_cast<WPARAM>(std::max(size, 0)),
                                         reinterpret_cast<LPARAM>(buffer)));
}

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
    BOOL was = win->visible ? TRUE : FALSE;
    win->visible = command != SW_HIDE;
    return was;
}

BOOL UpdateWindow(HWND window) { return IsWindow(window); }

HWND SetFocus(HWND window) {
    HWND previous = focus_window;
    if (window == previous) return previous;
    if (window && !IsWindow(window)) return nullptr;
    focus_window = window;
    if (previous && IsWindow(previous)) SendMessageA(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window) SendMessageA(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND GetFocus(void) { return focus_window; }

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
    if ((style & WS_CAPTION) == WS_CAPTION) {
        rect->left -= kFixedFrame;
        rect->right += kFixedFrame;
        rect->top -= kFixedFrame + kCaptionHeight;
        rect->bottom += kFixedFrame;
    }
    if (menu) rect->top -= kMenuHeight;
    return TRUE;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse_ms, TIMERPROC proc) {
    if (!window) return 0;  // thread timers with chosen ids: not needed
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto win = find_locked(window);
        if (!win) return 0;
        q = queue_of_locked(win->owner);
        const auto period = std::chrono::milliseconds(std::max(elapse_ms, kMinTimerMs));
        Timer t{window, id, period, TimerClock::now() + period, proc};
        auto it = std::find_if(q->timers.begin(), q->timers.end(),
                               [&](const Timer &x) { return x.window == window && x.id == id; });
        if (it != q->timers.end())
            *it = t;  // set again: the period starts anew
        else
            q->timers.push_back(t);
        q->maybe_pending.store(true, std::memory_order_release);
    }
    q->changed.notify_all();  // a GetMessageA waiting without a time limit
    return id ? id : 1;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto win = find_locked(window);
    if (!win) return FALSE;
    auto &timers = queue_of_locked(win->owner)->timers;
    auto it = std::find_if(timers.begin(), timers.end(),
                           [&](const Timer &x) { return x.window == window && x.id == id; });
    if (it == timers.end()) return FALSE;
    timers.erase(it);
    return TRUE;
}

BOOL EndMenu(void) { return TRUE; }
BOOL ReleaseCapture(void) { return TRUE; }

// Icons, cursors and brushes are never drawn: any non-null handle will do.
HICON LoadIconA(HINSTANCE, LPCSTR name) { return name ? reinterpret_cast<HICON>(0x10001) : nullptr; }
HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) { return name ? reinterpret_cast<HCURSOR>(0x10002) : nullptr; }
HGDIOBJ GetStockObject(int object) {
    return object >= 0 ? reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(0x20000 + object)) : nullptr;
}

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
    size_t n = std::min(win->class_name.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, win->class_name.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int WINAPIV wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    constexpr size_t kLimit = 1024;
    std::string out;
    va_list ap;
    va_start(ap, format);
    for (const char *p = format; p && *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == '%') {
            out += '%';
            continue;
        }
        bool left = false;
        char pad = ' ';
        for (; *p == '-' || *p == '0'; ++p) {
            if (*p == '-') left = true;
            else pad = '0';
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int precision = -1;
        if (*p == '.') {
            precision = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p) precision = precision * 10 + (*p - '0');
        }
        if (*p == 'l' || *p == 'h') ++p;  // long is 32 bits here, as on Win32
        char text[32];
        std::string body;
        switch (*p) {
        case 'd':
        case 'i':
            std::snprintf(text, sizeof text, "%d", va_arg(ap, int));
            body = text;
            break;
        case 'u':
        case 'x':
        case 'X': {
            const char conversion[] = {'%', *p, '\0'};
            std::snprintf(text, sizeof text, conversion, va_arg(ap, unsigned));
            body = text;
            break;
        }
        case 'c':
            body = std::string(1, static_cast<char>(va_arg(ap, int)));
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            body = s ? s : "(null)";
            if (precision >= 0 && body.size() > static_cast<size_t>(precision)) body.resize(static_cast<size_t>(precision));
            pad = ' ';
            break;
        }
        case '\0':
            --p;
            continue;
        default:
            body = std::string(1, *p);
            break;
        }
        append_padded(out, body, width, left, pad);
    }
    va_end(ap);
    if (out.size() > kLimit - 1) out.resize(kLimit - 1);
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return static_cast<int>(out.size());
}

}  // extern "C"
