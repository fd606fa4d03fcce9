// Fail-the-Nth-call runs: a clean transfer counts the calls of one kind
// (a port write of one side, a file read, write or seek), then the 1st,
// 2nd, ... of them fails in turn, each in a run of its own.  Every run must
// end (no hang), leave nothing open or allocated, report the failure on
// the side whose call failed, and never report success over a file that
// did not arrive whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "faults/fault_fixture.h"

using namespace fault_test;
using namespace vorn_test;

namespace {

enum class Call { SEND_PORT_WRITE, RECV_PORT_WRITE, FILE_READ, FILE_WRITE, FILE_WRITE_SHORT, FILE_SEEK };

struct NthCase {
    const char *name;
    Call call;
    bool sticky;  // the failure stays: a device unplugged, a disk that filled
};

// The side whose call is made to fail: true for the sender.
bool sender_side(Call call) { return call == Call::SEND_PORT_WRITE || call == Call::FILE_READ; }
bool port_call(Call call) { return call == Call::SEND_PORT_WRITE || call == Call::RECV_PORT_WRITE; }

int file_kind(Call call) {
    switch (call) {
    case Call::FILE_READ: return VORNPLAT_FAULT_READ;
    case Call::FILE_SEEK: return VORNPLAT_FAULT_SEEK;
    default: return VORNPLAT_FAULT_WRITE;
    }
}

struct Files {
    TempDir out, in;
    std::vector<std::pair<std::string, Bytes>> sent;
    explicit Files(int32_t code) {
        sent.push_back({"a.bin", random_bytes(3000, 1)});
        if (is_batch(code)) sent.push_back({"b.bin", random_bytes(1500, 2)});
        for (const auto &[name, data] : sent) write_file(out.file(name), data);
    }
    ::testing::AssertionResult all_whole(int32_t code) const {
        for (const auto &[name, data] : sent) {
            auto r = whole(code, data, in.file(name));
            if (!r) return r;
        }
        return ::testing::AssertionSuccess();
    }
};

struct Outcome {
    PairResult result;
    uint32_t calls = 0;
    bool whole = false;
};

Outcome run_with(int32_t code, const NthCase &c, uint32_t fail_at) {
    Files files(code);
    PairOptions o;
    o.send_code = o.recv_code = code;
    o.pattern = files.out.file(is_batch(code) ? "*.bin" : "a.bin");
    o.recv_path = files.in.file(is_batch(code) ? "x" : "a.bin");
    o.line.baud = 115200;
    o.limit_ms = 30u * 60u * 1000u;
    o.step_limit = 5u * 1000u * 1000u;
    Outcome run;
    if (port_call(c.call)) {
        PortFaultPlan plan{};
        plan.port = c.call == Call::SEND_PORT_WRITE ? kPairSendPort : kPairRecvPort;
        plan.fail_at = fail_at;
        plan.sticky = c.sticky ? 1 : 0;
        port_testing_set_fault_plan(&plan);
        run.result = run_pair(o);
        port_testing_set_fault_plan(nullptr);
        run.calls = plan.calls;
    } else {
        VornplatFaultPlan plan{};
        plan.fail_at[file_kind(c.call)] = fail_at;
        plan.sticky = c.sticky ? 1 : 0;
        plan.short_write = c.call == Call::FILE_WRITE_SHORT ? 1 : 0;
        vornplat_set_fault_plan(&plan);
        run.result = run_pair(o);
        vornplat_set_fault_plan(nullptr);
        run.calls = plan.calls[file_kind(c.call)];
    }
    run.whole = bool(files.all_whole(code));
    return run;
}

class NthCall : public FaultTest, public ::testing::WithParamInterface<NthCase> {};

TEST_P(NthCall, EveryFailureEndsCleanly) {
    const NthCase c = GetParam();
    std::vector<int32_t> codes = {PROTO_XMODEM, PROTO_XMODEM_1K_G, PROTO_YMODEM, PROTO_YMODEM_G};
    if (zmodem_built()) codes.push_back(PROTO_ZMODEM);
    for (int32_t code : codes) {
        SCOPED_TRACE("code " + std::to_string(code));
        const Outcome clean = run_with(code, c, 0);
        ASSERT_TRUE(clean.result.finished);
        ASSERT_EQ(clean.result.send_status, XFER_OK);
        ASSERT_EQ(clean.result.recv_status, XFER_OK);
        ASSERT_TRUE(clean.whole);
        uint32_t recovered = 0;
        for (uint32_t n = 1; n <= clean.calls; ++n) {
            SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(clean.calls) + " fails");
            Leaks leaks;
            const Outcome run = run_with(code, c, n);
            const PairResult &r = run.result;
            ASSERT_TRUE(r.finished) << "no end: sender " << status_name(r.send_status) << ", receiver "
                                    << status_name(r.recv_status);
            EXPECT_TRUE(leaks.none());
            if (open_fault(c.name, code)) continue;
            const int32_t hit = sender_side(c.call) ? r.send_status : r.recv_status;
            // A ZMODEM receiver that cannot create or position its file
            // declines it (ZSKIP) and reports the file error itself; the
            // sender's success then claims no file arrived.
            const bool declined = code == PROTO_ZMODEM && r.recv_status == XFER_FILE_ERROR;
            if (r.recv_status == XFER_OK || (r.send_status == XFER_OK && !declined)) {
                EXPECT_TRUE(run.whole) << "sender " << status_name(r.send_status) << ", receiver "
                                       << status_name(r.recv_status) << " over files that did not arrive whole";
            }
            // Both sides seek (ZMODEM): the check above is the one that
            // holds for them, no success over a file that is not whole.
            if (c.call == Call::FILE_SEEK) continue;
            // A side may still report success when its failed call cost no
            // data: a port write retried as a failed try, or one of the
            // courtesy bytes after the last file was acknowledged.
            if (hit == XFER_OK && (port_call(c.call) && run.whole)) {
                ++recovered;
                continue;
            }
            EXPECT_NE(hit, XFER_OK);
            if (!port_call(c.call)) {
                EXPECT_EQ(hit, XFER_FILE_ERROR);
            }
        }
        std::printf("| %-26s | %d | %3u calls | %3u ended in success, files whole |\n", c.name, code, clean.calls, recovered);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NthCall,
    ::testing::Values(NthCase{"sender port write", Call::SEND_PORT_WRITE, false},
                      NthCase{"sender port write, stays", Call::SEND_PORT_WRITE, true},
                      NthCase{"receiver port write", Call::RECV_PORT_WRITE, false},
                      NthCase{"receiver port write, stays", Call::RECV_PORT_WRITE, true},
                      NthCase{"file read", Call::FILE_READ, false},
                      NthCase{"file write", Call::FILE_WRITE, false},
                      NthCase{"file write short, disk full", Call::FILE_WRITE_SHORT, true},
                      NthCase{"file seek", Call::FILE_SEEK, false}),
    [](const auto &info) {
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Out of memory: each global allocation a transfer makes fails in turn (the
// blocking loop's two records, the data buffer of OP_INIT).  Every one ends
// the call with XFER_NO_MEMORY before a byte is sent, and nothing is left
// allocated or open.
TEST_F(FaultTest, EveryAllocationFailureIsNoMemoryAndLeavesNothing) {
    constexpr int32_t kA = 51, kB = 52;
    ASSERT_EQ(port_open_simline(kA, kB, nullptr), 0);
    TempDir out;
    write_file(out.file("a.bin"), random_bytes(300, 7));
    std::string pattern = out.file("a.bin");

    {  // OP_INIT alone
        VornplatFaultPlan plan{};
        plan.fail_at[VORNPLAT_FAULT_ALLOC] = 1;
        vornplat_set_fault_plan(&plan);
        Ftpcb record{};
        const int32_t init = TransferFiles(OP_INIT, kA, DIR_SEND, PROTO_YMODEM, pattern.data(), &record);
        vornplat_set_fault_plan(nullptr);
        EXPECT_EQ(init, XFER_NO_MEMORY);
        EXPECT_EQ(plan.failed[VORNPLAT_FAULT_ALLOC], 1u);
        EXPECT_EQ(record.buffer, nullptr);
        EXPECT_EQ(TransferFiles(OP_CLEANUP, kA, DIR_SEND, PROTO_YMODEM, pattern.data(), &record), 0);
    }
    for (int32_t code : all_codes()) {
        for (uint32_t n = 1; n <= 3; ++n) {
            SCOPED_TRACE("code " + std::to_string(code) + ", allocation " + std::to_string(n) + " fails");
            Leaks leaks;
            VornplatFaultPlan plan{};
            plan.fail_at[VORNPLAT_FAULT_ALLOC] = n;
            vornplat_set_fault_plan(&plan);
            const int32_t status = vornxfer_files(kA, DIR_SEND, code, pattern.data(), nullptr);
            vornplat_set_fault_plan(nullptr);
            EXPECT_EQ(status, XFER_NO_MEMORY);
            EXPECT_EQ(plan.failed[VORNPLAT_FAULT_ALLOC], 1u) << "the loop made fewer allocations";
            EXPECT_TRUE(leaks.none());
        }
    }
    port_close(kA);
    port_close(kB);
}

}  // namespace
