// Fuzz target: the file header parser.  The first byte chooses the length
// of the local directory prefix, the rest is the header as received.  The
// parse must stay inside what was received, and whatever it forms must be a
// name inside the receive directory.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "files/xfer_files.h"
#include "winapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static Ftpcb record;
    static uint8_t block[1024];
    std::memset(&record, 0, sizeof record);
    size_t prefix = data[0] % 250;
    std::memset(record.filename, 'd', prefix);
    if (prefix > 0)
        record.filename[prefix - 1] = VORN_PATH_SEPARATORS[0];
    record.filename[prefix] = 0;
    size_t length = size - 1 > sizeof block ? sizeof block : size - 1;
    // The received bytes sit at the end of a heap block of exactly their
    // length, so that a read past them is caught by the sanitizers.
    uint8_t *received = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    std::memcpy(received, data + 1, length);
    record.buffer = received;
    int32_t r = xfer_parseheader(&record, static_cast<int32_t>(length));
    if (std::memchr(record.filename, 0, sizeof record.filename) == nullptr)
        std::abort();
    if (r == 0) {
        const char *name = record.filename + prefix;
        if (*name == 0 || xfer_received_name_offset(name) != 0)
            std::abort();
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            std::abort();
        if (std::strpbrk(name, "*?") != nullptr)
            std::abort();
    }
    std::free(received);
    return 0;
}
