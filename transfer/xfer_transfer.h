/* Transfer control: the process-wide defaults and the data buffer allocator. */
#ifndef XFER_TRANSFER_H
#define XFER_TRANSFER_H

#include "vornxf32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The nine defaults of SetXferParameters, indexed by PARAM_*. */
extern volatile int32_t xfer_defaults[PARAM_COUNT];

/* size bytes of zero-filled memory from the global heap (moveable, kept
   locked for its lifetime), or null. */
void   *xfer_alloc(uint32_t size);
/* 0, or -1 when pointer is not memory of xfer_alloc (null included). */
int32_t xfer_free(void *pointer);

#ifdef __cplusplus
}
#endif
#endif
