// Placeholder engines until the real ones land: every step fails.
#include "xymodem/xymodem.h"

void xy_send(int32_t, Ftpcb *record) { record->status = XFER_FAILED; }
void xy_receive(int32_t, Ftpcb *record) { record->status = XFER_FAILED; }
