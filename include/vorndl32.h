/*
 * vorndl32.h - the port library: serial ports, their queues, timers and the
 * shared clock.
 *
 * The transfer library (VORNXF32) imports the eight classic operations by
 * ordinal (6, 8, 9, 14, 23, 24, 25, 26), and the shared clock's sleep (36),
 * port_wait (40) and timer_remaining_ms (46) for its idle waits and
 * port_peek (48) for long runs of input.  Everything from ordinal 27 on is
 * our own addition: opening and closing ports, the clock, the simulated
 * null-modem line, waiting for a port to become ready.
 *
 * Plain C; usable from C and C++.
 */
#ifndef VORNDL32_H
#define VORNDL32_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define VORN_API __stdcall
#else
#define VORN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Records                                                             */
/* ------------------------------------------------------------------ */

/* A timer: 12 bytes inside the caller's record.  The content is ours:
   the clock reading at the time it was armed (microseconds, 64 bits in two
   halves) and the number of ticks it runs for. */
typedef struct Timer {
    uint32_t start_lo;
    uint32_t start_hi;
    uint32_t ticks;
} Timer;

/* Ticks: the port library's unit of time, 1/18 s. */
#define TICKS_PER_SECOND 18

/* Status block, 192 bytes, in the layout callers declare it.  The transfer
   library reads tx_queue_size, rx_waiting and tx_waiting; every other field
   describes the line and counts what happened on it. */
typedef struct PortStatus {
    uint32_t baud_rate;        /* +0x00 bits per second, 0 when unlimited */
    uint16_t line_format;      /* +0x04 data bits | parity << 4 | stop bits << 8 */
    uint8_t  pad_06[2];
    uint32_t port_flags;       /* +0x08 PORT_KIND_* of the port */
    uint16_t modem_status;     /* +0x0c */
    uint16_t line_errors;      /* +0x0e errors since the last query (bit errors, drops) */
    uint16_t xon_limit;        /* +0x10 */
    uint16_t xoff_limit;       /* +0x12 */
    uint16_t event_mask;       /* +0x14 */
    uint8_t  xon_char;         /* +0x16 */
    uint8_t  xoff_char;        /* +0x17 */
    uint32_t port_number;      /* +0x18 */
    uint32_t latency_us;       /* +0x1c simulated line latency */
    uint32_t rx_queue_size;    /* +0x20 receive queue capacity */
    uint32_t rx_high_water;    /* +0x24 highest fill seen in the receive queue */
    uint32_t tx_high_water;    /* +0x28 highest fill seen in the transmit queue */
    int32_t  tx_queue_size;    /* +0x2c transmit queue capacity */
    uint8_t  line_status;      /* +0x30 copy of the record's line_status */
    uint8_t  pad_31[3];
    uint32_t status_queries;   /* +0x34 */
    uint16_t reserved_38;      /* +0x38 */
    uint8_t  pad_3a[2];
    uint32_t bytes_read;       /* +0x3c */
    uint32_t bytes_written;    /* +0x40 */
    uint32_t overruns;         /* +0x44 bytes lost because the receive queue was full */
    int32_t  rx_waiting;       /* +0x48 bytes waiting to be read */
    int32_t  tx_waiting;       /* +0x4c bytes waiting to be sent */
    uint32_t bit_errors;       /* +0x50 bits flipped by the simulated line */
    uint32_t bytes_dropped;    /* +0x54 bytes dropped by the simulated line */
    uint32_t reads;            /* +0x58 */
    uint32_t writes;           /* +0x5c */
    uint32_t purges;           /* +0x60 */
    uint8_t  dtr;              /* +0x64 */
    uint8_t  rts;              /* +0x65 */
    uint8_t  pad_66[2];
    uint32_t idle_waits;       /* +0x68 port_wait calls for input (alone or with room) that
                                  found none and waited */
    uint32_t system_calls;     /* +0x6c calls into the system for this port's I/O (devices) */
    uint32_t system_writes;    /* +0x70 of them, writes that handed bytes to the system */
    uint32_t room_waits;       /* +0x74 port_wait calls for room alone that found none and waited */
    uint32_t reserved_78[8];   /* +0x78 .. +0x94 */
    uint8_t  reserved_98[6];   /* +0x98 .. +0x9d */
    uint8_t  pad_9e[2];
    uint32_t reserved_a0[5];   /* +0xa0 .. +0xb0 */
    uint8_t  reserved_b4[6];   /* +0xb4 .. +0xb9 */
    uint8_t  pad_ba[6];
} PortStatus;

