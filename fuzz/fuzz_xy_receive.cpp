// Fuzz target: the XMODEM/YMODEM receiver.  The first four bytes choose the
// configuration (protocol code, existing-file options, bytes per read, retry
// limit); the rest is a little program of what the sender does: raw bytes,
// well-formed blocks with any number, header blocks with any text, damaged
// blocks, EOT, CAN.  Well-formed blocks matter because random bytes almost
// never pass a CRC.  The receiver runs on one end of a simulated line on the
// virtual clock and must end within a bounded number of steps, keep its
// counters inside the block, and close every file it opened.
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

#define FUZZ_TARGET "fuzz_xy_receive"
#include "fuzz_common.h"
#include "vornxf32.h"
#include "xfer_protocols.h"
#include "xymodem/xy_common.h"

namespace {

constexpr int32_t kEngine = 61;
constexpr int32_t kPeer = 62;

using fuzz::Input;

uint16_t crc16(const uint8_t *p, size_t n) { return crc_oracle::crc16(p, n); }

void block(std::vector<uint8_t> &out, uint8_t number, const std::vector<uint8_t> &payload, bool crc) {
    out.push_back(payload.size() == 128 ? 0x01 : 0x02);
    out.push_back(number);
    out.push_back(static_cast<uint8_t>(~number));
    out.insert(out.end(), payload.begin(), payload.end());
    if (crc) {
        const uint16_t c = crc16(payload.data(), payload.size());
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c));
    } else {
        uint8_t sum = 0;
        for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
        out.push_back(sum);
    }
}

enum Op { RAW, NUMBERED, SEQUENCE, HEADER_TEXT, HEADER, EOT, CAN, DAMAGED };
// Mostly well-formed traffic, so that the runs get past the first blocks.
constexpr Op kOps[16] = {RAW,      NUMBERED, SEQUENCE, SEQUENCE, SEQUENCE, HEADER_TEXT, HEADER, HEADER,
                         EOT,      CAN,      DAMAGED,  SEQUENCE, SEQUENCE, SEQUENCE,    HEADER, SEQUENCE};

// The sender's side of the line, built from the input program.  check: the
// check the receiver asks for first (CRC-16 except under code 7).
std::vector<uint8_t> sender_bytes(Input &in, bool check_crc) {
    std::vector<uint8_t> out;
    uint8_t sequence = 1;
    while (!in.empty() && out.size() < 64 * 1024) {
        const uint8_t op = in.next();
        const bool odd_check = (op & 0x80) != 0 && (op & 0x40) != 0;
        const bool crc = odd_check ? !check_crc : check_crc;
        const size_t length = (op & 0x10) ? 1024 : 128;
        std::vector<uint8_t> payload(length, 0);
        switch (kOps[(op * 7u + (op >> 4)) % 16]) {
        case RAW: {
            const size_t n = in.next() % 8;
            for (size_t i = 0; i < n; ++i) out.push_back(in.next());
            break;
        }
        case NUMBERED:
        case SEQUENCE: {
            const uint8_t number = kOps[(op * 7u + (op >> 4)) % 16] == NUMBERED ? in.next() : sequence++;
            const size_t n = in.next() % 16;
            for (size_t i = 0; i < n; ++i) payload[i] = in.next();
            block(out, number, payload, crc);
            break;
        }
        case HEADER_TEXT: {
            std::vector<uint8_t> header(1024, 0);
            const size_t n = in.next() % 48;
            for (size_t i = 0; i < n; ++i) header[i] = in.next();
            block(out, 0, header, crc);
            sequence = 1;
            break;
        }
        case EOT: out.push_back(0x04); break;
        case CAN: out.push_back(0x18); break;
        case DAMAGED: {
            std::vector<uint8_t> damaged;
            block(damaged, sequence, payload, crc);
            damaged[in.next() % damaged.size()] ^= static_cast<uint8_t>(1u << (in.next() % 8));
            out.insert(out.end(), damaged.begin(), damaged.end());
            break;
        }
        case HEADER: {
            // a proper header with a name, a size and a time
            std::vector<uint8_t> header(1024, 0);
            const std::string text = std::string("f") + char('a' + in.next() % 4) + std::string(1, '\0') +
                                     std::to_string(in.next() * 37u) + " 12345670123";
            std::memcpy(header.data(), text.data(), text.size());
            block(out, 0, header, crc);
            sequence = 1;
            break;
        }
        }
    }
    return out;
}

// A directory of its own for each run of the program.
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    static const int32_t codes[] = {0, 1, 2, 3, 4, 5, 7, 7};
    Input in{data, size};
    const int32_t code = codes[in.next() % 8];
    const uint8_t options = in.next();
    const size_t chunk = 1 + in.next() % 64;
    const int32_t retries = 1 + in.next() % 4;
    const std::vector<uint8_t> line = sender_bytes(in, xfer_protocol_asks_crc(code) != 0);

    std::error_code ec;
    const std::filesystem::path dir = fuzz::fresh_work_dir("vorn-fuzz-xy-");
    // one existing file, so that the existing-file options have work to do
    { std::FILE *f = std::fopen((dir / "fa").string().c_str(), "wb"); if (f) std::fclose(f); }

    fuzz::open_line(kEngine, kPeer, nullptr);

    static Ftpcb record;
    std::memset(&record, 0, sizeof record);
    std::string path = (dir / "fa").string();
    FUZZ_CHECK(TransferFiles(OP_INIT, kEngine, DIR_RECEIVE, code, path.data(), &record) == 0);
    record.flags = (record.flags & ~XF_OPTION_MASK) | (uint32_t(options & 7) << 21);
    record.retry_limit = retries;
    record.rx_timeout = 2;

    size_t fed = 0;
    uint64_t steps = 0;
    int32_t status = XFER_RUNNING;
    while (status == XFER_RUNNING) {
        PortStatus ours{};
        port_getstatus(kEngine, &ours);
        // Like a sender that waits for the answer to a bad block, the feed
        // pauses while the receiver lets the line run quiet after an error.
        if (fed < line.size() && ours.rx_waiting == 0 && record.rx_index >= record.rx_count &&
            record.state != xy::XY_RECV_ERROR && steps > 0) {  // the first step purges the line
            fuzz::feed(kPeer, line, fed, chunk);
        }
        status = TransferFiles(OP_STEP, kEngine, DIR_RECEIVE, code, record.filename, &record);
        FUZZ_CHECK(++steps <= 2000000u);  // no livelock
        FUZZ_CHECK(record.block_len >= 0 && record.block_len <= 1024);
        FUZZ_CHECK(record.block_pos >= 0 && record.block_pos <= record.block_len);
        FUZZ_CHECK(record.byte_count >= 0);
        FUZZ_CHECK(std::memchr(record.filename, 0, sizeof record.filename) != nullptr);
        fuzz::drain(kPeer);
    }
    FUZZ_CHECK(status == XFER_OK || status == XFER_FAILED || status == XFER_FILE_ERROR || status == XFER_ABORTED ||
               status == XFER_CANCELED);
    // every path that ends the transfer closes the file
    FUZZ_CHECK(record.file_handle == -1);
    TransferFiles(OP_CLEANUP, kEngine, DIR_RECEIVE, code, record.filename, &record);
    port_close(kEngine);
    port_close(kPeer);
    std::filesystem::remove_all(dir, ec);
    return 0;
}
