// A blocking transfer of VORNXF32.DLL with its progress window, under Wine:
// the window is found by its class and title, its fields are read back
// after the loop's updates, and the CANCEL button ends the transfer with 5.
// The receive has no sender on the far end, so it runs on its requests and
// time-outs, on the virtual clock (the cancel's sixteen seconds included).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "ui/dialog_controls.h"
#include "vornxf32.h"
#include "winui.h"

namespace {

constexpr int32_t kPort = 5;
constexpr int32_t kPeer = 6;
const char kClass[] = "VornXferWClass";
const char kTitle[] = "Transfer Statistics <Port 5>";
const char kPath[] = "C:\\INCOMING\\NEW.BIN";

std::string text_of(HWND dialog, int id) {
    char buf[300] = "?";
    GetDlgItemTextA(dialog, id, buf, sizeof buf);
    return buf;
}

struct Seen {
    int reports = 0;
    bool found = false;
    bool texts_checked = false;
    std::string filename, bytes, errors, size, rate;
} seen;

// The first report comes before the first update; from the second on the
// fields show the previous step's values.  Then the user ends it.
bool watch(bool click) {
    ++seen.reports;
    HWND frame = FindWindowA(kClass, kTitle);
    if (!frame) return false;
    HWND dialog = FindWindowExA(frame, nullptr, nullptr, nullptr);
    seen.found = dialog != nullptr;
    if (!dialog || seen.reports < 2) return false;
    seen.filename = text_of(dialog, IDC_FILENAME);
    seen.bytes = text_of(dialog, IDC_BYTE_COUNT);
    seen.errors = text_of(dialog, IDC_ERROR_COUNT);
    seen.size = text_of(dialog, IDC_FILE_SIZE);
    seen.rate = text_of(dialog, IDC_RATE);
    seen.texts_checked = true;
    if (click)
        SendMessageA(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0);
    else
        PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
    return false;  // the callback itself never asks for the cancel
}

int32_t VORN_API on_progress(int32_t, char *, int32_t, int32_t, int32_t, int32_t) { return watch(true); }
int32_t VORN_API on_progress_ex(int32_t, char *, int32_t, int32_t, int32_t, int32_t, Ftpcb *) {
    return watch(false);
}

class WineWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_set_virtual(1);
        ASSERT_EQ(port_open_simline(kPort, kPeer, nullptr), 0);
        ASSERT_EQ(FileTransferDialog(kPort, 1), 0);
        seen = Seen{};
    }
    void TearDown() override {
        FileTransferDialog(kPort, 0);
        port_close(kPort);
        port_close(kPeer);
        clock_set_virtual(0);
    }
    static std::string peer_tail() {
        std::string out;
        PortStatus st{};
        while (port_getstatus(kPeer, &st) == 0 && st.rx_waiting > 0) {
            char buf[256];
            int32_t n = st.rx_waiting > 256 ? 256 : st.rx_waiting;
            if (port_read(kPeer, n, buf) != 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out.size() > 10 ? out.substr(out.size() - 10) : out;
    }
};

TEST_F(WineWindowTest, CancelButtonEndsABlockingTransferWithTheWindowOn) {
    for (bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "vornxfer_sfiles, WM_COMMAND IDCANCEL posted" : "vornxfer_files, CANCEL clicked");
        seen = Seen{};
        std::string path = kPath;
        auto real_start = std::chrono::steady_clock::now();
        int32_t result = ex ? vornxfer_sfiles(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), on_progress_ex)
                            : vornxfer_files(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), on_progress);
        EXPECT_EQ(result, XFER_CANCELED);
        EXPECT_TRUE(seen.found) << "window found by class and title";
        ASSERT_TRUE(seen.texts_checked) << "reports: " << seen.reports;
        EXPECT_EQ(seen.filename, kPath);
        EXPECT_EQ(seen.bytes, "0");
        EXPECT_EQ(seen.errors, "0");
        EXPECT_EQ(seen.size, "0") << "a receive before any header";
        EXPECT_TRUE(seen.rate.empty() || seen.rate == "0") << seen.rate << ": no data moved yet";
        EXPECT_EQ(peer_tail(), std::string(10, '\x18'));
        EXPECT_EQ(FindWindowA(kClass, kTitle), nullptr) << "the loop destroys its window";
        EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(60));
    }
}

}  // namespace
