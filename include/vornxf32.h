/*
 * vornxf32.h - the file transfer library: XMODEM, YMODEM and ZMODEM over the
 * ports of VORNDL32.
 *
 * A transfer lives in a caller-owned Ftpcb.  TransferFiles(OP_INIT) prepares
 * it, OP_STEP advances it (XFER_RUNNING while it goes on), OP_CLEANUP ends
 * it.  The record is a binary interface: callers in other languages declare
 * it byte for byte (vornxfer_GetTestFtpcb fills it with a pattern they can
 * check their declaration against).
 *
 * Plain C; usable from C and C++.
 */
#ifndef VORNXF32_H
#define VORNXF32_H

#include <stddef.h>
#include <stdint.h>

#include "vorndl32.h"

/* The DLLs are 32-bit Windows DLLs and the Ftpcb is a 32-bit record: a
   64-bit Windows process can neither load them nor share the record. */
#if defined(_WIN64)
#error "VORNXF32 is a 32-bit library: build the caller for 32-bit Windows (x86)"
#endif

/* Callers that link the import library (VORNXF32.lib, libvornxf32.dll.a)
   may define VORNXF32_USE_DLLIMPORT before including this header: the
   exports are then declared __declspec(dllimport), which saves a jump per
   call.  A caller may also define VORNXF32_DLLIMPORT itself. */
#ifndef VORNXF32_DLLIMPORT
#if defined(_WIN32) && defined(VORNXF32_USE_DLLIMPORT)
#define VORNXF32_DLLIMPORT __declspec(dllimport)
#else
#define VORNXF32_DLLIMPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Status codes                                                        */
/* ------------------------------------------------------------------ */
#define XFER_OK          0
#define XFER_FAILED      1
#define XFER_FILE_ERROR  2
#define XFER_ABORTED     3
#define XFER_RUNNING     4
#define XFER_CANCELED    5
#define XFER_NO_MEMORY   12
#define XFER_STOPPED     13

/* ------------------------------------------------------------------ */
/* Bits of Ftpcb.flags                                                 */
/* ------------------------------------------------------------------ */
/* Shared between layers */
#define XF_RESUME          0x00200000u
#define XF_OVERWRITE       0x00400000u
#define XF_RENAME          0x00800000u
/* A caller's option: no step ever waits for the line.  Where the byte
   layer would wait (20 ms at most) for input or room, the step returns at
   once instead.  For a caller that drives several transfers from one
   thread and waits itself, over all their ports at once (port_wait_many of
   the port library), so that one quiet line does not hold up the others.
   Kept by the engines' first step like the other option bits. */
#define XF_NO_WAIT         0x01000000u
/* Told by a step under XF_NO_WAIT (cleared at the start of every step):
   it would have waited.  What for: input (up to the time-out of
   rx_timer), and room as well (up to that of tx_timer) when the record's
   port_status shows less than PORT_WAIT_ROOM_BYTES of room in the
   transmit queue.  A step that does not tell it found work to do: step
   again before waiting.  port_wait_many over the ports of the idle
   transfers is the wait the steps left out. */
#define XF_IDLE            0x00004000u
#define XF_OPTION_MASK     (0x00E00000u | XF_NO_WAIT)
#define XF_SEARCH_STARTED  0x00008000u
#define XF_FILE_DONE       0x80000000u
/* Set by an engine when the current file is not transferred by agreement
   (the receiver declined it: it has it already, may not replace it, or
   cannot use its name); cleared when the next file begins.  A declined
   name leaves filename at its directory prefix.  The blocking loop reports
   every change of it. */
#define XF_FILE_SKIPPED    0x40000000u
/* zfile_trans for a ZMODEM send: a window that adapts to the line (from
   32 KiB, growing while the receiver confirms a window's worth in a
   fraction of a second; never above the receiver's buffer) */
#define XF_ZM_WINDOW_AUTO  0xFFFFFFFFu
/* A sender that met a receiver of the other family goes on as that family
   for the rest of the transfer (the step dispatch reads these, and keeps
   them across the new engine's start) */
#define XF_SEND_AS_XMODEM  0x08000000u
#define XF_SEND_AS_YMODEM  0x10000000u
#define XF_SEND_AS_ZMODEM  0x20000000u
#define XF_SEND_AS_MASK    0x38000000u