/* Per-port area the transfer library writes (progress window, stop request). */
typedef struct PortXferArea {
    uint8_t  reserved_00[0xe8];
    void    *progress_dialog;                              /* 0xe8: window handle or null */
    uint8_t  reserved_ec[0x104 - 0xe8 - sizeof(void *)];
    uint32_t xfer_control;                                 /* 0x104 */
    uint8_t  reserved_108[8];
} PortXferArea;

#define PORT_SHOW_PROGRESS  0x40u
#define PORT_STOP_REQUESTED 0x80u
/* Set by a program that stops a transfer on this port from another thread
   only by closing the port (which ends a wait on it at once), never by a
   plain write of PORT_STOP_REQUESTED from there: a blocking transfer's idle
   wait then lasts until the engine's time-out is due, where it otherwise
   looks at the record every two seconds.  Cleared when the port opens. */
#define PORT_STOP_BY_CLOSE  0x20u

/* One record per open port, in the library's memory. */
typedef struct PortRecord {
    int32_t  port;                 /* 0x00 port number */
    int32_t  kind;                 /* 0x04 PORT_KIND_* */
    uint8_t  reserved_08[0x64 - 0x08];
    uint8_t  line_status;          /* 0x64: LINE_OK while the port is usable */
    uint8_t  reserved_65[0xa0 - 0x65];
    PortXferArea *xfer_area;       /* 0xa0 */
} PortRecord;

#define LINE_OK 0x80u

typedef PortRecord *(VORN_API *GetPortRecordFn)(int32_t port);

/* What port_lookup returns; never null. */
typedef struct PortHandlers {
    uint8_t reserved_00[0xe0];
    GetPortRecordFn get_port_record;   /* 0xe0: null result for a port that is not open */
} PortHandlers;

/* ------------------------------------------------------------------ */
/* Result codes (0 is success everywhere)                              */
/* ------------------------------------------------------------------ */
#define PORT_ERR_BAD_PORT   1   /* port number out of range or not open */
#define PORT_ERR_BAD_ARG    2   /* null buffer, negative count, bad mode */
#define PORT_ERR_OVERFLOW   3   /* more than the room / more than waiting */
#define PORT_ERR_HANGUP     4   /* the line is down (LINE_OK clear) */
#define PORT_ERR_IO         5   /* the device reported an error */
#define PORT_ERR_IN_USE     6   /* the port number is already open */
#define PORT_ERR_NO_MEMORY  7
#define PORT_ERR_TIMEOUT    8   /* port_wait: not ready when the time was up */
#define PORT_ERR_BAD_BAUD   9   /* the device does not take this line rate */
#define PORT_ERR_DEVICE_BUSY 10 /* another program has the device (its lock file, its
                                   exclusive mode); port_error_text says who */
#define PORT_ERR_UNSUPPORTED 11 /* this kind of port or system cannot do what was asked */
/* A device that cannot be opened: PORT_ERR_SYSTEM + the system's error
   number (errno on POSIX, GetLastError() on Windows); port_error_text
   turns it into the system's reason. */
#define PORT_ERR_SYSTEM     0x10000

#define PORT_COUNT          64   /* valid port numbers are 0 .. PORT_COUNT-1 */
#define PORT_DEFAULT_QUEUE  4096

#define PURGE_RX   0
#define PURGE_TX   1
#define PURGE_BOTH 2

#define PORT_KIND_DEVICE  1
#define PORT_KIND_STDIO   2
#define PORT_KIND_SIMLINE 3

/* ------------------------------------------------------------------ */
/* The eight operations the transfer library imports (by ordinal)      */
/* ------------------------------------------------------------------ */
/* On a device or standard input/output, port_getstatus, port_read and
   port_write ask the system nothing: the counts are those of the library's
   own queues (and of the driver as last seen).  What port_write queues is
   handed to the system in large pieces: once about a block is staged, once
   the oldest byte has waited a millisecond (at the next operation on the
   port), and at every port_wait.  Input is taken in by port_wait, all that
   is waiting at once; port_wait is also where a hang-up is noticed.  A
   port_wait with max_ms 0 is therefore the way to push staged output out
   now (PORT_WAIT_ROOM: a device whose last read found it empty is not
   asked for input then: the next look or wait for input asks)
   and to look at the system without waiting (PORT_WAIT_INPUT).  A
   simulated line moves with the clock at every operation, as before. */
