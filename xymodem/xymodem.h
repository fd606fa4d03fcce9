/* XMODEM/YMODEM sender and receiver: one step per call, the outcome in
   record->status. */
#ifndef XYMODEM_H
#define XYMODEM_H

#include "vornxf32.h"

#ifdef __cplusplus
extern "C" {
#endif

void xy_send(int32_t protocol, Ftpcb *record);
void xy_receive(int32_t protocol, Ftpcb *record);

/* Names of the state numbers the XMODEM/YMODEM engines keep in the record,
   for test failure messages and diagnostics: the name of the constant
   ("XY_RECV_BLOCK"), or "unknown" for a number no engine uses.  Send
   states are 40 and above, receive states below 40. */
const char *xy_state_name(int32_t state);
/* The name of a sub-state (XY_RX_*, XY_ACC_*, XY_ERR_*, XY_TX_*), or
   "unknown"; the cancel states count their bytes there instead and have
   no sub-state names. */
const char *xy_substate_name(int32_t substate);

/* Every change of an XMODEM/YMODEM engine's state, when set, is reported
   to the hook (tests, and a tool that offers a trace switch), as the
   ZMODEM engines report theirs.  xy_trace_stderr writes one line per
   change to standard error. */
typedef void (*XyTraceFn)(const Ftpcb *record, int32_t from, int32_t to);
extern XyTraceFn xy_trace_hook;
void xy_trace_stderr(const Ftpcb *record, int32_t from, int32_t to);

#ifdef __cplusplus
}
#endif
#endif
