// vornxfer_cli.h - the vornxfer tool as a library, so that tests can run it
// in-process.
#ifndef VORNXFER_CLI_H
#define VORNXFER_CLI_H

#include <ostream>

// Exit statuses of the tool.  A transfer ends with its own status (0, 1, 2,
// 3, 5, 12, 13 of the library); problems found before any line is opened get
// one of these, chosen apart from the transfer statuses.
enum VornxferExit {
    VX_EXIT_OK = 0,
    VX_EXIT_USAGE = 64,     // unknown command, option or protocol, bad value
    VX_EXIT_DATA = 65,      // loopback: a received file differs from its source
    VX_EXIT_NO_INPUT = 66,  // nothing to send, unreadable file, no such directory
    VX_EXIT_SOFTWARE = 70,  // a fault of the tool itself
    VX_EXIT_PORT = 74,      // the device, standard I/O or simulated line would not open
};

// The tool: parses argv (argv[0] is the program name), runs the command,
// and returns the exit status.  Results meant for the user (the port list,
// the loopback verdict) go to out; messages, progress and summaries go to
// err.  Never throws.
int vornxfer_main(int argc, char **argv, std::ostream &out, std::ostream &err);

// As vornxfer_main, but the caller says whether err is a terminal and so
// gets the progress line redrawn in place.
int vornxfer_run(int argc, char **argv, std::ostream &out, std::ostream &err,
                 bool err_is_terminal);

#endif
