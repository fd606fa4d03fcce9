/* A caller of the public header in the oldest dialects callers still use:
   compiled as C89, C++98 and C++20 with -pedantic-errors (no program is
   run).  A string literal goes to every filename parameter, and every kind
   of declaration is used once: the exports, their pointer typedefs, the
   callback types and the records whose layout the header pins. */
#include "vornxf32.h"

static int32_t VORN_API on_progress(int32_t name_changed, char *base_name, int32_t byte_count,
                                    int32_t block_no, int32_t error_count, int32_t rate)
{
    (void)name_changed;
    (void)base_name;
    (void)byte_count;
    (void)block_no;
    (void)error_count;
    (void)rate;
    return 0;
}

int32_t header_caller(Ftpcb *record);

int32_t header_caller(Ftpcb *record)
{
    PFN_vornxfer_files files = vornxfer_files;
    PFN_TransferFiles transfer = TransferFiles;
    int32_t r = vornxfer_files(1, DIR_SEND, PROTO_ZMODEM, "C:\\OUT\\*.TXT", on_progress);
    r += files(1, DIR_RECEIVE, PROTO_YMODEM, "C:\\IN\\", on_progress);
    r += vornxfer_sfiles(1, DIR_SEND, PROTO_XMODEM, "C:\\OUT\\ONE.BIN", 0);
    r += transfer(OP_INIT, 1, DIR_SEND, PROTO_ZMODEM, "C:\\OUT\\*.*", record);
    r += TransferFiles(OP_CLEANUP, 1, DIR_SEND, PROTO_ZMODEM, "", record);
    r += dos_open("C:\\OUT\\ONE.BIN", 0);
    return r;
}
