/* Inside the files layer only: what the DOS-style functions need of the
   write-behind (xfer_hold.cpp), and the plain write it is built on. */
#ifndef XFER_HOLD_H
#define XFER_HOLD_H

#include <cstdint>

extern "C" {

/* WriteFile of count bytes, with dos_write's result and error rules, but
   without looking for held bytes first. */
int32_t xfer_write_through(int32_t handle, const void *data, int32_t count);

/* A handle that dos_create or dos_open has just returned names a new file:
   a hold left on that value by a file closed behind the library's back
   belongs to no open file and is dropped unwritten. */
void xfer_hold_forget(int32_t handle);

/* For dos_close: writes what is held for the handle and ends its hold;
   the result of xfer_hold_flush. */
int32_t xfer_hold_end(int32_t handle);

} // extern "C"

#endif
