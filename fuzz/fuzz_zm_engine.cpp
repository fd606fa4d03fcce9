// Fuzz target: the ZMODEM sender and receiver (code 6).  The first bytes
// choose the configuration (direction, existing-file options, bytes per
// read, retry limit, the source files of a send); the rest is a program of
// what the peer says: raw bytes, hex and binary headers of any type and
// value, data subpackets with any end code, file-header blocks with any
// text, damaged frames, CAN runs.  Well-formed frames matter because random
// bytes almost never pass a CRC.  The engine runs on one end of a simulated
// line on the virtual clock and must end within a bounded number of steps,
// keep its counters inside the record's buffer, and close every file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>
#include "tests/support/crc_oracle.h"

// Turns one fuzz input into a complete scripted ZMODEM conversation and plays it to the engine.
// The whole peer side is built as one byte string before the engine starts, so the peer never
// reacts to what the engine sends. Small encoders stack up for this: escaping and CRCs feed the
// headers and subpackets, which the op loop strings together around a running file position. The
// entry point then alternates between feeding a piece of that string and making one engine step,
// checking the record after each step.
#define FUZZ_TARGET "fuzz_zm_engine"
#include "fuzz_common.h"
#include "vornxf32.h"
#include "port/xfer_port.h"

namespace {

constexpr int32_t kEngine = 63;
constexpr int32_t kPeer = 62;
using Bytes = std::vector<uint8_t>;

using fuzz::Input;

uint16_t crc16(const Bytes &d) { return crc_oracle::crc16(d.data(), d.size()); }

uint32_t crc32(const Bytes &d) { return crc_oracle::crc32(d.data(), d.size()); }

// ZMODEM's escaping: a line-control byte goes out as 0x18 followed by the byte with bit 6 flipped,
// so 0x11 becomes 0x18 0x51. CRCs must be computed before this, on the plain bytes.
void put(Bytes &out, const Bytes &in) {
    for (uint8_t c : in) {
        if (c == 0x10 || c == 0x11 || c == 0x13 || c == 0x18 || c == 0x91 || c == 0x93) {
            out.push_back(0x18);
            out.push_back(c ^ 0x40);
        } else {
            out.push_back(c);
        }
    }
}

// The byte order differs by width: a CRC-32 goes low byte first, a CRC-16 high byte first.
Bytes check(const Bytes &covered, bool wide) {
    if (wide) {
        const uint32_t c = crc32(covered);
        return {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)};
    }
    const uint16_t c = crc16(covered);
    return {uint8_t(c >> 8), uint8_t(c)};
}

