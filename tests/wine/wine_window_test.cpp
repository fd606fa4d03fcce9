// The progress window of VORNXF32.DLL itself under Wine: its compiled
// resources, its class and frame, and blocking transfers with the window
// on, found by class and title and read back through the control texts.
// The far end of the simulated line is a scripted XMODEM sender running on
// the virtual clock, so data moves and the cancel's sixteen seconds take no
// real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../ui/dialog_table.h"
#include "../ui/xmodem_peer.h"
#include "ui/dialog_controls.h"
#include "vornxf32.h"
#include "xfer_protocols.h"
#include "winui.h"

using namespace ui_test;

namespace {

constexpr int32_t kPort = 5;
constexpr int32_t kPeer = 6;
const char kClass[] = "VornXferWClass";
const char kTitle[] = "Transfer Statistics <Port 5>";

HMODULE library() { return GetModuleHandleA("VORNXF32.DLL"); }

std::string text_of(HWND dialog, int id) {
    char buf[300] = "?";
    GetDlgItemTextA(dialog, id, buf, sizeof buf);
    return buf;
}

std::string window_text(HWND window) {
    char buf[300] = "?";
    GetWindowTextA(window, buf, sizeof buf);
    return buf;
}

std::string lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The port's area, the way the library itself reaches it.
PortXferArea *area() {
    PortRecord *record = port_lookup(kPort)->get_port_record(kPort);
    return record ? record->xfer_area : nullptr;
}

// A fresh directory for received files, removed afterwards.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        path = std::filesystem::temp_directory_path() /
               ("vorn-wine-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()));
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string test_data(size_t n) {
    std::string data;
    for (size_t i = 0; i < n; ++i) data += static_cast<char>(i * 13 + 5);
    return data;
}

class WineWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_set_virtual(1);
        ASSERT_EQ(port_open_simline(kPort, kPeer, nullptr), 0);
    }
    void TearDown() override {
        FileTransferDialog(kPort, 0);
        port_close(kPort);
        port_close(kPeer);
        clock_set_virtual(0);
    }
};

// ---- The compiled resources ---------------------------------------------

// Reading a DLGTEMPLATE: words, and strings or ordinals in UTF-16.
struct TemplateReader {
    const uint8_t *base;
    size_t at = 0;
    uint16_t word() {
        uint16_t w;
        std::memcpy(&w, base + at, 2);
        at += 2;
        return w;
    }
    uint32_t dword() {
        uint32_t d;
        std::memcpy(&d, base + at, 4);
        at += 4;
        return d;
    }
    // A string, or "#n" for an ordinal.
    std::string sz_or_ord() {
        uint16_t first = word();
        if (first == 0xffff) return "#" + std::to_string(word());
        std::string out;
        for (uint16_t c = first; c != 0; c = word()) out += static_cast<char>(c);
        return out;
    }
    void align4() { at = (at + 3) & ~static_cast<size_t>(3); }
};

std::string class_of_ordinal(const std::string &s) {
    if (s == "#128") return "button";
    if (s == "#129") return "edit";
    if (s == "#130") return "static";
    return lower(s);
}

