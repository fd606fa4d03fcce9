/* The interactive layer: blocking loop and progress window, internals. */
#ifndef XFER_UI_H
#define XFER_UI_H

#include "vornxf32.h"
#include "winui.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The TransferFiles signature: the loop drives a transfer through it. */
typedef int32_t (VORN_API *XferTransferFn)(int32_t operation, int32_t port, int32_t direction,
                                           int32_t protocol, const char *filename, Ftpcb *record);

/* The blocking loop of vornxfer_files and vornxfer_sfiles over TransferFiles. */
int32_t xfer_runloop(int32_t port, int32_t direction, int32_t protocol, const char *filename,
                     ProgressCallback callback, ProgressCallbackEx callback_ex);

/* The same loop over another implementation of TransferFiles (tests drive
   it with a scripted one). */
int32_t xfer_runloop_with(XferTransferFn transfer, int32_t port, int32_t direction, int32_t protocol,
                          const char *filename, ProgressCallback callback, ProgressCallbackEx callback_ex);

/* One step of the blocking loop of this thread that shows record, taken
   while a modal loop of the system (the frame's menu held open, the frame
   being moved) keeps that loop from running; the frame's timer calls it.
   Nothing when no such loop runs, when it is inside a step already (a
   callback's own modal loop), when it is to stop or cancel, or when its
   transfer has ended: the loop acts on those once the modal loop is over.
   0 when the loop of record has ended its transfer or is to stop or
   cancel (the modal loop should end, so that the call can return); 1
   otherwise, also when no loop of this thread shows record. */
int32_t xfer_runloop_modal_step(const Ftpcb *record);

/* The module whose resources hold "VornXferDialog" and "VornXferMenu": the
   handle DllMain kept on Windows; on POSIX our own handle, under which the
   dialog template has been registered. */
HINSTANCE xfer_module(void);

#ifndef _WIN32
/* The template registered under xfer_module() as "VornXferDialog". */
const VORN_DLGTEMPLATE *xfer_dialog_template(void);
#endif

LRESULT CALLBACK xfer_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK xfer_dlgproc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

/* The frame's title says the transfer is being cancelled (the blocking
   loop's wait before the cancel bytes); nothing without a window. */
void xfer_window_show_cancelling(const Ftpcb *record);

/* The window shows a rate once this many ticks (two seconds) have passed. */
#define XFER_RATE_MIN_TICKS 36

/* Rate shown to users: (byte_count - start_offset) / elapsed * 18, the
   division signed and truncated, by 1 when elapsed is 0. */
int32_t xfer_rate(const Ftpcb *record);

#ifdef __cplusplus
}
#endif

/* Window words of the frame: the record shown and the dialog.  Pointer-wide,
   so on 32-bit Windows they are the 32-bit words at bytes 0 and 4. */
#define XFER_WORD_RECORD 0
#define XFER_WORD_DIALOG ((int)sizeof(LONG_PTR))
#define XFER_WORD_BYTES  (2 * (int)sizeof(LONG_PTR))

/* The frame's timer while a modal loop runs, and its period: a step every
   10 ms keeps a line at 115200 bit/s busy with the default queue sizes. */
#define XFER_MODAL_TIMER    1
#define XFER_MODAL_TIMER_MS 10

#endif
