// The layout test fill.  On 32-bit targets the whole record is compared with
// an image built from the published pattern (offsets as callers declare
// them); on every target the record is read back through the field names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vornxf32.h"

namespace {

// 1464 is 0x5b8. The last row of kPattern ends at 0x5b2, so six bytes at the tail must keep the
// fill they had before the call.
constexpr size_t kRecordSize = 1464;

// One row of the published pattern: count values of width bytes from
// offset on, rising by 5 from first; or a text written with its NUL; or
// single letters.
struct Row {
    uint16_t offset;
    uint8_t width;   // 1 letters, 2 / 4 numbers, 0 text
    // Width 0 ignores this and copies up to the NUL; width 1 copies exactly this many letters, so
    // it must not exceed the length of text.
    uint8_t count;
    uint16_t first;
    const char *text;
};

// 19 characters and the NUL take 20 bytes: the row at 0x1c4 ends at 0x1d8, exactly where the next
// one starts.
const char kT[] = "TESTTESTTESTTEST012";

// The numbers run on from row to row: 25 values from 5 end at 125, and the next row starts at 130.
// Only 220 appears twice, at 0x188 and 0x190. Offsets between rows, such as 0x192 and 0x193, are
// padding that the fill must leave alone.
const Row kPattern[] = {
    {0x000, 0, 1, 0, "TstFile.Tst"},
    {0x100, 4, 25, 5, nullptr},
    {0x164, 2, 18, 130, nullptr},
    {0x188, 4, 1, 220, nullptr},
    {0x18c, 1, 4, 0, "TEST"},
    {0x190, 2, 1, 220, nullptr},
    {0x194, 4, 4, 225, nullptr},
    {0x1a4, 1, 2, 0, "TE"},
    {0x1a8, 4, 4, 245, nullptr},
    {0x1b8, 1, 2, 0, "TE"},
    {0x1bc, 4, 2, 265, nullptr},
    {0x1c4, 0, 1, 0, kT},
    {0x1d8, 4, 8, 275, nullptr},
    {0x1f8, 0, 1, 0, kT},
    {0x20c, 4, 10, 315, nullptr},
    {0x234, 0, 1, 0, kT},
    {0x248, 4, 1, 365, nullptr},
    {0x24c, 4, 2, 370, nullptr},
    {0x254, 0, 1, 0, kT},
    {0x288, 4, 2, 380, nullptr},
    {0x290, 0, 1, 0, kT},
    {0x2c4, 4, 4, 390, nullptr},
    {0x2d4, 4, 3, 410, nullptr},
    {0x2e0, 1, 1, 0, "T"},
    {0x2e4, 4, 3, 425, nullptr},
    {0x2f0, 0, 1, 0, "Test.Tst"},
    {0x3f0, 1, 1, 0, "T"},
    {0x3f4, 4, 1, 440, nullptr},
    {0x3f8, 0, 1, 0, kT},
    {0x4f8, 4, 1, 445, nullptr},
    {0x4fc, 2, 1, 450, nullptr},
    {0x500, 4, 1, 455, nullptr},
    {0x504, 2, 5, 460, nullptr},
    {0x50e, 1, 2, 0, "TE"},
    {0x510, 4, 6, 485, nullptr},
    {0x528, 1, 1, 0, "T"},
    {0x52c, 4, 1, 515, nullptr},
    {0x530, 2, 1, 520, nullptr},
    {0x534, 4, 10, 525, nullptr},
    {0x55c, 1, 2, 0, "TE"},
    {0x560, 4, 12, 575, nullptr},
    {0x590, 1, 6, 0, "TETEST"},
    {0x598, 4, 5, 635, nullptr},
    {0x5ac, 1, 6, 0, "TETEST"},
};

// Starts from the same 0xFF that filled_record puts down, so a byte no row covers also takes part
// in the comparison and a stray write into padding shows up.
std::vector<uint8_t> expected_image() {
    std::vector<uint8_t> image(kRecordSize, 0xFF);
    for (const Row &row : kPattern) {
        uint8_t *p = image.data() + row.offset;
        if (row.width == 0) {
            std::memcpy(p, row.text, std::strlen(row.text) + 1);
        } else if (row.width == 1) {
            // No NUL is added here, so the byte after the letters stays 0xFF unless another row
            // covers it.
            std::memcpy(p, row.text, row.count);
        } else {
            for (unsigned i = 0; i < row.count; ++i) {
                const uint32_t v = row.first + 5u * i;
                // Low byte first: 275 (0x113) at width 4 becomes 13 01 00 00.
                for (unsigned k = 0; k < row.width; ++k)
                    p[i * row.width + k] = static_cast<uint8_t>(v >> (8 * k));
            }
        }
    }
    return image;
}

Ftpcb filled_record() {
    Ftpcb r;
    std::memset(&r, 0xFF, sizeof r);
    // EXPECT, because an ASSERT returns without a value and would not compile in a function that
    // returns a record.
    EXPECT_EQ(vornxfer_GetTestFtpcb(&r), 0);
    return r;
}

TEST(TestFill, MatchesThePublishedImageByteForByte) {
    if constexpr (sizeof(void *) != 4) {
        GTEST_SKIP() << "the byte image is the 32-bit layout";
    } else {
        // Must come before the loop, which reads kRecordSize bytes from the record and would run
        // past a smaller one.
        ASSERT_EQ(sizeof(Ftpcb), kRecordSize);
        const Ftpcb r = filled_record();
        const std::vector<uint8_t> image = expected_image();
        const uint8_t *got = reinterpret_cast<const uint8_t *>(&r);
        for (size_t i = 0; i < kRecordSize; ++i)
            ASSERT_EQ(got[i], image[i]) << "offset 0x" << std::hex << i;
    }
}

// Puts the value together byte by byte, low byte first, so base + offset needs no alignment and
// parts of port_status can be read by offset alone. The width may be at most 4, the size of the
// result.
uint32_t word_at(const void *base, size_t offset, size_t width) {
    const uint8_t *p = static_cast<const uint8_t *>(base) + offset;
    uint32_t v = 0;
    for (size_t k = 0; k < width; ++k) v |= static_cast<uint32_t>(p[k]) << (8 * k);
    return v;
}

// The same values through the names, on every target (pointers at their
// natural width), and the bytes a caller's padding holds stay as they were.
TEST(TestFill, NamedFieldsHoldThePattern) {
    const Ftpcb r = filled_record();
    // 64 bits hold a pointer of either width. Signed fields go through uint32_t first, so a
    // negative value is not sign-extended in the failure output.
    struct Named { const char *name; uint64_t got; uint64_t want; };
    // A 32-bit field laid over two 16-bit values holds the first in its low half: start_lo covers
    // 130 and 135, hence 130 | (135 << 16).
    const Named named[] = {
        {"port", static_cast<uint32_t>(r.port), 5},
        {"state", static_cast<uint32_t>(r.state), 10},
        {"buffer", reinterpret_cast<uintptr_t>(r.buffer), 15},
        {"status", static_cast<uint32_t>(r.status), 60},
        {"file_handle", static_cast<uint32_t>(r.file_handle), 80},
        {"flags", r.flags, 125},
        {"rx_timer.start_lo", r.rx_timer.start_lo, 130u | (135u << 16)},
        {"run_timer.ticks", r.run_timer.ticks, 210u | (215u << 16)},
        {"elapsed", static_cast<uint32_t>(r.elapsed), 220},
        {"sum", r.sum, 'T'},
        {"crc16", r.crc16, 220},
        {"wr_data", reinterpret_cast<uintptr_t>(r.wr_data), 260},
        {"wr_suffix", reinterpret_cast<uintptr_t>(r.wr_suffix), 300},
        {"rd_dest", reinterpret_cast<uintptr_t>(r.rd_dest), 355},
        {"rd_crc_left", static_cast<uint32_t>(r.rd_crc_left), 365},
        {"file_size", r.file_size, 400},
        {"search_name", reinterpret_cast<uintptr_t>(r.search_name), 405},
        {"find_handle", static_cast<uint32_t>(r.find.find_handle), 410},
        {"found_size", r.find.found_size, 435},
        {"prefix_len", static_cast<uint32_t>(r.find.prefix_len), 440},
        {"port_status+0x00", word_at(&r.port_status, 0x00, 4), 445},
        {"tx_queue_size", static_cast<uint32_t>(r.port_status.tx_queue_size), 510},
        {"port_status+0x44", word_at(&r.port_status, 0x44, 4), 535},
        {"rx_waiting", static_cast<uint32_t>(r.port_status.rx_waiting), 540},
        {"tx_waiting", static_cast<uint32_t>(r.port_status.tx_waiting), 545},
        {"port_status+0xb0", word_at(&r.port_status, 0xb0, 4), 655},
    };
    for (const Named &n : named) EXPECT_EQ(n.got, n.want) << n.name;

    EXPECT_STREQ(r.filename, "TstFile.Tst");
    EXPECT_STREQ(r.find.found_name, "Test.Tst");
    EXPECT_STREQ(r.find.search_path, kT);
    EXPECT_STREQ(r.tx_hdr, kT);
    EXPECT_STREQ(reinterpret_cast<const char *>(r.rx_buf), kT);

    // After each NUL and in the padding: the caller's 0xFF.
    for (size_t i = 12; i < sizeof r.filename; ++i) ASSERT_EQ(uint8_t(r.filename[i]), 0xFF) << i;
    // kT with its NUL fills indexes 0 to 19, so 20 is the first byte left alone; likewise index 9
    // of found_name after the nine bytes of "Test.Tst".
    EXPECT_EQ(r.tx_buf[20], 0xFF);
    EXPECT_EQ(uint8_t(r.find.found_name[9]), 0xFF);
    EXPECT_EQ(r.pad_192[0], 0xFF);
    EXPECT_EQ(r.pad_192[1], 0xFF);
    EXPECT_EQ(r.pad_1a6[0], 0xFF);
    EXPECT_EQ(r.find.pad_00d[2], 0xFF);
    EXPECT_EQ(r.port_status.pad_06[0], 0xFF);
    for (uint8_t pad : r.port_status.pad_ba) EXPECT_EQ(pad, 0xFF);  // 0x5b2..0x5b7 on 32-bit
}

}  // namespace
