// Fuzz target: the ZMODEM frame reader, with the frame writer making the
// well-formed part of its input.  The first four bytes choose the
// configuration: the form of the last header (which a data subpacket
// follows) and whether the reader starts on data, rd_limit, the bytes per
// read, and the mode bits (sender or receiver, ZFIN prepared, writer's
// escape-everything mode, framed input).  The rest is line data; in framed
// mode it is a little program of raw bytes, headers and subpackets that the
// writer encodes (random bytes almost never pass a CRC), each of which may
// get one bit flipped.  The reader must stay inside its buffers, give only
// its own results, and stop once its input is used up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#define FUZZ_TARGET "fuzz_zm_frame"
#include "fuzz_common.h"
#include "port/xfer_port.h"
#include "zmodem/zm_common.h"

namespace {

using namespace zm;

constexpr int32_t kReader = 57;
constexpr int32_t kWriter = 58;
constexpr size_t kBuffer = 8192;
constexpr size_t kGuard = 32;
constexpr size_t kMaxLine = 32 * 1024;

using fuzz::Input;

void drain_into(std::vector<uint8_t> &line) {
    PortStatus st{};
    port_getstatus(kReader, &st);
    if (st.rx_waiting <= 0) return;
    const size_t at = line.size();
    line.resize(at + size_t(st.rx_waiting));
    port_read(kReader, st.rx_waiting, line.data() + at);
}

// The writer's frame into the line, through its own record on the far end.
void write_frame(Ftpcb &w, std::vector<uint8_t> &line) {
    for (int i = 0; i < 100000; ++i) {
        const int32_t result = zm_writeframe(&w);
        FUZZ_CHECK(result != XFER_BYTE_FAILED);
        if (result == XFER_BYTE_DONE) break;
        drain_into(line);
    }
    if (w.tx_count != 0) {
        w.tx_limit = w.tx_count;
        uint8_t unused = 0;
        xfer_putbyte(&w, &unused);
    }
    drain_into(line);
}

std::vector<uint8_t> framed_line(Input &in, bool crc32, bool esc_all) {
    static Ftpcb w;
    std::memset(&w, 0, sizeof w);
    w.port = kWriter;
    w.tx_timeout = 18 * 60;
    static uint8_t payload[1100];
    std::vector<uint8_t> line;
    while (!in.empty() && line.size() < kMaxLine) {
        const uint8_t op = in.next();
        const size_t before = line.size();
        w.flags = (crc32 ? XF_ZM_CRC32 : 0) | (esc_all ? XF_WR_ESC_ALL : 0);
        switch (op % 4) {
        case 0:
            for (size_t n = in.next() % 16; n > 0; --n) line.push_back(in.next());
            break;
        case 1:
        case 2: {
            // hex headers for most types; ZFILE and ZDATA (op case 2) binary
            const int32_t type = (op % 4 == 2) ? ((op & 4) ? ZDATA : ZFILE) : in.next() % 20;
            uint32_t value = 0;
            for (int i = 0; i < 4; ++i) value |= uint32_t(in.next()) << (8 * i);
            zm_setheader(type, value, &w);
            write_frame(w, line);
            break;
        }
        default: {
            const size_t n = (size_t(in.next()) << 2 | (op >> 6)) % sizeof payload;
            for (size_t i = 0; i < n; ++i) payload[i] = in.next();
            static const uint8_t ends[4] = {ZCRCE, ZCRCG, ZCRCQ, ZCRCW};
            w.wr_end = ends[(op >> 2) & 3];
            w.wr_len = int32_t(n);
            w.wr_data = payload;
            w.wr_prefix_len = 0;
            w.wr_suffix_len = 0;
            w.flags |= XF_WR_START | XF_WR_CRC | (crc32 ? XF_WR_CRC32 : 0);
            write_frame(w, line);
            break;
        }
        }
        if ((op & 0x30) == 0x30 && line.size() > before) {  // damage one bit of it
            const size_t at = before + in.next() % (line.size() - before);
            line[at] ^= uint8_t(1u << (in.next() % 8));
        }
    }
    return line;
}

bool is_result(int32_t r) {
    return (r >= ZRD_FAILED && r <= ZRD_FINISHED) || (r >= ZCRCE && r <= ZCRCW);
}

// What an engine reads after this result.
bool next_is_data(int32_t result, const Ftpcb &r) {
    if (result == ZRD_HEADER) {
        const int32_t type = uint8_t(r.rx_hdr[0]);
        return type == ZFILE || type == ZDATA || type == ZSINIT;
    }
    return result == ZCRCG || result == ZCRCQ;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    Input in{data, size};
    const uint8_t c0 = in.next(), c1 = in.next(), c2 = in.next(), mode = in.next();
    static const int32_t formats[4] = {ZBIN, ZHEX, ZBIN32, 0};
    const int32_t format = formats[c0 & 3];
    bool data_mode = (c0 & 4) != 0;
    const int32_t limit = (c0 & 8) ? int32_t(c1) * 32 % int32_t(kBuffer + 1) : int32_t(c1) % 64;
    const size_t chunk = 1 + c2 % 64;
    const bool sender = (mode & 1) != 0, zfin = (mode & 6) == 6, esc_all = (mode & 8) != 0;

    SimLineConfig cfg{};
    cfg.rx_queue = 1 << 16;
    cfg.tx_queue = 1 << 16;
    fuzz::open_line(kReader, kWriter, &cfg);

    std::vector<uint8_t> line;
    if (mode & 0x10) line = framed_line(in, format == ZBIN32, esc_all);
    else line.assign(data + in.at, data + size);

    static Ftpcb r;
    static uint8_t buffer[kBuffer + kGuard];
    std::memset(&r, 0, sizeof r);
    std::memset(buffer, 0xA5, sizeof buffer);
    r.port = kReader;
    r.buffer = buffer;
    r.rx_timeout = 18 * 60;
    r.rd_format = format;
    r.flags = sender ? XF_ZM_SENDER : 0;
    if (zfin) r.tx_hdr[0] = ZFIN;
    auto start = [&] {
        r.flags |= XF_RD_START;
        if (data_mode) {
            r.flags |= XF_RD_DATA;
            r.rd_limit = limit;
        } else {
            r.flags &= ~XF_RD_DATA;
        }
    };
    start();

    size_t fed = 0;
    uint64_t calls = 0;
    for (;;) {
        PortStatus st{};
        port_getstatus(kReader, &st);
        // The next piece goes into the queue as soon as the last one has
        // been fetched, so the reader never idles on an empty queue before
        // the input is used up.
        if (st.rx_waiting == 0 && fed < line.size()) {
            const size_t n = line.size() - fed < chunk ? line.size() - fed : chunk;
            port_write(kWriter, int32_t(n), line.data() + fed);
            fed += n;
        } else if (st.rx_waiting == 0 && r.rx_index >= r.rx_count) {
            break;
        }
        const int32_t result = zm_readframe(&r);
        FUZZ_CHECK(++calls < 4u * (line.size() + 16) + 1000);
        FUZZ_CHECK(is_result(result));
        FUZZ_CHECK(result != ZRD_FAILED);
        FUZZ_CHECK(result != ZRD_FINISHED || (!sender && zfin));
        FUZZ_CHECK(r.rd_len >= 0);
        // a data read that hunts (no format byte known) may find a hex
        // header, which is always read into rx_hdr
        const bool hex = r.rd_state == ZM_RD_HEX || r.rd_state == ZM_RD_HEX_END || r.rd_state == ZM_RD_HEX_CR;
        if (hex) FUZZ_CHECK(r.rd_len <= 7);
        else if (r.flags & XF_RD_DATA) FUZZ_CHECK(r.rd_len <= limit);
        else if (r.rd_state != ZM_RD_RESTART) FUZZ_CHECK(r.rd_len <= 7);  // a new header clears it on its first byte
        if (result >= ZCRCE && result <= ZCRCW) FUZZ_CHECK(r.rd_limit >= 0 && r.rd_limit <= limit);
        if (result == ZRD_PENDING) continue;
        data_mode = next_is_data(result, r);
        start();
    }
    for (size_t i = size_t(limit); i < sizeof buffer; ++i) FUZZ_CHECK(buffer[i] == 0xA5);
    port_close(kReader);
    port_close(kWriter);
    return 0;
}
