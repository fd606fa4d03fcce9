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

#ifdef __cplusplus
}
#endif
#endif
