/*
 * vorn_proc.h - child processes and terminal settings for tests (Linux
 * only): the peer programs of the interop tests and the vornxfer tool run
 * as real processes on pseudo-terminals.  Plain C.
 */
#ifndef VORN_PROC_H
#define VORN_PROC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts argv[0] (looked up in PATH) with argv, in directory cwd (null: the
   current one).  Standard input and output are io_fd, or stay as they are
   when io_fd is -1; standard error goes to err_path (null: /dev/null).
   env lists extra "NAME=value" entries (null-terminated; may be null).
   keep_fd, unless -1, is inherited by the child under its own number;
   every other descriptor above 2 is closed in the child.  Returns the
   process id, or -1 (errno tells why). */
int vorn_proc_start(const char *const *argv, int io_fd, const char *cwd, const char *const *env,
                    int keep_fd, const char *err_path);

/* Waits at most timeout_ms (real time) for the process to end.  Returns
   its exit status (0-255), 128 + the signal that ended it, or -1 when it
   is still running. */
int vorn_proc_wait(int pid, int timeout_ms);

/* Sends sig to the process. */
void vorn_proc_signal(int pid, int sig);

/* Ends the process for good (SIGKILL) and reaps it. */
void vorn_proc_kill(int pid);

/* Signal numbers the tests send. */
int vorn_sigint(void);
int vorn_sigterm(void);
int vorn_sighup(void);

/* Opens a terminal device (read/write, no controlling terminal,
   non-blocking).  Returns the fd or -1. */
int vorn_tty_open(const char *path);

/* Puts a terminal into an ordinary line-editing mode at 9600 baud, the
   kind a user leaves a port in: canonical input, echo, CR/NL mapping,
   software flow control.  Returns 0 or -1. */
int vorn_tty_cooked(int fd);

/* The settings of a terminal as text (flags, speeds, control characters),
   so that two readings can be compared.  Returns 0 or -1. */
int vorn_tty_snapshot(int fd, char *text, int size);

/* The output speed of a terminal in bits per second, or -1. */
int vorn_tty_speed(int fd);

/* Bytes that arrived on a terminal and have not been read yet, or -1. */
int vorn_tty_unread(int fd);

void vorn_fd_close(int fd);

#ifdef __cplusplus
}
#endif

#endif /* VORN_PROC_H */
