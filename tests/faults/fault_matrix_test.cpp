// The fault matrix: every protocol code over the simulated line on the
// virtual clock, with the line, the peer, the disk or the source file
// failing mid-file, and a receive over an existing file under each policy.
// Each case states what both sides must report and what may be on disk;
// the fixture checks that nothing was left open or allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "faults/fault_fixture.h"
#include "vorn_mount.h"

namespace fs = std::filesystem;
using namespace fault_test;
using namespace vorn_test;

namespace {

constexpr size_t kSize = 40 * 1024;
constexpr int32_t kMid = 16 * 1024;  // bytes past which the fault strikes

// The outcome of one case, printed as a row of the matrix.
void record_row(const std::string &name, int32_t code, const PairResult &r, const std::string &disk) {
    std::printf("| %-22s | %d | %-10s | %-10s | %s | %.1f s |\n", name.c_str(), code,
                status_name(r.send_status).c_str(), status_name(r.recv_status).c_str(), disk.c_str(),
                double(r.duration_us) / 1e6);
}

std::string disk_of(const std::string &path) {
    if (!file_exists(path)) return "no file";
    std::error_code ec;
    return std::to_string(fs::file_size(path, ec)) + " bytes";
}

// A failure on both sides, an unfinished run being the worst of all.
::testing::AssertionResult both_failed(const PairResult &r) {
    if (!r.finished) return ::testing::AssertionFailure() << "the transfer did not end (hang)";
    if (r.send_status == XFER_OK || r.recv_status == XFER_OK)
        return ::testing::AssertionFailure() << "sender " << status_name(r.send_status) << ", receiver "
                                             << status_name(r.recv_status) << ": a fault reported as success";
    return ::testing::AssertionSuccess();
}

// ---- the line, the peer and the disk failing mid-file --------------------

enum class Midway { HANGUP, SENDER_CANCELS, RECEIVER_CANCELS, DISK_FULL };

struct MidwayCase {
    const char *name;
    Midway fault;
};

class MidFile : public FaultTest, public ::testing::WithParamInterface<MidwayCase> {};

TEST_P(MidFile, BothSidesFailAndOnlyAPrefixIsKept) {
    const MidwayCase c = GetParam();
    for (int32_t code : all_codes()) {
        SCOPED_TRACE("code " + std::to_string(code));
        Leaks leaks;
        Scene scene(code, random_bytes(kSize, uint32_t(code) + 11));
        PairOptions o = scene.options(code);
        o.line.baud = 115200;
        o.line.latency_us = 500;
        VornplatFaultPlan disk{};
        if (c.fault == Midway::DISK_FULL) {
            // A write part way into the file meets a full disk; it stays
            // full.  The ZMODEM receiver writes each subpacket, a dozen in;
            // the XMODEM/YMODEM receivers gather 32 KiB into their first.
            disk.fail_at[VORNPLAT_FAULT_WRITE] = code == PROTO_ZMODEM ? 12 : 1;
            disk.short_write = 1;
            disk.sticky = 1;
            vornplat_set_fault_plan(&disk);
        }
        o.on_step = [&](PairControl &ctl) {
            if (ctl.receiver->byte_count < kMid) return true;
            switch (c.fault) {
            case Midway::HANGUP: port_testing_hangup(ctl.send_port); break;
            case Midway::SENDER_CANCELS: ctl.cancel_sender = true; break;
            case Midway::RECEIVER_CANCELS: ctl.cancel_receiver = true; break;
            case Midway::DISK_FULL: break;
            }
            return false;
        };
        const PairResult r = run_pair(o);
        vornplat_set_fault_plan(nullptr);
        record_row(c.name, code, r, disk_of(scene.target));
        EXPECT_TRUE(both_failed(r));
        EXPECT_TRUE(partial_or_none(scene.sent, scene.target));
        EXPECT_LT(r.recv_byte_count, int32_t(kSize));
        switch (c.fault) {
        case Midway::SENDER_CANCELS:
            EXPECT_EQ(r.send_status, XFER_CANCELED);
            // A receiver that waits for the next block takes the cancel as
            // such; a streaming one has given up on the silence before it.
            if (!streaming(code)) {
                EXPECT_EQ(r.recv_status, XFER_CANCELED);
            }
            break;
        case Midway::RECEIVER_CANCELS: EXPECT_EQ(r.recv_status, XFER_CANCELED); break;
        case Midway::DISK_FULL:
            EXPECT_EQ(r.recv_status, XFER_FILE_ERROR);
            EXPECT_GT(disk.failed[VORNPLAT_FAULT_WRITE], 0u);
            break;
        case Midway::HANGUP: break;
        }
        EXPECT_TRUE(leaks.none());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, MidFile,
                         ::testing::Values(MidwayCase{"hang-up", Midway::HANGUP},
                                           MidwayCase{"sender cancels", Midway::SENDER_CANCELS},
                                           MidwayCase{"receiver cancels", Midway::RECEIVER_CANCELS},
                                           MidwayCase{"disk full (injected)", Midway::DISK_FULL}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- the source file changing while it is sent ---------------------------

enum class Source { SHRINKS, GROWS, VANISHES };

struct SourceCase {
    const char *name;
    Source change;
};

class SourceChanges : public FaultTest, public ::testing::WithParamInterface<SourceCase> {};

constexpr size_t kShrunk = 20000;
constexpr size_t kGrowth = 5000;

TEST_P(SourceChanges, NeverAnIncompleteFileReportedComplete) {
    const SourceCase c = GetParam();
    for (int32_t code : all_codes()) {
        SCOPED_TRACE("code " + std::to_string(code));
        Leaks leaks;
        Scene scene(code, random_bytes(kSize, uint32_t(code) + 21));
        const Bytes extra = random_bytes(kGrowth, 99);
        PairOptions o = scene.options(code);
        o.on_step = [&](PairControl &ctl) {
            if (ctl.sender->byte_count < kMid) return true;
            std::error_code ec;
            switch (c.change) {
            case Source::SHRINKS: fs::resize_file(scene.source, kShrunk, ec); break;
            case Source::GROWS: {
                Bytes grown = scene.sent;
                grown.insert(grown.end(), extra.begin(), extra.end());
                write_file(scene.source, grown);  // truncates and rewrites in place
                break;
            }
            case Source::VANISHES: fs::remove(scene.source, ec); break;
            }
            EXPECT_FALSE(ec) << ec.message();
            return false;
        };
        const PairResult r = run_pair(o);
        record_row(c.name, code, r, disk_of(scene.target));
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(leaks.none());
        if (open_fault(c.name, code)) continue;
        const Bytes shrunk(scene.sent.begin(), scene.sent.begin() + kShrunk);
        Bytes grown = scene.sent;
        grown.insert(grown.end(), extra.begin(), extra.end());
        switch (c.change) {
        case Source::SHRINKS:
            if (is_batch(code)) {
                // The file ended before the size its header announced.
                EXPECT_EQ(r.send_status, XFER_FILE_ERROR);
                EXPECT_NE(r.recv_status, XFER_OK);
                EXPECT_TRUE(partial_or_none(scene.sent, scene.target));
            } else {
                // Nothing was announced: what was there is sent, and said so.
                EXPECT_EQ(r.send_status, XFER_OK);
                EXPECT_EQ(r.recv_status, XFER_OK);
                EXPECT_EQ(r.send_byte_count, int32_t(kShrunk));
                EXPECT_TRUE(whole(code, shrunk, scene.target));
            }
            break;
        case Source::GROWS:
            EXPECT_EQ(r.send_status, XFER_OK);
            EXPECT_EQ(r.recv_status, XFER_OK);
            // With a size announced the receiver keeps the file it was
            // promised; without, it takes all that came.
            if (is_batch(code) && code != PROTO_ZMODEM)
                EXPECT_TRUE(whole(code, scene.sent, scene.target));
            else if (code != PROTO_ZMODEM)
                EXPECT_TRUE(whole(code, grown, scene.target));
            else
                EXPECT_TRUE(whole(code, scene.sent, scene.target) || whole(code, grown, scene.target));
            break;
        case Source::VANISHES:
            // Unlinking a file leaves its open descriptor readable on POSIX
            // (Windows refuses the delete while the sender holds the file).
            EXPECT_EQ(r.send_status, XFER_OK);
            EXPECT_EQ(r.recv_status, XFER_OK);
            EXPECT_TRUE(whole(code, scene.sent, scene.target));
            break;
        }
        EXPECT_TRUE(leaks.none());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SourceChanges,
                         ::testing::Values(SourceCase{"source shrinks", Source::SHRINKS},
                                           SourceCase{"source grows", Source::GROWS},
                                           SourceCase{"source vanishes", Source::VANISHES}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// ---- receiving over an existing file -------------------------------------

struct ExistingCase {
    const char *name;
    uint32_t policy;  // XF_RESUME, XF_OVERWRITE, XF_RENAME or 0
};

class ExistingFile : public FaultTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingFile, PolicyDecidesWhatHappensToTheOldFile) {
    const ExistingCase c = GetParam();
    const Bytes old = random_bytes(3000, 5);
    for (int32_t code : all_codes()) {
        SCOPED_TRACE("code " + std::to_string(code));
        Leaks leaks;
        Scene scene(code, random_bytes(kSize, uint32_t(code) + 31));
        ASSERT_TRUE(write_file(scene.target, old));
        const std::string renamed = scene.target.substr(0, scene.target.size() - 1) + "#";
        PairOptions o = scene.options(code);
        o.tweak_receiver = [&](Ftpcb &r) { r.flags = (r.flags & ~XF_OPTION_MASK) | c.policy; };
        const PairResult r = run_pair(o);
        record_row(c.name, code, r, disk_of(scene.target) + ", " + renamed.substr(renamed.rfind('/') + 1) + ": " +
                                        disk_of(renamed));
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(leaks.none());
        if (open_fault(c.name, code)) continue;
        Bytes now;
        ASSERT_TRUE(read_file(scene.target, now));
        if (c.policy == XF_OVERWRITE) {
            EXPECT_EQ(r.send_status, XFER_OK);
            EXPECT_EQ(r.recv_status, XFER_OK);
            EXPECT_TRUE(whole(code, scene.sent, scene.target));
            EXPECT_FALSE(file_exists(renamed));
        } else if (c.policy == XF_RENAME || (c.policy == XF_RESUME && code != PROTO_ZMODEM)) {
            // A new name beside the old file, which stays as it was.
            EXPECT_EQ(r.send_status, XFER_OK);
            EXPECT_EQ(r.recv_status, XFER_OK);
            EXPECT_EQ(now, old);
            EXPECT_TRUE(whole(code, scene.sent, renamed));
        } else if (c.policy == XF_RESUME) {
            // ZMODEM continues a file only where it is a prefix of the one
            // sent (ZCRC); this one is not, so it stays and the new file
            // takes a unique name.
            EXPECT_EQ(r.send_status, XFER_OK);
            EXPECT_EQ(r.recv_status, XFER_OK);
            EXPECT_EQ(now, old);
            EXPECT_TRUE(whole(code, scene.sent, renamed));
        } else {
            // No policy allows a second file: refused (ZMODEM may skip it
            // instead, which the sender hears), the old one untouched.
            if (code != PROTO_ZMODEM || r.recv_status != XFER_OK) {
                EXPECT_EQ(r.recv_status, XFER_FILE_ERROR);
                EXPECT_NE(r.send_status, XFER_OK);
            }
            EXPECT_EQ(now, old);
            EXPECT_FALSE(file_exists(renamed));
        }
        EXPECT_TRUE(leaks.none());
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, ExistingFile,
                         ::testing::Values(ExistingCase{"resume", XF_RESUME}, ExistingCase{"overwrite", XF_OVERWRITE},
                                           ExistingCase{"rename", XF_RENAME}, ExistingCase{"none", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- directories that refuse files, a disk that fills for real -----------

// A small file system on a directory under the test's own, unmounted again
// at the end.  Skips the test where mounting is not allowed.
class Mounted {
public:
    Mounted(const std::string &dir, size_t bytes, bool read_only) : dir_(dir) {
        fs::create_directory(dir_);
        char why[128] = "";
        if (vorn_tmpfs_mount(dir_.c_str(), bytes, read_only ? 1 : 0, why, sizeof why) == 0)
            mounted_ = true;
        else
            why_ = why;
    }
    ~Mounted() {
        if (mounted_) vorn_unmount(dir_.c_str());
    }
    bool ok() const { return mounted_; }
    const std::string &why() const { return why_; }

private:
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

using Disk = FaultTest;

TEST_F(Disk, ReadOnlyReceiveDirectoryIsAFileErrorAndNothingIsWritten) {
    for (int32_t code : all_codes()) {
        SCOPED_TRACE("code " + std::to_string(code));
        TempDir root;
        const std::string dir = root.file("ro");
        // Root passes every permission bit: only a read-only mount refuses it.
        Mounted ro(dir, 1 << 20, true);
        if (!ro.ok()) {
            if (vorn_is_root()) GTEST_SKIP() << "cannot mount a read-only tmpfs here: " << ro.why();
            fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
        }
        Leaks leaks;
        Scene scene(code, random_bytes(kSize, uint32_t(code) + 41), dir);
        const PairResult r = run_pair(scene.options(code));
        record_row("receive dir read-only", code, r, disk_of(scene.target));
        EXPECT_TRUE(leaks.none());
        if (open_fault("receive dir read-only", code)) continue;
        // A ZMODEM receiver declines the file it cannot create (ZSKIP), so
        // the rest of a batch still arrives; the sender rightly sees a file
        // declined, and the receiver's file error is the failure reported.
        if (code != PROTO_ZMODEM) {
            EXPECT_TRUE(both_failed(r));
        }
        EXPECT_EQ(r.recv_status, XFER_FILE_ERROR);
        EXPECT_FALSE(file_exists(scene.target));
        EXPECT_TRUE(leaks.none());
        if (!ro.ok()) fs::permissions(dir, fs::perms::owner_all);
    }
}

TEST_F(Disk, RealFullDiskIsAFileErrorWithAPrefixKept) {
    for (int32_t code : all_codes()) {
        SCOPED_TRACE("code " + std::to_string(code));
        TempDir root;
        const std::string dir = root.file("small");
        Mounted small(dir, 24 * 1024, false);
        if (!small.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << small.why();
        Leaks leaks;
        Scene scene(code, random_bytes(kSize, uint32_t(code) + 51), dir);
        const PairResult r = run_pair(scene.options(code));
        record_row("disk full (tmpfs)", code, r, disk_of(scene.target));
        EXPECT_TRUE(both_failed(r));
        EXPECT_EQ(r.recv_status, XFER_FILE_ERROR);
        EXPECT_TRUE(partial_or_none(scene.sent, scene.target));
        EXPECT_TRUE(leaks.none());
    }
}

}  // namespace
