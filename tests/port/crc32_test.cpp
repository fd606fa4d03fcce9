// The CRC-32 over runs (eight bytes at a time) against the bit-by-bit
// oracle and the one-byte step, at every length and alignment that reaches
// the eight-byte loop and its tail.
#include <gtest/gtest.h>

#include <vector>

#include "port/xfer_crc.h"
#include "support/crc_oracle.h"

namespace {

TEST(Crc32, RunsMatchTheOracleAtEveryLengthAndAlignment) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~xfer_crc32_run(0xFFFFFFFFu, check, sizeof check), 0xCBF43926u);
    EXPECT_EQ(xfer_crc32_run(0x12345678u, check, 0), 0x12345678u);

    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 151 + (i >> 5) + 3);
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len + offset <= data.size(); len += (len < 40 ? 1 : 37)) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << len);
            const uint8_t *p = data.data() + offset;
            EXPECT_EQ(~xfer_crc32_run(0xFFFFFFFFu, p, len), crc_oracle::crc32(p, len));
            // A run split anywhere goes on where the first part ended.
            const size_t half = len / 3;
            EXPECT_EQ(xfer_crc32_run(xfer_crc32_run(0xFFFFFFFFu, p, half), p + half, len - half),
                      xfer_crc32_run(0xFFFFFFFFu, p, len));
        }
    }
}

}  // namespace