// The value goes low byte first, so a value of 1 << 24 puts the 1 in the last byte, where ZMODEM
// headers keep their first flag byte.
Bytes five(uint8_t type, uint32_t value) {
    return {type, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

void hex_header(Bytes &out, uint8_t type, uint32_t value) {
    Bytes h = five(type, value);
    // The CRC covers the five raw bytes, not their digits. With it the header is seven bytes, sent
    // as 14 lowercase digits that need no escaping.
    const uint16_t c = crc16(h);
    h.push_back(uint8_t(c >> 8));
    h.push_back(uint8_t(c));
    const char *digits = "0123456789abcdef";
    for (uint8_t b : Bytes{0x2A, 0x2A, 0x18, 'B'}) out.push_back(b);
    for (uint8_t b : h) {
        out.push_back(uint8_t(digits[b >> 4]));
        out.push_back(uint8_t(digits[b & 15]));
    }
    out.push_back(0x0D);
    out.push_back(0x8A);
}

void bin_header(Bytes &out, uint8_t type, uint32_t value, bool wide) {
    for (uint8_t b : Bytes{0x2A, 0x2A, 0x18, uint8_t(wide ? 'C' : 'A')}) out.push_back(b);
    const Bytes h = five(type, value);
    put(out, h);
    put(out, check(h, wide));
}

// The end code is sent bare after 0x18 but still counts in the CRC, as the last covered byte.
void subpacket(Bytes &out, const Bytes &data, uint8_t end, bool wide) {
    put(out, data);
    out.push_back(0x18);
    out.push_back(end);
    Bytes covered = data;
    covered.push_back(end);
    put(out, check(covered, wide));
}

enum Op { RAW, HEX, BIN, DATA, OFFER, DAMAGED, CANS, POSITION };
// Indexed by the low four bits of the op byte, which leaves bits 6 and 7 free as variants of an
// operation. Raw bytes get only one slot in 16.
constexpr Op kOps[16] = {RAW, HEX, HEX, BIN, DATA, DATA, OFFER, OFFER,
                         DAMAGED, CANS, POSITION, POSITION, HEX, DATA, BIN, HEX};
// The header types a peer of each engine would mostly say.
constexpr uint8_t kToSender[8] = {1, 9, 3, 5, 6, 8, 14, 16};
constexpr uint8_t kToReceiver[8] = {0, 2, 4, 10, 11, 8, 17, 18};

Bytes peer_bytes(Input &in, bool to_sender) {
    Bytes out;
    uint32_t position = 0;
    // Chosen once, so all binary headers and subpackets of a run use the same CRC width.
    const bool wide = (in.next() & 1) != 0;
    while (!in.empty() && out.size() < 96 * 1024) {
        const uint8_t op = in.next();
        const uint8_t pick = in.next();
        // With the top bit set, pick gives any type from 0 to 19, fitting or not: 0x83 is 131,
        // which gives type 11.
        const uint8_t type = (pick & 0x80) ? uint8_t(pick % 20) : (to_sender ? kToSender : kToReceiver)[pick % 8];
        switch (kOps[op % 16]) {
        case RAW: {
            const size_t n = in.next() % 12;
            for (size_t i = 0; i < n; ++i) out.push_back(in.next());
            break;
        }
        case HEX: hex_header(out, type, (op & 0x80) ? in.word() : uint32_t(in.next()) << 24); break;
        case BIN: bin_header(out, type, (op & 0x80) ? in.word() : position, wide); break;
        case DATA: {
            Bytes d(in.next() % 64 + ((op & 0x40) ? 1000 : 0));
            for (auto &b : d) b = in.next();
            bin_header(out, 10, position, wide);
            subpacket(out, d, uint8_t(0x68 + in.next() % 4), wide);
            // Counts the unescaped bytes, so the next data frame carries on at the offset where
            // this one ended.
            position += uint32_t(d.size());
            break;
        }
        case OFFER: {
            std::string text = std::string("f") + char('a' + in.next() % 3);
            text.push_back('\0');
            text += std::to_string(in.next() * 97u) + " 12345670123";
            // Copies up to 39 of the coming input bytes without consuming them; the loop then
            // reads the same bytes again as operations.
            if (op & 0x80) text = std::string(reinterpret_cast<const char *>(in.data + in.at), (in.size - in.at) % 40);
            bin_header(out, 4, uint32_t(1) << 24, wide);
            subpacket(out, Bytes(text.begin(), text.end()), (op & 0x40) ? uint8_t(0x68 + in.next() % 4) : 0x6B, wide);
            position = 0;
            break;
        }
        // The position stays put, so a later data frame can start at the same offset, like a
        // resend.
        case DAMAGED: {
            Bytes frame;
            bin_header(frame, 10, position, wide);
            subpacket(frame, Bytes(in.next() % 32, 0x55), 0x69, wide);
            frame[in.next() % frame.size()] ^= uint8_t(1u << (in.next() % 8));
            out.insert(out.end(), frame.begin(), frame.end());
            break;
        }
        // One to six bytes, on both sides of the five CANs in a row that cancel a ZMODEM session.
        case CANS: out.insert(out.end(), 1 + in.next() % 6, 0x18); break;
        // Sends nothing itself; it only moves the offset that later binary frames carry.
        case POSITION: position = (op & 0x80) ? in.word() : uint32_t(in.next()) * 256u; break;
        }
    }
    return out;
}

void write_file(const std::filesystem::path &path, size_t n, uint8_t seed) {
    std::FILE *f = std::fopen(path.string().c_str(), "wb");
    if (!f) return;
    for (size_t i = 0; i < n; ++i) std::fputc(int((i * 31 + seed) & 0xFF), f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 5) return 0;
    Input in{data, size};
    const uint8_t config = in.next();
    const int32_t direction = (config & 1) ? DIR_SEND : DIR_RECEIVE;
    const uint8_t options = in.next();
    const size_t chunk = 1 + in.next() % 64;
    const int32_t retries = in.next() % 5;
    // With a byte of 100 this is 2900, which makes fa 200 bytes less than 300 long (2900 % 700 =
    // 100) and fb 2900; a byte of 0 makes both files empty.
    const size_t source = size_t(in.next()) * 29u;
    const Bytes line = peer_bytes(in, direction == DIR_SEND);

    std::error_code ec;
    const std::filesystem::path dir = fuzz::fresh_work_dir("vorn-fuzz-zm-");
    // existing files for the receiver's options, sources for the sender
    write_file(dir / "fa", source % 700, 1);
    write_file(dir / "fb", source, 2);

    fuzz::open_line(kEngine, kPeer, nullptr);

    static Ftpcb record;
    // The record is static, so it is cleared to keep one run's state out of the next.
    std::memset(&record, 0, sizeof record);
    std::string path = direction == DIR_SEND ? (dir / "f*").string() : (dir / "x").string();
    FUZZ_CHECK(TransferFiles(OP_INIT, kEngine, direction, PROTO_ZMODEM, path.data(), &record) == 0);
    record.flags = (record.flags & ~XF_OPTION_MASK) | (uint32_t(options & 7) << 21);
    record.retry_limit = retries;
    record.rx_timeout = 2;
    if (config & 2) record.max_block = (options >> 3) % 5;  // 0..4: tiny or default subpackets

    size_t fed = 0;
    uint64_t steps = 0;
    int32_t status = XFER_RUNNING;
    while (status == XFER_RUNNING) {
        PortStatus ours{};
        port_getstatus(kEngine, &ours);
        // Feeds only when both the port queue and the record's own read buffer are used up, so
        // chunk really bounds each read. Once the line is spent the peer stays silent, and the
        // engine has to end by itself.
        if (fed < line.size() && ours.rx_waiting == 0 && record.rx_index >= record.rx_count && steps > 0) {
            fuzz::feed(kPeer, line, fed, chunk);
        }
        status = TransferFiles(OP_STEP, kEngine, direction, PROTO_ZMODEM, record.filename, &record);
        FUZZ_CHECK(++steps <= 3000000u);  // no livelock
        FUZZ_CHECK(record.block_len >= 0 && record.block_len <= XFER_BUFFER_SIZE);
        FUZZ_CHECK(record.rd_len >= 0 && record.rd_len <= XFER_BUFFER_SIZE);
        FUZZ_CHECK(record.wr_len >= 0 && record.wr_len <= XFER_BUFFER_SIZE);
        FUZZ_CHECK(std::memchr(record.filename, 0, sizeof record.filename) != nullptr);
        fuzz::drain(kPeer);
    }
    FUZZ_CHECK(status == XFER_OK || status == XFER_FAILED || status == XFER_FILE_ERROR || status == XFER_ABORTED ||
               status == XFER_CANCELED);
    // Checked before OP_CLEANUP, so that the cleanup call cannot hide a file the engine left open.
    FUZZ_CHECK(record.file_handle == -1);
    TransferFiles(OP_CLEANUP, kEngine, direction, PROTO_ZMODEM, record.filename, &record);
    port_close(kEngine);
    port_close(kPeer);
    std::filesystem::remove_all(dir, ec);
    return 0;
}