/* XMODEM/YMODEM engines */
#define XF_XY_CHECKSUM     0x00000001u
#define XF_XY_STARTED      0x00000002u
#define XF_XY_BATCH        0x00000004u
#define XF_XY_STREAMING    0x00000008u
#define XF_XY_HDR_PENDING  0x00020000u
#define XF_XY_HDR_ACKED    0x02000000u
/* Sender: the receiver's last byte was a CAN.  Private to the XMODEM/YMODEM
   sender; shares its value with XF_ZM_ACK_EACH (each engine's start clears
   the other's bits). */
#define XF_XY_CAN_SEEN     0x00080000u

/* ZMODEM frame writer, frame reader and engines */
#define XF_WR_START        0x00000010u
#define XF_WR_HEX          0x00000020u
#define XF_WR_CRC          0x00000040u
#define XF_WR_CRC32        0x00000080u
#define XF_WR_CRC_DUE      0x00000100u
#define XF_RD_START        0x00000200u
#define XF_RD_NIBBLE       0x00000400u
#define XF_RD_AGAIN        0x00000800u
#define XF_RD_CRC          0x00001000u
#define XF_RD_ZDLE         0x00002000u
#define XF_RD_DATA         0x00010000u
#define XF_ZM_SENDER       0x00020000u
/* Set by a streaming ZMODEM sender for the look at its input after a
   subpacket; read by the byte layer (port/xfer_port.h says how). */
#define XF_LOOK_ONLY       0x04000000u
#define XF_ZM_ACK_EACH     0x00080000u
#define XF_ZM_CRC32        0x00100000u
/* ZMODEM sender: the file's ZEOF at its whole length has gone out.  Private
   to that engine; shares its value with XF_XY_BATCH. */
#define XF_ZM_EOF_SENT     0x00000004u
/* The writer escapes every control byte.  Also a caller's option for
   ZMODEM (either direction, set before the first step): it then stays on
   for the whole transfer, and a receiver asks the sender for the same
   (ESCCTL in its ZRINIT).  Without it, it is on when the other side asks. */
#define XF_WR_ESC_ALL      0x00040000u

/* ------------------------------------------------------------------ */
/* Protocol codes, operations, directions, default parameters          */
/* ------------------------------------------------------------------ */
#define PROTO_XMODEM           0
#define PROTO_XMODEM_1K        1
#define PROTO_XMODEM_1K2       2
#define PROTO_YMODEM           3
#define PROTO_XMODEM_1K_G      4
#define PROTO_YMODEM_G         5
#define PROTO_ZMODEM           6
#define PROTO_XMODEM_CHECKSUM  7

#define OP_INIT     0
#define OP_STEP     1
#define OP_CLEANUP  2

#define DIR_SEND     0
#define DIR_RECEIVE  1

#define PARAM_RECV_FLAGS        0
#define PARAM_RECV_RETRY_LIMIT  1
#define PARAM_RECV_RX_TIMEOUT   2
#define PARAM_RECV_TX_TIMEOUT   3
#define PARAM_SEND_FLAGS        4
#define PARAM_SEND_RETRY_LIMIT  5
#define PARAM_SEND_RX_TIMEOUT   6
#define PARAM_SEND_TX_TIMEOUT   7
#define PARAM_LINE_CHECK        8
#define PARAM_COUNT             9

/* DOS attribute bits */
#define DOS_ATTR_READONLY   0x01
#define DOS_ATTR_HIDDEN     0x02
#define DOS_ATTR_SYSTEM     0x04
#define DOS_ATTR_DIRECTORY  0x10
#define DOS_ATTR_ARCHIVE    0x20
#define DOS_ATTR_MASK       0x37

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/* State of a directory search (548 bytes). */
typedef struct FindRecord {
    int32_t  find_handle;     /* 0x000 platform search handle; -1 when none */
    int32_t  attr_mask;       /* 0x004 */
    int32_t  started;         /* 0x008 0: next call opens the search; 1: open */
    uint8_t  search_attrib;   /* 0x00c low byte of the mask as given */
    uint8_t  pad_00d[3];
    uint32_t found_time;      /* 0x010 DOS time word */
    uint32_t found_date;      /* 0x014 DOS date word */
    uint32_t found_size;      /* 0x018 low 32 bits of the size */
    char     found_name[256]; /* 0x01c */
    uint8_t  reserved;        /* 0x11c */
    uint8_t  pad_11d[3];
    int32_t  prefix_len;      /* 0x120 */
    char     search_path[256];/* 0x124 */
} FindRecord;

