/*
 * vorn_pty.h - pseudo-terminals for tests (Linux only).
 *
 * The master side of a pseudo-terminal in raw mode, so that a test can play
 * the far end of a serial line: the slave path is opened by the code under
 * test (port_open_device) or by a peer program.  Plain C.
 */
#ifndef VORN_PTY_H
#define VORN_PTY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a new pseudo-terminal.  The master is in raw mode and non-blocking;
   the slave's path is copied into slave_path (size bytes, NUL-terminated).
   Returns the master fd, or -1 (errno tells why). */
int vorn_pty_open(char *slave_path, int size);

/* Writes all n bytes (waiting while the pty is full, up to 5 s).  Returns n,
   or -1 on an error. */
int vorn_pty_write(int fd, const void *buf, int n);

/* Reads up to n bytes, waiting at most timeout_ms (real time) for the first
   of them, then taking what has arrived.  Returns the count, 0 on time-out,
   -1 on an error or a hang-up with nothing to read. */
int vorn_pty_read(int fd, void *buf, int n, int timeout_ms);

/* Closes the master; the slave side sees a hang-up. */
void vorn_pty_close(int fd);

/* The settings of the terminal at path, as whoever has it open left them
   (the path is opened and closed again).  *baud: the output rate in bits
   per second (0 if it has none of the usual values); *raw_8n1: non-zero
   when it is raw (no echo, no line editing, no signals, no translation of
   input or output, no software flow control), 8 data bits, no parity, one
   stop bit, no hardware flow control.  Returns 0, or -1 (errno tells why). */
int vorn_tty_settings(const char *path, int *baud, int *raw_8n1);

/* Puts the terminal at path into the cooked state of a login terminal
   (echo, line editing, signals, CR/NL translation, XON/XOFF) at 38400
   baud, so that a test can see what a program changes.  The character
   size and parity are left alone: pseudo-terminals may refuse anything
   but 8 bits without parity.  The master of a pseudo-terminal shares these settings with its
   slave.  Returns 0, or -1 (errno tells why). */
int vorn_tty_cook(const char *path);

/* Puts the terminal at path in place of this process's standard input and
   output (the originals are kept; stdout is flushed first), so that a test
   can drive a port opened on standard input/output.  vorn_stdio_restore
   puts the originals back.  Both return 0, or -1 (errno tells why). */
int vorn_stdio_swap(const char *path);
int vorn_stdio_restore(void);

#ifdef __cplusplus
}
#endif

#endif /* VORN_PTY_H */