int32_t       VORN_API port_purge(int32_t port, int32_t mode);                       /* @6  */
int32_t       VORN_API port_read(int32_t port, int32_t count, void *buffer);          /* @8  */
int32_t       VORN_API port_getstatus(int32_t port, PortStatus *status);              /* @9  */
int32_t       VORN_API port_write(int32_t port, int32_t count, const void *buffer);   /* @14 */
PortHandlers *VORN_API port_lookup(int32_t port);                                     /* @23 */
int32_t       VORN_API timer_running(const Timer *timer);                             /* @24 */
void          VORN_API timer_start(int32_t ticks, Timer *timer);                      /* @25 */
int32_t       VORN_API timer_elapsed(const Timer *timer);                             /* @26 */

/* ------------------------------------------------------------------ */
/* Our additions                                                       */
/* ------------------------------------------------------------------ */

/* Queue sizes of 0 mean PORT_DEFAULT_QUEUE. */

/* A device: a tty path on POSIX (raw, 8N1, baud), "COMn" (or \\.\COMn) on
   Windows.  The device's settings are restored when the port is closed, and
   on POSIX also when the process ends through a fatal signal. */
int32_t VORN_API port_open_device(int32_t port, const char *path, int32_t baud,
                                  int32_t rx_queue, int32_t tx_queue);               /* @27 */

/* Flow control of a device. */
#define PORT_FLOW_NONE    0
#define PORT_FLOW_RTSCTS  1   /* hardware: RTS/CTS */
#define PORT_FLOW_XONXOFF 2   /* software: XON/XOFF, both ways (a protocol on
                                 such a line must never send them raw) */

/* port_open_device with flow control.  The rate may be any the driver
   takes, not only the classic ones (POSIX: Linux's termios2 where there is
   no B-constant); one it refuses, or settles more than 2 % away from, is
   PORT_ERR_BAD_BAUD.  A device that another program holds is refused with
   PORT_ERR_DEVICE_BUSY (POSIX: its UUCP lock file LCK..name in the lock
   directory, with a stale lock of a process that is gone removed; an
   flock; TIOCEXCL, which makes other opens fail while we have it).  All
   of them are released when the port is closed. */
int32_t VORN_API port_open_device_flow(int32_t port, const char *path, int32_t baud,
                                       int32_t flow, int32_t rx_queue, int32_t tx_queue); /* @41 */

/* The directory of the UUCP lock files (POSIX): null or "" for the
   default, /var/lock.  Where no lock file can be made there (no such
   directory, not ours to write), devices are opened without one.
   Process-wide; returns 0. */
int32_t VORN_API port_set_lock_dir(const char *dir);                                 /* @42 */

/* The serial devices with what identifies them, one line each:
     path TAB usb-vendor:product TAB serial-number TAB description TAB by-id-path
   (a field empty when unknown; the description is the USB product string,
   else the driver's name; by-id is the /dev/serial/by-id link to it).
   POSIX reads sysfs; Windows gives COMn and its friendly name as the
   description.  Returns the number of devices; the text is cut (and
   NUL-terminated) at size. */
int32_t VORN_API port_describe_devices(char *buffer, int32_t size);                  /* @43 */

/* A directory that stands for / when port_describe_devices reads sysfs and
   /dev/serial/by-id (POSIX; a test's fake tree): null or "" for the real
   one.  The paths it gives stay /dev/NAME.  Process-wide; returns 0. */
int32_t VORN_API port_set_system_root(const char *root);                             /* @44 */

/* Standard input and output (POSIX).  A terminal is put into raw mode and
   restored as for a device. */
int32_t VORN_API port_open_stdio(int32_t port, int32_t rx_queue, int32_t tx_queue);   /* @28 */

typedef struct SimLineConfig {
    uint32_t baud;            /* line rate in bits per second (10 bits a byte); 0 = unlimited */
    uint32_t latency_us;      /* delay from the end of a byte's transmission to its arrival */
    double   bit_error_rate;  /* probability that one bit of a byte arrives flipped */
    double   drop_rate;       /* probability that a byte is lost on the wire */
    uint32_t seed;            /* noise generator seed; the same seed gives the same noise */
    int32_t  rx_queue;        /* queue capacities of both ends, 0 = default */
    int32_t  tx_queue;
    uint32_t depth;           /* bytes the line itself holds per direction (a UART's FIFO,
                                 a terminal server, a long ssh hop): they leave the sender's
                                 transmit queue at once, are out of reach of its purge, and
                                 drain at the line rate; 0 = none, SIMLINE_DEPTH_UNBOUNDED */
} SimLineConfig;

#define SIMLINE_DEPTH_UNBOUNDED 0xFFFFFFFFu

/* The two ends of a simulated null-modem line, ports a and b.  cfg may be
   null (unlimited rate, no latency, no noise). */
int32_t VORN_API port_open_simline(int32_t port_a, int32_t port_b, const SimLineConfig *cfg); /* @29 */

