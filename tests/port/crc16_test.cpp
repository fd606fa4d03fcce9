// The CRC-16 over runs against the bit-by-bit oracle and against the
// one-byte register step, at every length and alignment a block meets.
#include <gtest/gtest.h>

#include <vector>

#include "port/xfer_crc.h"
#include "support/crc_oracle.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

uint16_t bytewise(uint16_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = xfer_crc16_update(crc, p[i]);
    return crc;
}

TEST(Crc16Run, MatchesTheOracleAndTheByteStep) {
    const std::vector<uint8_t> data = pattern(1024 + 16, 7);
    for (size_t off = 0; off < 9; ++off)
        for (size_t n = 0; n <= 1030; n += (n < 40 ? 1 : 37)) {
            const uint8_t *p = data.data() + off;
            ASSERT_EQ(xfer_crc16_of(p, n), crc_oracle::crc16(p, n)) << off << " " << n;
            // From a register already under way, as a block split by the line.
            const uint16_t start = bytewise(0, data.data(), off);
            ASSERT_EQ(xfer_crc16_run(start, p, n), bytewise(start, p, n)) << off << " " << n;
        }
}

TEST(Crc16Run, ABlockAndItsCheckBytesLeaveZero) {
    for (const size_t n : {size_t(128), size_t(1024)}) {
        std::vector<uint8_t> b = pattern(n, uint32_t(n));
        const uint16_t c = xfer_crc16_of(b.data(), n);
        b.push_back(uint8_t(c >> 8));
        b.push_back(uint8_t(c));
        EXPECT_EQ(xfer_crc16_run(0, b.data(), b.size()), 0);
        b[n / 2] ^= 0x10;
        EXPECT_NE(xfer_crc16_run(0, b.data(), b.size()), 0);
    }
}

}  // namespace
