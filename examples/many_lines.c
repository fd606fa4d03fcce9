/*
 * many_lines.c - sends one file over several serial lines at once, every
 * line driven by this one thread (a rig loading the same image into many
 * boards).  The polled interface with XF_NO_WAIT: no step waits for its
 * line, each step tells whether it would have waited, and the thread
 * waits once for all the idle lines together (port_poll), so that a quiet
 * line never holds up a busy one.  The wait tells which lines are ready,
 * and only those are stepped again: a line that waits for its answer
 * costs nothing while the others work.
 *
 *   many_lines [-b BAUD] PROTOCOL FILE DEVICE...
 *
 * PROTOCOL is a code (0-7) or one of xmodem, xmodem-1k, ymodem, ymodem-g,
 * zmodem.  Prints each line's status and the time taken; exits 0 when
 * every line succeeded.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vornxf32.h>

#define MAX_LINES 32
#define STEPS_PER_TURN 8 /* steps of one line before the next line's turn */

struct Name {
    const char *name;
    int32_t code;
};

static const struct Name protocols[] = {
    {"xmodem", PROTO_XMODEM}, {"xmodem-1k", PROTO_XMODEM_1K}, {"ymodem", PROTO_YMODEM},
    {"ymodem-g", PROTO_YMODEM_G}, {"zmodem", PROTO_ZMODEM},
};

static int32_t protocol_code(const char *s)
{
    size_t i;
    for (i = 0; i < sizeof protocols / sizeof protocols[0]; ++i)
        if (strcmp(s, protocols[i].name) == 0)
            return protocols[i].code;
    if (s[0] >= '0' && s[0] <= '7' && s[1] == 0)
        return s[0] - '0';
    return -1;
}

static void usage(void)
{
    fprintf(stderr, "usage: many_lines [-b BAUD] PROTOCOL FILE DEVICE...  (at most %d devices)\n", MAX_LINES);
}

int main(int argc, char **argv)
{
    static Ftpcb records[MAX_LINES]; /* large: keep them off the stack */
    int32_t status[MAX_LINES];
    int32_t sent[MAX_LINES]; /* the file's bytes: a batch's closing block resets byte_count */
    int due[MAX_LINES];
    char file[256];
    int32_t baud = 115200, protocol;
    int first = 1, lines, i, running, failed = 0;
    uint64_t start;

    if (argc > 2 && strcmp(argv[1], "-b") == 0) {
        baud = atoi(argv[2]);
        first = 3;
    }
    if (argc - first < 3 || argc - first - 2 > MAX_LINES || baud <= 0) {
        usage();
        return 64;
    }
    protocol = protocol_code(argv[first]);
    if (protocol < 0) {
        fprintf(stderr, "many_lines: unknown protocol '%s'\n", argv[first]);
        return 64;
    }
    if (strlen(argv[first + 1]) >= sizeof file) {
        fprintf(stderr, "many_lines: file name too long\n");
        return 64;
    }
    snprintf(file, sizeof file, "%s", argv[first + 1]);
    lines = argc - first - 2;

    /* Line i is port i. */
    for (i = 0; i < lines; ++i) {
        int32_t rc = port_open_device(i, argv[first + 2 + i], baud, 0, 0);
        if (rc != 0) {
            char why[128];
            port_error_text(rc, why, sizeof why);
            fprintf(stderr, "many_lines: %s: %s\n", argv[first + 2 + i], why);
            while (--i >= 0)
                port_close(i);
            return 1;
        }
        if (TransferFiles(OP_INIT, i, DIR_SEND, protocol, file, &records[i]) != 0) {
            fprintf(stderr, "many_lines: out of memory\n");
            port_close(i);
            while (--i >= 0) {
                TransferFiles(OP_CLEANUP, i, DIR_SEND, protocol, file, &records[i]);
                port_close(i);
            }
            return 1;
        }
        /* Between OP_INIT and the first step: an option bit, kept all along. */
        records[i].flags |= XF_NO_WAIT;
        status[i] = XFER_RUNNING;
        sent[i] = 0;
    }

    /* A line is due when it has work (its last step did not idle), when
       the wait found it ready, or when its time-out may have come. */
    for (i = 0; i < lines; ++i)
        due[i] = 1;
    start = clock_now_us();
    running = lines;
    while (running > 0) {
        PortPoll items[MAX_LINES];
        int32_t idle = 0;
        uint32_t wait_ms = 1000;
        int busy = 0;
        running = 0;
        for (i = 0; i < lines; ++i) {
            int32_t room;
            uint32_t left;
            if (status[i] != XFER_RUNNING)
                continue;
            if (due[i]) {
                /* Steps until the line idles (a few at most, to be fair to
                   the others), so that what it has to send is all queued
                   when the wait below hands it to the system. */
                int steps = 0;
                do {
                    status[i] = TransferFiles(OP_STEP, i, DIR_SEND, protocol, file, &records[i]);
                    if (records[i].byte_count > sent[i])
                        sent[i] = records[i].byte_count;
                } while (status[i] == XFER_RUNNING && (records[i].flags & XF_IDLE) == 0 && ++steps < STEPS_PER_TURN);
                if (status[i] != XFER_RUNNING)
                    continue;
                if ((records[i].flags & XF_IDLE) == 0) {
                    ++running;
                    busy = 1; /* it found work: step it again before waiting */
                    continue;
                }
                due[i] = 0;
            }
            ++running;
            /* Input always; room too when the transmit queue is short of it. */
            room = records[i].port_status.tx_queue_size - records[i].port_status.tx_waiting;
            items[idle].port = i;
            items[idle].what = PORT_WAIT_INPUT | (room < PORT_WAIT_ROOM_BYTES ? PORT_WAIT_ROOM : 0);
            ++idle;
            /* No longer than the nearest time-out: its step must see it. */
            left = timer_remaining_ms(&records[i].rx_timer);
            if (room < PORT_WAIT_ROOM_BYTES && timer_remaining_ms(&records[i].tx_timer) < left)
                left = timer_remaining_ms(&records[i].tx_timer);
            if (left < 1)
                left = 1;
            if (left < wait_ms)
                wait_ms = left;
        }
        if (idle == 0)
            continue;
        /* One wait for all the idle lines; with some line busy, only a look. */
        if (port_poll(idle, items, busy ? 0 : wait_ms) > 0) {
            for (i = 0; i < idle; ++i)
                if (items[i].ready != 0)
                    due[items[i].port] = 1;
        }
        /* A line whose time-out has come is stepped, so that it sees it. */
        for (i = 0; i < idle; ++i) {
            Ftpcb *r = &records[items[i].port];
            if (timer_remaining_ms(&r->rx_timer) == 0 ||
                ((items[i].what & PORT_WAIT_ROOM) != 0 && timer_remaining_ms(&r->tx_timer) == 0))
                due[items[i].port] = 1;
        }
    }

    for (i = 0; i < lines; ++i) {
        printf("%s: status %d, %ld bytes\n", argv[first + 2 + i], (int)status[i], (long)sent[i]);
        if (status[i] != XFER_OK)
            failed = 1;
        TransferFiles(OP_CLEANUP, i, DIR_SEND, protocol, file, &records[i]);
        port_close(i);
    }
    printf("%d line(s) in %.3f s\n", lines, (double)(clock_now_us() - start) / 1e6);
    return failed;
}
