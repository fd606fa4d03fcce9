/*
 * Supplies what the fault tests share: the list of protocol codes, the set-up of a transfer, the
 * checks on the received file and the leak count. FaultTest clears both fault plans and takes a
 * baseline of open handles and memory blocks before a test, then compares against it afterwards. A
 * Scene writes the source file and works out where the copy will land, and its options feed a
 * sender and receiver pair. Of the two file checks, whole demands the complete content, while
 * partial_or_none also accepts a prefix or no file.
 */
#include "faults/fault_fixture.h"

#include <algorithm>
#include <cstdio>

namespace fault_test {

using namespace vorn_test;

// Starts a ZMODEM receiver and takes one step; if it is still running, the protocol is there. The
// static keeps the answer, so the probe runs once per process.
bool zmodem_built() {
    static const bool built = [] {
        TempDir dir;
        ScriptedPeer peer(DIR_RECEIVE, PROTO_ZMODEM, dir.file("probe"));
        peer.step();
        return peer.running();
    }();
    return built;
}

std::vector<int32_t> all_codes() {
    // The XMODEM/YMODEM codes in the table's order, then ZMODEM where built.
    std::vector<int32_t> codes;
    for (int32_t code = 0; code < XFER_PROTOCOL_COUNT; ++code)
        if (xfer_protocol_engine(code) == XFER_ENGINE_XYMODEM) codes.push_back(code);
    if (zmodem_built()) codes.push_back(PROTO_ZMODEM);
    return codes;
}

Leaks::Leaks() : handles_(vornplat_open_handles()), blocks_(vornplat_global_blocks()) {}

::testing::AssertionResult Leaks::none() const {
    // The counts must match exactly, so a handle released twice fails as a leak does. The signed
    // casts below make a drop from 3 to 2 print as -1.
    const uint32_t handles = vornplat_open_handles();
    const uint32_t blocks = vornplat_global_blocks();
    if (handles == handles_ && blocks == blocks_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left behind: " << int64_t(handles) - int64_t(handles_)
                                         << " handle(s) (files, searches), " << int64_t(blocks) - int64_t(blocks_)
                                         << " global memory block(s)";
}

void FaultTest::SetUp() {
    vornplat_set_fault_plan(nullptr);
    port_testing_set_fault_plan(nullptr);
    zmodem_built();  // its probe allocates nothing that lasts, but run it outside the count
    // Taken last, so nothing done during set-up counts against the test.
    leaks_ = new Leaks;
}

void FaultTest::TearDown() {
    // The plans are cleared before the check, so no planned fault carries over into the next test
    // even when this one fails.
    vornplat_set_fault_plan(nullptr);
    port_testing_set_fault_plan(nullptr);
    EXPECT_TRUE(leaks_->none());
    delete leaks_;
}

::testing::AssertionResult partial_or_none(const Bytes &sent, const std::string &path) {
    if (!file_exists(path)) return ::testing::AssertionSuccess();
    Bytes got;
    if (!read_file(path, got)) return ::testing::AssertionFailure() << "cannot read " << path;
    // The last block written may carry the 0x1A fill of a block that the
    // file ended in (a source that shrank); a block's worth at most.
    size_t data = got.size();
    while (data > 0 && got.size() - data < 1024 && got[data - 1] == 0x1A) --data;
    // Here data is the length without up to 1024 trailing fill bytes. It is compared with the sent
    // size first, since std::equal would otherwise read past the end of sent. Real content ending
    // in 0x1A does no harm: what remains is still a prefix.
    if (data > sent.size() || !std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(data), sent.begin()))
        return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, not a prefix of the "
                                             << sent.size() << " sent";
    // With 1000 bytes sent, a 1024-byte file with 24 of fill passes, but one of 2024 has a full
    // 1024 stripped and fails here.
    if (got.size() > sent.size() && got.size() - data >= 1024)
        return ::testing::AssertionFailure() << path << ": more than was sent";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult whole(int32_t code, const Bytes &sent, const std::string &path) {
    Bytes got;
    if (!read_file(path, got)) return ::testing::AssertionFailure() << "no file " << path;
    if (got.size() < sent.size() || !std::equal(sent.begin(), sent.end(), got.begin()))
        return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, not the " << sent.size()
                                             << " sent";
    const size_t fill = got.size() - sent.size();
    if (fill == 0) return ::testing::AssertionSuccess();
    // Batch codes must deliver the exact size. The others may pad the last block with 0x1A: 1000
    // bytes in 128-byte blocks arrive as 1024, a fill of 24.
    if (is_batch(code) || fill >= block_of(code) ||
        std::any_of(got.begin() + static_cast<std::ptrdiff_t>(sent.size()), got.end(),
                    [](uint8_t b) { return b != 0x1A; }))
        return ::testing::AssertionFailure() << path << ": " << fill << " bytes past the end";
    return ::testing::AssertionSuccess();
}

Scene::Scene(int32_t code, const Bytes &content, const std::string &recv_dir) : sent(content) {
    source = out.file("file.bin");
    write_file(source, sent);
    const std::string dir = recv_dir.empty() ? in.path() : recv_dir;
    target = dir + "/file.bin";
    // In a batch the copy takes the sender's file name, so the last part of this path is not used
    // and the file still lands at target.
    recv_path = is_batch(code) ? dir + "/placeholder" : target;
}

PairOptions Scene::options(int32_t code) const {
    PairOptions o;
    o.send_code = o.recv_code = code;
    o.pattern = source;
    o.recv_path = recv_path;
    o.limit_ms = 30u * 60u * 1000u;
    o.step_limit = 20u * 1000u * 1000u;
    return o;
}

bool open_fault(const std::string &fault_case, int32_t code) {
    struct Open {
        const char *fault_case;
        int32_t code;
        const char *why;
    };
    static const Open open[] = {
        {nullptr, -1, nullptr},  // none open now
    };
    // The null row keeps the array from being empty and must be skipped before the comparison, as
    // a std::string cannot be compared with a null pointer. With that row alone, the result is
    // false for every case.
    for (const Open &o : open) {
        if (o.fault_case != nullptr && fault_case == o.fault_case && code == o.code) {
            std::printf("open fault, outcome not asserted: %s, code %d: %s\n", o.fault_case, code, o.why);
            return true;
        }
    }
    return false;
}

std::string status_name(int32_t status) {
    switch (status) {
    case XFER_OK: return "OK";
    case XFER_FAILED: return "FAILED";
    case XFER_FILE_ERROR: return "FILE_ERROR";
    case XFER_ABORTED: return "ABORTED";
    case XFER_RUNNING: return "RUNNING";
    case XFER_CANCELED: return "CANCELED";
    default: return std::to_string(status);
    }
}

}  // namespace fault_test
