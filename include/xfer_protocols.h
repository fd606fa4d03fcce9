/*
 * xfer_protocols.h - what a protocol code and a direction mean, and the
 * defaults a process starts with: the one place these facts are written
 * down.  The entry points, both engines, the tool and the tests include it.
 *
 * Header only (macros and static inline functions, no data with linkage),
 * so that every layer may include it without depending on another one: an
 * engine that asks whether its code is a batch code calls nothing above it.
 *
 * Plain C; usable from C and C++.
 */
#ifndef XFER_PROTOCOLS_H
#define XFER_PROTOCOLS_H

#include "vornxf32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Start states                                                        */
/* ------------------------------------------------------------------ */
/* Receive engines use states below 40, send engines 40 and above; OP_INIT
   sets the first one, and a step of the other direction finds a state its
   engine does not know. */
#define XFER_RECV_FIRST_STATE  0
#define XFER_SEND_FIRST_STATE  40

/* The state OP_INIT gives a record of that direction (every direction but
   DIR_SEND prepares a receive). */
static inline int32_t xfer_first_state(int32_t direction) {
    return direction == DIR_SEND ? XFER_SEND_FIRST_STATE : XFER_RECV_FIRST_STATE;
}

/* Whether a state is one of a send engine's. */
static inline int32_t xfer_is_send_state(int32_t state) {
    return state >= XFER_SEND_FIRST_STATE;
}

/* ------------------------------------------------------------------ */
/* Defaults at load time                                               */
/* ------------------------------------------------------------------ */
/* The values xfer_defaults (SetXferParameters) holds until a caller
   changes them.  Timeouts in ticks (TICKS_PER_SECOND to the second). */
#define XFER_DEFAULT_RECV_FLAGS   XF_RESUME
#define XFER_DEFAULT_SEND_FLAGS   0u
#define XFER_DEFAULT_RETRY_LIMIT  4
#define XFER_DEFAULT_RX_TIMEOUT   180
#define XFER_DEFAULT_TX_TIMEOUT   90
#define XFER_DEFAULT_LINE_CHECK   0

/* ------------------------------------------------------------------ */
/* The data buffer                                                     */
/* ------------------------------------------------------------------ */
/* Capacity of the record's data buffer that OP_INIT allocates.  Senders
   fill at most 1024 bytes of it (max_block); the ZMODEM receiver takes
   subpackets up to the whole capacity, so that peers sending 8 KiB
   subpackets are received without a repeat request on each. */
#define XFER_BUFFER_SIZE  8192
/* Beyond those, the buffer holds XFER_HOLD_SIZE more bytes: a received
   file's writes gathered until they are written in one piece
   (xfer_hold_begin, files/xfer_files.h).  No engine's data goes there. */
#define XFER_HOLD_SIZE    32768
#define XFER_BUFFER_ALLOC (XFER_BUFFER_SIZE + XFER_HOLD_SIZE)
/* The file header text (YMODEM block 0, the ZMODEM ZFILE subpacket) is
   built and read within the buffer's first 1024 bytes: one 1 KiB block. */
#define XFER_HEADER_MAX   1024

/* ------------------------------------------------------------------ */
/* Protocol codes                                                      */
/* ------------------------------------------------------------------ */
/* The engine that serves a code.  TransferFiles' step dispatch switches
   on this and nothing else; a code whose engine is not built in reaches
   no engine. */
#define XFER_ENGINE_NONE     0
#define XFER_ENGINE_XYMODEM  1
#define XFER_ENGINE_ZMODEM   2

/* The number of protocol codes: the codes are 0 .. XFER_PROTOCOL_COUNT-1.
   A new code is one more row of the table below (and of the tests' tables
   that read it); nothing else counts them. */
#define XFER_PROTOCOL_COUNT  8

typedef struct XferProtocol {
    const char *name;     /* the tool's name for the code */
    int32_t engine;       /* XFER_ENGINE_* */
    int32_t block_len;    /* a sender's data blocks: 128 or 1024; 0 when its
                             engine frames the data itself (ZMODEM) */
    int32_t batch;        /* each file is announced with its name and size,
                             so one transfer carries several files */
    int32_t streaming;    /* the receiver asks with 'G' first */
    int32_t crc_request;  /* the receiver asks for CRC-16 with 'C' (code 7
                             asks with NAK only) */
} XferProtocol;

