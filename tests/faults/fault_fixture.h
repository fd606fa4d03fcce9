// fault_fixture.h - what the fault tests share: the protocol codes, the
// teardown check that a transfer left nothing open or allocated, and the
// checks of what a failed transfer leaves on disk.
#ifndef VORN_TEST_FAULT_FIXTURE_H
#define VORN_TEST_FAULT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "support/xfer_harness.h"
#include "vorndl32/vorndl32_testing.h"
#include "vornplat_testing.h"
#include "xfer_protocols.h"

namespace fault_test {

using vorn_test::Bytes;

// The facts of a code, from the library's own table.
inline bool is_batch(int32_t code) { return xfer_protocol_is_batch(code) != 0; }
// The sender's data block: ZMODEM frames its own subpackets, of up to 1 KiB.
inline size_t block_of(int32_t code) {
    const int32_t len = xfer_protocol_block_len(code);
    return len != 0 ? static_cast<size_t>(len) : 1024;
}
inline bool streaming(int32_t code) { return xfer_protocol_streams(code) != 0; }

// True when this build has an engine for ZMODEM (code 6).
bool zmodem_built();
// Every protocol code this build has an engine for.
std::vector<int32_t> all_codes();

// Open handles (files, searches) and global memory blocks, taken at
// construction; none() tells whether the counts are back there.
class Leaks {
public:
    Leaks();
    ::testing::AssertionResult none() const;

private:
    uint32_t handles_;
    uint32_t blocks_;
};

// Every fault test: the injection hooks are off before and after each
// test, and the test must leave nothing open or allocated.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    Leaks *leaks_ = nullptr;
};

// What may be on disk after a transfer that failed mid-file: nothing, or a
// prefix of what was sent (whole blocks, or part of one where the disk
// filled), at most with the 0x1A fill of the block the file ended in.
::testing::AssertionResult partial_or_none(const Bytes &sent, const std::string &path);

// A received file that the receiver reported complete: the bytes sent,
// followed (without a size announced) by at most one block of 0x1A fill.
::testing::AssertionResult whole(int32_t code, const Bytes &sent, const std::string &path);

// A source file and a receive directory for one transfer of `code`.
struct Scene {
    vorn_test::TempDir out, in;
    std::string source;     // the file sent
    std::string target;     // where the receiver puts it
    std::string recv_path;  // the receiver's path argument
    Bytes sent;
    Scene(int32_t code, const Bytes &content, const std::string &recv_dir = "");
    vorn_test::PairOptions options(int32_t code) const;
};

std::string status_name(int32_t status);

// Cases whose sound outcome a protocol's engine does not give yet: the run
// still goes (no hang, no leak is still checked), its row is printed, and
// the outcome is not asserted.  Each entry names the fault; remove it with
// the fix.  True (after printing why) when the case is one of them.
bool open_fault(const std::string &fault_case, int32_t code);

}  // namespace fault_test

#endif
