// crc_oracle.h - the two CRCs of the protocols, computed bit by bit.
//
// The tests and the fuzz targets check the library's table-driven CRCs
// (port/xfer_crc.h) against these, so they are written the slow, obvious
// way and share nothing with the code under test.  Header only: the Wine
// window test and the fuzz targets, which link no test support library,
// include it as well.
#ifndef VORN_TEST_CRC_ORACLE_H
#define VORN_TEST_CRC_ORACLE_H

#include <cstddef>
#include <cstdint>

namespace crc_oracle {

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no
// final XOR (XMODEM/YMODEM blocks, ZMODEM CRC-16 frames).
inline uint16_t crc16(const uint8_t *data, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    return static_cast<uint16_t>(crc);
}

// CRC-32 of IEEE 802.3: reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement (ZMODEM CRC-32 frames, ZCRC answers).
inline uint32_t crc32(const uint8_t *data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

}  // namespace crc_oracle

#endif
