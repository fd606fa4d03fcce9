// The "Transfer Statistics" window: a frame of our own class whose client
// area is a child dialog built from the "VornXferDialog" template.  Nothing
// here stops a transfer: every way of closing or cancelling the window only
// sets PORT_STOP_REQUESTED in the port's record, which the blocking loop
// acts on.
#include "ui/xfer_ui.h"
#include "ui/dialog_controls.h"
#include "files/xfer_files.h"
#include "port/xfer_port.h"
#include "xfer_protocols.h"

namespace {

const char kClassName[] = "VornXferWClass";
const char kMenuName[] = "VornXferMenu";
const char kDialogName[] = "VornXferDialog";

// A caption, the system menu and a minimize box: no sizing border, no
// maximize box.
const DWORD kFrameStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// Set once the class is registered; never unregistered.  Two first
// creations in two threads may both try: the loser's registration fails and
// it shows no window.
volatile int32_t class_registered = 0;

// The frame whose move loop runs on this thread, between WM_ENTERSIZEMOVE
// and WM_EXITSIZEMOVE.
thread_local HWND moving_frame = nullptr;

PortXferArea *area_of(int32_t port) {
    PortRecord *record = xfer_getport(port);
    return record ? record->xfer_area : nullptr;
}

PortXferArea *area_of(const Ftpcb *record) { return record ? area_of(record->port) : nullptr; }

void request_stop(PortXferArea *area) {
    if (!area) return;
    volatile uint32_t *control = &area->xfer_control;
    *control = *control | PORT_STOP_REQUESTED;
}

// The port of the transfer a frame shows, through its word 0.
PortXferArea *frame_area(HWND frame) {
    if (!frame) return nullptr;
    return area_of(reinterpret_cast<const Ftpcb *>(GetWindowLongPtrA(frame, XFER_WORD_RECORD)));
}

void set_text(HWND dialog, int id, const char *text) {
    SendDlgItemMessageA(dialog, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

}  // namespace

int32_t xfer_rate(const Ftpcb *record) {
    // Wrapping differences and a 64-bit quotient keep odd values defined;
    // the result is the 32-bit value the division would give.
    int32_t moved = static_cast<int32_t>(static_cast<uint32_t>(record->byte_count) -
                                         static_cast<uint32_t>(record->start_offset));
    int64_t ticks = record->elapsed ? record->elapsed : 1;
    uint32_t per_tick = static_cast<uint32_t>(static_cast<int64_t>(moved) / ticks);
    return static_cast<int32_t>(per_tick * static_cast<uint32_t>(TICKS_PER_SECOND));
}

LRESULT CALLBACK xfer_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE:
        return 0;
    case WM_DESTROY:
        request_stop(frame_area(window));
        return 0;
    case WM_SETFOCUS: {
        HWND dialog = reinterpret_cast<HWND>(GetWindowLongPtrA(window, XFER_WORD_DIALOG));
        if (dialog) SetFocus(dialog);
        return 0;
    }
    case WM_COMMAND:
        if (LOWORD(wparam) == IDM_CLOSE) {
            request_stop(frame_area(window));
            return 0;
        }
        break;
    // The system's menu and move loops dispatch messages but take no step
    // of the blocking loop: while one runs, the frame's timer takes them,
    // so that the peer is not left waiting while the user holds the File
    // menu open or drags the window.
    case WM_ENTERMENULOOP:
    case WM_ENTERSIZEMOVE:
        if (message == WM_ENTERSIZEMOVE) moving_frame = window;
        SetTimer(window, XFER_MODAL_TIMER, XFER_MODAL_TIMER_MS, nullptr);
        return 0;
    case WM_EXITMENULOOP:
    case WM_EXITSIZEMOVE:
        if (message == WM_EXITSIZEMOVE && moving_frame == window) moving_frame = nullptr;
        KillTimer(window, XFER_MODAL_TIMER);
        return 0;
    // Once the transfer is over (or is to stop or cancel) the menu or move
    // loop is ended, as Escape or a released mouse would: the blocking
    // call returns within a step of the end instead of when the user lets
    // go.
    case WM_TIMER:
        if (wparam == XFER_MODAL_TIMER) {
            if (!xfer_runloop_modal_step(
                    reinterpret_cast<const Ftpcb *>(GetWindowLongPtrA(window, XFER_WORD_RECORD)))) {
                KillTimer(window, XFER_MODAL_TIMER);
                EndMenu();
                ReleaseCapture();
                SendMessageA(window, WM_CANCELMODE, 0, 0);
                // The move loop ends on Return (the frame stays where the
                // user put it), whether the keyboard or the mouse moves it.
                if (moving_frame == window) PostMessageA(window, WM_KEYDOWN, VK_RETURN, 0);
            }
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

INT_PTR CALLBACK xfer_dlgproc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    HWND frame = GetParent(dialog);
    switch (message) {
    case WM_INITDIALOG: {
        // The frame was made 0 x 0: it takes the size whose client area
        // holds the whole dialog (its frame, caption and menu bar around
        // it), where it already stands.
        RECT r{};
        GetWindowRect(dialog, &r);
        RECT outer{0, 0, r.right - r.left, r.bottom - r.top};
        AdjustWindowRectEx(&outer, kFrameStyle, TRUE, 0);
        SetWindowPos(frame, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                     SWP_NOMOVE | SWP_NOZORDER);
        return 1;
    }
    case WM_CLOSE: {
        PortXferArea *area = frame_area(frame);
        if (!area) return 0;
        request_stop(area);
        return 1;
    }
    case WM_DESTROY: {
        PortXferArea *area = frame_area(frame);
        if (area) {
            request_stop(area);
            area->progress_dialog = nullptr;
            SetWindowLongPtrA(frame, XFER_WORD_DIALOG, 0);
        }
        return 1;
    }
    case WM_COMMAND:
        if (LOWORD(wparam) == IDCANCEL) request_stop(frame_area(frame));
        return 0;
    default:
        return 0;
    }
}

extern "C" {

// 0, or -1 for an unknown port or when the class cannot be registered.
int32_t VORN_API VornXferCreateDialog(Ftpcb *record) {
    PortXferArea *area = area_of(record);
    if (!area) return -1;
    area->progress_dialog = nullptr;
    HINSTANCE module = xfer_module();
    if (!class_registered) {
        WNDCLASSA wc{};
        wc.style = 0;
        wc.lpfnWndProc = xfer_wndproc;
        wc.cbClsExtra = 0;
        wc.cbWndExtra = XFER_WORD_BYTES;
        wc.hInstance = module;
        wc.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
        wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
        wc.lpszMenuName = kMenuName;
        wc.lpszClassName = kClassName;
        if (!RegisterClassA(&wc)) return -1;
        class_registered = 1;
    }
    char title[40];
    wsprintfA(title, "Transfer Statistics <Port %d>", static_cast<int>(record->port));
    HWND frame = CreateWindowExA(0, kClassName, title, kFrameStyle, CW_USEDEFAULT, 0, 0, 0, nullptr, nullptr,
                                 module, nullptr);
    if (!frame) return 0;
    HWND dialog = CreateDialogParamA(module, kDialogName, frame, xfer_dlgproc, 0);
    if (!dialog) {
        // A frame without its dialog would outlive the record, with nothing
        // that ever destroys it (progress_dialog stays null).  It goes at
        // once.  It has not been given the record yet, so neither its own
        // WM_DESTROY nor that of a dialog the system built half and threw
        // away can reach the port and request a stop of the transfer that
        // is only starting.
        DestroyWindow(frame);
        return 0;
    }
    // The frame learns its record only now that it has its dialog; nothing
    // during the dialog's creation needs the port (WM_INITDIALOG sizes the
    // frame through GetParent alone).
    SetWindowLongPtrA(frame, XFER_WORD_RECORD, reinterpret_cast<LONG_PTR>(record));
    SetWindowLongPtrA(frame, XFER_WORD_DIALOG, reinterpret_cast<LONG_PTR>(dialog));
    ShowWindow(frame, SW_SHOW);
    ShowWindow(dialog, SW_SHOW);
    area->progress_dialog = dialog;
    return 0;
}

// 0, or -1 for an unknown port; nothing is done without a window.
int32_t VORN_API VornXferUpdateDialog(Ftpcb *record) {
    PortXferArea *area = area_of(record);
    if (!area) return -1;
    // a send shows the size of the file found; a receive the size its
    // header announced.
    DWORD size = xfer_is_send_state(record->state) ? static_cast<DWORD>(record->find.found_size)
                                                   : static_cast<DWORD>(record->file_size);
    HWND dialog = static_cast<HWND>(area->progress_dialog);
    if (!dialog) return 0;
    char text[32];
    wsprintfA(text, "%lu", size);
    set_text(dialog, IDC_FILE_SIZE, text);
    // The whole path stays the field's text; when it does not fit, the
    // field shows its end, the file name: the caret goes after the last
    // character and the field scrolls to it.  Only when the name changes:
    // in between the user may scroll the field (Home) and read the path.
    char shown[sizeof record->filename + 1];
    shown[0] = '\0';
    GetDlgItemTextA(dialog, IDC_FILENAME, shown, static_cast<int>(sizeof shown));
    if (xfer_strcmp(shown, record->filename) != 0) {
        set_text(dialog, IDC_FILENAME, record->filename);
        WPARAM end = static_cast<WPARAM>(xfer_strlen(record->filename));
        SendDlgItemMessageA(dialog, IDC_FILENAME, EM_SETSEL, end, static_cast<LPARAM>(end));
        SendDlgItemMessageA(dialog, IDC_FILENAME, EM_SCROLLCARET, 0, 0);
    }
    wsprintfA(text, "%lu", static_cast<DWORD>(record->byte_count));
    set_text(dialog, IDC_BYTE_COUNT, text);
    wsprintfA(text, "%d", static_cast<int>(record->error_count));
    set_text(dialog, IDC_ERROR_COUNT, text);
    // Over the first ticks the quotient says little (a block that arrived
    // in the first tick reads as 18 blocks a second, above what the line
    // carries): the rate shows once XFER_RATE_MIN_TICKS have passed.
    if (record->elapsed >= XFER_RATE_MIN_TICKS)
        wsprintfA(text, "%lu", static_cast<DWORD>(xfer_rate(record)));
    else
        text[0] = '\0';
    set_text(dialog, IDC_RATE, text);
    return 0;
}

// While the blocking loop cancels (the wait before the cancel bytes) the
// figures stand still: the title says why.
void xfer_window_show_cancelling(const Ftpcb *record) {
    PortXferArea *area = area_of(record);
    if (!area || !area->progress_dialog) return;
    char title[64];
    wsprintfA(title, "Transfer Statistics <Port %d> - cancelling", static_cast<int>(record->port));
    SetWindowTextA(GetParent(static_cast<HWND>(area->progress_dialog)), title);
}

// 0, or -1 for an unknown port.  The dialog's WM_DESTROY clears
// progress_dialog.
int32_t VORN_API VornXferDestroyDialog(Ftpcb *record) {
    PortXferArea *area = area_of(record);
    if (!area) return -1;
    HWND dialog = static_cast<HWND>(area->progress_dialog);
    if (dialog) DestroyWindow(GetParent(dialog));
    return 0;
}

// Whether the next blocking transfers on the port show the window: 0, or -1
// for an unknown port.
int32_t VORN_API FileTransferDialog(int32_t port, int32_t enable) {
    PortXferArea *area = area_of(port);
    if (!area) return -1;
    volatile uint32_t *control = &area->xfer_control;
    if (enable)
        *control = *control | PORT_SHOW_PROGRESS;
    else
        *control = *control & ~PORT_SHOW_PROGRESS;
    return 0;
}

}  // extern "C"
