/* Internals shared by the ZMODEM frame reader, frame writer and engines:
   the wire constants, header types, reader results, and the state numbers
   the record carries. */
#ifndef ZM_COMMON_H
#define ZM_COMMON_H

#include <cstdint>

#include "files/xfer_files.h"
#include "port/xfer_port.h"
#include "vornxf32.h"
#include "zmodem/zmodem.h"

namespace zm {

/* Wire bytes. */
inline constexpr uint8_t ZPAD = 0x2A;
inline constexpr uint8_t ZDLE = 0x18;
inline constexpr uint8_t ZBIN = 'A';
inline constexpr uint8_t ZHEX = 'B';
inline constexpr uint8_t ZBIN32 = 'C';
inline constexpr uint8_t ZCRCE = 0x68;
inline constexpr uint8_t ZCRCG = 0x69;
inline constexpr uint8_t ZCRCQ = 0x6A;
inline constexpr uint8_t ZCRCW = 0x6B;
inline constexpr uint8_t ZRUB0 = 0x6C;
inline constexpr uint8_t ZRUB1 = 0x6D;
inline constexpr uint8_t XON = 0x11;
inline constexpr uint8_t XOFF = 0x13;

/* Header types. */
inline constexpr int32_t ZRQINIT = 0;
inline constexpr int32_t ZRINIT = 1;
inline constexpr int32_t ZSINIT = 2;
inline constexpr int32_t ZACK = 3;
inline constexpr int32_t ZFILE = 4;
inline constexpr int32_t ZSKIP = 5;
inline constexpr int32_t ZNAK = 6;
inline constexpr int32_t ZABORT = 7;
inline constexpr int32_t ZFIN = 8;
inline constexpr int32_t ZRPOS = 9;
inline constexpr int32_t ZDATA = 10;
inline constexpr int32_t ZEOF = 11;
inline constexpr int32_t ZFERR = 12;
inline constexpr int32_t ZCRC = 13;
inline constexpr int32_t ZCHALLENGE = 14;
inline constexpr int32_t ZCOMPL = 15;
inline constexpr int32_t ZCAN = 16;
inline constexpr int32_t ZFREECNT = 17;
inline constexpr int32_t ZCOMMAND = 18;

/* ZRINIT capability bits (ZF0). */
inline constexpr uint32_t CANFDX = 0x01;
inline constexpr uint32_t CANOVIO = 0x02;
inline constexpr uint32_t CANBRK = 0x04;
inline constexpr uint32_t CANFC32 = 0x20;
inline constexpr uint32_t ESCCTL = 0x40;

/* Reader results (besides the end codes ZCRCE..ZCRCW). */
inline constexpr int32_t ZRD_FAILED = -1;
inline constexpr int32_t ZRD_HEADER = 0;
inline constexpr int32_t ZRD_PENDING = 1;
inline constexpr int32_t ZRD_CANCELED = 2;
inline constexpr int32_t ZRD_BAD_FRAME = 3;
inline constexpr int32_t ZRD_TOO_LONG = 4;
inline constexpr int32_t ZRD_FINISHED = 5;

/* XF_WR_ESC_ALL, the writer mode that escapes every control byte, is in
   vornxf32.h: callers may ask for it. */

/* Receiver only: rx_hdr[ZM_EARLY_WAIT], when not 0, is the ticks of
   silence after which the receiving engine asks again (an answer it
   awaits is overdue); the reader arms rx_timer with it in place of the
   receive time-out, so that an idle wait ends then. */
inline constexpr int32_t ZM_EARLY_WAIT = 18;

/* CAN bytes in a row that cancel at once, in a header or in data. */
inline constexpr uint32_t CANCEL_RUN = 5;

/* ---- Reader states (record->rd_state) ------------------------------- */
inline constexpr int32_t ZM_RD_HUNT = 0;        /* hunting for ZPAD or CAN */
inline constexpr int32_t ZM_RD_FORMAT = 1;      /* ZPAD ZDLE seen: the format byte awaited */
inline constexpr int32_t ZM_RD_BIN16 = 2;       /* binary bytes, CRC-16 */
inline constexpr int32_t ZM_RD_BIN32 = 3;       /* binary bytes, CRC-32 */
inline constexpr int32_t ZM_RD_HEX = 4;         /* hex digits */
inline constexpr int32_t ZM_RD_HEX_END = 10;    /* hex header complete: CR awaited */
inline constexpr int32_t ZM_RD_HEX_CR = 11;     /* CR seen: the LF awaited */
inline constexpr int32_t ZM_RD_PAD = 88;        /* ZPAD seen: ZDLE awaited */
inline constexpr int32_t ZM_RD_CANCEL = 90;     /* counting a run of CAN bytes */
inline constexpr int32_t ZM_RD_RESTART = 100;   /* restart the hunt with this byte */

/* ---- Receiver states (record->state) -------------------------------- */
inline constexpr int32_t ZM_RECV_START = 0;     /* transfer start, runs on at once */
inline constexpr int32_t ZM_RECV_FILE = 1;      /* ready for the next file, runs on */
inline constexpr int32_t ZM_RECV_CHECK = 2;     /* the local file's CRC, a piece a step */
inline constexpr int32_t ZM_RECV_INIT = 6;      /* ZRINIT is prepared */
inline constexpr int32_t ZM_RECV_WRITE = 7;     /* a prepared header goes out */
inline constexpr int32_t ZM_RECV_READ = 8;      /* a frame is awaited */

/* ---- Sender states (record->state; substate holds the state that
   follows a header) ---------------------------------------------------- */
inline constexpr int32_t ZM_SEND_START = 40;    /* transfer start, runs on at once */
inline constexpr int32_t ZM_SEND_INVITE = 41;   /* restart the invitation */
inline constexpr int32_t ZM_SEND_DATA = 43;     /* a data subpacket goes out */
inline constexpr int32_t ZM_SEND_FILE_INFO = 44;/* ZFILE is out: the header block is built */
inline constexpr int32_t ZM_SEND_HEADER = 45;   /* a prepared header (or "OO") goes out */
inline constexpr int32_t ZM_SEND_READ_FILE = 46;/* the next block is read from the file */
inline constexpr int32_t ZM_SEND_FILE_CRC = 47; /* the file's CRC for ZCRC, a piece a step */
inline constexpr int32_t ZM_SEND_END = 48;      /* the last 'O', then the end */
inline constexpr int32_t ZM_SEND_RQINIT = 49;   /* ZRQINIT is prepared */
inline constexpr int32_t ZM_SEND_READ_FRAME = 50;/* a frame is awaited */
inline constexpr int32_t ZM_SEND_SUBPACKET = 51;/* a data subpacket is prepared */
inline constexpr int32_t ZM_SEND_ZDATA = 52;    /* ZDATA at byte_count is prepared */
inline constexpr int32_t ZM_SEND_REPROCESS = 53;/* the header in rx_hdr is handled again */

/* The one way to change an engine's state (record->state); with
   zm_trace_hook set, every change is reported, so a hang reads as a log. */
void set_state(Ftpcb *r, int32_t state);

/* The four header bytes ZP0..ZP3 as a number (ZP0 least significant). */
inline uint32_t header_value(const char *hdr) {
    const auto *b = reinterpret_cast<const uint8_t *>(hdr);
    return static_cast<uint32_t>(b[1]) | static_cast<uint32_t>(b[2]) << 8 |
           static_cast<uint32_t>(b[3]) << 16 | static_cast<uint32_t>(b[4]) << 24;
}

}  // namespace zm

#endif
