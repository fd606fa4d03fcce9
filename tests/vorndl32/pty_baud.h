#ifndef VORN_TEST_PTY_BAUD_H
#define VORN_TEST_PTY_BAUD_H
// The output rate of the terminal fd as a number; -1 when it cannot be had.
long pty_output_rate(int fd);
#endif
