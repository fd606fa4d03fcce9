/* What the transfer library needs of the port library, and the byte I/O
   layer every engine reads and writes the line through. */
#ifndef XFER_PORT_H
#define XFER_PORT_H

#include "vornxf32.h"
#include "xfer_protocols.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The port's record, or null when the port is not open. */
PortRecord *xfer_getport(int32_t port);

/* Byte layer results: done, nothing possible now (call again with the
   same byte), failure (port error, or the engine's timer ran out).  The
   ZMODEM frame writer answers the same way. */
#define XFER_BYTE_DONE    0
#define XFER_BYTE_LATER   1
#define XFER_BYTE_FAILED  (-1)

/* XF_LOOK_ONLY: set in flags by a streaming sender for the look at its input that follows
   a block (or subpacket) it has just handed over; cleared by the sender when
   it really waits for an answer.  With it set, an xfer_getbyte that finds
   nothing to read (and rx_timer still running) does not idle while the
   transmit queue has room: it answers XFER_BYTE_LATER at once, so the
   sender goes on with its next block and the wait, if any, belongs to the
   xfer_putbyte that finds no room.  Only with the transmit queue full does
   it wait, once, at most 20 ms, ending as soon as input arrives or room
   frees (port_wait with PORT_WAIT_INPUT | PORT_WAIT_ROOM).  Everything else
   is as without the bit: staged output is written first, waiting input is
   fetched and handed out, a run-out rx_timer or a port error gives
   XFER_BYTE_FAILED.  The byte layer reads the bit and never changes it. */
/* (XF_LOOK_ONLY is defined with the other bits of flags in vornxf32.h.) */

/* The blocking loop names its record (the record is its own) before each
   step while no progress window is shown, and null after: an idle wait of
   the byte layer for that record on this thread lasts until input, room,
   or the time-out of the engine's timer is due (two seconds at most),
   instead of 20 ms, so that a quiet line wakes the process only for the
   protocol's own deadlines.  The loop's thread has nothing else to do
   meanwhile; a close of the port ends the wait at once. */
void    xfer_wait_until_due(const Ftpcb *record);

/* XFER_BUFFER_SIZE, the capacity of the record's data buffer, is in
   xfer_protocols.h with the other facts every layer shares. */

int32_t xfer_putbyte(Ftpcb *record, const uint8_t *byte);
int32_t xfer_getbyte(Ftpcb *record, uint8_t *byte);
int32_t xfer_sendbyte(Ftpcb *record, const uint8_t *byte);
int32_t xfer_purge(Ftpcb *record, int32_t mode);
int32_t xfer_abort(Ftpcb *record);
/* xfer_purge(PURGE_BOTH), but the last of the count wanted bytes found in
   the input that had arrived stays to be read next. */
int32_t xfer_purge_keep(Ftpcb *record, const uint8_t *wanted, int32_t count);

/* Bytes handed to the byte layer that have not left this side yet (staged
   here or queued at the port), or -1 when the port cannot tell. */
int32_t xfer_tx_pending(Ftpcb *record);

/* The library's one plain sleep (the shared clock of the port library);
   the byte layer's idle waits are port_wait, which ends early. */
void    xfer_sleep(uint32_t ms);

#ifdef __cplusplus
}
#endif
#endif