/* The transfer control block (1464 bytes on 32-bit targets). */
typedef struct Ftpcb {
    char     filename[256];   /* 0x000 */
    int32_t  port;            /* 0x100 */
    int32_t  state;           /* 0x104 */
    uint8_t *buffer;          /* 0x108 data buffer, XFER_BUFFER_SIZE bytes (xfer_protocols.h) */
    int32_t  max_block;       /* 0x10c */
    int32_t  retry_limit;     /* 0x110 */
    int32_t  rx_timeout;      /* 0x114 ticks */
    int32_t  tx_timeout;      /* 0x118 ticks */
    int32_t  block_no;        /* 0x11c */
    int32_t  block_len;       /* 0x120 */
    int32_t  byte_count;      /* 0x124 */
    int32_t  start_offset;    /* 0x128 */
    int32_t  status;          /* 0x12c */
    int32_t  port_error;      /* 0x130 */
    int32_t  total_errors;    /* 0x134 */
    int32_t  error_count;     /* 0x138 */
    int32_t  file_handle;     /* 0x13c -1 when no file is open */
    int32_t  final_status;    /* 0x140 */
    int32_t  error_run;       /* 0x144 */
    int32_t  substate;        /* 0x148 */
    int32_t  block_pos;       /* 0x14c */
    int32_t  retry_count;     /* 0x150 */
    int32_t  crc_requests;    /* 0x154 */
    int32_t  g_requests;      /* 0x158 */
    int32_t  timeout_count;   /* 0x15c */
    uint32_t flags;           /* 0x160 */
    Timer    rx_timer;        /* 0x164 */
    Timer    tx_timer;        /* 0x170 */
    Timer    run_timer;       /* 0x17c */
    int32_t  elapsed;         /* 0x188 */
    uint8_t  rx_block;        /* 0x18c */
    uint8_t  rx_block_inv;    /* 0x18d */
    uint8_t  checksum;        /* 0x18e */
    uint8_t  sum;             /* 0x18f */
    uint16_t crc16;           /* 0x190 */
    uint8_t  pad_192[2];

    /* ZMODEM working area, 0x194 .. 0x24b */
    int32_t  zm_reserved;     /* 0x194 */
    uint32_t zfile_conv;      /* 0x198 */
    uint32_t zfile_manage;    /* 0x19c */
    uint32_t zfile_trans;     /* 0x1a0 receiver: ZF2 of the last ZFILE; ZMODEM sender: the window,
                                 bytes sent before a ZACK at most (0 = none, XF_ZM_WINDOW_AUTO = adapts;
                                 set after OP_INIT) */
    uint8_t  wr_end;          /* 0x1a4 */
    uint8_t  wr_end_pending;  /* 0x1a5 */
    uint8_t  pad_1a6[2];
    uint32_t wr_crc;          /* 0x1a8 */
    int32_t  wr_len;          /* 0x1ac */
    int32_t  wr_pos;          /* 0x1b0 */
    uint8_t *wr_data;         /* 0x1b4 */
    uint8_t  wr_wire[2];      /* 0x1b8 */
    uint8_t  pad_1ba[2];
    int32_t  wr_wire_left;    /* 0x1bc */
    int32_t  wr_wire_pos;     /* 0x1c0 */
    char     tx_hdr[20];      /* 0x1c4 */
    int32_t  wr_prefix_len;   /* 0x1d8 */
    int32_t  wr_prefix_pos;   /* 0x1dc */
    uint8_t *wr_prefix;       /* 0x1e0 */
    int32_t  wr_suffix_len;   /* 0x1e4 */
    int32_t  wr_suffix_pos;   /* 0x1e8 */
    uint8_t *wr_suffix;       /* 0x1ec */
    int32_t  wr_stage_len;    /* 0x1f0 */
    int32_t  wr_stage_pos;    /* 0x1f4 */
    char     wr_stage[20];    /* 0x1f8 */
    uint32_t rd_crc;          /* 0x20c */
    int32_t  rd_end;          /* 0x210 */
    int32_t  last_rx_type;    /* 0x214 */
    int32_t  rd_state;        /* 0x218 */
    int32_t  rd_saved_state;  /* 0x21c */
    uint32_t rd_cans;         /* 0x220 */
    int32_t  rd_format;       /* 0x224 */
    int32_t  rd_limit;        /* 0x228 */
    uint8_t *rd_dest;         /* 0x22c */
    int32_t  rd_len;          /* 0x230 */
    char     rx_hdr[20];      /* 0x234 */
    int32_t  rd_crc_left;     /* 0x248 */

    /* Byte I/O staging */
    int32_t  tx_limit;        /* 0x24c */
    int32_t  tx_count;        /* 0x250 */
    uint8_t  tx_buf[52];      /* 0x254 */
    int32_t  rx_count;        /* 0x288 */
    int32_t  rx_index;        /* 0x28c */
    uint8_t  rx_buf[52];      /* 0x290 */

    uint32_t file_time;       /* 0x2c4 DOS time word of the received file */
    uint32_t file_date;       /* 0x2c8 DOS date word */
    uint32_t file_size;       /* 0x2cc size announced by the sender; 0 = unknown */
    char    *search_name;     /* 0x2d0 */
    FindRecord find;          /* 0x2d4 */
    PortStatus port_status;   /* 0x4f8 */
} Ftpcb;                      /* 0x5b8 */

