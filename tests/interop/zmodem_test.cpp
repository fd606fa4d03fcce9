// Our ZMODEM engines against lrzsz (sz rz) and against a second
// implementation, zmodem.js under Node, over pseudo-terminals in real time,
// both directions (the line: interop_line.h); and the vornxfer tool run as
// terminal programs run sz and rz.
#include "interop_line.h"

#include <csignal>

#include <sys/stat.h>

namespace {

using namespace vorn_interop;

// Three files, one of them empty.  The first is long enough for 8 KiB
// subpackets, the last ends in a part subpacket.
const char *const kBatch[] = {"alpha.bin", "empty.txt", "omega.dat"};

// The longest data subpacket on the wire, in data bytes (ZDLE escapes
// counted once, XON/XOFF not at all, plus at most a header's worth before
// the first subpacket of a frame).
size_t longest_subpacket(const Bytes &wire)
{
    size_t longest = 0, run = 0;
    for (size_t i = 0; i < wire.size(); i++) {
        uint8_t c = wire[i];
        if ((c & 0x7f) == 0x11 || (c & 0x7f) == 0x13)
            continue;
        if (c == 0x18 && i + 1 < wire.size()) {
            uint8_t e = wire[++i];
            if (e >= 0x68 && e <= 0x6b) {
                longest = std::max(longest, run);
                run = 0;
                continue;
            }
        }
        run++;
    }
    return longest;
}

// Data subpackets on the wire that end with this end code (ZCRCE 'h' ..
// ZCRCW 'k').
size_t count_ends(const Bytes &wire, uint8_t code)
{
    size_t n = 0;
    for (size_t i = 0; i + 1 < wire.size(); i++)
        if (wire[i] == 0x18) {
            n += wire[i + 1] == code;
            i++;
        }
    return n;
}

class Zmodem : public Line {
protected:
    void SetUp() override
    {
        if (!have_programs({"sz", "rz"}))
            GTEST_SKIP() << "lrzsz (sz rz) is not installed: these tests need it as the peer "
                            "(scripts/test-all.sh installs it)";
        Line::SetUp();
    }

    void make_batch()
    {
        make("alpha.bin", 70000, 3);
        make("empty.txt", 0, 4);
        make("omega.dat", 1300, 5);
    }

    std::vector<std::string> with_batch(std::vector<std::string> command) const
    {
        command.insert(command.end(), std::begin(kBatch), std::end(kBatch));
        return command;
    }

    void expect_batch_arrived(const std::string &dir)
    {
        for (const char *name : kBatch) {
            std::string copy = dir + "/" + name;
            EXPECT_TRUE(same_file(src(name), copy)) << name;
            EXPECT_EQ(vorn_test::get_mtime(copy), vorn_test::get_mtime(src(name))) << name;
        }
    }

    // Our receiver takes what the peer started in src() sends.  The peer
    // starts first: it announces itself, and our ZRINIT answers.
    int32_t receive_from(const std::vector<std::string> &peer, const std::string &into = "")
    {
        start(peer, src());
        pause_ms(150);
        return run_ours(DIR_RECEIVE, PROTO_ZMODEM, (into.empty() ? dst() : into) + "/");
    }

    // Our sender offers pattern to the peer, which runs in dst().
    int32_t send_to(const std::vector<std::string> &peer, const std::string &pattern)
    {
        starter_ = [this, peer] { start(peer, dst()); };
        return run_ours(DIR_SEND, PROTO_ZMODEM, pattern);
    }

    // A copy of the first n bytes of src(name) as dst(name), its first
    // byte changed: a resumed transfer keeps it, a new one would not.
    Bytes leave_partial_copy(const std::string &name, size_t n)
    {
        Bytes all;
        EXPECT_TRUE(vorn_test::read_file(src(name), all));
        Bytes part(all.begin(), all.begin() + static_cast<long>(std::min(n, all.size())));
        part[0] ^= 0xff;
        EXPECT_TRUE(vorn_test::write_file(dst(name), part));
        Bytes expected = part;
        expected.insert(expected.end(), all.begin() + static_cast<long>(part.size()), all.end());
        return expected;
    }

