/* Internals shared by the XMODEM/YMODEM sender and receiver: the wire bytes,
   the state numbers the record carries, the CRC register and the helpers
   for control bytes and for ending a step. */
#ifndef XY_COMMON_H
#define XY_COMMON_H

#include <cstdint>
#include <cstring>

#include "files/xfer_files.h"
#include "port/xfer_crc.h"
#include "port/xfer_port.h"
#include "vornxf32.h"
#include "xfer_protocols.h"

namespace xy {

/* Bytes on the wire. */
inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t ACK = 0x06;
inline constexpr uint8_t NAK = 0x15;
inline constexpr uint8_t CAN = 0x18;
inline constexpr uint8_t CRC_REQUEST = 'C';
inline constexpr uint8_t STREAM_REQUEST = 'G';
inline constexpr uint8_t FILL = 0x1A;

/* ---- Counters and thresholds -----------------------------------------
   Each counter has one meaning in both engines (L = record->retry_limit):

   retry_count    failed tries of the exchange under way.  Sender: the start
                  request, the answer to a block, to block 0, to an EOT;
                  back to 0 when an answer ends the exchange.  Receiver: the
                  NAK start requests, and the NAKs that answer errors before
                  the sender has begun the file (the two share the count).
                  count_try() counts one and fails the exchange once more
                  than L have failed (L + 1 tries, the first one included).
   crc_requests,  the receiver's 'C' and 'G' start requests for the current
   g_requests     file; each kind is made REQUESTS_OF_A_KIND(L) times.
   timeout_count  the receiver's errors in a row since the file started or
                  the last good block; the error that finds it above L ends
                  the transfer (L + 1 NAKs, then NAK CAN CAN).
   error_count    errors of the current file (a NAK sent or drawn, a time-
                  out once the exchange has begun); added to total_errors
                  when the file ends.  Never a limit.

   Cancels: the receiver cancels a send with CANCEL_CANS CANs in a row; the
   sender takes a single CAN where a lead byte is due as the sender's
   cancel.  Giving up, an engine sends CANCEL_BYTES CANs, the receiver after
   errors NAK first (CANCEL_BYTES_AFTER_ERRORS in all). */

/* CANs in a row from the receiver that cancel a send. */
inline constexpr int32_t CANCEL_CANS = 2;
/* The CANs an engine sends when it gives up; after errors the receiver
   sends a NAK before them. */
inline constexpr int32_t CANCEL_BYTES = 2;
inline constexpr int32_t CANCEL_BYTES_AFTER_ERRORS = CANCEL_BYTES + 1;

/* Start requests of each kind a receiver makes for a file: L, but at
   least one (a limit of 0 means no retry, not no try). */
inline int32_t requests_of_a_kind(const Ftpcb *record) {
    return record->retry_limit > 1 ? record->retry_limit : 1;
}

/* ---- Receiver states (record->state) ------------------------------- */
inline constexpr int32_t XY_RECV_START = 0;    /* transfer start, runs on at once */
inline constexpr int32_t XY_RECV_FILE = 1;     /* file start, runs on at once */
inline constexpr int32_t XY_RECV_REQUEST = 2;  /* a start request is due */
inline constexpr int32_t XY_RECV_BLOCK = 3;    /* bytes of a block (or EOT, CAN) awaited */
inline constexpr int32_t XY_RECV_ACCEPT = 4;   /* a good block (or EOT) is being answered */
inline constexpr int32_t XY_RECV_ERROR = 5;    /* after an error: quiet line awaited, then NAK */
inline constexpr int32_t XY_RECV_CANCEL = 6;   /* the closing NAK/CAN bytes are due */

/* Sub-states of XY_RECV_BLOCK: what the next byte is. */
inline constexpr int32_t XY_RX_LEAD = 20;
inline constexpr int32_t XY_RX_NUMBER = 21;
inline constexpr int32_t XY_RX_COMPLEMENT = 22;
inline constexpr int32_t XY_RX_DATA = 23;
inline constexpr int32_t XY_RX_CHECK1 = 24;
inline constexpr int32_t XY_RX_CHECK2 = 25;

/* Sub-states of XY_RECV_ACCEPT: which answer is due. */
inline constexpr int32_t XY_ACC_ACK = 30;        /* ACK of a good block */
inline constexpr int32_t XY_ACC_REQUEST = 31;    /* 'C' or 'G' after block 0 */
inline constexpr int32_t XY_ACC_WRITE = 32;      /* create the file, write the data */
inline constexpr int32_t XY_ACC_EOT = 33;        /* ACK of an EOT */
inline constexpr int32_t XY_ACC_BATCH_END = 34;  /* ACK of the empty block 0 */

/* Sub-states of XY_RECV_ERROR. */
inline constexpr int32_t XY_ERR_QUIET = 50;      /* draining until the line is quiet */
inline constexpr int32_t XY_ERR_ANSWER = 51;     /* the NAK (or start request) is due */

/* ---- Sender states ---------------------------------------------------- */
inline constexpr int32_t XY_SEND_START = 40;     /* transfer start, runs on at once */
inline constexpr int32_t XY_SEND_FILE = 41;      /* file start, runs on at once */
inline constexpr int32_t XY_SEND_REQUEST = 42;   /* the receiver's NAK, 'C' or 'G' awaited */
inline constexpr int32_t XY_SEND_DATA = 43;      /* data and check bytes go out */
inline constexpr int32_t XY_SEND_HEADER = 44;    /* block 0 is built */
inline constexpr int32_t XY_SEND_HEAD = 45;      /* lead byte, number, complement go out */
inline constexpr int32_t XY_SEND_READ = 46;      /* the next block is read from the file */
inline constexpr int32_t XY_SEND_ANSWER = 47;    /* the answer to a block or an EOT awaited */
inline constexpr int32_t XY_SEND_EOT = 48;       /* the EOT is due */
inline constexpr int32_t XY_SEND_CANCEL = 49;    /* the closing CAN bytes are due */

/* Sub-states of the sender. */
inline constexpr int32_t XY_TX_LEAD = 60;
inline constexpr int32_t XY_TX_NUMBER = 61;
inline constexpr int32_t XY_TX_COMPLEMENT = 62;
inline constexpr int32_t XY_TX_BLOCK_ANSWER = 63; /* also: the check value has begun */
inline constexpr int32_t XY_TX_EOT_ANSWER = 64;
inline constexpr int32_t XY_TX_QUIET = 65;        /* a late ACK after a probe: the line settles */

/* One step of the CRC-16/XMODEM register (the shared table): after the
   data, two zero bytes finish it (sender); the data followed by the two CRC
   bytes bring it to 0 (receiver). */
inline uint16_t crc_update(uint16_t crc, uint8_t b) { return xfer_crc16_update(crc, b); }

/* The 8-bit sum of a block: start plus the n bytes at p, modulo 256.  The
   bytes are added eight at a time in 16-bit lanes (even and odd bytes
   apart), which cannot overflow within 256 words. */
inline uint8_t byte_sum(uint8_t start, const uint8_t *p, uint32_t n) {
    uint32_t sum = start;
    while (n >= 8) {
        const uint32_t words = n / 8 < 256 ? n / 8 : 256;
        uint64_t lanes = 0;
        for (uint32_t i = 0; i < words; ++i, p += 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            lanes += (w & 0x00FF00FF00FF00FFull) + ((w >> 8) & 0x00FF00FF00FF00FFull);
        }
        n -= words * 8;
        lanes = (lanes & 0xFFFFull) + ((lanes >> 16) & 0xFFFFull) + ((lanes >> 32) & 0xFFFFull) + (lanes >> 48);
        sum += static_cast<uint32_t>(lanes);
    }
    for (; n != 0; --n) sum += *p++;
    return static_cast<uint8_t>(sum);
}

/* A control byte (ACK, NAK, 'C', 'G', EOT, CAN) sent at once, answered as
   the byte layer answers.  XFER_BYTE_DONE: sent.  XFER_BYTE_LATER: the
   transmit queue has no room just now (the byte layer has waited up to
   20 ms for room); offer it again at the next step while tx_timer runs,
   which the caller armed when the byte became due.  XFER_BYTE_FAILED: the
   port failed or tx_timer ran out. */
inline int32_t send_control(Ftpcb *record, uint8_t byte) {
    if (xfer_sendbyte(record, &byte) == XFER_BYTE_DONE) return XFER_BYTE_DONE;
    if (record->port_error == 0 && timer_running(&record->tx_timer)) return XFER_BYTE_LATER;
    return XFER_BYTE_FAILED;
}

/* A step that leaves the transfer running. */
inline void running(Ftpcb *record) {
    record->status = XFER_RUNNING;
    record->elapsed = timer_elapsed(&record->run_timer);
}

inline void close_file(Ftpcb *record) {
    if (record->file_handle != -1) xfer_closefile(record);
}

/* One failed try of an exchange, counted: false once more than
   retry_limit tries have failed (the exchange has failed).  The ZMODEM
   engines count their tries the same way. */
inline bool count_try(Ftpcb *record) {
    record->retry_count += 1;
    return record->retry_count <= record->retry_limit;
}

/* The one way an engine's state (record->state) changes; with
   xy_trace_hook set, every change is reported. */
void set_state(Ftpcb *record, int32_t state);

/* Start of a transfer, either direction: counters and flag bits of the
   last transfer go, and the line starts empty.  The staging counters are
   cleared here only: at a later file start a request byte read in behind
   the ACK of the EOT may still wait in rx_buf.  A sender keeps a start
   request that a receiver started first has already sent (the last one,
   which says the receiver's current mode); everything else is dropped. */
inline void start_transfer(Ftpcb *record, bool keep_request = false) {
    // A send handed over by the other family's engine keeps the input it
    // had read in: the request that showed the receiver's family is in it.
    const bool handed_over = (record->flags & XF_SEND_AS_MASK) != 0;
    record->final_status = 0;
    record->total_errors = 0;
    record->error_count = 0;
    record->error_run = 0;
    record->flags &= XF_OPTION_MASK | XF_SEND_AS_MASK;
    record->tx_limit = 0;
    record->tx_count = 0;
    if (!handed_over) {
        record->rx_count = 0;
        record->rx_index = 0;
    }
    if (!keep_request) {
        xfer_purge(record, PURGE_BOTH);
        return;
    }
    static constexpr uint8_t requests[] = {NAK, CRC_REQUEST, STREAM_REQUEST};
    xfer_purge_keep(record, requests, static_cast<int32_t>(sizeof requests));
}

inline bool valid_protocol(int32_t protocol) {
    return xfer_protocol_engine(protocol) == XFER_ENGINE_XYMODEM;
}

}  // namespace xy

#endif