/* Closes a port of any kind.  What a simulated line's end had queued still
   drains to the other end at the line rate (as from a closed UART); the
   other end loses LINE_OK when the last of it has arrived, at once when
   nothing was left to send. */
int32_t VORN_API port_close(int32_t port);                                            /* @30 */

/* The text of a result code (the system's reason for PORT_ERR_SYSTEM + n).
   Always NUL-terminates within size; returns the length written. */
int32_t VORN_API port_error_text(int32_t code, char *buffer, int32_t size);          /* @31 */

/* The serial devices of the machine, each name followed by '\n'.  Returns
   the number of devices; the text is cut (and NUL-terminated) at size. */
int32_t VORN_API port_list_devices(char *buffer, int32_t size);                      /* @32 */

/* ---- The shared clock --------------------------------------------- */
/* Every timer and every sleep of both libraries uses this clock.  It is
   the real monotonic clock, or, once switched on, a virtual clock that
   starts at 0 and only moves when somebody sleeps. */
void     VORN_API clock_set_virtual(int32_t on);                                      /* @33 */
int32_t  VORN_API clock_is_virtual(void);                                             /* @34 */
uint64_t VORN_API clock_now_us(void);                                                 /* @35 */

/* The one sleep.  Real clock: waits.  Virtual clock: inside an agent's
   step it only postpones that agent's next step; anywhere else it moves the
   clock forward by ms at once, stepping the agents that wake meanwhile. */
void     VORN_API clock_sleep(uint32_t ms);                                           /* @36 */

/* Agents: parties that run beside the caller on the virtual clock (the
   other end of a simulated line, say).  step is called whenever the agent
   is due; it returns non-zero to stay, 0 when it is finished. */
typedef int32_t (VORN_API *ClockAgentFn)(void *context);
int32_t  VORN_API clock_add_agent(ClockAgentFn step, void *context);                  /* @37, id > 0 */
void     VORN_API clock_remove_agent(int32_t id);                                     /* @38 */

/* Runs the agents alone, without a caller flow, until every agent has
   finished or limit_ms of virtual time have passed.  Returns the number of
   agents still registered. */
int32_t  VORN_API clock_run_agents(uint32_t limit_ms);                                /* @39 */

/* Milliseconds until timer_running turns 0 (rounded up; 0 once it has):
   how long a wait for the line may last before the engine's time-out is
   due.  A null timer has run out. */
uint32_t VORN_API timer_remaining_ms(const Timer *timer);                             /* @46 */

/* ---- Waiting for the line ----------------------------------------- */
/* What port_wait waits for; both bits: whichever comes first. */
#define PORT_WAIT_INPUT 1   /* a byte waiting to be read */
#define PORT_WAIT_ROOM  2   /* room in the transmit queue for PORT_WAIT_ROOM_BYTES
                               (all of a smaller queue): a useful write, not one byte */
#define PORT_WAIT_ROOM_BYTES 64

/* Waits until the port is ready for what is asked, the line fails, or
   max_ms pass, whichever comes first; never longer than max_ms.
   0: ready (input is waiting, or there is room).  PORT_ERR_TIMEOUT: not
   ready when max_ms had passed (at once for max_ms 0).  PORT_ERR_HANGUP:
   the line is down (for input: with nothing left to read).
   PORT_ERR_BAD_PORT, PORT_ERR_BAD_ARG (what is not a combination of the
   bits above).
   The wait goes through the shared clock.  Virtual clock: it runs the
   agents and moves the clock as clock_sleep does, and ends at the instant
   the simulated line delivers a byte or frees the room.  Inside an agent's
   step it does not wait at all: like clock_sleep there it postpones the
   agent's next step, by max_ms at most, and the agent is stepped again as
   soon as the port is ready (result PORT_ERR_TIMEOUT: not ready yet).  A
   step that also sleeps plainly is not woken early.  Real clock: a device
   or standard input/output is polled by the system; a simulated line wakes
   the waiter when the other end writes, reads or closes. */
int32_t  VORN_API port_wait(int32_t port, int32_t what, uint32_t max_ms);             /* @40 */

/* A wait over several ports at once, for a program that drives many lines
   from one thread (with XF_NO_WAIT in each transfer's flags, so that no
   step waits by itself): waits until one of ports[0 .. count) is ready for
   what[i] (PORT_WAIT_* bits, as for port_wait), or max_ms pass.  Gives the
   index of the first such port, also of one whose own port_wait would
   answer at once with an error (a hang-up, a port that is not open): the
   caller's next step on it finds out.  -PORT_ERR_TIMEOUT when none was
   ready in time (at once for max_ms 0), -PORT_ERR_BAD_ARG for a count
   outside 1 .. PORT_COUNT, a null array or bits that are no combination of
   PORT_WAIT_*.  Virtual clock and agents as for port_wait (inside an
   agent's step it does not wait: up to four of the ports can wake the
   agent early).  Real clock: the system polls devices and standard
   input/output together, a simulated line wakes the waiter when its other
   end writes, reads or closes; on Windows the wait blocks on the COM
   ports' events.  With both kinds among the ports, or a device that offers
   nothing to wait on, the wait looks at them every millisecond. */
