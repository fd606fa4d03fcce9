// Transfer entry points: start, step and end a transfer held in the caller's
// Ftpcb, the engine dispatch, the close of a received file with its date,
// and the process-wide defaults.
#include "transfer/xfer_transfer.h"

#include <cstring>

#include "files/xfer_files.h"
#include "port/xfer_port.h"
#include "xfer_protocols.h"
#include "xymodem/xymodem.h"
#include "zmodem/zmodem.h"

extern "C" {

// Read by OP_INIT (0..7) and by the blocking loop (PARAM_LINE_CHECK).  Whole
// 32-bit stores and loads without a lock: a caller may change them from any
// thread at any time.
volatile int32_t xfer_defaults[PARAM_COUNT] = {
    static_cast<int32_t>(XFER_DEFAULT_RECV_FLAGS),  // PARAM_RECV_FLAGS
    XFER_DEFAULT_RETRY_LIMIT,                       // PARAM_RECV_RETRY_LIMIT
    XFER_DEFAULT_RX_TIMEOUT,                        // PARAM_RECV_RX_TIMEOUT (ticks)
    XFER_DEFAULT_TX_TIMEOUT,                        // PARAM_RECV_TX_TIMEOUT
    static_cast<int32_t>(XFER_DEFAULT_SEND_FLAGS),  // PARAM_SEND_FLAGS
    XFER_DEFAULT_RETRY_LIMIT,                       // PARAM_SEND_RETRY_LIMIT
    XFER_DEFAULT_RX_TIMEOUT,                        // PARAM_SEND_RX_TIMEOUT
    XFER_DEFAULT_TX_TIMEOUT,                        // PARAM_SEND_TX_TIMEOUT
    XFER_DEFAULT_LINE_CHECK,                        // PARAM_LINE_CHECK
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

// A step that reaches no engine ends the transfer at once, without touching
// the port or any file; the caller's one OP_CLEANUP then ends the record.
int32_t refuse_step(Ftpcb *record) {
    record->status = XFER_FAILED;
    return record->status;
}

// The one engine dispatch: the engine that serves the code takes the step.
// A code that no engine knows ends the transfer.
// A sender that has fallen back to the other family runs that family's
// engine from then on; the engines' starts clear every flag bit but the
// options, so the fallback bit is put back after each step, unless the
// step has set another one.
int32_t step(int32_t direction, int32_t protocol, Ftpcb *record) {
    // What the last step found itself waiting for is told afresh by each.
    record->flags &= ~XF_IDLE;
    const uint32_t as = direction == DIR_SEND ? record->flags & XF_SEND_AS_MASK : 0u;
    if (direction == DIR_SEND && xfer_protocol_engine(protocol) != XFER_ENGINE_NONE)
        protocol = xfer_send_protocol(protocol, as);
    switch (xfer_protocol_engine(protocol)) {
    case XFER_ENGINE_XYMODEM:
        if (direction == DIR_SEND) xy_send(protocol, record);
        else xy_receive(protocol, record);
        break;
    case XFER_ENGINE_ZMODEM:
        if (direction == DIR_SEND) zm_send(record);
        else zm_receive(record);
        break;
    default:
        return refuse_step(record);
    }
    if ((record->flags & XF_SEND_AS_MASK) == 0) record->flags |= as;
    return record->status;
}

// Every file a receiver makes goes into the directory prefix of its path
// (a batch's announced names, or XMODEM's one file).  A prefix that names
// no directory would fail only after the sender has begun, or, for a batch
// path meant as a directory but given without its separator, put the files
// one level up; it is refused before the transfer starts.  No prefix is the
// current directory.  The reason is kept as the last file error.
bool receive_directory_exists(const char *filename) {
    const int32_t p = xfer_dirprefix(filename);
    if (p == 0) return true;
    char prefix[kMaxName + 1];
    std::memcpy(prefix, filename, static_cast<size_t>(p));
    // Asked without its last separator (a file named so is then seen as a
    // file), except for a root or a drive ("/", "C:\\", "C:").
    int32_t n = p;
    if (n > 1 && prefix[n - 1] != ':' && prefix[n - 2] != ':') --n;
    prefix[n] = '\0';
    uint32_t attributes = 0;
    if (dos_getfileattribute(prefix, &attributes) != 0) {
        xfer_setfileerror(XFER_ERROR_PATH_NOT_FOUND);
        return false;
    }
    if ((attributes & DOS_ATTR_DIRECTORY) == 0) {
        xfer_setfileerror(XFER_ERROR_DIRECTORY);
        return false;
    }
    return true;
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

    if (direction != DIR_SEND && !receive_directory_exists(filename)) {
        disarm(record);
        record->status = XFER_FILE_ERROR;
        return XFER_FILE_ERROR;
    }

    uint8_t *buffer = static_cast<uint8_t *>(xfer_alloc(XFER_BUFFER_ALLOC));
    if (!buffer) {
        disarm(record);
        return XFER_NO_MEMORY;
    }
    record->buffer = buffer;

    // memmove: a caller may hand in the record's own filename.
    std::memmove(record->filename, filename, static_cast<size_t>(length));
    record->filename[length] = '\0';

    record->max_block = 1024;  // what senders put in one block; the buffer holds more
    record->status = XFER_RUNNING;
    record->port = port;
    record->file_handle = -1;
    record->file_time = 0;
    record->file_date = 0;
    record->zfile_trans = 0;  // a ZMODEM sender's window: none unless the caller sets one
    xfer_clearsearch(&record->find);  // whatever the caller's record held there

    const int32_t base = direction == DIR_SEND ? PARAM_SEND_FLAGS : PARAM_RECV_FLAGS;
    record->state = xfer_first_state(direction);
    record->flags = static_cast<uint32_t>(xfer_defaults[base + 0]) & ~XF_SEND_AS_MASK;
    record->retry_limit = xfer_defaults[base + 1];
    record->rx_timeout = xfer_defaults[base + 2];
    record->tx_timeout = xfer_defaults[base + 3];
    return 0;
}

int32_t cleanup(Ftpcb *record) {
    if (record->file_handle != -1) {
        // No date here: the transfer did not finish the file.  The close
        // writes what the receiver still held of it first.
        dos_close(record->file_handle);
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
                               int32_t protocol, const char *filename, Ftpcb *record) {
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
    return step(DIR_RECEIVE, protocol, record);
}

int32_t VORN_API vornxfer_sendfiles(int32_t protocol, Ftpcb *record) {
    return step(DIR_SEND, protocol, record);
}

// 0 when no file is open (nothing failed), else the result of the close.
int32_t VORN_API vornxfer_gclose(Ftpcb *record) { return xfer_closefile(record); }

int32_t VORN_API SetXferParameters(uint32_t index, int32_t value) {
    if (index >= PARAM_COUNT) return -1;
    xfer_defaults[index] = value;
    return 0;
}

}  // extern "C"
