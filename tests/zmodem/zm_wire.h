// zm_wire.h - an independent ZMODEM encoder and decoder for the engine
// tests: bit-wise CRCs, headers and subpackets as a peer sends them, and a
// decoder that turns what an engine sent into frames.
#ifndef VORN_TEST_ZM_WIRE_H
#define VORN_TEST_ZM_WIRE_H

#include <cstdint>
#include <string>
#include <vector>
#include "tests/support/crc_oracle.h"

#include "support/xfer_harness.h"

namespace zm_test {

using vorn_test::Bytes;

// CRCE to CRCW must stay consecutive: unescape() recognises a subpacket end by that range, and
// describe() picks its letter from end - CRCE.
enum : uint8_t { ZPAD = 0x2A, ZDLE = 0x18, CRCE = 0x68, CRCG = 0x69, CRCQ = 0x6A, CRCW = 0x6B };
// Signed, so that a Frame without a header can hold -1. The values also index the table in
// type_name(), which has an entry for 15 although no constant is declared for it here.
enum : int32_t {
    T_RQINIT = 0, T_RINIT = 1, T_SINIT = 2, T_ACK = 3, T_FILE = 4, T_SKIP = 5, T_NAK = 6,
    T_ABORT = 7, T_FIN = 8, T_RPOS = 9, T_DATA = 10, T_EOF = 11, T_FERR = 12, T_CRC = 13, T_CHALLENGE = 14,
    T_CAN = 16, T_FREECNT = 17, T_COMMAND = 18
};

inline uint16_t crc16(const Bytes &d) { return crc_oracle::crc16(d.data(), d.size()); }

inline uint32_t crc32(const Bytes &d) { return crc_oracle::crc32(d.data(), d.size()); }

// With all set, every byte whose bits 5 and 6 are clear is escaped, which means 0x00-0x1F and
// 0x80-0x9F. Otherwise only six values are. ZDLE itself (0x18) is in both sets, or the decoder
// would take a data byte for the start of an escape.
inline bool must_escape(uint8_t c, bool all) {
    if (all) return (c & 0x60) == 0;
    return c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x91 || c == 0x93;
}

inline void put(Bytes &out, const Bytes &bytes, bool all = false) {
    for (uint8_t c : bytes) {
        if (must_escape(c, all)) {
            out.push_back(ZDLE);
            // Flipping bit 6 moves a control byte into the printable range: 0x11 goes out as 18 51
            // and 0x18 as 18 58. The result is at most 0x5F or at least 0xC0, so it can't be
            // mistaken for a subpacket end (0x68-0x6B).
            out.push_back(c ^ 0x40);
        } else {
            out.push_back(c);
        }
    }
}

// The type, then the value with its least significant byte first: 0x01020304 follows the type as
// 04 03 02 01. This is the raw form that the CRC is taken over, before hex digits or escapes.
inline Bytes header5(int32_t type, uint32_t value) {
    return {static_cast<uint8_t>(type), static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Flags value: ZF0 in the top byte.
inline uint32_t zf0(uint8_t f) { return static_cast<uint32_t>(f) << 24; }

inline Bytes hex_header(int32_t type, uint32_t value) {
    Bytes h = header5(type, value);
    const uint16_t c = crc16(h);
    // CRC-16 travels high byte first, unlike the value before it and unlike CRC-32.
    h.push_back(static_cast<uint8_t>(c >> 8));
    h.push_back(static_cast<uint8_t>(c));
    Bytes out{ZPAD, ZPAD, ZDLE, 'B'};
    // Lower case matters: the digit conversion in read_hex() knows only 0-9 and a-f. The seven
    // bytes become fourteen digits, none of which needs an escape.
    const char *digits = "0123456789abcdef";
    for (uint8_t b : h) {
        out.push_back(static_cast<uint8_t>(digits[b >> 4]));
        out.push_back(static_cast<uint8_t>(digits[b & 15]));
    }
    // Carriage return, then a line feed with its top bit set. read_hex() skips the pair as soon as
    // it sees the 0x0D.
    out.push_back(0x0D);
    out.push_back(0x8A);
    // An XON ends each hex header except ACK and FIN. The decoder takes it as optional.
    if (type != T_ACK && type != T_FIN) out.push_back(0x11);
    return out;
}

// The CRC is computed over the five plain bytes and then escaped like them, so the length on the
// wire varies with the content. crc32_form selects both the format letter and the check size, four
// bytes or two.
inline Bytes bin_header(int32_t type, uint32_t value, bool crc32_form, bool all = false) {
    Bytes h = header5(type, value);
    Bytes out{ZPAD, ZPAD, ZDLE, static_cast<uint8_t>(crc32_form ? 'C' : 'A')};
    Bytes check;
    if (crc32_form) {
        const uint32_t c = crc32(h);
        check = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                 static_cast<uint8_t>(c >> 24)};
    } else {
        const uint16_t c = crc16(h);
        check = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    }
    put(out, h, all);
    put(out, check, all);
    return out;
}

// Data, an escaped end marker, then the check bytes. For data 41 18 and end CRCE the wire starts
// 41 18 58 18 68, and the escaped CRC follows. crc32_form must match the header sent before,
// because the decoder carries that choice over to the subpackets.
inline Bytes subpacket(const Bytes &data, uint8_t end, bool crc32_form, bool all = false) {
    Bytes out;
    put(out, data, all);
    // The marker is written directly, not through put(): ZDLE followed by the unchanged end byte
    // is what sets it apart from data.
    out.push_back(ZDLE);
    out.push_back(end);
    Bytes covered = data;
    // The CRC covers the end byte too, but neither its ZDLE nor any other escape.
    covered.push_back(end);
    Bytes check;
    if (crc32_form) {
        const uint32_t c = crc32(covered);
        check = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                 static_cast<uint8_t>(c >> 24)};
    } else {
        const uint16_t c = crc16(covered);
        check = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    }
    put(out, check, all);
    return out;
}

// The file-header block of a ZFILE offer: name, NUL, "size mtime-octal".
inline Bytes file_info(const std::string &name, uint32_t size, uint32_t mtime = 0) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    char text[64];
    // A zero mtime leaves the date out altogether. With name "a", size 100 and mtime 8 the block
    // is "a", NUL, "100 10", NUL.
    if (mtime) std::snprintf(text, sizeof text, "%u %o", size, mtime);
    else std::snprintf(text, sizeof text, "%u", size);
    for (const char *p = text; *p; ++p) b.push_back(static_cast<uint8_t>(*p));
    b.push_back(0);
    return b;
}