int32_t  VORN_API port_wait_many(int32_t count, const int32_t *ports, const int32_t *what,
                                 uint32_t max_ms);                                    /* @45 */

/* A wait over several ports that tells every port that is ready, as poll()
   does: a program driving many lines then steps only those, instead of
   every line after each wake-up.  items[i].port and .what (PORT_WAIT_*
   bits) are given; on return .ready holds what that port is ready for
   (PORT_WAIT_* bits, or PORT_READY_ERROR where its own port_wait would
   answer at once with an error: a hang-up, a port that is not open), 0
   where nothing.  Gives the number of ready entries, 0 when none was ready
   within max_ms (at once for max_ms 0), -PORT_ERR_BAD_ARG as
   port_wait_many.  Waits as port_wait_many does; devices alone on the real
   clock are polled by one system call, and only those the system names
   are read. */
typedef struct PortPoll {
    int32_t port;
    int32_t what;
    int32_t ready;
} PortPoll;
#define PORT_READY_ERROR 4
int32_t  VORN_API port_poll(int32_t count, PortPoll *items, uint32_t max_ms);           /* @47 */

/* ---- Reading a run ------------------------------------------------ */
/* Copies up to max of the bytes waiting in the receive queue into buffer,
   oldest first, and leaves them waiting: the next port_read takes them
   again.  A reader that decodes long runs looks at a whole run with one
   call and then takes as much of it as it used with one port_read, where
   reading in small chunks would cost a call per chunk.  Gives the number of
   bytes copied (0 with nothing waiting, or for max 0), or the negated error:
   -PORT_ERR_BAD_PORT, -PORT_ERR_BAD_ARG (negative max, null buffer),
   -PORT_ERR_HANGUP (the line is down and nothing is left to read).  The
   port is brought up to date first, as for port_read. */
int32_t  VORN_API port_peek(int32_t port, int32_t max, void *buffer);                 /* @48 */

#ifdef __cplusplus
}
#endif

/* A compile-time check that works in C89 and C++98 as well as in C11 and
   C++11 and later: the record layouts are pinned on 32-bit targets. */
#define VORN_CAT2_(a, b) a##b
#define VORN_CAT_(a, b) VORN_CAT2_(a, b)
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VORN_LAYOUT_ASSERT(cond, what) static_assert(cond, what)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VORN_LAYOUT_ASSERT(cond, what) _Static_assert(cond, what)
#else
#define VORN_LAYOUT_ASSERT(cond, what) \
    typedef char VORN_CAT_(vorn_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif

#if (defined(_WIN32) && !defined(_WIN64)) || defined(__i386__)
VORN_LAYOUT_ASSERT(sizeof(Timer) == 12, "Timer");
VORN_LAYOUT_ASSERT(sizeof(PortStatus) == 192, "PortStatus");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, tx_queue_size) == 0x2c, "tx_queue_size");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, rx_waiting) == 0x48, "rx_waiting");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, tx_waiting) == 0x4c, "tx_waiting");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, line_status) == 0x30, "line_status copy");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, status_queries) == 0x34, "+0x34");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, reserved_38) == 0x38, "+0x38");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, dtr) == 0x64, "+0x64");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, idle_waits) == 0x68, "+0x68");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, reserved_98) == 0x98, "+0x98");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, reserved_a0) == 0xa0, "+0xa0");
VORN_LAYOUT_ASSERT(offsetof(PortStatus, reserved_b4) == 0xb4, "+0xb4");
VORN_LAYOUT_ASSERT(offsetof(PortRecord, line_status) == 0x64, "line_status");
VORN_LAYOUT_ASSERT(offsetof(PortRecord, xfer_area) == 0xa0, "xfer_area");
VORN_LAYOUT_ASSERT(offsetof(PortXferArea, progress_dialog) == 0xe8, "progress_dialog");
VORN_LAYOUT_ASSERT(offsetof(PortXferArea, xfer_control) == 0x104, "xfer_control");
VORN_LAYOUT_ASSERT(offsetof(PortHandlers, get_port_record) == 0xe0, "get_port_record");
#endif

#endif /* VORNDL32_H */