/* ------------------------------------------------------------------ */
/* Callbacks                                                           */
/* ------------------------------------------------------------------ */
/* The progress callbacks of vornxfer_files and vornxfer_sfiles, called on
   the caller's thread after each step that changed the file name or a
   counter.
   name_changed: nonzero (the xfer_strcmp result, any sign) when the file
     name differs from that of the last call, so that a new file begins;
     0 when only the counters moved.
   base_name: the name without its directory; it points into the working
     record and is valid during the call only.  When the engine clears the
     name at the end of a batch, that last call has name_changed nonzero
     and an empty base_name: no file is under way any more.
   byte_count, block_no, error_count: as in the record; rate: bytes a
     second since the transfer began, from the record's tick count.
   record (Ex only): the working record, read-only for the callback.
   Return 0 to go on; a nonzero return cancels the transfer: the peer is
   given the protocol's cancel sequence (after the 15 s wait) and the call
   returns XFER_CANCELED, unless that same step ended the transfer, whose
   status then stands. */
typedef int32_t (VORN_API *ProgressCallback)(int32_t name_changed, char *base_name,
                                             int32_t byte_count, int32_t block_no,
                                             int32_t error_count, int32_t rate);
typedef int32_t (VORN_API *ProgressCallbackEx)(int32_t name_changed, char *base_name,
                                               int32_t byte_count, int32_t block_no,
                                               int32_t error_count, int32_t rate,
                                               Ftpcb *record);

/* ------------------------------------------------------------------ */
/* Exports (ordinal in the comment)                                    */
/* ------------------------------------------------------------------ */
VORNXF32_DLLIMPORT int32_t VORN_API vornxfer_getfiles(int32_t protocol, Ftpcb *record);                 /* @2 */
VORNXF32_DLLIMPORT int32_t VORN_API vornxfer_sendfiles(int32_t protocol, Ftpcb *record);                /* @3 */
VORNXF32_DLLIMPORT int32_t VORN_API vornxfer_files(int32_t port, int32_t direction, int32_t protocol,
                                const char *filename, ProgressCallback callback);          /* @4 */
VORNXF32_DLLIMPORT int32_t VORN_API vornxfer_sfiles(int32_t port, int32_t direction, int32_t protocol,
                                 const char *filename, ProgressCallbackEx callback);       /* @5 */
VORNXF32_DLLIMPORT int32_t VORN_API TransferFiles(int32_t operation, int32_t port, int32_t direction,
                               int32_t protocol, const char *filename, Ftpcb *record);     /* @6 */
VORNXF32_DLLIMPORT int32_t VORN_API SetXferParameters(uint32_t index, int32_t value);                   /* @7 */
VORNXF32_DLLIMPORT int32_t VORN_API vornxfer_gclose(Ftpcb *record);                                     /* @8 */
VORNXF32_DLLIMPORT int32_t VORN_API FileTransferDialog(int32_t port, int32_t enable);                   /* @9 */
VORNXF32_DLLIMPORT int32_t VORN_API VornXferCreateDialog(Ftpcb *record);                                /* @10 */
VORNXF32_DLLIMPORT int32_t VORN_API VornXferDestroyDialog(Ftpcb *record);                               /* @11 */
VORNXF32_DLLIMPORT int32_t VORN_API VornXferUpdateDialog(Ftpcb *record);                                /* @12 */

