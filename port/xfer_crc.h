/* The two check values of the protocols, shared by every engine below the
   transfer layer: CRC-16/XMODEM (polynomial 0x1021, no reflection, initial
   value 0) and the IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320).
   The tables are built at compile time; nothing here has state. */
#ifndef XFER_CRC_H
#define XFER_CRC_H

#include <cstdint>

struct XferCrc16Table {
    uint16_t t[256];
};
struct XferCrc32Table {
    uint32_t t[256];
};

constexpr XferCrc16Table xfer_make_crc16_table() {
    XferCrc16Table table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : c << 1;
        table.t[i] = static_cast<uint16_t>(c);
    }
    return table;
}

constexpr XferCrc32Table xfer_make_crc32_table() {
    XferCrc32Table table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table.t[i] = c;
    }
    return table;
}

inline constexpr XferCrc16Table XFER_CRC16_TABLE = xfer_make_crc16_table();
inline constexpr XferCrc32Table XFER_CRC32_TABLE = xfer_make_crc32_table();
static_assert(XFER_CRC16_TABLE.t[1] == 0x1021 && XFER_CRC16_TABLE.t[255] == 0x1EF0);
static_assert(XFER_CRC32_TABLE.t[1] == 0x77073096u && XFER_CRC32_TABLE.t[255] == 0x2D02EF8Du);

/* One step of the CRC-16 register with the byte entering at the low end:
   after the data, two zero bytes give the check value (a sender); the data
   followed by the two check bytes, high first, leave 0 (a receiver). */
constexpr uint16_t xfer_crc16_update(uint16_t crc, uint8_t b) {
    return static_cast<uint16_t>((crc << 8) ^ XFER_CRC16_TABLE.t[crc >> 8] ^ b);
}

/* One step of the reflected CRC-32 register.  Started at 0xFFFFFFFF, the
   complement after the data is the check value; the data followed by the
   four check bytes, low first, leave the residue XFER_CRC32_RESIDUE. */
constexpr uint32_t xfer_crc32_update(uint32_t crc, uint8_t b) {
    return XFER_CRC32_TABLE.t[(crc ^ b) & 0xFFu] ^ (crc >> 8);
}

inline constexpr uint32_t XFER_CRC32_RESIDUE = 0xDEBB20E3u;

#endif