    static ::testing::AssertionResult has_content(const std::string &path, const Bytes &expected)
    {
        Bytes got;
        if (!vorn_test::read_file(path, got))
            return ::testing::AssertionFailure() << "missing: " << path;
        if (got != expected)
            return ::testing::AssertionFailure() << path << ": " << got.size() << " bytes, not the "
                                                 << expected.size() << " expected";
        return ::testing::AssertionSuccess();
    }
};

// ---- sz to our receiver ------------------------------------------------------

struct PeerCase {
    const char *name;
    std::vector<std::string> peer;   // the command, without the file names
    size_t min_subpacket;            // the peer must have sent one this long
    uint8_t end_code = 0;            // and subpackets with this end code
};

std::ostream &operator<<(std::ostream &os, const PeerCase &c) { return os << c.name; }

class ZmodemReceive : public Zmodem, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ZmodemReceive, BatchArrivesWithItsDates)
{
    const PeerCase &c = GetParam();
    make_batch();
    open_ours();
    int32_t status = receive_from(with_batch(c.peer));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived(dst());
    EXPECT_GE(longest_subpacket(wire_from_peer()), c.min_subpacket);
    if (c.end_code != 0) {
        EXPECT_GT(count_ends(wire_from_peer(), c.end_code), 10u);
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, ZmodemReceive, ::testing::Values(
    PeerCase{"sz", {"sz"}, 1024},
    PeerCase{"sz_o_crc16_headers", {"sz", "-o"}, 1024},
    PeerCase{"sz_e_every_control_byte_escaped", {"sz", "-e"}, 1024},
    PeerCase{"sz_8_subpackets_of_8k", {"sz", "-8"}, 4096},
    // A window: every subpacket ends with ZCRCQ, and each gets its ZACK.
    PeerCase{"sz_w_window_of_4k", {"sz", "-w", "4096"}, 1024, 'j'}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- our sender to rz ----------------------------------------------------------

class ZmodemSend : public Zmodem, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(ZmodemSend, PeerReceivesTheBatchWithItsDates)
{
    const PeerCase &c = GetParam();
    make_batch();
    open_ours();
    int32_t status = send_to(c.peer, src("*"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived(dst());
}

// rz -e asks for every control byte escaped; our sender keeps its own
// escape set, which rz must still read.
INSTANTIATE_TEST_SUITE_P(Interop, ZmodemSend, ::testing::Values(
    PeerCase{"rz", {"rz"}, 0},
    PeerCase{"rz_e_asks_for_escapes", {"rz", "-e"}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// The header's odd second and mode, both ways.
TEST_F(Zmodem, TimeToTheSecondAndModeToRz)
{
    const mode_t mask = ::umask(022);
    make_moded();
    open_ours();
    int32_t status = send_to({"rz"}, src("*"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_moded_arrived();
    ::umask(mask);
}

TEST_F(Zmodem, SzTimeToTheSecondAndModeArrive)
{
    const mode_t mask = ::umask(022);
    make_moded();
    open_ours();
    int32_t status = receive_from({"sz", "odd.bin", "tool.sh"});
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_moded_arrived();
    ::umask(mask);
}

// Software flow control on our end of the line: the driver takes XON and
// XOFF out of what arrives and stops at XOFF, so a file made of them (and
// their high-bit forms) only gets through because ZMODEM escapes them, in
// both directions.
class ZmodemXonXoff : public Zmodem, public ::testing::WithParamInterface<bool> {};

TEST_P(ZmodemXonXoff, FileOfFlowBytesArrives)
{
    const bool sending = GetParam();
    Bytes flow_bytes;
    const uint8_t pattern[] = {0x11, 0x13, 0x91, 0x93, 0x18, 'a'};
    for (int i = 0; i < 6000; ++i)
        flow_bytes.push_back(pattern[i % 6]);
    ASSERT_TRUE(vorn_test::write_file(src("flow.bin"), flow_bytes));
    ASSERT_EQ(port_open_device_flow(kPort, slave_.c_str(), 115200, PORT_FLOW_XONXOFF, 0, 0), 0);
    int32_t status = sending ? send_to({"rz"}, src("flow.bin")) : receive_from({"sz", "flow.bin"});
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(has_content(dst("flow.bin"), flow_bytes));
}

INSTANTIATE_TEST_SUITE_P(Interop, ZmodemXonXoff, ::testing::Values(true, false),
                         [](const auto &info) { return std::string(info.param ? "to_rz" : "from_sz"); });

// ---- existing files and resumption ----------------------------------------

// rz -r answers the offer with ZRPOS at the length it has.  It asks for no
// ZCRC first (lrzsz 0.12.20): it continues whatever file it has, and so
// does our sender from where it is asked.
TEST_F(Zmodem, SenderResumesWhereRzAsks)
{
    make("big.bin", 300000, 6);
    open_ours();
    Bytes expected = leave_partial_copy("big.bin", 100000);
    int32_t status = send_to({"rz", "-r"}, src("big.bin"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(has_content(dst("big.bin"), expected));
}

// rz -p keeps an existing file and answers its offer with ZSKIP: the other
// files follow.
TEST_F(Zmodem, SenderGoesOnAfterRzSkipsAFile)
{
    make_batch();
    Bytes kept = vorn_test::random_bytes(777, 9);
    ASSERT_TRUE(vorn_test::write_file(dst("alpha.bin"), kept));
    open_ours();
    int32_t status = send_to({"rz", "-p"}, src("*"));
    peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_TRUE(has_content(dst("alpha.bin"), kept));
    for (const char *name : {"empty.txt", "omega.dat"})
        EXPECT_TRUE(same_file(src(name), dst(name))) << name;
}

// A first run loses the line (sz is killed mid-file); the file keeps what
// had arrived, and a second run with XF_RESUME checks with sz (ZCRC, which
// sz answers) that the part on disk is the start of its file and asks for
// the rest only.
TEST_F(Zmodem, ReceiverResumesAfterAnInterruptedRun)
{
    constexpr size_t kSize = 3u << 20;
    constexpr int32_t kCut = 256 * 1024;
    make("big.bin", kSize, 7);
    SetXferParameters(PARAM_RECV_FLAGS, static_cast<int32_t>(XF_RESUME));
    open_ours();
    on_progress_ = [this](const Ftpcb &r) {
        if (r.byte_count >= kCut && pid_ > 0)
            vorn_proc_signal(pid_, SIGKILL);
    };
    EXPECT_NE(receive_from({"sz", "big.bin"}), XFER_OK);
    peer_exit();
    on_progress_ = nullptr;
    Bytes part;
    ASSERT_TRUE(vorn_test::read_file(dst("big.bin"), part));
    ASSERT_GE(part.size(), static_cast<size_t>(kCut));
    ASSERT_LT(part.size(), kSize) << "the first run was not cut short";

    disconnect();
    connect();
    open_ours();
    int32_t start = -1;
    on_progress_ = [&start](const Ftpcb &r) { start = r.start_offset; };
    int32_t status = receive_from({"sz", "big.bin"});
    int peer_status = peer_exit();
    on_progress_ = nullptr;
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(same_file(src("big.bin"), dst("big.bin")));
    EXPECT_EQ(start, static_cast<int32_t>(part.size())) << "continued from the part on disk";
    EXPECT_FALSE(fs::exists(dst("big.bi#")));
}

// An old file of the same name that is not the start of the one sz offers
// is never continued: it stays, and sz's file arrives under a unique name;
// sz -r (which asks to continue) answers our ZCRC the same way.
TEST_F(Zmodem, ReceiverDoesNotContinueAnUnrelatedFile)
{
    make("big.bin", 300000, 8);
    Bytes old = vorn_test::random_bytes(100000, 9);
    SetXferParameters(PARAM_RECV_FLAGS, static_cast<int32_t>(XF_RESUME));
    bool first = true;
    for (const std::vector<std::string> &peer : {std::vector<std::string>{"sz", "big.bin"},
                                                 std::vector<std::string>{"sz", "-r", "big.bin"}}) {
        SCOPED_TRACE(peer[1]);
        if (!first) {
            disconnect();
            connect();
        }
        first = false;
        fs::remove(dst("big.bi#"));
        ASSERT_TRUE(vorn_test::write_file(dst("big.bin"), old));
        open_ours();
        int32_t status = receive_from(peer);
        int peer_status = peer_exit();
        EXPECT_EQ(status, XFER_OK) << peer_log();
        EXPECT_EQ(peer_status, 0) << peer_log();
        EXPECT_TRUE(has_content(dst("big.bin"), old));
        EXPECT_TRUE(same_file(src("big.bin"), dst("big.bi#")));
    }
}

// What our receiver does with a file it has already, by the caller's
// choice; sz takes our ZSKIP and goes on with the next file.
struct ExistingCase {
    const char *name;
    uint32_t flags;
    enum { KEPT, REPLACED, RENAMED } outcome;
};

std::ostream &operator<<(std::ostream &os, const ExistingCase &c) { return os << c.name; }

class ZmodemExisting : public Zmodem, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ZmodemExisting, SzMeetsAnExistingFile)
{
    const ExistingCase &c = GetParam();
    make_batch();
    leave_partial_copy("alpha.bin", 20000);   // not the start of alpha.bin: never continued
    Bytes had;
    ASSERT_TRUE(vorn_test::read_file(dst("alpha.bin"), had));
    SetXferParameters(PARAM_RECV_FLAGS, static_cast<int32_t>(c.flags));
    open_ours();
    int32_t status = receive_from(with_batch({"sz"}));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    for (const char *name : {"empty.txt", "omega.dat"})
        EXPECT_TRUE(same_file(src(name), dst(name))) << name;
    std::vector<std::string> others;
    for (const auto &e : fs::directory_iterator(dst()))
        if (e.path().filename() != "alpha.bin" && e.path().filename() != "empty.txt" &&
            e.path().filename() != "omega.dat")
            others.push_back(e.path().string());
    switch (c.outcome) {
    case ExistingCase::KEPT:
        EXPECT_TRUE(has_content(dst("alpha.bin"), had));
        EXPECT_TRUE(others.empty());
        break;
    case ExistingCase::REPLACED:
        EXPECT_TRUE(same_file(src("alpha.bin"), dst("alpha.bin")));
        EXPECT_TRUE(others.empty());
        break;
    case ExistingCase::RENAMED:
        EXPECT_TRUE(has_content(dst("alpha.bin"), had));
        ASSERT_EQ(others.size(), 1u);
        EXPECT_TRUE(same_file(src("alpha.bin"), others[0]));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, ZmodemExisting, ::testing::Values(
    ExistingCase{"skip", 0, ExistingCase::KEPT},
    ExistingCase{"overwrite", XF_OVERWRITE, ExistingCase::REPLACED},
    ExistingCase{"rename", XF_RENAME, ExistingCase::RENAMED},
    ExistingCase{"resume", XF_RESUME, ExistingCase::RENAMED}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a damaged line ----------------------------------------------------------

// ZRPOS headers in a receiver's answers: one for each file it takes, and
// one more for each piece of damage it asks to have sent again.
size_t count_zrpos(const Bytes &wire)
{
    const uint8_t zrpos[] = {0x2a, 0x18, 0x42, 0x30, 0x39};
    size_t n = 0;
    for (auto at = wire.begin(); (at = std::search(at, wire.end(), std::begin(zrpos), std::end(zrpos))) != wire.end(); ++at)
        n++;
    return n;
}

struct DamageCase {
    const char *name;
    bool ours_send;                 // our sender to the peer, or the peer to our receiver
    std::vector<std::string> peer;  // without file names
    std::vector<size_t> data;       // offsets hit in the data direction
    std::vector<size_t> answers;    // offsets hit in the receiver's answers
};

std::ostream &operator<<(std::ostream &os, const DamageCase &c) { return os << c.name; }

class ZmodemDamage : public Zmodem, public ::testing::WithParamInterface<DamageCase> {
protected:
    void TearDown() override
    {
        SetXferParameters(PARAM_SEND_RX_TIMEOUT, 180);
        Zmodem::TearDown();
    }
};

// Every damaged byte costs a subpacket or a header; the batch still
// arrives whole, and the receiver asked again for what it lost.
TEST_P(ZmodemDamage, BatchArrivesWhole)
{
    const DamageCase &c = GetParam();
    make_batch();
    SetXferParameters(PARAM_SEND_RX_TIMEOUT, 2 * TICKS_PER_SECOND);
    open_ours();
    int32_t status;
    if (c.ours_send) {
        damage(c.answers, c.data);
        status = send_to(c.peer, src("*"));
    } else {
        damage(c.data, c.answers);
        status = receive_from(with_batch(c.peer));
    }
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived(dst());
    if (!c.data.empty()) {
        EXPECT_GT(count_zrpos(c.ours_send ? wire_from_peer() : wire_to_peer()), std::size(kBatch));
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, ZmodemDamage, ::testing::Values(
    DamageCase{"sz_data", false, {"sz"}, {9000, 30000, 30500, 52000}, {}},
    DamageCase{"sz_8_data", false, {"sz", "-8"}, {9000, 30000, 52000}, {}},
    DamageCase{"rz_data", true, {"rz"}, {9000, 30000, 30500, 52000}, {}},
    // rz's first answers: ZRINIT and the ZRPOS of the first file.
    DamageCase{"rz_answers", true, {"rz", "-t", "20"}, {}, {5, 30}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- cancelled transfers ---------------------------------------------------

// A peer that is ended (SIGTERM) sends its cancel sequence: our end stops at
// once with XFER_CANCELED, not after its time-outs.  (lrzsz goes on through
// a SIGINT.)
class ZmodemCancel : public Zmodem, public ::testing::WithParamInterface<bool> {};

TEST_P(ZmodemCancel, PeerEndedMidFile)
{
    const bool ours_send = GetParam();
    make("big.bin", 8u << 20, 8);
    open_ours();
    std::chrono::steady_clock::time_point ended{};
    on_progress_ = [this, &ended](const Ftpcb &r) {
        if (r.byte_count >= 64 * 1024 && pid_ > 0 && ended == std::chrono::steady_clock::time_point{}) {
            vorn_proc_signal(pid_, SIGTERM);
            ended = std::chrono::steady_clock::now();
        }
    };
    int32_t status = ours_send ? send_to({"rz"}, src("big.bin")) : receive_from({"sz", "big.bin"});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ended).count();
    peer_exit();
    EXPECT_EQ(status, XFER_CANCELED) << peer_log();
    EXPECT_NE(ended, std::chrono::steady_clock::time_point{});
    EXPECT_LT(ms, 3000) << "after the peer was ended";
}

INSTANTIATE_TEST_SUITE_P(Interop, ZmodemCancel, ::testing::Bool(),
    [](const auto &info) { return std::string(info.param ? "our_sender_to_rz" : "sz_to_our_receiver"); });

// ---- zmodem.js under Node --------------------------------------------------

class Zjs : public Zmodem {
protected:
    void SetUp() override
    {
        // Never skipped: the test command installs zmodem.js before this
        // runs, so its absence is a failure of that set-up.
        ASSERT_TRUE(fs::exists(fs::path(VORN_ZMODEMJS_DIR) / "node_modules" / "zmodem.js" / "package.json"))
            << "zmodem.js is not installed in " << VORN_ZMODEMJS_DIR << " (the zmodemjs_install test does it)";
        ASSERT_TRUE(on_path("node")) << "node is not installed (scripts/test-all.sh installs it)";
        Line::SetUp();   // lrzsz is not needed here
    }

    static std::vector<std::string> peer(const std::string &mode)
    {
        return {"node", VORN_ZMODEM_PEER, VORN_ZMODEMJS_DIR, mode};
    }
};

TEST_F(Zjs, SendsABatchToOurReceiver)
{
    make_batch();
    open_ours();
    int32_t status = receive_from(with_batch(peer("send")));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived(dst());
    EXPECT_GT(longest_subpacket(wire_from_peer()), 4096u);
}

TEST_F(Zjs, ReceivesABatchFromOurSender)
{
    make_batch();
    open_ours();
    std::vector<std::string> command = peer("receive");
    command.push_back(dst());
    int32_t status = send_to(command, src("*"));
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived(dst());
}

// zmodem.js offers any name it is given: a received name keeps only its
// last component, so nothing lands outside the receiving folder.
TEST_F(Zjs, OfferedPathsStayInTheReceivingFolder)
{
    make("one.bin", 3000, 11);
    make("two.bin", 2000, 12);
    make("three.bin", 1000, 13);
    const std::string into = dst("sub");
    fs::create_directory(into);
    const std::string outside = tmp_.file("abs.bin");
    std::vector<std::string> command = peer("send");
    command.push_back(src("one.bin") + "@@../../up.bin");
    command.push_back(src("two.bin") + "@@" + outside);
    command.push_back(src("three.bin") + "@@C:dir\\win.bin");
    open_ours();
    int32_t status = receive_from(command, into);
    int peer_status = peer_exit();
    EXPECT_EQ(status, XFER_OK) << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_TRUE(same_file(src("one.bin"), into + "/up.bin"));
    EXPECT_TRUE(same_file(src("two.bin"), into + "/abs.bin"));
    EXPECT_TRUE(same_file(src("three.bin"), into + "/win.bin"));
    EXPECT_FALSE(fs::exists(dst("up.bin")));
    EXPECT_FALSE(fs::exists(tmp_.file("up.bin")));
    EXPECT_FALSE(fs::exists(outside));
    // The names went over the line as given.
    const Bytes wire = wire_from_peer();
    for (const std::string name : {"../../up.bin", outside.c_str(), "C:dir\\win.bin"})
        EXPECT_NE(std::search(wire.begin(), wire.end(), name.begin(), name.end()), wire.end()) << name;
}

// ---- the vornxfer tool -------------------------------------------------------

struct ToolCase {
    const char *name;
    bool send;     // the tool sends (to rz) or receives (from sz)
    bool stdio;    // --stdio on our slave, standard error on the line too
};

std::ostream &operator<<(std::ostream &os, const ToolCase &c) { return os << c.name; }

class ZmodemTool : public Zmodem, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ZmodemTool, MovesABatch)
{
    const ToolCase &c = GetParam();
    make_batch();
    std::vector<std::string> args{c.send ? "send" : "receive", "-p", "zmodem"};
    if (!c.send)
        args.insert(args.end(), {"--timeout", "2"});
    if (c.stdio)
        args.push_back("--stdio");
    else
        args.insert(args.end(), {"--device", slave_});
    args.push_back(c.send ? src("*") : dst());

    if (c.send) {
        // rz starts once the tool has the line, so that the tool's first
        // clearing of the line does not eat rz's ZRINIT.
        if (c.stdio) {
            start_tool_on_stdio(args, true);
            pause_ms(300);
        } else {
            start_tool(args);
            await_tool_on_line();
            pause_ms(100);
        }
        start({"rz"}, dst());
    } else {
        start(with_batch({"sz"}), src());
        pause_ms(150);
        if (c.stdio)
            start_tool_on_stdio(args, true);
        else
            start_tool(args);
    }
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    expect_batch_arrived(dst());
    if (!c.stdio) {
        EXPECT_NE(tool_log().find(c.send ? "sent 3 files" : "received 3 files"), std::string::npos) << tool_log();
    }
}

INSTANTIATE_TEST_SUITE_P(Interop, ZmodemTool, ::testing::Values(
    ToolCase{"send_on_device_to_rz", true, false},
    ToolCase{"receive_on_device_from_sz", false, false},
    ToolCase{"send_on_stdio_to_rz", true, true},
    ToolCase{"receive_on_stdio_from_sz", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A file the receiving tool has already (whole, or refused by
// --existing skip) is "skipped" at both ends and never counted as received;
// sz hears ZSKIP and goes on.
TEST_F(Zmodem, ToolSaysSkippedForAFileItHasAlready)
{
    make_batch();
    for (const char *existing : {"resume", "skip"}) {
        SCOPED_TRACE(existing);
        for (const char *name : kBatch)
            fs::copy_file(src(name), dst(name), fs::copy_options::overwrite_existing);
        start({"sz", "alpha.bin"}, src());
        pause_ms(150);
        start_tool({"receive", "-p", "zmodem", "--timeout", "2", "--existing", existing, "--device", slave_, dst()});
        int tool_status = tool_exit();
        int peer_status = peer_exit();
        EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
        EXPECT_EQ(peer_status, 0) << peer_log();
        EXPECT_NE(tool_log().find("received no file in "), std::string::npos) << tool_log();
        EXPECT_NE(tool_log().find(", 1 file skipped: complete"), std::string::npos) << tool_log();
        EXPECT_TRUE(same_file(src("alpha.bin"), dst("alpha.bin")));
        EXPECT_FALSE(fs::exists(dst("alpha.bi#")));
        disconnect();
        connect();
    }
}

// The sending end of the same: rz -p declines the file it has, and the tool
// says so rather than "sent 1 file".
TEST_F(Zmodem, SendingToolSaysSkippedByTheReceiver)
{
    make_batch();
    fs::copy_file(src("alpha.bin"), dst("alpha.bin"));
    start_tool({"send", "-p", "zmodem", "--device", slave_, src("alpha.bin")});
    await_tool_on_line();
    pause_ms(100);
    start({"rz", "-p"}, dst());
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    EXPECT_NE(tool_log().find("sent no file in "), std::string::npos) << tool_log();
    EXPECT_NE(tool_log().find(", 1 file skipped by the receiver"), std::string::npos) << tool_log();
}

} // namespace
