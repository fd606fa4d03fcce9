// The CRC-32 of a file's first bytes, for a ZCRC exchange: the receiver
// asks for it before it continues a file it has in part, and both ends
// compute it in bounded pieces, one a step, so that a large file never
// holds up the line (or the caller's message loop) for long.
#include "port/xfer_crc.h"
#include "zmodem/zm_engine.h"

namespace zm {

int32_t crc_file_step(int32_t handle, uint32_t limit, uint32_t &done, uint32_t &crc) {
    if (done >= limit) return 1;
    if (dos_seek(handle, 0, field(done)) != field(done)) return -1;
    uint8_t chunk[CRC_CHUNK];
    for (int32_t i = 0; i < CRC_STEP_CHUNKS && done < limit; ++i) {
        const uint32_t left = limit - done;
        const int32_t want = left < CRC_CHUNK ? static_cast<int32_t>(left) : CRC_CHUNK;
        const int32_t n = dos_read(handle, chunk, want);
        if (n <= 0) return -1;  // an error, or the file ends before limit
        crc = xfer_crc32_run(crc, chunk, static_cast<size_t>(n));
        done += static_cast<uint32_t>(n);
    }
    return done >= limit ? 1 : 0;
}

}  // namespace zm
