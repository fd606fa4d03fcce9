// Blocking transfers: one call runs a whole transfer on the caller's
// thread, steps it, keeps the thread's message queue moving, reports
// progress, shows the progress window when the port asks for it, and turns
// a cancel into the protocol's cancel sequence.
#include "ui/xfer_ui.h"
#include "files/xfer_files.h"
#include "port/xfer_port.h"
#include "transfer/xfer_transfer.h"
#include "vorndl32.h"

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
           a.g_requests != b.g_requests || ((a.flags ^ b.flags) & XF_FILE_SKIPPED) != 0;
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

namespace {

// One blocking transfer in progress: what a step and its reports need.
struct LoopRun {
    XferTransferFn transfer;
    int32_t port_number, direction, protocol;
    const char *filename;
    ProgressCallback callback;
    ProgressCallbackEx callback_ex;
    PortRecord *port;
    Ftpcb *work;
    Ftpcb *snapshot;
    // The base name points into the working record.  Until the name first
    // changes the record's filename is as empty as the snapshot's, so its
    // start is the empty base name; unlike a string literal it may be
    // written through the char * that the callbacks are given.
    char *base_name;
    bool suppress;
    bool cancel;      // a callback asked for the cancel
    int32_t result;   // of the last step
    bool stepping;    // inside a step or its reports (a callback's own modal loop)
    // Whether the last step has reported, and what tells that a step has
    // waited for the line (the port's wait counters, as the record's last
    // status query saw them): the message queue is looked at after a step
    // that waited (and with the window shown, one that reported) and every
    // few steps besides, not after every step.
    bool reported;
    uint32_t waits_seen;
    uint32_t steps_unpumped;
    uint64_t looked_us;   // the shared clock at the last look
};

// With the window shown: steps between two looks at the message queue while
// the steps neither wait nor report (such a step takes microseconds).
constexpr uint32_t kPumpEvery = 8;

// Without the window the queue is looked at once this long has passed since
// the last look (of the shared clock, so after any step that waited long),
// or after kPumpEveryAlone steps, whichever comes first.  A receiver that
// takes a block in a few dozen short steps, some of them waiting briefly
// for the rest of it, looked several times a block before.
constexpr uint64_t kLookGapUs = 2000;
constexpr uint32_t kPumpEveryAlone = 64;

uint32_t waits_of(const Ftpcb &r) { return r.port_status.idle_waits + r.port_status.room_waits; }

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
    snapshot.flags = (snapshot.flags & ~XF_FILE_SKIPPED) | (work.flags & XF_FILE_SKIPPED);
    if (name_changed) std::memcpy(snapshot.filename, work.filename, sizeof snapshot.filename);
}

// The loop running on this thread, for the frame's modal-loop steps; a
// callback may start a loop of its own, which stands in until it ends.
thread_local LoopRun *current_run = nullptr;

// One step, and the reports of what it changed.
void step_and_report(LoopRun &run) {
    Ftpcb *work = run.work;
    Ftpcb *snapshot = run.snapshot;
    run.stepping = true;
    // Nothing else waits for this thread while no window is shown: an idle
    // step may sleep until the line or the engine's time-out wakes it.
    xfer_wait_until_due((control_of(run.port) & PORT_SHOW_PROGRESS) ? nullptr : work);
    run.result = run.transfer(OP_STEP, run.port_number, run.direction, run.protocol, run.filename, work);
    xfer_wait_until_due(nullptr);

    if (work->flags & XF_FILE_DONE) {
        run.suppress = true;
        work->flags &= ~XF_FILE_DONE;
    }
    // The name changes a few times a transfer: a whole-buffer compare (the
    // bytes past the end too, so that a name once seen different is copied)
    // tells cheaply when the character compare is worth making.
    int32_t name_changed = 0;
    bool name_bytes_changed = std::memcmp(snapshot->filename, work->filename, sizeof work->filename) != 0;
    if (name_bytes_changed) name_changed = xfer_strcmp(snapshot->filename, work->filename);
    // A file declined after the one before it ended, under the same name,
    // is a file of its own.
    if ((work->flags & ~snapshot->flags) & XF_FILE_SKIPPED) run.suppress = false;
    if (name_changed != 0) {
        run.base_name = work->filename + xfer_dirprefix(work->filename);
        run.suppress = false;
    }
    run.reported = false;
    if ((name_changed != 0 || counters_differ(*work, *snapshot)) && !run.suppress) {
        run.reported = true;
        int32_t rate = xfer_rate(work);
        if (run.callback &&
            run.callback(name_changed, run.base_name, work->byte_count, work->block_no, work->error_count, rate))
            run.cancel = true;
        if (run.callback_ex && run.callback_ex(name_changed, run.base_name, work->byte_count, work->block_no,
                                               work->error_count, rate, work))
            run.cancel = true;
        if (control_of(run.port) & PORT_SHOW_PROGRESS) VornXferUpdateDialog(work);
    }
    remember(*snapshot, *work, name_bytes_changed);
    run.stepping = false;
}

