/* Runs of bytes through the byte layer's staging buffers, for inner loops
   that move many plain bytes (the ZMODEM frame reader and writer).  Each
   helper does exactly what the same number of one-byte calls would do when
   none of them has to touch the port: taking n bytes of the input run is n
   calls of xfer_getbyte that return 0, and filling n bytes of the output
   room is n calls of xfer_putbyte that return 0.  Everything else (fetching
   a chunk, writing one, the waits and time-outs) stays with those calls, so
   a caller uses a run where it has one and falls back to them. */
#ifndef XFER_RUN_H
#define XFER_RUN_H

#include <cstdint>

#include "vornxf32.h"

/* Input bytes xfer_getbyte would hand out next without a port call.  None
   while output is staged: the next xfer_getbyte writes that first. */
inline uint32_t xfer_rx_run(const Ftpcb *r) {
    if (r->tx_count != 0) return 0;
    const uint32_t count = static_cast<uint32_t>(r->rx_count), index = static_cast<uint32_t>(r->rx_index);
    return count > index ? count - index : 0;
}
inline const uint8_t *xfer_rx_run_bytes(const Ftpcb *r) {
    return r->rx_buf + r->rx_index;
}
/* n at most xfer_rx_run(r). */
inline void xfer_rx_take(Ftpcb *r, uint32_t n) { r->rx_index += static_cast<int32_t>(n); }

/* Bytes xfer_putbyte would stage at once: the room left in the open chunk. */
inline uint32_t xfer_tx_room(const Ftpcb *r) {
    const uint32_t count = static_cast<uint32_t>(r->tx_count), limit = static_cast<uint32_t>(r->tx_limit);
    return limit > count ? limit - count : 0;
}
inline uint8_t *xfer_tx_room_bytes(Ftpcb *r) { return r->tx_buf + r->tx_count; }
/* n at most xfer_tx_room(r), the bytes already stored at xfer_tx_room_bytes. */
inline void xfer_tx_fill(Ftpcb *r, uint32_t n) { r->tx_count += static_cast<int32_t>(n); }

#endif