VORNXF32_DLLIMPORT int32_t VORN_API dos_close(int32_t handle);                                          /* @13 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_commit(int32_t handle);                                         /* @14 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_create(const char *path, int32_t attribute);                    /* @15 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_createdir(const char *path);                                    /* @16 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_delete(const char *path);                                       /* @17 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_deletedir(const char *path);                                    /* @18 */
VORNXF32_DLLIMPORT void    VORN_API dos_getdate(int32_t *year, int32_t *month, int32_t *day,
                             int32_t *day_of_week);                                  /* @19 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_getdir(char *buffer);                                           /* @20 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_getfdate(int32_t handle, uint16_t *date, uint16_t *time);       /* @21 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_getfileattribute(const char *path, uint32_t *attributes);       /* @22 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_getfiledatetime(const char *path, int32_t *date, int32_t *time);/* @23 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_getfirstfile(FindRecord *find, int32_t mask, const char *pattern); /* @24 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_getnextfile(FindRecord *find);                                  /* @25 */
VORNXF32_DLLIMPORT void    VORN_API dos_gettime(int32_t *hour, int32_t *minute, int32_t *second,
                             int32_t *hundredths);                                   /* @26 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_open(const char *path, int32_t mode);                           /* @27 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_read(int32_t handle, void *buffer, int32_t count);              /* @28 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_rename(const char *existing_path, const char *new_path);        /* @29 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_seek(int32_t handle, int32_t origin, int32_t offset);           /* @30 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_setfdate(int32_t handle, int32_t date, int32_t time);           /* @31 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_setfileattribute(const char *path, int32_t attributes);         /* @32 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_setfiledatetime(const char *path, int32_t date, int32_t time);  /* @33 */
VORNXF32_DLLIMPORT int32_t VORN_API dos_write(int32_t handle, const void *buffer, int32_t count);       /* @34 */
/* The system's reason for the last file operation of the calling thread
   that failed (create, open, read, write, seek, close, delete, rename, the
   directory calls; not the directory search), as a Win32 error code on
   every platform (112 ERROR_DISK_FULL for a disk that is out of room, also
   when a write took fewer bytes than asked); 0 when none failed since the
   thread's last TransferFiles(OP_INIT). */
VORNXF32_DLLIMPORT int32_t VORN_API dos_lasterror(void);                                                 /* @36 */

VORNXF32_DLLIMPORT int32_t VORN_API vornxfer_GetTestFtpcb(Ftpcb *record);                               /* @35 */

/* Pointers to the exports, for callers that load the DLL with LoadLibrary
   and find them with GetProcAddress (by name or by the ordinal above). */