// The loop proper: steps until the transfer ends, a cancel or a stop.
int32_t run_steps(LoopRun &run) {
    for (;;) {
        if (line_down(run.port)) {
            run.transfer(OP_CLEANUP, run.port_number, run.direction, run.protocol, run.filename, run.work);
            return XFER_STOPPED;
        }

        // A modal loop may have taken the steps meanwhile, the last one or
        // one whose report asked for the cancel.
        if (run.result == XFER_RUNNING && !run.cancel) step_and_report(run);

        // A step that ended the transfer leaves nothing to cancel: the
        // engine's own status stands (a completed transfer stays XFER_OK, a
        // failure keeps its code), a peer that has finished gets no cancel
        // bytes and nobody waits sixteen seconds for them.  A cancel answer
        // of that step's report and a stop request are dropped (the request
        // is cleared by the caller), and the step takes no message, so that
        // a WM_QUIT or a command posted meanwhile stays queued for the
        // caller's own loop instead of being swallowed for nothing.
        if (run.result != XFER_RUNNING) {
            run.transfer(OP_CLEANUP, run.port_number, run.direction, run.protocol, run.filename, run.work);
            return run.result;
        }

        // With the window shown, the queue is looked at after a step that
        // reported (so that the window repaints with the figures it was
        // given) or waited, and every few steps: a message waits a few
        // microseconds at most while steps run back to back, and a waiting
        // step has ended on its own time-out or on the line anyway.
        // Without it, every couple of milliseconds: a report alone is no
        // reason to look (a step that moves a block reports), nor a short
        // wait, and under Wine every look is a round trip to the server
        // that costs as much as a step.
        const uint32_t waits = waits_of(*run.work);
        const bool waited = waits != run.waits_seen;
        run.waits_seen = waits;
        const bool shown = (control_of(run.port) & PORT_SHOW_PROGRESS) != 0;
        const uint64_t now = clock_now_us();
        const bool look = shown ? run.reported || waited : now - run.looked_us >= kLookGapUs;
        if (look || ++run.steps_unpumped >= (shown ? kPumpEvery : kPumpEveryAlone)) {
            run.steps_unpumped = 0;
            run.looked_us = now;
            if (pump_one(run.port)) run.cancel = true;
        }
        if (control_of(run.port) & PORT_STOP_REQUESTED) run.cancel = true;

        if (run.cancel) {
            if (control_of(run.port) & PORT_SHOW_PROGRESS) xfer_window_show_cancelling(run.work);
            xfer_sleep(15000);
            xfer_abort(run.work);
            xfer_sleep(1000);
            run.transfer(OP_CLEANUP, run.port_number, run.direction, run.protocol, run.filename, run.work);
            return XFER_CANCELED;
        }
    }
}

}  // namespace

int32_t xfer_runloop_modal_step(const Ftpcb *record) {
    LoopRun *run = current_run;
    if (!run || !record || run->work != record) return 1;
    // A modal loop that a callback runs (a message box) is inside a step:
    // no step within a step, and that loop is the callback's to end.
    if (run->stepping) return 1;
    auto over = [run] {
        return run->result != XFER_RUNNING || run->cancel || line_down(run->port) ||
               (control_of(run->port) & PORT_STOP_REQUESTED) != 0;
    };
    if (over()) return 0;
    step_and_report(*run);
    return over() ? 0 : 1;
}

int32_t xfer_runloop_with(XferTransferFn transfer, int32_t port_number, int32_t direction, int32_t protocol,
                          const char *filename, ProgressCallback callback, ProgressCallbackEx callback_ex) {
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

    LoopRun run{transfer, port_number, direction, protocol, filename, callback, callback_ex,
                port, work, snapshot, work->filename, false, false, XFER_RUNNING, false,
                false, 0, 0, clock_now_us()};
    LoopRun *outer = current_run;
    current_run = &run;
    result = run_steps(run);
    current_run = outer;

    if (window_created) VornXferDestroyDialog(work);
    clear_stop(port);
    xfer_free(work);
    xfer_free(snapshot);
    return result;
}

int32_t xfer_runloop(int32_t port, int32_t direction, int32_t protocol, const char *filename,
                     ProgressCallback callback, ProgressCallbackEx callback_ex) {
    return xfer_runloop_with(TransferFiles, port, direction, protocol, filename, callback, callback_ex);
}

extern "C" {

// The transfer's final status: 0, 1, 2, 3 or 5 from the engine; 5 for a
// cancel or an unknown port; 12 without memory; 13 when the line check fails.
int32_t VORN_API vornxfer_files(int32_t port, int32_t direction, int32_t protocol, const char *filename,
                                ProgressCallback callback) {
    return xfer_runloop(port, direction, protocol, filename, callback, nullptr);
}

int32_t VORN_API vornxfer_sfiles(int32_t port, int32_t direction, int32_t protocol, const char *filename,
                                 ProgressCallbackEx callback) {
    return xfer_runloop(port, direction, protocol, filename, nullptr, callback);
}

}  // extern "C"