/* The facts of a code, or null for a code outside 0..XFER_PROTOCOL_COUNT-1. */
static inline const XferProtocol *xfer_protocol(int32_t protocol) {
    static const XferProtocol table[XFER_PROTOCOL_COUNT] = {
        /* name               engine               block batch stream crc */
        {"xmodem",          XFER_ENGINE_XYMODEM, 128, 0, 0, 1},   /* PROTO_XMODEM */
        {"xmodem-1k",       XFER_ENGINE_XYMODEM, 1024, 0, 0, 1},  /* PROTO_XMODEM_1K */
        {"xmodem-1k2",      XFER_ENGINE_XYMODEM, 1024, 0, 0, 1},  /* PROTO_XMODEM_1K2 */
        {"ymodem",          XFER_ENGINE_XYMODEM, 1024, 1, 0, 1},  /* PROTO_YMODEM */
        {"xmodem-1k-g",     XFER_ENGINE_XYMODEM, 1024, 0, 1, 1},  /* PROTO_XMODEM_1K_G */
        {"ymodem-g",        XFER_ENGINE_XYMODEM, 1024, 1, 1, 1},  /* PROTO_YMODEM_G */
        {"zmodem",          XFER_ENGINE_ZMODEM, 0, 1, 0, 0},      /* PROTO_ZMODEM */
        {"xmodem-checksum", XFER_ENGINE_XYMODEM, 128, 0, 0, 0},   /* PROTO_XMODEM_CHECKSUM */
    };
    return protocol >= 0 && protocol < XFER_PROTOCOL_COUNT ? &table[protocol] : 0;
}

/* The tool's name of a code, or null for a code outside the table. */
static inline const char *xfer_protocol_name(int32_t protocol) {
    const XferProtocol *p = xfer_protocol(protocol);
    return p ? p->name : 0;
}

static inline int32_t xfer_protocol_engine(int32_t protocol) {
    const XferProtocol *p = xfer_protocol(protocol);
    return p ? p->engine : XFER_ENGINE_NONE;
}
static inline int32_t xfer_protocol_is_batch(int32_t protocol) {
    const XferProtocol *p = xfer_protocol(protocol);
    return p ? p->batch : 0;
}
static inline int32_t xfer_protocol_block_len(int32_t protocol) {
    const XferProtocol *p = xfer_protocol(protocol);
    return p ? p->block_len : 0;
}
static inline int32_t xfer_protocol_streams(int32_t protocol) {
    const XferProtocol *p = xfer_protocol(protocol);
    return p ? p->streaming : 0;
}
static inline int32_t xfer_protocol_asks_crc(int32_t protocol) {
    const XferProtocol *p = xfer_protocol(protocol);
    return p ? p->crc_request : 0;
}

/* ------------------------------------------------------------------ */
/* A sender's fallback                                                 */
/* ------------------------------------------------------------------ */
/* The code a send step runs: the caller's, or the one its sender went on
   as after meeting a receiver of the other family (XF_SEND_AS_* in the
   record's flags).  A ZMODEM sender asked for YMODEM goes on as
   PROTO_YMODEM, whose sender streams when the request is 'G'; asked with
   a NAK (an XMODEM receiver) as PROTO_XMODEM, which sends one file; a
   YMODEM sender that meets ZRINIT goes on as PROTO_ZMODEM. */
static inline int32_t xfer_send_protocol(int32_t protocol, uint32_t flags) {
    if (flags & XF_SEND_AS_ZMODEM) return PROTO_ZMODEM;
    if (flags & XF_SEND_AS_YMODEM) return PROTO_YMODEM;
    if (flags & XF_SEND_AS_XMODEM) return PROTO_XMODEM;
    return protocol;
}

/* Hands a running send over to the engine of another code: its start
   state runs at the next step, with the input as it stands (the request
   that showed the receiver's family is still to be read). */
static inline void xfer_send_fall_back(Ftpcb *record, uint32_t as) {
    record->flags |= as;
    record->state = XFER_SEND_FIRST_STATE;
    record->status = XFER_RUNNING;
}

#ifdef __cplusplus
}
#endif
#endif
