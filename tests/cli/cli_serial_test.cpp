// The tool on real serial lines: --flow, the words for a rate or device
// that will not do, a send that nobody answers, and `ports` against a fake
// sysfs tree.  The line is a pseudo-terminal nobody reads or writes at the
// far end; the clock is virtual, so every time-out passes at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "commands.h"
#include "support/fake_tree.h"
#include "support/tempdir.h"
#include "vorndl32.h"
#include "vornxfer_cli.h"
#include "cli/cli_run.h"

namespace fs = std::filesystem;

namespace {

using cli_test::Outcome;
using cli_test::vornxfer;

class SilentLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock_set_virtual(1);
        port_set_lock_dir(tmp.file("").c_str());
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slave_ = ptsname(master_);
        file_ = tmp.file("a.bin");
        std::ofstream(file_, std::ios::binary) << std::string(3000, 'a');
    }
    void TearDown() override
    {
        close(master_);
        port_set_lock_dir(nullptr);
        clock_set_virtual(0);
    }

    vorn_test::TempDir tmp;
    int master_ = -1;
    std::string slave_, file_;
};

TEST_F(SilentLine, FlowOption)
{
    struct Case { std::vector<std::string> args; int status; const char *message; };
    const Case cases[] = {
        {{"send", "-p", "ymodem", "--device", slave_, "--flow", "xonxoff", file_}, VX_EXIT_USAGE,
         "--flow xonxoff needs zmodem: ymodem sends XON and XOFF bytes as data"},
        {{"send", "-p", "zmodem", "--device", slave_, "--flow", "hardware", file_}, VX_EXIT_USAGE,
         "--flow must be none, rtscts or xonxoff, not 'hardware'"},
        {{"receive", "-p", "zmodem", "--stdio", "--flow", "rtscts", tmp.file("")}, VX_EXIT_USAGE, "excludes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = vornxfer(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Nothing at all came back: the summary says so instead of blaming errors
// or a header, whatever flow control the line has; the progress line said
// what it was waiting for.
TEST_F(SilentLine, NoReceiverAnswered)
{
    struct Case { const char *protocol; const char *flow; };
    const Case cases[] = {{"xmodem", "none"}, {"ymodem", "rtscts"}, {"zmodem", "xonxoff"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocol);
        const Outcome r = vornxfer({"send", "-p", c.protocol, "--device", slave_, "--flow", c.flow,
                                    "--timeout", "1", "--retries", "1", file_},
                                   true);
        EXPECT_TRUE(r.status == XFER_FAILED || r.status == XFER_ABORTED) << r.err;
        EXPECT_NE(r.err.find("waiting for the receiver..."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("no receiver answered: nothing came back on the line"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("too many errors"), std::string::npos) << r.err;
    }
    // An answer that is no request is an answer: the reason is the protocol's.
    const char noise[] = "hello";
    ASSERT_EQ(write(master_, noise, 5), 5);
    const Outcome r = vornxfer({"send", "-p", "ymodem", "--device", slave_, "--timeout", "1", "--retries", "1", file_});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err.find("no receiver answered"), std::string::npos) << r.err;
}

TEST(SerialWords, RateTheDeviceRefusesIsNamed)
{
    EXPECT_EQ(vornxfer::open_reason(PORT_ERR_BAD_BAUD, 250000), "the device does not take 250000 baud");
    EXPECT_EQ(vornxfer::open_reason(PORT_ERR_BAD_PORT, 250000), "port number out of range or not open");
}

TEST(Ports, EachDeviceWithWhatIdentifiesIt)
{
    vorn_test::TempDir tmp;
    const fs::path root = tmp.file("root");
    const auto put = vorn_test::put_file;
    const auto link = vorn_test::put_link;
    const fs::path dev = root / "sys/devices/pci0000:00/usb1/1-2";
    vorn_test::put_usb_device(dev, "0403", "6001", "A50285BI", "FTDI", "FT232R USB UART");
    fs::create_directories(dev / "1-2:1.0/ttyUSB0");
    link(root / "sys/class/tty/ttyUSB0/device", "../../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0");
    fs::create_directories(root / "sys/devices/platform/serial8250");
    put(root / "sys/class/tty/ttyS0/type", "4");
    link(root / "sys/class/tty/ttyS0/device", "../../../devices/platform/serial8250");
    link(root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");

    const Outcome r = vornxfer({"ports", "--system-root", root.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "/dev/ttyS0\n"
              "/dev/ttyUSB0  0403:6001  FTDI FT232R USB UART  serial A50285BI\n"
              "    /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n");

    const Outcome none = vornxfer({"ports", "--system-root", tmp.file("empty")});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "vornxfer: no serial devices found\n");
}

} // namespace
