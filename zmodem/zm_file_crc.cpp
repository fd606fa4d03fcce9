// The CRC-32 of a file's first bytes, for a ZCRC exchange: the receiver
// asks for it before it continues a file it has in part, and both ends
// compute it in bounded pieces, one a step, so that a large file never
// holds up the line (or the caller's message loop) for long.
#include "port/xfer_crc.h"
#include "zmodem/zm_engine.h"

namespace zm {

namespace {

// Slicing by eight: the same CRC-32 as xfer_crc32_update, eight bytes a
// round, so that checking a file of gigabytes costs seconds, not tens.
struct Slices {
    uint32_t t[8][256];
};

constexpr Slices make_slices() {
    Slices s{};
    for (uint32_t i = 0; i < 256; ++i) s.t[0][i] = XFER_CRC32_TABLE.t[i];
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xFFu];
    return s;
}

constexpr Slices SLICES = make_slices();

uint32_t crc32_block(uint32_t crc, const uint8_t *p, int32_t n) {
    const auto &t = SLICES.t;
    while (n >= 8) {
        const uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = xfer_crc32_update(crc, *p++);
    return crc;
}

}  // namespace

int32_t crc_file_step(int32_t handle, uint32_t limit, uint32_t &done, uint32_t &crc) {
    if (done >= limit) return 1;
    if (dos_seek(handle, 0, field(done)) != field(done)) return -1;
    uint8_t chunk[CRC_CHUNK];
    for (int32_t i = 0; i < CRC_STEP_CHUNKS && done < limit; ++i) {
        const uint32_t left = limit - done;
        const int32_t want = left < CRC_CHUNK ? static_cast<int32_t>(left) : CRC_CHUNK;
        const int32_t n = dos_read(handle, chunk, want);
        if (n <= 0) return -1;  // an error, or the file ends before limit
        crc = crc32_block(crc, chunk, n);
        done += static_cast<uint32_t>(n);
    }
    return done >= limit ? 1 : 0;
}

}  // namespace zm
