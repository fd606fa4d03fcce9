/* Helpers shared by the ZMODEM sender and receiver engines. */
#ifndef ZM_ENGINE_H
#define ZM_ENGINE_H

#include <cstdint>
#include <cstring>

#include "zmodem/zm_common.h"

namespace zm {

/* ---- Counters and thresholds of both engines ---------------------------
   Each field has one meaning in the sender and the receiver alike:

   retry_count   consecutive failures (a reader failure, or a request that
                 brought nothing) since the last good header; more than
                 retry_limit end the transfer.
   zm_reserved   the same events since the last progress (data taken or
                 written, a file opened, closed or skipped, an offer taken):
                 more than NO_PROGRESS_TRIES * (retry_limit + 1) end an
                 exchange that cycles on good but useless headers.
   rx_hdr[12..15] (PROGRESS_MARK) ticks of run_timer at the last progress:
                 STALL_TIMEOUTS * (retry_limit + 1) receive time-outs with
                 no progress end the transfer, however many bytes arrive
                 (a flood of noise, of '*', of ZRQINIT).
   error_run     sender: recent errors, which choose the subpacket
                 size (SIZE_HALF_AT and SIZE_QUARTER_AT); receiver: the
                 bytes still to be taken in steps after damage (see
                 zm_receive.cpp).
   block_pos     sender only: subpackets sent since the last error; after
                 CLEAN_RUN of them (plus those still queued) error_run
                 steps back by one.
   error_count, total_errors  errors of the current file and of the whole
                 transfer, for the progress report; they end nothing.
   timeout_count reader time-outs, for the progress report.

   Thresholds: CANCEL_RUN CAN bytes in a row cancel at once, in a header or
   in data; after answering ZFIN the receiver waits OO_WAIT_TICKS at most
   for the sender's "OO". */
inline constexpr int32_t NO_PROGRESS_TRIES = 4;
inline constexpr int32_t STALL_TIMEOUTS = 2;
inline constexpr int32_t OO_WAIT_TICKS = TICKS_PER_SECOND;
inline constexpr int32_t PROGRESS_MARK = 12;

/* Progress: the stall clock starts again. */
inline void mark_progress(Ftpcb *r) {
    const int32_t now = timer_elapsed(&r->run_timer);
    std::memcpy(r->rx_hdr + PROGRESS_MARK, &now, sizeof now);
}

inline int32_t allowed_retries(const Ftpcb *r) { return r->retry_limit > 0 ? r->retry_limit : 0; }

/* No progress for too long. */
inline bool stalled(const Ftpcb *r) {
    int32_t mark = 0;
    std::memcpy(&mark, r->rx_hdr + PROGRESS_MARK, sizeof mark);
    const int64_t quiet = static_cast<int64_t>(timer_elapsed(&r->run_timer)) - mark;
    const int64_t timeout = r->rx_timeout > 0 ? r->rx_timeout : 1;
    return quiet > STALL_TIMEOUTS * timeout * (allowed_retries(r) + 1);
}

/* One more event without progress: false once the bound is passed. */
inline bool count_no_progress(Ftpcb *r) {
    r->zm_reserved += 1;
    return r->zm_reserved <= NO_PROGRESS_TRIES * (allowed_retries(r) + 1);
}

/* ZRINIT of our receiver: full duplex, overlapped I/O, break, CRC-32;
   buffer size 0 (no limit). */
inline constexpr uint32_t ZRINIT_VALUE =
    (CANFDX | CANOVIO | CANBRK | CANFC32) << 24;
/* ZFILE of our sender: ZF0 = 1, binary, no conversion. */
inline constexpr uint32_t ZFILE_VALUE = 0x01000000u;
/* ZSINIT's ZF0 bit asking the receiver to escape every control byte. */
inline constexpr uint32_t TESCCTL = 0x40;
/* ZACK to a ZFREECNT: as much free space as a position can express. */
inline constexpr uint32_t FREE_SPACE = 0x7FFFFFFFu;

/* ZF0 of a received header (ZP3). */
inline uint32_t header_zf0(const char *hdr) { return static_cast<uint8_t>(hdr[4]); }

inline int32_t last_sent_type(const Ftpcb *r) { return static_cast<uint8_t>(r->tx_hdr[0]); }

/* Positions and sizes are unsigned on the wire; the record keeps them in
   32-bit signed fields, so every comparison and sum goes through these. */
inline uint32_t pos(int32_t v) { return static_cast<uint32_t>(v); }
inline int32_t field(uint32_t v) { return static_cast<int32_t>(v); }

/* A step that leaves the transfer running. */
inline void running(Ftpcb *r) {
    r->status = XFER_RUNNING;
    r->elapsed = timer_elapsed(&r->run_timer);
}

/* The reader begins a new frame: a header, or a data subpacket of at most
   limit bytes. */
inline void read_header(Ftpcb *r) {
    r->flags |= XF_RD_START;
    r->flags &= ~XF_RD_DATA;
}
inline void read_data(Ftpcb *r, int32_t limit) {
    r->flags |= XF_RD_START | XF_RD_DATA;
    r->rd_limit = limit;
}

/* One failed try of an exchange that made no progress: false once the
   limit is passed. */
inline bool count_try(Ftpcb *r) {
    r->retry_count += 1;
    return r->retry_count <= r->retry_limit;
}

/* Start of a transfer, either direction: the caller's option bits stay
   (and the escaping of every control byte, when the caller asked for it),
   the staged bytes of an earlier use go, and the line starts empty. */
inline void start_transfer(Ftpcb *r) {
    xfer_purge(r, PURGE_BOTH);
    r->flags &= XF_OPTION_MASK | XF_WR_ESC_ALL;
    if (r->max_block > 1024) r->max_block = 1024;
    r->block_len = r->max_block;
    r->final_status = 0;
    r->total_errors = 0;
    r->error_count = 0;
    r->error_run = 0;
    r->retry_count = 0;
    r->timeout_count = 0;
    r->g_requests = 0;
    r->crc_requests = 0;
    r->block_no = 0;
    r->byte_count = 0;
    r->start_offset = 0;
    r->file_size = 0;
    r->file_handle = -1;
    r->rx_count = 0;
    r->rx_index = 0;
    r->tx_count = 0;
    r->tx_limit = 0;
    r->last_rx_type = 0;
    r->tx_hdr[0] = 0;
    r->zm_reserved = 0;
}

/* The CRC-32 of a file's first bytes (ZCRC), a bounded piece a step:
   folds the bytes of handle from done on, at most CRC_STEP_CHUNKS reads of
   CRC_CHUNK bytes, toward limit into crc (started at 0xFFFFFFFF; the check
   value is its complement).  1 when done has reached limit, 0 when more is
   left for the next step, -1 when the file cannot be read or ends short. */
inline constexpr int32_t CRC_CHUNK = 16384;
inline constexpr int32_t CRC_STEP_CHUNKS = 16;
int32_t crc_file_step(int32_t handle, uint32_t limit, uint32_t &done, uint32_t &crc);

}  // namespace zm

#endif