typedef int32_t (VORN_API *PFN_vornxfer_getfiles)(int32_t protocol, Ftpcb *record);
typedef int32_t (VORN_API *PFN_vornxfer_sendfiles)(int32_t protocol, Ftpcb *record);
typedef int32_t (VORN_API *PFN_vornxfer_files)(int32_t port, int32_t direction, int32_t protocol, const char *filename, ProgressCallback callback);
typedef int32_t (VORN_API *PFN_vornxfer_sfiles)(int32_t port, int32_t direction, int32_t protocol, const char *filename, ProgressCallbackEx callback);
typedef int32_t (VORN_API *PFN_TransferFiles)(int32_t operation, int32_t port, int32_t direction, int32_t protocol, const char *filename, Ftpcb *record);
typedef int32_t (VORN_API *PFN_SetXferParameters)(uint32_t index, int32_t value);
typedef int32_t (VORN_API *PFN_vornxfer_gclose)(Ftpcb *record);
typedef int32_t (VORN_API *PFN_FileTransferDialog)(int32_t port, int32_t enable);
typedef int32_t (VORN_API *PFN_VornXferCreateDialog)(Ftpcb *record);
typedef int32_t (VORN_API *PFN_VornXferDestroyDialog)(Ftpcb *record);
typedef int32_t (VORN_API *PFN_VornXferUpdateDialog)(Ftpcb *record);
typedef int32_t (VORN_API *PFN_dos_close)(int32_t handle);
typedef int32_t (VORN_API *PFN_dos_commit)(int32_t handle);
typedef int32_t (VORN_API *PFN_dos_create)(const char *path, int32_t attribute);
typedef int32_t (VORN_API *PFN_dos_createdir)(const char *path);
typedef int32_t (VORN_API *PFN_dos_delete)(const char *path);
typedef int32_t (VORN_API *PFN_dos_deletedir)(const char *path);
typedef void (VORN_API *PFN_dos_getdate)(int32_t *year, int32_t *month, int32_t *day, int32_t *day_of_week);
typedef int32_t (VORN_API *PFN_dos_getdir)(char *buffer);
typedef int32_t (VORN_API *PFN_dos_getfdate)(int32_t handle, uint16_t *date, uint16_t *time);
typedef int32_t (VORN_API *PFN_dos_getfileattribute)(const char *path, uint32_t *attributes);
typedef int32_t (VORN_API *PFN_dos_getfiledatetime)(const char *path, int32_t *date, int32_t *time);
typedef int32_t (VORN_API *PFN_dos_getfirstfile)(FindRecord *find, int32_t mask, const char *pattern);
typedef int32_t (VORN_API *PFN_dos_getnextfile)(FindRecord *find);
typedef void (VORN_API *PFN_dos_gettime)(int32_t *hour, int32_t *minute, int32_t *second, int32_t *hundredths);
typedef int32_t (VORN_API *PFN_dos_open)(const char *path, int32_t mode);
typedef int32_t (VORN_API *PFN_dos_read)(int32_t handle, void *buffer, int32_t count);
typedef int32_t (VORN_API *PFN_dos_rename)(const char *existing_path, const char *new_path);
typedef int32_t (VORN_API *PFN_dos_seek)(int32_t handle, int32_t origin, int32_t offset);
typedef int32_t (VORN_API *PFN_dos_setfdate)(int32_t handle, int32_t date, int32_t time);
typedef int32_t (VORN_API *PFN_dos_setfileattribute)(const char *path, int32_t attributes);
typedef int32_t (VORN_API *PFN_dos_setfiledatetime)(const char *path, int32_t date, int32_t time);
typedef int32_t (VORN_API *PFN_dos_write)(int32_t handle, const void *buffer, int32_t count);
typedef int32_t (VORN_API *PFN_dos_lasterror)(void);
typedef int32_t (VORN_API *PFN_vornxfer_GetTestFtpcb)(Ftpcb *record);

/* Several names or wildcard patterns sent as one batch: registers, for
   the sends on port, count patterns (each 1 to 255 characters) to be
   searched in the order given, the files of each pattern before those of
   the next; a pattern that matches nothing is passed over.  The library
   keeps copies.  A transfer started on the port with TransferFiles or a
   blocking call then sends the files of the list, whatever its own
   filename (which is still what the record shows before the first file).
   A batch protocol takes every file; XMODEM only the first.  count 0
   removes the list.  Set it before the transfer starts, never while one
   runs on the port.  0 done, -1 a bad port, count or pattern (the list
   is then unchanged). */
int32_t VORN_API vornxfer_sendlist(int32_t port, const char *const *patterns,
                                   int32_t count);                                   /* @37 */

#ifdef __cplusplus
}
#endif

/* On 32-bit targets the layout is pinned at compile time, in C and C++ of
   every standard. */
#if (defined(_WIN32) && !defined(_WIN64)) || defined(__i386__)
#define VORNXF32_LAYOUT_ASSERT(cond, what) VORN_LAYOUT_ASSERT(cond, what)
#endif

#ifdef VORNXF32_LAYOUT_ASSERT
VORNXF32_LAYOUT_ASSERT(sizeof(FindRecord) == 548, "FindRecord");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, find_handle) == 0x000, "find_handle");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, attr_mask) == 0x004, "attr_mask");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, started) == 0x008, "started");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, search_attrib) == 0x00c, "search_attrib");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, found_time) == 0x010, "found_time");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, found_date) == 0x014, "found_date");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, found_size) == 0x018, "found_size");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, found_name) == 0x01c, "found_name");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, reserved) == 0x11c, "reserved");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, prefix_len) == 0x120, "prefix_len");
VORNXF32_LAYOUT_ASSERT(offsetof(FindRecord, search_path) == 0x124, "search_path");

