/* The two check values of the protocols, shared by every engine below the
   transfer layer: CRC-16/XMODEM (polynomial 0x1021, no reflection, initial
   value 0) and the IEEE 802.3 CRC-32 (reflected polynomial 0xEDB88320).
   The tables are built at compile time; nothing here has state. */
#ifndef XFER_CRC_H
#define XFER_CRC_H

#include <cstddef>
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

/* The CRC-16 over runs of bytes, eight at a time: slice k gives the effect
   of a byte followed by k more bytes on the register in its plain form
   (the check value of the data so far, (crc << 8) ^ t[(crc >> 8) ^ b] per
   byte), slice 0 being the table above. */
struct XferCrc16Slices {
    uint16_t t[8][256];
};

constexpr XferCrc16Slices xfer_make_crc16_slices() {
    XferCrc16Slices s{};
    for (uint32_t i = 0; i < 256; ++i) s.t[0][i] = XFER_CRC16_TABLE.t[i];
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t c = s.t[k - 1][i];
            s.t[k][i] = static_cast<uint16_t>((c << 8) ^ s.t[0][c >> 8]);
        }
    return s;
}

inline constexpr XferCrc16Slices XFER_CRC16_SLICES = xfer_make_crc16_slices();

/* The plain-form register after the n bytes at p. */
inline uint16_t xfer_crc16_plain_run(uint16_t crc, const uint8_t *p, size_t n) {
    const auto &t = XFER_CRC16_SLICES.t;
    uint32_t c = crc;
    for (; n >= 8; n -= 8, p += 8) {
        c ^= (static_cast<uint32_t>(p[0]) << 8) | p[1];
        c = t[7][c >> 8] ^ t[6][c & 0xFFu] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^
            t[0][p[7]];
    }
    for (; n != 0; --n, ++p) c = ((c << 8) & 0xFFFFu) ^ t[0][(c >> 8) ^ *p];
    return static_cast<uint16_t>(c);
}

/* What n calls of xfer_crc16_update leave, for the n bytes at p.  The
   register of xfer_crc16_update lags the plain form by its last two bytes:
   two zero bytes turn it into the plain form, the plain form runs over all
   but the last two bytes, and those two are then simply its low end. */
inline uint16_t xfer_crc16_run(uint16_t crc, const uint8_t *p, size_t n) {
    if (n < 2) return n == 0 ? crc : xfer_crc16_update(crc, p[0]);
    const uint16_t plain = xfer_crc16_update(xfer_crc16_update(crc, 0), 0);
    const uint16_t c = xfer_crc16_plain_run(plain, p, n - 2);
    return static_cast<uint16_t>(c ^ ((static_cast<uint32_t>(p[n - 2]) << 8) | p[n - 1]));
}

/* The check value of the n bytes at p: a sender's two CRC bytes, high first
   (the register of xfer_crc16_update after the data and two zero bytes). */
inline uint16_t xfer_crc16_of(const uint8_t *p, size_t n) { return xfer_crc16_plain_run(0, p, n); }

/* One step of the reflected CRC-32 register.  Started at 0xFFFFFFFF, the
   complement after the data is the check value; the data followed by the
   four check bytes, low first, leave the residue XFER_CRC32_RESIDUE. */
constexpr uint32_t xfer_crc32_update(uint32_t crc, uint8_t b) {
    return XFER_CRC32_TABLE.t[(crc ^ b) & 0xFFu] ^ (crc >> 8);
}

inline constexpr uint32_t XFER_CRC32_RESIDUE = 0xDEBB20E3u;

/* The CRC-32 register over a run of bytes, eight at a time ("slicing by
   eight"): table k gives the effect of a byte followed by k zero bytes, so
   eight lookups, independent of one another, stand for eight steps of the
   one-table loop.  The result is exactly that of xfer_crc32_update over
   the bytes, in any alignment and for any length. */
struct XferCrc32Slices {
    uint32_t t[8][256];
};
constexpr XferCrc32Slices xfer_make_crc32_slices() {
    XferCrc32Slices s{};
    for (uint32_t i = 0; i < 256; ++i) s.t[0][i] = XFER_CRC32_TABLE.t[i];
    for (uint32_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            const uint32_t prev = s.t[k - 1][i];
            s.t[k][i] = (prev >> 8) ^ s.t[0][prev & 0xFFu];
        }
    return s;
}
inline constexpr XferCrc32Slices XFER_CRC32_SLICES = xfer_make_crc32_slices();

inline uint32_t xfer_crc32_run(uint32_t crc, const uint8_t *p, size_t n) {
    const auto &t = XFER_CRC32_SLICES.t;
    for (; n >= 8; p += 8, n -= 8) {
        /* Little-endian words assembled by hand: the same on every host,
           and the compiler makes plain loads of them. */
        const uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        const uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        crc = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
    }
    for (; n != 0; ++p, --n) crc = xfer_crc32_update(crc, *p);
    return crc;
}

#endif
