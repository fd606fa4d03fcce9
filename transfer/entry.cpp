// Transfer entry points: start, step and end a transfer held in the caller's
// Ftpcb, the engine dispatch, the close of a received file with its date,
// and the process-wide defaults.
#include "transfer/xfer_transfer.h"

#include <cstring>

#include "files/xfer_files.h"
#include "port/xfer_port.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

extern "C" {

// Read by OP_INIT (0..7) and by the blocking loop (PARAM_LINE_CHECK).  Whole
// 32-bit stores and loads without a lock: a caller may change them from any
// thread at any time.
volatile int32_t xfer_defaults[PARAM_COUNT] = {
    static_cast<int32_t>(XF_RESUME),  // PARAM_RECV_FLAGS
    4,                                // PARAM_RECV_RETRY_LIMIT
    180,                              // PARAM_RECV_RX_TIMEOUT (ticks)
    90,                               // PARAM_RECV_TX_TIMEOUT
    0,                                // PARAM_SEND_FLAGS
    4,                                // PARAM_SEND_RETRY_LIMIT
    180,                              // PARAM_SEND_RX_TIMEOUT
    90,                               // PARAM_SEND_TX_TIMEOUT
    0,                                // PARAM_LINE_CHECK
};

}  // extern "C"

namespace {

constexpr size_t kMaxName = sizeof(Ftpcb{}.filename) - 1;  // 255

// Length of name when it fits in filename (at most 255 characters), else -1.
// Never reads more than 256 bytes of the caller's string.
int32_t fitting_length(const char *name) {
    for (size_t i = 0; i <= kMaxName; ++i)
        if (name[i] == '\0') return static_cast<int32_t>(i);
    return -1;
}

// The fields OP_CLEANUP looks at, made harmless: whatever the caller's
// record held before, a cleanup after any answer of OP_INIT closes nothing
// it does not own and frees nothing twice.
void disarm(Ftpcb *record) {
    record->buffer = nullptr;
    record->file_handle = -1;
    xfer_clearsearch(&record->find);
}

bool xy_knows(int32_t protocol) {
    return protocol >= PROTO_XMODEM && protocol <= PROTO_XMODEM_CHECKSUM &&
           protocol != PROTO_ZMODEM;
}

bool known(int32_t protocol) {
    return protocol >= PROTO_XMODEM && protocol <= PROTO_XMODEM_CHECKSUM;
}

// A step that reaches no engine ends the transfer at once, without touching
// the port or any file; the caller's one OP_CLEANUP then ends the record.
int32_t refuse_step(Ftpcb *record) {
    record->status = XFER_FAILED;
    return record->status;
}

int32_t init(int32_t port, int32_t direction, const char *filename, Ftpcb *record) {
    xfer_clearfileerror();
    const int32_t length = filename ? fitting_length(filename) : -1;
    if (length < 0) {
        // A null name or one that does not fit: refused, nothing written past
        // filename, and filename itself left as an empty name.
        disarm(record);
        record->filename[0] = '\0';
        record->status = XFER_FILE_ERROR;
        return XFER_FILE_ERROR;
    }

    uint8_t *buffer = static_cast<uint8_t *>(xfer_alloc(XFER_BUFFER_SIZE));
    if (!buffer) {
        disarm(record);
        return XFER_NO_MEMORY;
    }
    record->buffer = buffer;

    // memmove: a caller may hand in the record's own filename.
    std::memmove(record->filename, filename, static_cast<size_t>(length));
    record->filename[length] = '\0';

    record->max_block = 1024;
    record->status = XFER_RUNNING;
    record->port = port;
    record->file_handle = -1;
    record->file_time = 0;
    record->file_date = 0;
    xfer_clearsearch(&record->find);  // whatever the caller's record held there

    const int32_t base = direction == DIR_SEND ? PARAM_SEND_FLAGS : PARAM_RECV_FLAGS;
    record->state = direction == DIR_SEND ? 40 : 0;
    record->flags = static_cast<uint32_t>(xfer_defaults[base + 0]);
    record->retry_limit = xfer_defaults[base + 1];
    record->rx_timeout = xfer_defaults[base + 2];
    record->tx_timeout = xfer_defaults[base + 3];
    return 0;
}

int32_t cleanup(Ftpcb *record) {
    if (record->file_handle != -1) {
        dos_close(record->file_handle);  // no date here: the transfer did not finish the file
        record->file_handle = -1;
    }
    xfer_endsearch(&record->find);
    if (record->buffer) {
        xfer_free(record->buffer);
        record->buffer = nullptr;  // a second cleanup finds nothing to free
    }
    return 0;
}

}  // namespace

extern "C" {

int32_t VORN_API TransferFiles(int32_t operation, int32_t port, int32_t direction,
                               int32_t protocol, char *filename, Ftpcb *record) {
    switch (operation) {
    case OP_INIT:
        return init(port, direction, filename, record);
    case OP_STEP:
        if (direction == DIR_SEND) return vornxfer_sendfiles(protocol, record);
        if (direction == DIR_RECEIVE) return vornxfer_getfiles(protocol, record);
        return refuse_step(record);
    case OP_CLEANUP:
        return cleanup(record);
    default:
        return -1;
    }
}

int32_t VORN_API vornxfer_getfiles(int32_t protocol, Ftpcb *record) {
    if (!known(protocol)) return refuse_step(record);
    if (xy_knows(protocol)) xy_receive(protocol, record);
    else zm_receive(record);
    return record->status;
}

int32_t VORN_API vornxfer_sendfiles(int32_t protocol, Ftpcb *record) {
    if (!known(protocol)) return refuse_step(record);
    if (xy_knows(protocol)) xy_send(protocol, record);
    else zm_send(record);
    return record->status;
}

// 0 when no file is open (nothing failed), else the result of the close.
int32_t VORN_API vornxfer_gclose(Ftpcb *record) {
    if (record->file_handle == -1) return 0;
    if (record->file_date != 0 || record->file_time != 0)
        dos_setfdate(record->file_handle, static_cast<int32_t>(record->file_date),
                     static_cast<int32_t>(record->file_time));
    const int32_t r = dos_close(record->file_handle);
    record->file_handle = -1;
    return r;
}

int32_t VORN_API SetXferParameters(uint32_t index, int32_t value) {
    if (index >= PARAM_COUNT) return -1;
    xfer_defaults[index] = value;
    return 0;
}

}  // extern "C"
