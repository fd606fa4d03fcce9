/*
 * loopback.c - sends one file with YMODEM over a simulated null-modem line
 * to a directory, both ends stepped by this one thread.  The smallest
 * complete use of the library: open two ports, initialise two control
 * blocks, step them until neither runs, clean up.
 *
 *   loopback FILE DIR      prints both statuses, exits 0 when both are 0;
 *                          says why when one is not, or when FILE matches
 *                          no file (66)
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

/* What a status means, for the user. */
static const char *status_text(int32_t status)
{
    switch (status) {
    case XFER_OK: return "complete";
    case XFER_FAILED: return "failed (the line, a time-out or too many retries)";
    case XFER_FILE_ERROR: return "file error";
    case XFER_ABORTED: return "aborted by the protocol";
    case XFER_CANCELED: return "cancelled by the other side";
    case XFER_NO_MEMORY: return "out of memory";
    case XFER_STOPPED: return "stopped: the line went down";
    default: return "unknown status";
    }
}

/* The system's reason for the last file operation that failed, which the
   library keeps as a Win32 error code on every platform. */
static const char *file_reason(int32_t code)
{
    switch (code) {
    case 0: return "no reason kept";
    case 2: return "no such file";
    case 3: return "no such directory";
    case 5: return "permission denied";
    case 112: return "no space left on device";
    case 206: return "the name is too long";
    case 267: return "not a directory";
    default: return "system error";
    }
}

/* Why a transfer could not start or did not end well, in one line. */
static void explain(const char *what, int32_t status, const char *path)
{
    if (status == XFER_FILE_ERROR)
        fprintf(stderr, "loopback: %s: file error: %s ('%s', code %d)\n", what, file_reason(dos_lasterror()), path,
                (int)dos_lasterror());
    else
        fprintf(stderr, "loopback: %s: %s (status %d)\n", what, status_text(status), (int)status);
}

/* How many files the library's own search finds for a name or pattern:
   the sender sends exactly those, and none is no error to it. */
static int count_matches(const char *pattern)
{
    FindRecord find;
    int found = 0;
    memset(&find, 0, sizeof find);
    find.find_handle = -1;
    if (dos_getfirstfile(&find, 0, pattern) == 0) {
        found = 1;
        while (dos_getnextfile(&find) == 0) /* runs to its end, which releases it */
            found++;
    }
    return found;
}

int main(int argc, char **argv)
{
    int32_t r;
    static Ftpcb sender, receiver; /* large: keep them off the stack */
    char file[256], dir[256];
    int32_t send_status = XFER_RUNNING, recv_status = XFER_RUNNING;

    if (argc != 3 || strlen(argv[1]) >= sizeof file || strlen(argv[2]) + 1 >= sizeof dir) {
        fprintf(stderr, "usage: loopback FILE DIR\n");
        return 64;
    }
    snprintf(file, sizeof file, "%s", argv[1]);
    snprintf(dir, sizeof dir, "%s%s", argv[2], SEPARATOR); /* a directory: the batch names the file */
    if (count_matches(file) == 0) {
        fprintf(stderr, "loopback: no file matches '%s'\n", file);
        return 66;
    }

    /* Ports 1 and 2 are the two ends of one line; the clock is virtual, so
       the waits of the protocol take no real time. */
    clock_set_virtual(1);
    if (port_open_simline(1, 2, NULL) != 0) {
        fprintf(stderr, "loopback: cannot open the simulated line\n");
        return 1;
    }
    /* OP_INIT refuses what cannot work (a receive directory that does not
       exist, no memory) with a status; the file error's reason is kept. */
    if ((r = TransferFiles(OP_INIT, 1, DIR_SEND, PROTO_YMODEM, file, &sender)) != 0) {
        explain("cannot start the sender", r, file);
        return 1;
    }
    if ((r = TransferFiles(OP_INIT, 2, DIR_RECEIVE, PROTO_YMODEM, dir, &receiver)) != 0) {
        explain("cannot start the receiver", r, dir);
        TransferFiles(OP_CLEANUP, 1, DIR_SEND, PROTO_YMODEM, file, &sender);
        return 1;
    }
    while (send_status == XFER_RUNNING || recv_status == XFER_RUNNING) {
        if (send_status == XFER_RUNNING) send_status = TransferFiles(OP_STEP, 1, DIR_SEND, PROTO_YMODEM, file, &sender);
        if (recv_status == XFER_RUNNING) recv_status = TransferFiles(OP_STEP, 2, DIR_RECEIVE, PROTO_YMODEM, dir, &receiver);
    }
    printf("send: status %d, receive: status %d\n", (int)send_status, (int)recv_status);
    if (send_status != XFER_OK)
        explain("send", send_status, file);
    if (recv_status != XFER_OK)
        explain("receive", recv_status, dir);
    TransferFiles(OP_CLEANUP, 1, DIR_SEND, PROTO_YMODEM, file, &sender);
    TransferFiles(OP_CLEANUP, 2, DIR_RECEIVE, PROTO_YMODEM, dir, &receiver);
    port_close(1);
    port_close(2);
    return send_status == XFER_OK && recv_status == XFER_OK ? 0 : 1;
}
