// bench_zm_frame - CPU cost of the ZMODEM frame writer and reader per data
// byte, beside a plain memcpy + CRC-32 loop over the same data in the same
// run.  Random data, CRC-32, 1024-byte subpackets; the frames go through
// the byte layer into an unlimited simulated line on the virtual clock (the
// in-memory port), so the figures include the byte layer and the port
// library.  The byte-layer cases move the same wire bytes one call at a
// time without any framing: the share of the port and the byte layer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "port/xfer_crc.h"
#include "port/xfer_port.h"
#include "zmodem/zm_common.h"

namespace {

constexpr int32_t kOurs = 55;
constexpr int32_t kFar = 56;
constexpr size_t kBlock = 1024;
constexpr size_t kBlocks = 64;   // data of 64 KiB, cycled; also the batch between refills

const std::vector<uint8_t> &random_data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> d(kBlock * kBlocks);
        std::mt19937 gen(12345);
        for (auto &b : d) b = static_cast<uint8_t>(gen());
        return d;
    }();
    return data;
}

struct Line {
    Ftpcb r{};
    Line() {
        clock_set_virtual(1);
        port_close(kOurs);
        port_close(kFar);
        SimLineConfig cfg{};
        cfg.rx_queue = 1 << 22;
        cfg.tx_queue = 1 << 22;
        port_open_simline(kOurs, kFar, &cfg);
        r.port = kOurs;
        r.file_handle = -1;
        r.rx_timeout = 18 * 3600;
        r.tx_timeout = 18 * 3600;
        r.flags = XF_ZM_CRC32;
    }
    ~Line() {
        port_close(kOurs);
        port_close(kFar);
    }
    void drain_far() {
        static std::vector<uint8_t> sink(1 << 22);
        PortStatus st{};
        port_getstatus(kFar, &st);
        if (st.rx_waiting > 0) port_read(kFar, st.rx_waiting, sink.data());
    }
    void flush() {
        if (r.tx_count == 0) return;
        r.tx_limit = r.tx_count;
        uint8_t unused = 0;
        xfer_putbyte(&r, &unused);
    }
};

void prepare_subpacket(Ftpcb &r, const uint8_t *data) {
    r.wr_end = zm::ZCRCG;
    r.wr_len = int32_t(kBlock);
    r.wr_data = const_cast<uint8_t *>(data);
    r.wr_prefix_len = 0;
    r.wr_suffix_len = 0;
    r.flags &= ~XF_WR_HEX;
    r.flags |= XF_WR_START | XF_WR_CRC | XF_WR_CRC32;
}

