// Our XMODEM/YMODEM engines against lrzsz (sx rx sb rb) over
// pseudo-terminals, in real time, both directions (the line: interop_line.h).
#include "interop_line.h"
#include "vornplat_testing.h"

namespace {

using namespace vorn_interop;

class Lrzsz : public Line {
protected:
    void SetUp() override
    {
        if (!have_programs({"sx", "rx", "sb", "rb"}))
            GTEST_SKIP() << "lrzsz (sx rx sb rb) is not installed: these tests need it as the peer "
                            "(scripts/test-all.sh installs it)";
        Line::SetUp();
    }
};

// ---- XMODEM, one file ---------------------------------------------------

struct XCase {
    const char *name;
    int32_t code;                  // our protocol code
    std::vector<std::string> peer; // the peer's command, the file name last
    size_t block;                  // block size of the fill the copy may carry
};

std::ostream &operator<<(std::ostream &os, const XCase &c) { return os << c.name; }

class XmodemSend : public Lrzsz, public ::testing::WithParamInterface<XCase> {};
class XmodemReceive : public Lrzsz, public ::testing::WithParamInterface<XCase> {};

// Our sender to rx: rx asks with NAK (checksum), rx -c with 'C'.
TEST_P(XmodemSend, PeerReceivesTheFileIntact)
{
    const XCase &c = GetParam();
    make("data.bin", 3000, 1);
    open_ours();
    std::vector<std::string> peer = c.peer;
    peer.push_back("copy.bin");
    starter_ = [this, peer] { start(peer, dst()); };
    int32_t status = run_ours(DIR_SEND, c.code, src("data.bin"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(same_file(src("data.bin"), dst("copy.bin"), c.block));
}

INSTANTIATE_TEST_SUITE_P(Interop, XmodemSend, ::testing::Values(
    XCase{"xmodem_to_rx_checksum", PROTO_XMODEM, {"rx"}, 128},
    XCase{"xmodem_to_rx_crc", PROTO_XMODEM, {"rx", "-c"}, 128},
    XCase{"xmodem_checksum_to_rx", PROTO_XMODEM_CHECKSUM, {"rx"}, 128},
    XCase{"xmodem_1k_to_rx_crc", PROTO_XMODEM_1K, {"rx", "-c"}, 1024},
    XCase{"xmodem_1k2_to_rx_crc", PROTO_XMODEM_1K2, {"rx", "-c"}, 1024}),
    [](const auto &info) { return std::string(info.param.name); });

// sx and sx -k to our receiver: 'C' (codes 0, 1) or NAK (code 7).
TEST_P(XmodemReceive, FileArrivesIntact)
{
    const XCase &c = GetParam();
    make("data.bin", 3000, 2);
    open_ours();
    std::vector<std::string> peer = c.peer;
    peer.push_back("data.bin");
    start(peer, src());
    pause_ms(150);
    int32_t status = run_ours(DIR_RECEIVE, c.code, dst("copy.bin"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(same_file(src("data.bin"), dst("copy.bin"), c.block));
}

INSTANTIATE_TEST_SUITE_P(Interop, XmodemReceive, ::testing::Values(
    XCase{"sx_to_xmodem", PROTO_XMODEM, {"sx"}, 128},
    XCase{"sx_to_xmodem_checksum", PROTO_XMODEM_CHECKSUM, {"sx"}, 128},
    XCase{"sx_k_to_xmodem_1k", PROTO_XMODEM_1K, {"sx", "-k"}, 1024}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- YMODEM batches -------------------------------------------------------

// Three files, one of them empty; 1300 bytes end in a part block.
const char *const kBatch[] = {"alpha.bin", "empty.txt", "omega.dat"};

class Ymodem : public Lrzsz {
protected:
    void make_batch()
    {
        make("alpha.bin", 5000, 3);
        make("empty.txt", 0, 4);
        make("omega.dat", 1300, 5);
    }
    void expect_batch_arrived()
    {
        for (const char *name : kBatch) {
            EXPECT_TRUE(same_file(src(name), dst(name))) << name;
            EXPECT_EQ(vorn_test::get_mtime(dst(name)), vorn_test::get_mtime(src(name))) << name;
        }
    }
};

struct YCase {
    const char *name;
    int32_t code;
    std::vector<std::string> peer;
};

class YmodemSend : public Ymodem, public ::testing::WithParamInterface<YCase> {};
class YmodemReceive : public Ymodem, public ::testing::WithParamInterface<YCase> {};

// Our sender to rb, which always asks with 'C': YMODEM-G then goes
// acknowledged.
TEST_P(YmodemSend, PeerReceivesTheBatchWithItsDates)
{
    const YCase &c = GetParam();
    make_batch();
    open_ours();
    starter_ = [this, &c] { start(c.peer, dst()); };
    int32_t status = run_ours(DIR_SEND, c.code, src("*"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
}

INSTANTIATE_TEST_SUITE_P(Interop, YmodemSend, ::testing::Values(
    YCase{"ymodem_to_rb", PROTO_YMODEM, {"rb"}},
    YCase{"ymodem_g_to_rb", PROTO_YMODEM_G, {"rb"}}),
    [](const auto &info) { return std::string(info.param.name); });

// sb and sb -k to our receiver; sb honours the 'G' of YMODEM-G.
TEST_P(YmodemReceive, BatchArrivesWithItsDates)
{
    const YCase &c = GetParam();
    make_batch();
    open_ours();
    std::vector<std::string> peer = c.peer;
    for (const char *name : kBatch)
        peer.push_back(name);
    start(peer, src());
    pause_ms(150);
    int32_t status = run_ours(DIR_RECEIVE, c.code, dst() + "/");
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
}

INSTANTIATE_TEST_SUITE_P(Interop, YmodemReceive, ::testing::Values(
    YCase{"sb_to_ymodem", PROTO_YMODEM, {"sb"}},
    YCase{"sb_k_to_ymodem", PROTO_YMODEM, {"sb", "-k"}},
    YCase{"sb_to_ymodem_g", PROTO_YMODEM_G, {"sb"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Sizes a boot loader is loaded with, at the line's full speed, to rb:
// every file's end (part block, exact block, one byte) and the batch's end
// block 0, which rb asks for with the 'C' it sends right behind the ACK of
// the EOT.
TEST_F(Ymodem, BatchOfEverySizeToRbAtFullSpeed)
{
    const std::pair<const char *, size_t> files[] = {
        {"one.bin", 1}, {"k.bin", 1024}, {"k1.bin", 1025}, {"big.bin", 256u << 10}};
    for (const auto &f : files)
        make(f.first, f.second, static_cast<uint32_t>(f.second % 97 + 1));
    open_ours();
    starter_ = [this] { start({"rb"}, dst()); };
    const int32_t status = run_ours(DIR_SEND, PROTO_YMODEM, src("*.bin"));
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_exit(), 0) << peer_log();
    for (const auto &f : files)
        EXPECT_TRUE(same_file(src(f.first), dst(f.first))) << f.first;
}

// ---- A sender that meets the other family's receiver -----------------------

// As sz does: our ZMODEM sender, asked with NAK (rx) or 'C' (rx -c, rb)
// instead of ZRINIT, goes on as XMODEM or YMODEM; our YMODEM sender that
// meets rz's ZRINIT goes on as ZMODEM, as sb does.
struct FallbackCase {
    const char *name;
    int32_t code;
    std::vector<std::string> peer;  // receives into dst/, as copy.bin when named
    size_t block;                   // fill the copy may carry (XMODEM)
};

std::ostream &operator<<(std::ostream &os, const FallbackCase &c) { return os << c.name; }

class SenderFallback : public Lrzsz, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(SenderFallback, PeerReceivesTheFile)
{
    const FallbackCase &c = GetParam();
    if (!have_programs({"rz"}))
        GTEST_SKIP() << "rz is not installed";
    make("data.bin", 5000, 6);
    open_ours();
    starter_ = [this, &c] { start(c.peer, dst()); };
    const auto started = std::chrono::steady_clock::now();
    const int32_t status = run_ours(DIR_SEND, c.code, src("data.bin"));
    const int peer_status = peer_exit();
    const double seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() / 1000.0;
    std::printf("| %-24s | ours %d | peer exit %d | %.1f s |\n", c.name, status, peer_status, seconds);
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    const bool named = c.peer.size() > 1 && c.peer.back() == "copy.bin";
    EXPECT_TRUE(same_file(src("data.bin"), dst(named ? "copy.bin" : "data.bin"), c.block));
}

INSTANTIATE_TEST_SUITE_P(Interop, SenderFallback, ::testing::Values(
    FallbackCase{"zmodem_to_rx", PROTO_ZMODEM, {"rx", "copy.bin"}, 128},
    // rx -c takes block 0 for a repeat: the data follow its first NAK
    FallbackCase{"zmodem_to_rx_crc", PROTO_ZMODEM, {"rx", "-c", "copy.bin"}, 1024},
    FallbackCase{"zmodem_to_rb", PROTO_ZMODEM, {"rb"}, 0},
    FallbackCase{"ymodem_to_rz", PROTO_YMODEM, {"rz"}, 0},
    FallbackCase{"ymodem_g_to_rz", PROTO_YMODEM_G, {"rz"}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// lrzsz's senders against our receiver at its default protocol, ZMODEM:
// sz speaks it, and sb goes on as ZMODEM when it sees our ZRINIT.  sx does
// not (it cancels, as it does against rz): it is left out.
class SenderToZmodemReceiver : public Lrzsz, public ::testing::WithParamInterface<YCase> {};

TEST_P(SenderToZmodemReceiver, FileArrivesIntact)
{
    const YCase &c = GetParam();
    if (!have_programs({"sz"}))
        GTEST_SKIP() << "sz is not installed";
    make("data.bin", 5000, 7);
    open_ours();
    std::vector<std::string> peer = c.peer;
    peer.push_back("data.bin");
    start(peer, src());
    pause_ms(150);
    const int32_t status = run_ours(DIR_RECEIVE, c.code, dst() + "/");
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_exit(), 0) << peer_log();
    EXPECT_TRUE(same_file(src("data.bin"), dst("data.bin")));
}

INSTANTIATE_TEST_SUITE_P(Interop, SenderToZmodemReceiver, ::testing::Values(
    YCase{"sz_to_zmodem", PROTO_ZMODEM, {"sz"}},
    YCase{"sb_to_zmodem", PROTO_ZMODEM, {"sb"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The vornxfer tool against lrzsz ---------------------------------------

// The tool runs as a process of its own on the slave, as a user runs it.
class Tool : public Ymodem {};

TEST_F(Tool, SendsAYmodemBatchToRb)
{
    make_batch();
    start_tool({"send", "-p", "ymodem", "--device", slave_, src("*")});
    await_tool_on_line();
    pause_ms(100);
    start({"rb"}, dst());
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
    EXPECT_NE(tool_log().find("sent 3 files"), std::string::npos) << tool_log();
}

TEST_F(Tool, ReceivesAYmodemBatchFromSb)
{
    make_batch();
    std::vector<std::string> peer{"sb"};
    for (const char *name : kBatch)
        peer.push_back(name);
    start(peer, src());
    pause_ms(150);
    start_tool({"receive", "-p", "ymodem", "--timeout", "2", "--device", slave_, dst()});
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
    EXPECT_NE(tool_log().find("received 3 files"), std::string::npos) << tool_log();
}

// As a terminal program runs it: the line is the tool's standard input and
// output, and here its standard error as well, a terminal on which no
// progress line may be drawn (it would go into the transfer).
TEST_F(Tool, ReceivesOverStandardIoFromSb)
{
    make_batch();
    std::vector<std::string> peer{"sb"};
    for (const char *name : kBatch)
        peer.push_back(name);
    start(peer, src());
    pause_ms(150);
    start_tool_on_stdio({"receive", "-p", "ymodem", "--timeout", "2", "--stdio", dst()}, true);
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived();
}

// ---- The peer failing mid-file ---------------------------------------------

// The peer is killed (the line hangs up as the program's end closes) or
// interrupted (lrzsz then sends its cancel sequence) once a part of the file
// has gone.  Our end must end with a failure status, in good time, with at
// most a prefix of the file on disk, and nothing left open.
struct PeerFault {
    const char *name;
    int32_t direction;              // ours
    int32_t code;
    std::vector<std::string> peer;  // a receiving peer gets no file name
    int signal;                     // 9: killed, 2: interrupted
};

std::ostream &operator<<(std::ostream &os, const PeerFault &c) { return os << c.name; }

class PeerFails : public Lrzsz, public ::testing::WithParamInterface<PeerFault> {};

TEST_P(PeerFails, OursEndsWithAFailureAndAPrefixAtMost)
{
    const PeerFault &c = GetParam();
    make("big.bin", 4u << 20, 9);
    open_ours();
    const uint32_t handles = vornplat_open_handles();
    const uint32_t blocks = vornplat_global_blocks();
    bool signalled = false;
    on_progress_ = [&](const Ftpcb &record) {
        if (!signalled && record.byte_count >= 64 * 1024 && pid_ > 0) {
            signalled = true;
            vorn_proc_signal(pid_, c.signal);
        }
    };
    int32_t status;
    const auto started = std::chrono::steady_clock::now();
    if (c.direction == DIR_SEND) {
        starter_ = [this, &c] { start(c.peer, dst()); };
        status = run_ours(DIR_SEND, c.code, src("big.bin"));
    } else {
        std::vector<std::string> peer = c.peer;
        peer.push_back("big.bin");
        start(peer, src());
        pause_ms(150);
        status = run_ours(DIR_RECEIVE, c.code, c.code == PROTO_YMODEM ? dst() + "/" : dst("big.bin"));
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() / 1000.0;
    const int peer_status = peer_exit();
    EXPECT_EQ(vornplat_open_handles(), handles) << "a file or search left open";
    EXPECT_EQ(vornplat_global_blocks(), blocks) << "global memory left allocated";
    std::printf("| %-28s | ours %d | peer exit %d | %.1f s |\n", c.name, status, peer_status, seconds);
    ASSERT_TRUE(signalled) << "the transfer ended before the peer was hit; " << peer_log();
    EXPECT_FALSE(hung_) << peer_log();
    EXPECT_NE(status, XFER_OK) << peer_log();
    EXPECT_NE(peer_status, 0) << peer_log();
    // What arrived (either end's copy) is a prefix of the file.
    Bytes sent, got;
    ASSERT_TRUE(vorn_test::read_file(src("big.bin"), sent));
    if (vorn_test::read_file(dst("big.bin"), got)) {
        EXPECT_LT(got.size(), sent.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin())) << "not a prefix of the file sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, PeerFails, ::testing::Values(
    PeerFault{"sb_killed", DIR_RECEIVE, PROTO_YMODEM, {"sb"}, 9},
    PeerFault{"sb_interrupted", DIR_RECEIVE, PROTO_YMODEM, {"sb"}, 2},
    PeerFault{"sx_killed", DIR_RECEIVE, PROTO_XMODEM_1K, {"sx", "-k"}, 9},
    PeerFault{"rb_killed", DIR_SEND, PROTO_YMODEM, {"rb"}, 9},
    PeerFault{"rb_interrupted", DIR_SEND, PROTO_YMODEM, {"rb"}, 2},
    PeerFault{"rx_interrupted", DIR_SEND, PROTO_XMODEM_1K, {"rx", "-c", "big.bin"}, 2}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
