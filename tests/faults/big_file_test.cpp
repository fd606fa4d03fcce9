// Big files: sparse files of 2 to 4 GiB sent and received with YMODEM and
// YMODEM-G over the simulated line on the virtual clock.  The sizes cross
// the sign bit of a 32-bit count, so every size and count on the way must
// be taken unsigned; the receiver must cut the last block at the announced
// size; and a file of 4 GiB or more, whose size no 32-bit field can carry,
// must be refused before it is announced.
//
// The content is zero except for marked regions (the start, both sides of
// the 2 GiB line, the end); the copy is checked by its size and by reading
// those regions back, so the check costs little whatever the size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "faults/fault_fixture.h"

namespace fs = std::filesystem;
using namespace fault_test;
using namespace vorn_test;

namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint32_t kMark = 4096;

// Offsets of the marked regions of a file of `size` bytes.
// Far enough apart that no two regions (nor the zeros checked around them)
// meet, for the sizes used here.
std::vector<uint64_t> marks_of(uint64_t size) {
    std::vector<uint64_t> at = {0, size / 3};
    if (size > 2 * kGiB + 2 * kMark) at.push_back(2 * kGiB - kMark / 2);  // across the sign bit
    at.push_back(size > kMark ? size - kMark : 0);
    return at;
}

Bytes mark(uint64_t offset) { return random_bytes(kMark, uint32_t(offset >> 9) ^ 0x5eed); }

bool make_sparse(const std::string &path, uint64_t size) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        if (!f) return false;
    }
    std::error_code ec;
    fs::resize_file(path, size, ec);
    if (ec) return false;
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    for (uint64_t at : marks_of(size)) {
        const Bytes m = mark(at);
        const uint64_t n = size - at < kMark ? size - at : kMark;
        f.seekp(static_cast<std::streamoff>(at));
        f.write(reinterpret_cast<const char *>(m.data()), static_cast<std::streamsize>(n));
    }
    return bool(f);
}

// Size, and the marked regions and a little on either side of each.
::testing::AssertionResult same_sparse(const std::string &path, uint64_t size) {
    std::error_code ec;
    const uint64_t got = fs::file_size(path, ec);
    if (ec) return ::testing::AssertionFailure() << "no file " << path;
    if (got != size) return ::testing::AssertionFailure() << path << ": " << got << " bytes, sent " << size;
    std::ifstream f(path, std::ios::binary);
    for (uint64_t at : marks_of(size)) {
        const Bytes m = mark(at);
        const uint64_t from = at >= 512 ? at - 512 : 0;
        const uint64_t to = at + kMark + 512 < size ? at + kMark + 512 : size;
        Bytes buf(to - from);
        f.seekg(static_cast<std::streamoff>(from));
        f.read(reinterpret_cast<char *>(buf.data()), static_cast<std::streamsize>(buf.size()));
        if (!f) return ::testing::AssertionFailure() << "cannot read at " << from;
        for (uint64_t i = from; i < to; ++i) {
            const uint8_t want = i >= at && i < at + kMark ? m[i - at] : 0;
            if (buf[i - from] != want)
                return ::testing::AssertionFailure() << path << ": byte " << i << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

double cpu_seconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

struct BigCase {
    int32_t code;
    uint64_t size;
};

class BigFile : public FaultTest, public ::testing::WithParamInterface<BigCase> {};

TEST_P(BigFile, ArrivesWithItsSizeAndContent) {
    const BigCase c = GetParam();
    TempDir out, in;
    ASSERT_TRUE(make_sparse(out.file("big.bin"), c.size));
    PairOptions o;
    o.send_code = o.recv_code = c.code;
    o.pattern = out.file("big.bin");
    o.recv_path = in.file("x");
    o.limit_ms = ~0ull;
    // Unlimited rate and no latency, the cheapest in CPU; the line time is
    // next to nothing.
    o.step_limit = ~0ull;
    if (const char *baud = std::getenv("VORN_BIG_BAUD")) o.line.baud = uint32_t(std::atoi(baud));
    if (const char *lat = std::getenv("VORN_BIG_LATENCY")) o.line.latency_us = uint32_t(std::atoi(lat));
    const double cpu = cpu_seconds();
    const PairResult r = run_pair(o);
    std::printf("code %d, %llu bytes: %.1f s CPU, %.0f s on the line\n", c.code,
                static_cast<unsigned long long>(c.size), cpu_seconds() - cpu, double(r.duration_us) / 1e6);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.send_status, XFER_OK);
    EXPECT_EQ(r.recv_status, XFER_OK);
    EXPECT_TRUE(same_sparse(in.file("big.bin"), c.size));
}

// 4 GiB and more: no 32-bit size can announce it, so the sender refuses the
// file with a file error before its block 0 goes out, and the receiver
// creates nothing.  A sender that announced the low 32 bits instead would
// start sending: the run is stopped as soon as data flows.
TEST_F(FaultTest, FileOf4GiBOrMoreIsRefusedBeforeItIsAnnounced) {
    for (int32_t code : {PROTO_YMODEM, PROTO_YMODEM_G}) {
        for (uint64_t size : {4 * kGiB, 4 * kGiB + 1000}) {
            SCOPED_TRACE("code " + std::to_string(code) + ", " + std::to_string(size) + " bytes");
            TempDir out, in;
            Leaks leaks;
            ASSERT_TRUE(make_sparse(out.file("huge.bin"), size));
            PairOptions o;
            o.send_code = o.recv_code = code;
            o.pattern = out.file("huge.bin");
            o.recv_path = in.file("x");
            bool data_flowed = false;
            o.on_step = [&](PairControl &ctl) {
                if (ctl.sender->byte_count < 64 * 1024) return true;
                data_flowed = true;
                ctl.cancel_receiver = true;
                return false;
            };
            const PairResult r = run_pair(o);
            ASSERT_TRUE(r.finished);
            EXPECT_TRUE(leaks.none());
            EXPECT_FALSE(data_flowed) << "the file was announced and sent";
            EXPECT_EQ(r.send_status, XFER_FILE_ERROR);
            EXPECT_EQ(dos_lasterror(), 223);  // ERROR_FILE_TOO_LARGE, for the message
            EXPECT_NE(r.recv_status, XFER_OK);
            EXPECT_FALSE(file_exists(in.file("huge.bin")));
        }
    }
}

const char *big_size_env() { return std::getenv("VORN_BIG_MIB"); }

std::vector<BigCase> big_cases() {
    std::vector<BigCase> cases;
    const uint64_t probe = big_size_env() ? std::strtoull(big_size_env(), nullptr, 10) << 20 : 0;
    for (int32_t code : {PROTO_YMODEM, PROTO_YMODEM_G}) {
        if (probe) {
            cases.push_back({code, probe});
            continue;
        }
        cases.push_back({code, 2 * kGiB + 1000});  // past the sign bit, a short last block
        if (code == PROTO_YMODEM_G) cases.push_back({code, 4 * kGiB - 1});  // the largest size there is
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sizes, BigFile, ::testing::ValuesIn(big_cases()), [](const auto &info) {
    return "code" + std::to_string(info.param.code) + "_" + std::to_string(info.param.size) + "bytes";
});

}  // namespace
