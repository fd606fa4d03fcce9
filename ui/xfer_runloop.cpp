// Blocking transfers: one call runs a whole transfer on the caller's
// thread, steps it, keeps the thread's message queue moving, reports
// progress, shows the progress window when the port asks for it, and turns
// a cancel into the protocol's cancel sequence.
#include "ui/xfer_ui.h"
#include "files/xfer_files.h"
#include "port/xfer_port.h"
#include "transfer/xfer_transfer.h"

#include <cstring>

namespace {

uint32_t control_of(const PortRecord *port) {
    return *static_cast<const volatile uint32_t *>(&port->xfer_area->xfer_control);
}

void clear_stop(PortRecord *port) {
    volatile uint32_t *control = &port->xfer_area->xfer_control;
    *control = *control & ~PORT_STOP_REQUESTED;
}

bool line_down(const PortRecord *port) {
    if (xfer_defaults[PARAM_LINE_CHECK] == 0) return false;
    uint8_t line = *static_cast<const volatile uint8_t *>(&port->line_status);
    return (line & LINE_OK) == 0;
}

// Any of the counters the reports show, or that tell a step made progress.
bool counters_differ(const Ftpcb &a, const Ftpcb &b) {
    return a.block_no != b.block_no || a.byte_count != b.byte_count || a.block_len != b.block_len ||
           a.error_count != b.error_count || a.retry_count != b.retry_count ||
           a.crc_requests != b.crc_requests || a.timeout_count != b.timeout_count ||
           a.g_requests != b.g_requests;
}

// The snapshot keeps what the next step is compared with: the counters
// and the name.  Nothing else of it is ever read, so the rest of the record
// is not copied at every step, and the name only when it has changed.
void remember(Ftpcb &snapshot, const Ftpcb &work, bool name_changed) {
    snapshot.block_no = work.block_no;
    snapshot.byte_count = work.byte_count;
    snapshot.block_len = work.block_len;
    snapshot.error_count = work.error_count;
    snapshot.retry_count = work.retry_count;
    snapshot.crc_requests = work.crc_requests;
    snapshot.timeout_count = work.timeout_count;
    snapshot.g_requests = work.g_requests;
    if (name_changed) std::memcpy(snapshot.filename, work.filename, sizeof snapshot.filename);
}

// At most one message a step.  true when it asks for a cancel: WM_QUIT, or a
// WM_COMMAND whose whole wParam is IDCANCEL (a notification code in the high
// word makes it an ordinary command).  Those are consumed, never dispatched.
bool pump_one(const PortRecord *port) {
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
    if (msg.message == WM_QUIT || (msg.message == WM_COMMAND && msg.wParam == IDCANCEL)) return true;
    HWND dialog = static_cast<HWND>(port->xfer_area->progress_dialog);
    if ((control_of(port) & PORT_SHOW_PROGRESS) && dialog && IsDialogMessageA(dialog, &msg)) return false;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return false;
}

}  // namespace

int32_t xfer_runloop_with(XferTransferFn transfer, int32_t port_number, int32_t direction, int32_t protocol,
                          char *filename, ProgressCallback callback, ProgressCallbackEx callback_ex) {
    PortRecord *port = xfer_getport(port_number);
    if (!port) return XFER_CANCELED;

    Ftpcb *work = static_cast<Ftpcb *>(xfer_alloc(sizeof(Ftpcb)));
    Ftpcb *snapshot = static_cast<Ftpcb *>(xfer_alloc(sizeof(Ftpcb)));
    if (!work || !snapshot) {
        if (work) xfer_free(work);
        if (snapshot) xfer_free(snapshot);
        return XFER_NO_MEMORY;
    }

    int32_t result = transfer(OP_INIT, port_number, direction, protocol, filename, work);
    if (result != 0) {
        xfer_free(work);
        xfer_free(snapshot);
        return result;
    }

    clear_stop(port);
    bool window_created = false;
    if (control_of(port) & PORT_SHOW_PROGRESS) {
        VornXferCreateDialog(work);
        window_created = true;
    }

    bool cancel = false;
    bool suppress = false;
    // The base name points into the working record.  Until the name first
    // changes the record's filename is as empty as the snapshot's, so its
    // start is the empty base name; unlike a string literal it may be
    // written through the char * that the callbacks are given.
    char *base_name = work->filename;
    for (;;) {
        if (line_down(port)) {
            transfer(OP_CLEANUP, port_number, direction, protocol, filename, work);
            result = XFER_STOPPED;
            break;
        }

        result = transfer(OP_STEP, port_number, direction, protocol, filename, work);

        if (work->flags & XF_FILE_DONE) {
            suppress = true;
            work->flags &= ~XF_FILE_DONE;
        }
        int32_t name_changed = xfer_strcmp(snapshot->filename, work->filename);
        if (name_changed != 0) {
            base_name = work->filename + xfer_dirprefix(work->filename);
            suppress = false;
        }
        if ((name_changed != 0 || counters_differ(*work, *snapshot)) && !suppress) {
            int32_t rate = xfer_rate(work);
            if (callback &&
                callback(name_changed, base_name, work->byte_count, work->block_no, work->error_count, rate))
                cancel = true;
            if (callback_ex &&
                callback_ex(name_changed, base_name, work->byte_count, work->block_no, work->error_count, rate, work))
                cancel = true;
            if (control_of(port) & PORT_SHOW_PROGRESS) VornXferUpdateDialog(work);
        }
        remember(*snapshot, *work, name_changed != 0);

        // A step that ended the transfer leaves nothing to cancel: the
        // engine's own status stands (a completed transfer stays XFER_OK, a
        // failure keeps its code), a peer that has finished gets no cancel
        // bytes and nobody waits sixteen seconds for them.  A cancel answer
        // of that step's report and a stop request are dropped (the request
        // is cleared below), and the step takes no message, so that a
        // WM_QUIT or a command posted meanwhile stays queued for the
        // caller's own loop instead of being swallowed for nothing.
        if (result != XFER_RUNNING) {
            transfer(OP_CLEANUP, port_number, direction, protocol, filename, work);
            break;
        }

        if (pump_one(port)) cancel = true;
        if (control_of(port) & PORT_STOP_REQUESTED) cancel = true;

        if (cancel) {
            xfer_sleep(15000);
            xfer_abort(work);
            xfer_sleep(1000);
            transfer(OP_CLEANUP, port_number, direction, protocol, filename, work);
            result = XFER_CANCELED;
            break;
        }
    }

    if (window_created) VornXferDestroyDialog(work);
    clear_stop(port);
    xfer_free(work);
    xfer_free(snapshot);
    return result;
}

int32_t xfer_runloop(int32_t port, int32_t direction, int32_t protocol, char *filename,
                     ProgressCallback callback, ProgressCallbackEx callback_ex) {
    return xfer_runloop_with(TransferFiles, port, direction, protocol, filename, callback, callback_ex);
}

extern "C" {

// The transfer's final status: 0, 1, 2, 3 or 5 from the engine; 5 for a
// cancel or an unknown port; 12 without memory; 13 when the line check fails.
int32_t VORN_API vornxfer_files(int32_t port, int32_t direction, int32_t protocol, char *filename,
                                ProgressCallback callback) {
    return xfer_runloop(port, direction, protocol, filename, callback, nullptr);
}

int32_t VORN_API vornxfer_sfiles(int32_t port, int32_t direction, int32_t protocol, char *filename,
                                 ProgressCallbackEx callback) {
    return xfer_runloop(port, direction, protocol, filename, nullptr, callback);
}

}  // extern "C"