VORNXF32_LAYOUT_ASSERT(sizeof(Ftpcb) == 1464, "Ftpcb");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, filename) == 0x000, "filename");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, port) == 0x100, "port");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, state) == 0x104, "state");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, buffer) == 0x108, "buffer");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, max_block) == 0x10c, "max_block");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, retry_limit) == 0x110, "retry_limit");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_timeout) == 0x114, "rx_timeout");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, tx_timeout) == 0x118, "tx_timeout");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, block_no) == 0x11c, "block_no");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, block_len) == 0x120, "block_len");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, byte_count) == 0x124, "byte_count");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, start_offset) == 0x128, "start_offset");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, status) == 0x12c, "status");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, port_error) == 0x130, "port_error");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, total_errors) == 0x134, "total_errors");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, error_count) == 0x138, "error_count");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, file_handle) == 0x13c, "file_handle");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, final_status) == 0x140, "final_status");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, error_run) == 0x144, "error_run");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, substate) == 0x148, "substate");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, block_pos) == 0x14c, "block_pos");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, retry_count) == 0x150, "retry_count");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, crc_requests) == 0x154, "crc_requests");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, g_requests) == 0x158, "g_requests");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, timeout_count) == 0x15c, "timeout_count");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, flags) == 0x160, "flags");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_timer) == 0x164, "rx_timer");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, tx_timer) == 0x170, "tx_timer");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, run_timer) == 0x17c, "run_timer");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, elapsed) == 0x188, "elapsed");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_block) == 0x18c, "rx_block");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_block_inv) == 0x18d, "rx_block_inv");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, checksum) == 0x18e, "checksum");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, sum) == 0x18f, "sum");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, crc16) == 0x190, "crc16");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, zm_reserved) == 0x194, "zm_reserved");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, zfile_conv) == 0x198, "zfile_conv");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, zfile_manage) == 0x19c, "zfile_manage");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, zfile_trans) == 0x1a0, "zfile_trans");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_end) == 0x1a4, "wr_end");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_end_pending) == 0x1a5, "wr_end_pending");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_crc) == 0x1a8, "wr_crc");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_len) == 0x1ac, "wr_len");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_pos) == 0x1b0, "wr_pos");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_data) == 0x1b4, "wr_data");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_wire) == 0x1b8, "wr_wire");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_wire_left) == 0x1bc, "wr_wire_left");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_wire_pos) == 0x1c0, "wr_wire_pos");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, tx_hdr) == 0x1c4, "tx_hdr");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_prefix_len) == 0x1d8, "wr_prefix_len");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_prefix_pos) == 0x1dc, "wr_prefix_pos");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_prefix) == 0x1e0, "wr_prefix");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_suffix_len) == 0x1e4, "wr_suffix_len");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_suffix_pos) == 0x1e8, "wr_suffix_pos");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_suffix) == 0x1ec, "wr_suffix");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_stage_len) == 0x1f0, "wr_stage_len");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_stage_pos) == 0x1f4, "wr_stage_pos");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, wr_stage) == 0x1f8, "wr_stage");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_crc) == 0x20c, "rd_crc");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_end) == 0x210, "rd_end");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, last_rx_type) == 0x214, "last_rx_type");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_state) == 0x218, "rd_state");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_saved_state) == 0x21c, "rd_saved_state");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_cans) == 0x220, "rd_cans");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_format) == 0x224, "rd_format");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_limit) == 0x228, "rd_limit");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_dest) == 0x22c, "rd_dest");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_len) == 0x230, "rd_len");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_hdr) == 0x234, "rx_hdr");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rd_crc_left) == 0x248, "rd_crc_left");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, tx_limit) == 0x24c, "tx_limit");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, tx_count) == 0x250, "tx_count");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, tx_buf) == 0x254, "tx_buf");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_count) == 0x288, "rx_count");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_index) == 0x28c, "rx_index");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, rx_buf) == 0x290, "rx_buf");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, file_time) == 0x2c4, "file_time");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, file_date) == 0x2c8, "file_date");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, file_size) == 0x2cc, "file_size");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, search_name) == 0x2d0, "search_name");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, find) == 0x2d4, "find");
VORNXF32_LAYOUT_ASSERT(offsetof(Ftpcb, port_status) == 0x4f8, "port_status");
#undef VORNXF32_LAYOUT_ASSERT
#endif

#endif /* VORNXF32_H */
