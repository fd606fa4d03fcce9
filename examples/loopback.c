/*
 * loopback.c - sends one file with YMODEM over a simulated null-modem line
 * to a directory, both ends stepped by this one thread.  The smallest
 * complete use of the library: open two ports, initialise two control
 * blocks, step them until neither runs, clean up.
 *
 *   loopback FILE DIR      prints both statuses, exits 0 when both are 0
 */
#include <stdio.h>
#include <string.h>

#include <vornxf32.h>

/* The separator of local paths: the receive path names a directory. */
#ifdef _WIN32
#define SEPARATOR "\\"
#else
#define SEPARATOR "/"
#endif

int main(int argc, char **argv)
{
    static Ftpcb sender, receiver; /* large: keep them off the stack */
    char file[256], dir[256];
    int32_t send_status = XFER_RUNNING, recv_status = XFER_RUNNING;

    if (argc != 3 || strlen(argv[1]) >= sizeof file || strlen(argv[2]) + 1 >= sizeof dir) {
        fprintf(stderr, "usage: loopback FILE DIR\n");
        return 64;
    }
    snprintf(file, sizeof file, "%s", argv[1]);
    snprintf(dir, sizeof dir, "%s%s", argv[2], SEPARATOR); /* a directory: the batch names the file */

    /* Ports 1 and 2 are the two ends of one line; the clock is virtual, so
       the waits of the protocol take no real time. */
    clock_set_virtual(1);
    if (port_open_simline(1, 2, NULL) != 0) {
        fprintf(stderr, "loopback: cannot open the simulated line\n");
        return 1;
    }
    if (TransferFiles(OP_INIT, 1, DIR_SEND, PROTO_YMODEM, file, &sender) != 0 ||
        TransferFiles(OP_INIT, 2, DIR_RECEIVE, PROTO_YMODEM, dir, &receiver) != 0) {
        fprintf(stderr, "loopback: out of memory\n");
        return 1;
    }
    while (send_status == XFER_RUNNING || recv_status == XFER_RUNNING) {
        if (send_status == XFER_RUNNING) send_status = TransferFiles(OP_STEP, 1, DIR_SEND, PROTO_YMODEM, file, &sender);
        if (recv_status == XFER_RUNNING) recv_status = TransferFiles(OP_STEP, 2, DIR_RECEIVE, PROTO_YMODEM, dir, &receiver);
    }
    printf("send: status %d, receive: status %d\n", (int)send_status, (int)recv_status);
    TransferFiles(OP_CLEANUP, 1, DIR_SEND, PROTO_YMODEM, file, &sender);
    TransferFiles(OP_CLEANUP, 2, DIR_RECEIVE, PROTO_YMODEM, dir, &receiver);
    port_close(1);
    port_close(2);
    return send_status == XFER_OK && recv_status == XFER_OK ? 0 : 1;
}