TEST_F(WineWindowTest, DialogAndMenuResourcesOfTheDllMatchTheTable) {
    HMODULE module = library();
    ASSERT_NE(module, nullptr);
    HRSRC found = FindResourceA(module, "VORNXFERDIALOG", MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    ASSERT_NE(found, nullptr);
    const auto *bytes = static_cast<const uint8_t *>(LockResource(LoadResource(module, found)));
    ASSERT_NE(bytes, nullptr);

    TemplateReader r{bytes};
    ASSERT_NE(r.word(), 1) << "a plain DIALOG template, not DIALOGEX";
    r.at = 0;
    EXPECT_EQ(r.dword(), kDialogStyle);
    EXPECT_EQ(r.dword(), 0u) << "extended style";
    uint16_t count = r.word();
    EXPECT_EQ(r.word(), 0) << "x";
    EXPECT_EQ(r.word(), 0) << "y";
    EXPECT_EQ(r.word(), kDialogCx);
    EXPECT_EQ(r.word(), kDialogCy);
    EXPECT_EQ(r.sz_or_ord(), "") << "menu";
    EXPECT_EQ(r.sz_or_ord(), "") << "class";
    EXPECT_EQ(r.sz_or_ord(), "") << "caption";
    EXPECT_EQ(r.word(), kDialogPoints);
    EXPECT_EQ(r.sz_or_ord(), kDialogFace);
    ASSERT_EQ(count, std::size(kControls));
    for (const ExpectedControl &want : kControls) {
        SCOPED_TRACE(want.text);
        r.align4();
        EXPECT_EQ(r.dword(), want.style);
        EXPECT_EQ(r.dword(), 0u) << "extended style";
        EXPECT_EQ(static_cast<short>(r.word()), want.x);
        EXPECT_EQ(static_cast<short>(r.word()), want.y);
        EXPECT_EQ(static_cast<short>(r.word()), want.cx);
        EXPECT_EQ(static_cast<short>(r.word()), want.cy);
        EXPECT_EQ(static_cast<uint16_t>(r.word()), static_cast<uint16_t>(want.id));
        EXPECT_EQ(class_of_ordinal(r.sz_or_ord()), want.class_name);
        EXPECT_EQ(r.sz_or_ord(), want.text);
        EXPECT_EQ(r.word(), 0) << "creation data";
    }

    HMENU menu = LoadMenuA(module, "VORNXFERMENU");
    ASSERT_NE(menu, nullptr);
    char buf[64] = "";
    EXPECT_EQ(GetMenuItemCount(menu), 1);
    GetMenuStringA(menu, 0, buf, sizeof buf, MF_BYPOSITION);
    EXPECT_STREQ(buf, kMenuPopup);
    HMENU popup = GetSubMenu(menu, 0);
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(GetMenuItemCount(popup), 1);
    GetMenuStringA(popup, 0, buf, sizeof buf, MF_BYPOSITION);
    EXPECT_STREQ(buf, kMenuItem);
    EXPECT_EQ(GetMenuItemID(popup, 0), static_cast<UINT>(kMenuItemId));
    DestroyMenu(menu);
}

// ---- The class, the frame and its dialog --------------------------------

TEST_F(WineWindowTest, WindowHasItsClassFrameMenuAndControls) {
    Ftpcb record{};
    record.port = kPort;
    std::strcpy(record.filename, "C:\\OUT\\A.TXT");
    ASSERT_EQ(VornXferCreateDialog(&record), 0);
    HWND frame = FindWindowA(kClass, kTitle);
    ASSERT_NE(frame, nullptr);
    HWND dialog = static_cast<HWND>(area()->progress_dialog);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(GetParent(dialog), frame);

    // The class belongs to the DLL's module: DllMain kept its handle.
    WNDCLASSA wc{};
    ASSERT_TRUE(GetClassInfoA(library(), kClass, &wc));
    EXPECT_EQ(wc.style, 0u);
    EXPECT_EQ(wc.cbClsExtra, 0);
    EXPECT_EQ(wc.cbWndExtra, 8);
    ASSERT_NE(wc.lpszMenuName, nullptr);
    EXPECT_EQ(lower(wc.lpszMenuName), "vornxfermenu");
    EXPECT_EQ(wc.hIcon, LoadIconA(nullptr, IDI_APPLICATION));
    EXPECT_EQ(wc.hCursor, LoadCursorA(nullptr, IDC_ARROW));
    EXPECT_EQ(wc.hbrBackground, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));

    // The frame: caption, system menu, minimize box, the class menu; its
    // words hold the record and the dialog.
    LONG style = GetWindowLongA(frame, GWL_STYLE);
    EXPECT_EQ(style & ~(WS_VISIBLE | WS_CLIPSIBLINGS), 0x00CA0000);
    EXPECT_NE(style & WS_VISIBLE, 0);
    EXPECT_EQ(GetWindowLongA(frame, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
    EXPECT_EQ(GetWindowLongA(frame, 0), static_cast<LONG>(reinterpret_cast<intptr_t>(&record)));
    EXPECT_EQ(GetWindowLongA(frame, 4), static_cast<LONG>(reinterpret_cast<intptr_t>(dialog)));
    HMENU menu = GetMenu(frame);
    ASSERT_NE(menu, nullptr);
    char buf[64] = "";
    GetMenuStringA(menu, 0, buf, sizeof buf, MF_BYPOSITION);
    EXPECT_STREQ(buf, kMenuPopup);

    // The whole dialog shows: the frame's client area, inside its border,
    // caption and menu bar, is the dialog's size.
    RECT client{}, d{};
    GetClientRect(frame, &client);
    GetWindowRect(dialog, &d);
    EXPECT_EQ(client.right - client.left, d.right - d.left);
    EXPECT_EQ(client.bottom - client.top, d.bottom - d.top);
    EXPECT_TRUE(IsWindowVisible(dialog));

    // The controls, in order, with their classes, ids and texts.
    std::vector<HWND> children;
    for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
    ASSERT_EQ(children.size(), std::size(kControls));
    for (size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(kControls[i].text);
        char cls[32] = "";
        GetClassNameA(children[i], cls, sizeof cls);
        EXPECT_EQ(lower(cls), kControls[i].class_name);
        EXPECT_EQ(static_cast<uint16_t>(GetDlgCtrlID(children[i])), static_cast<uint16_t>(kControls[i].id));
        EXPECT_EQ(window_text(children[i]), kControls[i].text);
    }

    // Update with elapsed 180 ticks: 36000 bytes show a rate of 3600.
    record.state = XFER_SEND_FIRST_STATE;
    record.find.found_size = 99999;
    record.byte_count = 36000;
    record.elapsed = 180;
    record.error_count = 2;
    EXPECT_EQ(VornXferUpdateDialog(&record), 0);
    EXPECT_EQ(text_of(dialog, IDC_FILENAME), "C:\\OUT\\A.TXT");
    EXPECT_EQ(text_of(dialog, IDC_BYTE_COUNT), "36000");
    EXPECT_EQ(text_of(dialog, IDC_ERROR_COUNT), "2");
    EXPECT_EQ(text_of(dialog, IDC_RATE), "3600");
    EXPECT_EQ(text_of(dialog, IDC_FILE_SIZE), "99999");

    // The user closes the frame from its system menu: frame and dialog go,
    // and a stop is requested.
    area()->xfer_control &= ~PORT_STOP_REQUESTED;
    SendMessageA(frame, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(area()->progress_dialog, nullptr);
    EXPECT_NE(area()->xfer_control & PORT_STOP_REQUESTED, 0u);
    EXPECT_EQ(VornXferDestroyDialog(&record), 0);

    // A second window: the class is not registered again (that would fail
    // and give -1).
    ASSERT_EQ(VornXferCreateDialog(&record), 0);
    EXPECT_NE(FindWindowA(kClass, kTitle), nullptr);
    EXPECT_EQ(VornXferDestroyDialog(&record), 0);
    EXPECT_EQ(FindWindowA(kClass, kTitle), nullptr);
    area()->xfer_control &= ~PORT_STOP_REQUESTED;
}

// ---- Blocking transfers with the window on -------------------------------

// What the window showed at each report: the fields of the previous report,
// since the loop updates the window after its callbacks.
struct Watch {
    int reports = 0;
    bool frame_found = true;
    int texts_checked = 0;
    Ftpcb previous{};
    bool have_record = false;
    int32_t previous_rate = 0;
    std::string path;
    int cancel_at_bytes = -1;      // the user acts once the count reaches it
    void (*act)(HWND frame, HWND dialog) = nullptr;
    bool acted = false;
    int reports_after_act = 0;
} watch;

std::string rate_text(const Ftpcb &r) {
    if (r.elapsed < 36) return "";  // the window shows a rate from two seconds on
    return std::to_string(static_cast<uint32_t>((r.byte_count - r.start_offset) / r.elapsed * 18));
}

int32_t observe(int32_t byte_count, int32_t error_count, int32_t rate, const Ftpcb *record) {
    if (watch.acted) ++watch.reports_after_act;
    ++watch.reports;
    HWND frame = FindWindowA(kClass, kTitle);
    HWND dialog = frame ? FindWindowExA(frame, nullptr, nullptr, nullptr) : nullptr;
    if (!dialog) {
        watch.frame_found = false;
        return 0;
    }
    if (watch.reports >= 2) {
        EXPECT_EQ(text_of(dialog, IDC_FILENAME), watch.path);
        EXPECT_EQ(text_of(dialog, IDC_BYTE_COUNT), std::to_string(watch.previous.byte_count));
        EXPECT_EQ(text_of(dialog, IDC_ERROR_COUNT), std::to_string(watch.previous.error_count));
        EXPECT_EQ(text_of(dialog, IDC_FILE_SIZE), "0") << "XMODEM announces no size";
        std::string rate_shown = text_of(dialog, IDC_RATE);
        if (watch.have_record) {
            EXPECT_EQ(rate_shown, rate_text(watch.previous));
        } else {
            // Without the record the callback's rate is all there is; the
            // window leaves the field empty while elapsed is 0.
            EXPECT_TRUE(rate_shown.empty() || rate_shown == std::to_string(static_cast<uint32_t>(watch.previous_rate)))
                << rate_shown << " / " << watch.previous_rate;
        }
        ++watch.texts_checked;
    }
    watch.have_record = record != nullptr;
    if (record) {
        std::memcpy(&watch.previous, record, sizeof(Ftpcb));
    } else {
        watch.previous.byte_count = byte_count;
        watch.previous.error_count = error_count;
    }
    watch.previous_rate = rate;
    if (watch.act && !watch.acted && watch.cancel_at_bytes >= 0 && byte_count >= watch.cancel_at_bytes) {
        watch.acted = true;
        watch.act(frame, dialog);
    }
    return 0;  // the callback itself never asks for the cancel
}

int32_t VORN_API on_progress(int32_t, char *, int32_t byte_count, int32_t, int32_t error_count, int32_t rate) {
    return observe(byte_count, error_count, rate, nullptr);
}
int32_t VORN_API on_progress_ex(int32_t, char *, int32_t byte_count, int32_t, int32_t error_count, int32_t rate,
                                Ftpcb *record) {
    return observe(byte_count, error_count, rate, record);
}

TEST_F(WineWindowTest, BlockingReceiveShowsItsProgressAndCloses) {
    ScratchDir dir;
    std::string path = (dir.path / "NEW.BIN").string();
    XmodemSender peer(kPeer, test_data(1000));
    ASSERT_EQ(FileTransferDialog(kPort, 1), 0);
    watch = Watch{};
    watch.path = path;
    EXPECT_EQ(vornxfer_sfiles(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), on_progress_ex), XFER_OK);
    clock_run_agents(1000);  // the sender takes the last ACK
    EXPECT_TRUE(peer.finished());
    EXPECT_TRUE(watch.frame_found) << "window found by class and title at every report";
    EXPECT_GE(watch.texts_checked, 8) << "one report a block at least";
    EXPECT_EQ(read_file(path), peer.padded());
    EXPECT_EQ(FindWindowA(kClass, kTitle), nullptr) << "the loop destroys its window";
    EXPECT_EQ(area()->progress_dialog, nullptr);
    EXPECT_EQ(area()->xfer_control & PORT_STOP_REQUESTED, 0u);
}

struct UserCancel {
    const char *what;
    void (*act)(HWND frame, HWND dialog);
};

TEST_F(WineWindowTest, UserEndsABlockingReceiveFromTheWindow) {
    const UserCancel cases[] = {
        {"CANCEL clicked", [](HWND, HWND dialog) { SendMessageA(GetDlgItem(dialog, IDCANCEL), BM_CLICK, 0, 0); }},
        {"Esc in a field",
         [](HWND, HWND dialog) { PostMessageA(GetDlgItem(dialog, IDC_BYTE_COUNT), WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"frame closed", [](HWND frame, HWND) { PostMessageA(frame, WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    for (const UserCancel &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::string path = (dir.path / "NEW.BIN").string();
        XmodemSender peer(kPeer, test_data(2000));
        ASSERT_EQ(FileTransferDialog(kPort, 1), 0);
        watch = Watch{};
        watch.path = path;
        watch.cancel_at_bytes = 384;
        watch.act = c.act;
        uint64_t start = clock_now_us();
        auto real_start = std::chrono::steady_clock::now();
        EXPECT_EQ(vornxfer_files(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), on_progress), XFER_CANCELED);
        clock_run_agents(100);  // the sender hears the cancel bytes
        EXPECT_TRUE(watch.acted);
        EXPECT_LE(watch.reports_after_act, 1) << "the stop is taken within a step or two";
        EXPECT_GE(watch.texts_checked, 3);
        EXPECT_FALSE(peer.finished());
        const std::string &heard = peer.heard();
        ASSERT_GE(heard.size(), 10u);
        EXPECT_EQ(heard.substr(heard.size() - 10), std::string(10, '\x18'));
        EXPECT_GE(clock_now_us() - start, 16000000u);
        EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(30));
        EXPECT_EQ(FindWindowA(kClass, kTitle), nullptr);
        EXPECT_EQ(area()->progress_dialog, nullptr);
        EXPECT_EQ(area()->xfer_control & PORT_STOP_REQUESTED, 0u);
    }
}

// ---- A long path in the Filename field -----------------------------------

// The field keeps the whole path as its text; when the path is longer than
// the field, the field shows its end, the file name.  Where the field
// starts: the index of the character at its left edge.
TEST_F(WineWindowTest, LongPathShowsItsFileName) {
    const std::string long_path =
        "C:\\TRANSFERS\\INCOMING FROM THE FIELD OFFICE\\2026\\DECEMBER\\WEEK 52\\REPORT_JAN.CSV";
    struct Case {
        std::string path;
        bool scrolled;
    } cases[] = {{"C:\\A.TXT", false}, {long_path, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Ftpcb record{};
        record.port = kPort;
        std::strcpy(record.filename, c.path.c_str());
        ASSERT_EQ(VornXferCreateDialog(&record), 0);
        HWND dialog = static_cast<HWND>(area()->progress_dialog);
        ASSERT_NE(dialog, nullptr);
        ASSERT_EQ(VornXferUpdateDialog(&record), 0);
        HWND field = GetDlgItem(dialog, IDC_FILENAME);
        EXPECT_EQ(text_of(dialog, IDC_FILENAME), c.path) << "the whole path is kept";
        RECT r{};
        GetClientRect(field, &r);
        LRESULT first = SendMessageA(field, EM_CHARFROMPOS, 0, MAKELPARAM(2, (r.bottom - r.top) / 2));
        LRESULT last = SendMessageA(field, EM_POSFROMCHAR, static_cast<WPARAM>(c.path.size() - 1), 0);
        if (c.scrolled) {
            EXPECT_GT(LOWORD(first), 0) << "the field scrolled away from the start";
            int x = static_cast<short>(LOWORD(last));
            EXPECT_GE(x, 0);
            EXPECT_LT(x, r.right) << "the last character of the name shows";
        } else {
            EXPECT_EQ(LOWORD(first), 0);
        }
        EXPECT_EQ(VornXferDestroyDialog(&record), 0);
        area()->xfer_control &= ~PORT_STOP_REQUESTED;
    }
}

// ---- The system's modal loops during a blocking transfer -----------------

// The user opens the File menu (Alt+F) or starts moving the frame with its
// system menu's Move while a receive runs: the system's menu or move loop
// runs inside the blocking loop's DispatchMessageA.  Reports must keep
// coming while it runs; after a few, the test ends the loop as the user
// would (the menu closed, Enter ends the move).  A thread timer ends it
// after five real seconds in any case, so a transfer that stood still shows
// as too few reports and a fired safety timer, not as a hang.
struct ModalWatch {
    bool move = false;
    bool hold = false;   // the user holds on past the end of the transfer
    HWND frame = nullptr;
    bool entered = false;
    bool ended = false;
    int reports_inside = 0;
    UINT_PTR safety = 0;
    bool safety_fired = false;
} modal_watch;

bool in_modal_loop() {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetCurrentThreadId(), &info)) return false;
    return (info.flags & (modal_watch.move ? GUI_INMOVESIZE : GUI_INMENUMODE)) != 0;
}

void end_modal_loop() {
    if (modal_watch.ended) return;
    modal_watch.ended = true;
    if (modal_watch.move)
        PostMessageA(modal_watch.frame, WM_KEYDOWN, VK_RETURN, 0);
    else
        EndMenu();
}

void CALLBACK modal_safety(HWND, UINT, UINT_PTR, DWORD) {
    if (!modal_watch.ended) modal_watch.safety_fired = true;
    end_modal_loop();
}

int32_t VORN_API on_modal_progress(int32_t, char *, int32_t byte_count, int32_t, int32_t, int32_t) {
    if (!modal_watch.entered && byte_count >= 256) {
        modal_watch.entered = true;
        modal_watch.frame = FindWindowA(kClass, kTitle);
        if (modal_watch.move)
            PostMessageA(modal_watch.frame, WM_SYSCOMMAND, SC_MOVE, 0);
        else
            PostMessageA(modal_watch.frame, WM_SYSCOMMAND, SC_KEYMENU, 'f');
        modal_watch.safety = SetTimer(nullptr, 0, 5000, modal_safety);
        return 0;
    }
    if (modal_watch.entered && !modal_watch.ended && in_modal_loop() && ++modal_watch.reports_inside >= 5 &&
        !modal_watch.hold)
        end_modal_loop();
    return 0;
}

TEST_F(WineWindowTest, ReceiveKeepsGoingWhileTheMenuIsOpenOrTheFrameMoves) {
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "frame moved" : "File menu open");
        ScratchDir dir;
        std::string path = (dir.path / "NEW.BIN").string();
        XmodemSender peer(kPeer, test_data(6000));
        ASSERT_EQ(FileTransferDialog(kPort, 1), 0);
        modal_watch = ModalWatch{};
        modal_watch.move = move;
        EXPECT_EQ(vornxfer_files(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), on_modal_progress), XFER_OK);
        if (modal_watch.safety) KillTimer(nullptr, modal_watch.safety);
        clock_run_agents(1000);
        EXPECT_TRUE(modal_watch.entered);
        EXPECT_GE(modal_watch.reports_inside, 5) << "blocks kept arriving inside the system's loop";
        EXPECT_TRUE(peer.finished());
        EXPECT_EQ(read_file(path), peer.padded());
        EXPECT_FALSE(modal_watch.safety_fired) << "the loop was ended by the test, not by the safety timer";
        EXPECT_EQ(FindWindowA(kClass, kTitle), nullptr);
    }
}

// The user still holds the File menu open, or still drags the frame, when
// the data is done: the library ends the system's loop itself, so the call
// returns at the end of the transfer, not when the user lets go (here: the
// safety timer five seconds on, which must not be what ended it).
TEST_F(WineWindowTest, CallReturnsAtTheEndWhileTheMenuIsHeldOrTheFrameMoves) {
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "frame moved" : "File menu open");
        ScratchDir dir;
        std::string path = (dir.path / "NEW.BIN").string();
        XmodemSender peer(kPeer, test_data(6000));
        ASSERT_EQ(FileTransferDialog(kPort, 1), 0);
        modal_watch = ModalWatch{};
        modal_watch.move = move;
        modal_watch.hold = true;
        EXPECT_EQ(vornxfer_files(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), on_modal_progress), XFER_OK);
        const bool still_in_loop = in_modal_loop();
        if (modal_watch.safety) KillTimer(nullptr, modal_watch.safety);
        clock_run_agents(1000);
        EXPECT_TRUE(modal_watch.entered);
        EXPECT_GE(modal_watch.reports_inside, 5) << "the transfer ran inside the system's loop";
        EXPECT_FALSE(modal_watch.safety_fired) << "the library ended the loop, not the safety timer";
        EXPECT_FALSE(still_in_loop);
        EXPECT_TRUE(peer.finished());
        EXPECT_EQ(read_file(path), peer.padded());
        EXPECT_EQ(FindWindowA(kClass, kTitle), nullptr);
    }
}

}  // namespace
