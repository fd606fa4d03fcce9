// The headless window system's message queues and timers: posted
// messages wait in the queue of the thread that owns the window; a timer
// is a WM_TIMER taken when due.
#include "ui_internal.h"

using namespace vornplat_ui;

extern "C" {

// Queues the message for the thread that owns the window, or for the caller itself when window is
// null, and wakes that thread. Nothing is run here; an unknown window gives FALSE.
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

// Marks the calling thread's own queue. A second call before the quit is taken just replaces the
// exit code.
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

// Looks at posted messages first, then the quit flag, then due timers, so a quit waits until no
// posted message passes the filter. Without PM_REMOVE the message found stays where it is.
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
            // Cleared under the lock that the setters also hold, so a message added at the same
            // time cannot lose its mark. A running timer keeps the mark up, because it falls due
            // by time alone and nobody would set it again.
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
        // The lock was free during the filter check, so the message is searched for again by its
        // contents. Of several equal ones the first is taken, which keeps the order.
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
        // The filter is not applied to a quit: it is reported whatever window or range was asked
        // for.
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

// Alternates between PeekMessageA and sleeping until something can be taken. Returns FALSE for
// WM_QUIT, TRUE for other messages and -1 for a null msg, so a loop that tests only for non-zero
// would go on after -1.
BOOL GetMessageA(MSG *msg, HWND window, UINT first, UINT last) {
    if (!msg) return -1;
    for (;;) {
        if (PeekMessageA(msg, window, first, last, PM_REMOVE)) return msg->message == WM_QUIT ? FALSE : TRUE;
        std::unique_lock<std::mutex> lock(table_mutex);
        auto q = queue_of_locked(std::this_thread::get_id());
        // Checked under the lock before sleeping, so a message posted since the PeekMessageA above
        // is not slept through.
        auto ready = [&] { return !q->posted.empty() || q->quit; };
        if (q->timers.empty()) {
            q->changed.wait(lock, ready);
        } else {
            // A copy: the list may change while the lock is let go.
            const TimerClock::time_point due =
                std::min_element(q->timers.begin(), q->timers.end(),
                                 [](const Timer &a, const Timer &b) { return a.due < b.due; })
                    ->due;
            // Sleeps no longer than until the earliest timer is due; the next round then picks
            // that timer up.
            q->changed.wait_until(lock, due, ready);
        }
    }
}

// A WM_TIMER that carries a procedure in lParam goes straight to it and bypasses the window
// procedure. Messages without a window are otherwise dropped with 0.
LRESULT DispatchMessageA(const MSG *msg) {
    if (msg && msg->message == WM_TIMER && msg->lParam) {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, 0);
        return 0;
    }
    if (!msg || !msg->hwnd) return 0;
    return call_window(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// TRUE means the message has been dealt with, dispatch included, so the caller must not dispatch
// it again. Escape and Enter become the Cancel and OK commands and never reach the control.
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

// The timer goes into the queue of the window's owner, whichever thread calls. The period is at
// least kMinTimerMs: asking for 1 ms gives 10. It first falls due one period from now.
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

// This also drops a tick that is already due, since its WM_TIMER is made only when the timer is
// taken.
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

}  // extern "C"
