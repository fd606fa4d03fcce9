/* ZMODEM: the frame reader and writer, and the sender and receiver engines.
   One step per call, all state in the record. */
#ifndef ZMODEM_H
#define ZMODEM_H

#include "vornxf32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads one frame (a header, or a data subpacket when XF_RD_DATA is set)
   from the byte layer.  Returns a ZRD_ result or, for a data subpacket that
   ended with a good CRC, its end code (ZCRCE..ZCRCW). */
int32_t zm_readframe(Ftpcb *record);

/* Prepares a header of this type and value, and sets state to the engine's
   header-writing state (45 on the sender, 7 on the receiver). */
void    zm_setheader(int32_t type, uint32_t value, Ftpcb *record);

/* Hands the prepared frame to the byte layer.  XFER_BYTE_DONE (0): the
   whole frame was taken; XFER_BYTE_LATER (1): call again, nothing is lost;
   XFER_BYTE_FAILED (-1): the port failed or tx_timer ran out. */
int32_t zm_writeframe(Ftpcb *record);

void    zm_send(Ftpcb *record);
void    zm_receive(Ftpcb *record);

/* Trace of state changes: when set, every change of either engine's state
   is reported to the hook (tests, and a tool that offers a trace switch).
   zm_trace_stderr writes one line per change to standard error. */
typedef void (*ZmTraceFn)(const Ftpcb *record, int32_t from, int32_t to);
extern ZmTraceFn zm_trace_hook;
void zm_trace_stderr(const Ftpcb *record, int32_t from, int32_t to);

/* Names for diagnostics and test messages ("?" for an unknown value). */
const char *zm_state_name(int32_t state);
const char *zm_reader_state_name(int32_t rd_state);
const char *zm_header_name(int32_t type);

#ifdef __cplusplus
}
#endif
#endif
