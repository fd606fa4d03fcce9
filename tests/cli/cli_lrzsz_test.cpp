// The tool under the lrzsz names (a link named sz, rz, sb, rb, sx or rx)
// against lrzsz's opposite program, as a terminal program runs them: the
// line is standard input and output.  The line: tests/interop/interop_line.h.
#include "interop_line.h"

#include <unistd.h>

namespace {

using namespace vorn_interop;

struct NameCase {
    const char *ours;                 // the name the tool is called by
    std::vector<std::string> options; // ours
    std::vector<std::string> peer;    // lrzsz's opposite program
    std::vector<std::string> files;   // sent
    size_t block;                     // XMODEM fill allowed
};

std::ostream &operator<<(std::ostream &os, const NameCase &c) { return os << c.ours; }

class LrzszName : public Line, public ::testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override
    {
        if (!have_programs({"sz", "rz", "sx", "rx", "sb", "rb"}))
            GTEST_SKIP() << "lrzsz is not installed: these tests need it as the peer";
        Line::SetUp();
    }

    // The tool started by the link name, on our slave, in dir.
    void start_named(const std::string &name, const std::vector<std::string> &args, const std::string &dir)
    {
        std::string link = tmp_.file(name);
        ASSERT_EQ(symlink(VORN_TOOL, link.c_str()), 0);
        std::vector<const char *> argv{link.c_str()};
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        int line = vorn_tty_open(slave_.c_str());
        ASSERT_GE(line, 0);
        tool_log_ = tmp_.file("vornxfer.log");
        tool_ = vorn_proc_start(argv.data(), line, dir.c_str(), nullptr, -1, tool_log_.c_str());
        vorn_fd_close(line);
        ASSERT_GT(tool_, 0);
    }
};

// Each name delivers to (or takes from) lrzsz's opposite program, every
// file intact, both ends ending 0.  The senders get two names, as a
// terminal program appends the files picked.
TEST_P(LrzszName, MovesFilesWithLrzszsOpposite)
{
    const NameCase &c = GetParam();
    uint32_t seed = 1;
    for (const std::string &file : c.files)
        make(file, file == "small.txt" ? 1300 : 40000, seed++);
    const bool we_send = c.ours[0] == 's';
    std::vector<std::string> ours = c.options, peer = c.peer;
    if (we_send) {
        ours.insert(ours.end(), c.files.begin(), c.files.end());
        start_named(c.ours, ours, src());
        pause_ms(300);  // the tool's first clearing of the line must not eat the peer's request
        start(peer, dst());
    } else {
        peer.insert(peer.end(), c.files.begin(), c.files.end());
        start(peer, src());
        pause_ms(150);
        start_named(c.ours, ours, dst());
    }
    int tool_status = tool_exit();
    int peer_status = peer_exit();
    EXPECT_EQ(tool_status, 0) << tool_log() << peer_log();
    EXPECT_EQ(peer_status, 0) << peer_log();
    if (std::string(c.ours) == "rx" || std::string(c.peer[0]) == "rx") {
        EXPECT_TRUE(same_file(src(c.files[0]), dst(c.files[0]), c.block));
    } else {
        for (const std::string &file : c.files)
            EXPECT_TRUE(same_file(src(file), dst(file))) << file;
    }
}

// rx writes the file it is given; the senders of a batch name theirs.
INSTANTIATE_TEST_SUITE_P(Interop, LrzszName, ::testing::Values(
    NameCase{"sz", {"-q"}, {"rz"}, {"alpha.bin", "small.txt"}, 0},
    NameCase{"rz", {"-t", "20", "-y"}, {"sz"}, {"alpha.bin", "small.txt"}, 0},
    NameCase{"sb", {"-k"}, {"rb"}, {"alpha.bin", "small.txt"}, 0},
    NameCase{"rb", {"-t", "20"}, {"sb", "-k"}, {"alpha.bin", "small.txt"}, 0},
    NameCase{"sx", {"-k"}, {"rx", "-c", "small.txt"}, {"small.txt"}, 1024},
    NameCase{"rx", {"-c", "-t", "20", "small.txt"}, {"sx"}, {"small.txt"}, 128}),
    [](const auto &info) { return std::string(info.param.ours); });

} // namespace