// ---- Decoding what an engine sent -------------------------------------

struct Frame {
    // JUNK is only the starting value; each path of the decoder that stores a frame sets another
    // kind.
    enum Kind { HEX, BIN16, BIN32, DATA, OO, JUNK } kind = JUNK;
    int32_t type = -1;     // headers
    uint32_t value = 0;    // headers
    Bytes data;            // subpackets (unescaped)
    // Stays 0 when the wire stops before the end marker.
    uint8_t end = 0;       // subpackets
    // Also false when the wire ends in the middle of the frame.
    bool good = true;      // CRC matched
    // Worked out only for complete binary headers and subpackets; other frames keep true.
    bool escaped_all = true;  // every control byte of the frame was escaped
};

// Walks the wire once with a single cursor, i_, which all the read functions advance. The bytes
// are held by reference and must outlive the decoder. A second call of frames() finds the cursor
// at the end and returns nothing.
class Decoder {
public:
    explicit Decoder(const Bytes &wire) : w_(wire) {}
    std::vector<Frame> frames() {
        std::vector<Frame> out;
        bool data_follows = false;
        bool crc32_form = false;
        while (i_ < w_.size()) {
            if (data_follows) {
                Frame f = read_subpacket(crc32_form);
                // CRCG and CRCQ announce another subpacket; CRCE and CRCW return to the search for
                // headers. A cut subpacket has used up the wire, so the loop ends as well.
                data_follows = f.end == CRCG || f.end == CRCQ;
                out.push_back(f);
                continue;
            }
            // Tested only between frames, so "OO" inside file data stays data.
            if (w_[i_] == 'O' && i_ + 1 < w_.size() && w_[i_ + 1] == 'O') {
                Frame f;
                f.kind = Frame::OO;
                out.push_back(f);
                i_ += 2;
                continue;
            }
            if (w_[i_] != ZPAD) {
                ++i_;
                continue;
            }
            size_t j = i_;
            while (j < w_.size() && w_[j] == ZPAD) ++j;
            if (j + 1 >= w_.size() || w_[j] != ZDLE) {
                // Padding without ZDLE and a format byte behind it is no header. The search
                // resumes after the padding, so the cursor always moves on.
                i_ = j;
                continue;
            }
            const uint8_t format = w_[j + 1];
            i_ = j + 2;
            Frame f = format == 'B' ? read_hex() : read_bin(format == 'C');
            if (f.kind == Frame::BIN16 || f.kind == Frame::BIN32) {
                crc32_form = f.kind == Frame::BIN32;
                // Only these two binary headers are followed by subpackets here. A header cut
                // short keeps type -1 and so expects none.
                data_follows = f.type == T_FILE || f.type == T_DATA;
            }
            out.push_back(f);
        }
        return out;
    }

private:
    // Returns a plain byte as 0-255, an end marker as 0x100 plus its code (CRCG gives 0x169), and
    // -1 when the wire runs out. ctl_plain is only ever set, never cleared, so one flag gathers
    // the answer for a whole frame.
    int unescape(bool &ctl_plain) {
        if (i_ >= w_.size()) return -1;
        uint8_t c = w_[i_++];
        if (c != ZDLE) {
            if ((c & 0x60) == 0) ctl_plain = true;
            return c;
        }
        if (i_ >= w_.size()) return -1;
        c = w_[i_++];
        if (c >= CRCE && c <= CRCW) return 0x100 | c;
        // ZMODEM's two special escapes, for 0x7F and 0xFF. The XOR below would give 0x2C and 0x2D
        // instead.
        if (c == 0x6C) return 0x7F;
        if (c == 0x6D) return 0xFF;
        return c ^ 0x40;
    }
    Frame read_hex() {
        Frame f;
        f.kind = Frame::HEX;
        Bytes h;
        for (int k = 0; k < 7 && i_ + 1 < w_.size(); ++k, i_ += 2) {
            auto nib = [](uint8_t c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
            h.push_back(static_cast<uint8_t>(nib(w_[i_]) << 4 | nib(w_[i_ + 1])));
        }
        if (h.size() < 7) return f.good = false, f;
        f.type = h[0];
        // The top byte is widened to unsigned before the shift, since a byte of 0x80 or more would
        // not fit in a signed int.
        f.value = h[1] | h[2] << 8 | h[3] << 16 | static_cast<uint32_t>(h[4]) << 24;
        f.good = crc16(Bytes(h.begin(), h.begin() + 5)) == (h[5] << 8 | h[6]);
        if (i_ + 1 < w_.size() && w_[i_] == 0x0D) i_ += 2;
        if (i_ < w_.size() && w_[i_] == 0x11) ++i_;
        return f;
    }
    Frame read_bin(bool crc32_form) {
        Frame f;
        f.kind = crc32_form ? Frame::BIN32 : Frame::BIN16;
        Bytes h;
        bool plain = false;
        // Five header bytes plus four or two of CRC, counted after unescaping.
        const size_t n = crc32_form ? 9 : 7;
        for (size_t k = 0; k < n; ++k) {
            const int c = unescape(plain);
            if (c < 0) return f.good = false, f;
            h.push_back(static_cast<uint8_t>(c));
        }
        f.escaped_all = !plain;
        f.type = h[0];
        f.value = h[1] | h[2] << 8 | h[3] << 16 | static_cast<uint32_t>(h[4]) << 24;
        const Bytes body(h.begin(), h.begin() + 5);
        if (crc32_form)
            f.good = crc32(body) == (h[5] | h[6] << 8 | h[7] << 16 | static_cast<uint32_t>(h[8]) << 24);
        else
            f.good = crc16(body) == (h[5] << 8 | h[6]);
        return f;
    }
    Frame read_subpacket(bool crc32_form) {
        Frame f;
        f.kind = Frame::DATA;
        bool plain = false;
        for (;;) {
            const int c = unescape(plain);
            if (c < 0) return f.good = false, f;
            if (c & 0x100) {
                // The cast drops the 0x100 mark and leaves the code itself.
                f.end = static_cast<uint8_t>(c);
                break;
            }
            f.data.push_back(static_cast<uint8_t>(c));
        }
        Bytes check;
        for (int k = 0; k < (crc32_form ? 4 : 2); ++k) {
            const int c = unescape(plain);
            if (c < 0) return f.good = false, f;
            check.push_back(static_cast<uint8_t>(c));
        }
        // Taken after the check bytes, so an unescaped control byte in the CRC counts too.
        f.escaped_all = !plain;
        Bytes covered = f.data;
        covered.push_back(f.end);
        if (crc32_form)
            f.good = crc32(covered) == (check[0] | check[1] << 8 | check[2] << 16 |
                                        static_cast<uint32_t>(check[3]) << 24);
        else
            f.good = crc16(covered) == (check[0] << 8 | check[1]);
        return f;
    }
    const Bytes &w_;
    size_t i_ = 0;
};

// The temporary decoder refers to wire only during this call; the frames own copies of their data.
inline std::vector<Frame> decode(const Bytes &wire) { return Decoder(wire).frames(); }

// Compact text of a frame list for messages and sequence checks:
// "RQINIT ZFILE(c) d:W ..." - headers by name, subpackets as d:<end>/<len>.
inline const char *type_name(int32_t t) {
    static const char *names[] = {"RQINIT", "RINIT", "SINIT", "ACK", "FILE", "SKIP", "NAK",
                                  "ABORT", "FIN", "RPOS", "DATA", "EOF", "FERR", "CRC",
                                  "CHALLENGE", "COMPL", "CAN", "FREECNT", "COMMAND"};
    // The range check also covers the -1 of a header that was cut short.
    return t >= 0 && t <= 18 ? names[t] : "?";
}

inline std::string describe(const std::vector<Frame> &frames) {
    std::string s;
    for (const Frame &f : frames) {
        if (!s.empty()) s += ' ';
        switch (f.kind) {
        case Frame::HEX: s += type_name(f.type); break;
        case Frame::BIN16: s += std::string(type_name(f.type)) + "/16"; break;
        case Frame::BIN32: s += std::string(type_name(f.type)) + "/32"; break;
        // A subpacket of 1024 bytes ended by CRCQ reads "dQ1024". One cut before its marker has
        // end 0, which the mask turns into E, so only the "!" added below tells it apart.
        case Frame::DATA: s += std::string("d") + "EGQW"[(f.end - CRCE) & 3] + std::to_string(f.data.size()); break;
        case Frame::OO: s += "OO"; break;
        default: s += "junk"; break;
        }
        if (!f.good) s += "!";
    }
    return s;
}

}  // namespace zm_test

#endif
