// The Win32 standard input and output backend on anonymous pipes, as a
// program that starts the tool gives them: the end of the input is a
// hang-up only once every byte before it has been read from the port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <windows.h>

#include "vorndl32.h"

namespace {

constexpr int32_t kPort = 12;

TEST(StdioPipes, LastBytesBeforeTheEndOfInputAreReadFirst)
{
    using namespace std::chrono;
    clock_set_virtual(0);
    HANDLE in_r, in_w, out_r, out_w;
    ASSERT_TRUE(CreatePipe(&in_r, &in_w, nullptr, 0));
    ASSERT_TRUE(CreatePipe(&out_r, &out_w, nullptr, 0));
    HANDLE old_in = GetStdHandle(STD_INPUT_HANDLE), old_out = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, in_r);
    SetStdHandle(STD_OUTPUT_HANDLE, out_w);
    ASSERT_EQ(port_open_stdio(kPort, 0, 0), 0);

    // The peer's last bytes, then it goes (a ZMODEM sender's "OO").
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(in_w, "OO", 2, &put, nullptr));
    CloseHandle(in_w);
    PortStatus s{};
    auto t0 = steady_clock::now();
    while (port_getstatus(kPort, &s) == 0 && s.rx_waiting < 2 && steady_clock::now() - t0 < seconds(5))
        port_wait(kPort, PORT_WAIT_INPUT, 100);
    ASSERT_EQ(s.rx_waiting, 2);
    // The reader meets the end meanwhile; the port is looked at again.
    std::this_thread::sleep_for(milliseconds(100));
    port_wait(kPort, PORT_WAIT_INPUT, 10);
    PortRecord *r = port_lookup(kPort)->get_port_record(kPort);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->line_status & LINE_OK, LINE_OK) << "the line went down with input unread";
    char buf[2] = {};
    ASSERT_EQ(port_read(kPort, 2, buf), 0);
    EXPECT_EQ(std::string(buf, 2), "OO");

    // Now the end is a hang-up.
    t0 = steady_clock::now();
    while ((r->line_status & LINE_OK) && steady_clock::now() - t0 < seconds(5))
        port_wait(kPort, PORT_WAIT_INPUT, 10);
    EXPECT_EQ(r->line_status & LINE_OK, 0u);
    EXPECT_EQ(port_read(kPort, 1, buf), PORT_ERR_HANGUP);

    port_close(kPort);
    SetStdHandle(STD_INPUT_HANDLE, old_in);
    SetStdHandle(STD_OUTPUT_HANDLE, old_out);
    CloseHandle(out_r);
}

} // namespace