void per_byte_counter(benchmark::State &state) {
    state.SetBytesProcessed(int64_t(state.iterations() * kBlock));
    state.counters["per_byte"] = benchmark::Counter(double(state.iterations() * kBlock),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The reference: copy a block and run CRC-32 over it, byte by byte with the
// same table the frame code uses.
void BM_MemcpyCrc32(benchmark::State &state) {
    const auto &data = random_data();
    std::vector<uint8_t> out(kBlock);
    size_t block = 0;
    for (auto _ : state) {
        std::memcpy(out.data(), data.data() + block * kBlock, kBlock);
        uint32_t crc = 0xFFFFFFFFu;
        for (uint8_t b : out) crc = xfer_crc32_update(crc, b);
        benchmark::DoNotOptimize(crc);
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    per_byte_counter(state);
}

void BM_Writer(benchmark::State &state) {
    Line line;
    const auto &data = random_data();
    size_t block = 0;
    for (auto _ : state) {
        prepare_subpacket(line.r, data.data() + block * kBlock);
        int32_t result;
        while ((result = zm_writeframe(&line.r)) == XFER_BYTE_LATER) {
        }
        if (result != XFER_BYTE_DONE) state.SkipWithError("subpacket not written");
        if (++block == kBlocks) {
            block = 0;
            state.PauseTiming();
            line.flush();
            line.drain_far();
            state.ResumeTiming();
        }
    }
    per_byte_counter(state);
}

// The wire of the 64 subpackets, as the writer makes it.
std::vector<uint8_t> encoded_blocks() {
    Line line;
    std::vector<uint8_t> wire;
    const auto &data = random_data();
    for (size_t block = 0; block < kBlocks; ++block) {
        prepare_subpacket(line.r, data.data() + block * kBlock);
        while (zm_writeframe(&line.r) == XFER_BYTE_LATER) {
        }
    }
    line.flush();
    PortStatus st{};
    port_getstatus(kFar, &st);
    wire.resize(size_t(st.rx_waiting));
    port_read(kFar, st.rx_waiting, wire.data());
    return wire;
}

void BM_Reader(benchmark::State &state) {
    const std::vector<uint8_t> wire = encoded_blocks();
    Line line;
    std::vector<uint8_t> buffer(kBlock);
    line.r.buffer = buffer.data();
    line.r.rd_format = zm::ZBIN32;
    size_t block = kBlocks;
    for (auto _ : state) {
        if (block == kBlocks) {
            block = 0;
            state.PauseTiming();
            port_write(kFar, int32_t(wire.size()), wire.data());
            state.ResumeTiming();
        }
        line.r.flags |= XF_RD_START | XF_RD_DATA;
        line.r.rd_limit = int32_t(kBlock);
        int32_t result;
        while ((result = zm_readframe(&line.r)) == zm::ZRD_PENDING) {
        }
        if (result != zm::ZCRCG) state.SkipWithError("subpacket not read");
        ++block;
    }
    per_byte_counter(state);
}

// The byte layer and the port alone: the same number of wire bytes (a
// subpacket's worth) through xfer_putbyte / xfer_getbyte, no framing.
void BM_BytesOut(benchmark::State &state) {
    const std::vector<uint8_t> wire = encoded_blocks();
    Line line;
    const size_t per_block = wire.size() / kBlocks;
    size_t at = 0, block = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < per_block; ++i) {
            if (xfer_putbyte(&line.r, &wire[at]) == XFER_BYTE_LATER && xfer_putbyte(&line.r, &wire[at]) != 0)
                state.SkipWithError("byte not taken");
            at = (at + 1) % wire.size();
        }
        if (++block == kBlocks) {
            block = 0;
            state.PauseTiming();
            line.flush();
            line.drain_far();
            state.ResumeTiming();
        }
    }
    per_byte_counter(state);
}

void BM_BytesIn(benchmark::State &state) {
    const std::vector<uint8_t> wire = encoded_blocks();
    const size_t per_block = wire.size() / kBlocks;
    Line line;
    size_t block = kBlocks;
    uint32_t sum = 0;
    for (auto _ : state) {
        if (block == kBlocks) {
            block = 0;
            state.PauseTiming();
            port_write(kFar, int32_t(per_block * kBlocks), wire.data());
            state.ResumeTiming();
        }
        for (size_t i = 0; i < per_block; ++i) {
            uint8_t b = 0;
            while (xfer_getbyte(&line.r, &b) == XFER_BYTE_LATER) {
            }
            sum += b;
        }
        ++block;
    }
    benchmark::DoNotOptimize(sum);
    per_byte_counter(state);
}

// The frame code alone: the byte layer's staging is served straight from
// memory (an open 50-byte chunk handed to the writer, 50 fetched bytes to
// the reader), and the one port call per chunk that finds it full or empty
// goes to a port that is not open and fails at once.
constexpr int32_t kNoPort = -1;

void BM_WriterNoPort(benchmark::State &state) {
    Ftpcb r{};
    r.port = kNoPort;
    r.tx_timeout = 18 * 3600;
    r.flags = XF_ZM_CRC32;
    const auto &data = random_data();
    size_t block = 0;
    r.tx_limit = 50;
    for (auto _ : state) {
        prepare_subpacket(r, data.data() + block * kBlock);
        while (zm_writeframe(&r) != XFER_BYTE_DONE) {
            benchmark::DoNotOptimize(r.tx_buf);
            r.tx_count = 0;
            r.tx_limit = 50;
        }
        block = (block + 1) % kBlocks;
    }
    per_byte_counter(state);
}

void BM_ReaderNoPort(benchmark::State &state) {
    const std::vector<uint8_t> wire = encoded_blocks();
    Ftpcb r{};
    r.port = kNoPort;
    r.rx_timeout = 18 * 3600;
    std::vector<uint8_t> buffer(kBlock);
    r.buffer = buffer.data();
    r.rd_format = zm::ZBIN32;
    size_t at = 0;
    for (auto _ : state) {
        r.flags |= XF_RD_START | XF_RD_DATA;
        r.rd_limit = int32_t(kBlock);
        int32_t result;
        while ((result = zm_readframe(&r)) == zm::ZRD_FAILED) {
            if (at == wire.size()) at = 0;
            const size_t n = std::min<size_t>(50, wire.size() - at);
            std::memcpy(r.rx_buf, wire.data() + at, n);
            at += n;
            r.rx_index = 0;
            r.rx_count = int32_t(n);
        }
        if (result != zm::ZCRCG) state.SkipWithError("subpacket not read");
    }
    per_byte_counter(state);
}

BENCHMARK(BM_MemcpyCrc32);
BENCHMARK(BM_WriterNoPort);
BENCHMARK(BM_ReaderNoPort);
BENCHMARK(BM_Writer);
BENCHMARK(BM_Reader);
BENCHMARK(BM_BytesOut);
BENCHMARK(BM_BytesIn);

}  // namespace

BENCHMARK_MAIN();
