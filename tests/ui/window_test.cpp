// The "Transfer Statistics" window: on POSIX the headless window system, on
// Windows the real one.
#include "ui_fixture.h"
#include "ui/dialog_controls.h"

#include <chrono>

using namespace ui_test;

namespace {

const char kClass[] = "VornXferWClass";
const char kTitle3[] = "Transfer Statistics <Port 3>";

std::string text_of(HWND dialog, int id) {
    char buf[300] = "?";
    GetDlgItemTextA(dialog, id, buf, sizeof buf);
    return buf;
}

class WindowTest : public LineTest {
protected:
    void SetUp() override {
        LineTest::SetUp();
        std::memset(&record, 0, sizeof record);
        record.port = kPort;
        std::strcpy(record.filename, UI_TEST_DIR "CAT.BIN");
    }
    void TearDown() override {
        if (dialog_of()) VornXferDestroyDialog(&record);
        LineTest::TearDown();
    }
    Ftpcb record;
};

TEST_F(WindowTest, CreateMakesTheTitledFrameAroundTheDialogAndDestroyTakesBoth) {
    ASSERT_EQ(VornXferCreateDialog(&record), 0);
    HWND dialog = dialog_of();
    ASSERT_NE(dialog, nullptr);
    HWND frame = FindWindowA(kClass, kTitle3);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(GetParent(dialog), frame);
    EXPECT_EQ(GetWindowLongPtrA(frame, XFER_WORD_RECORD), reinterpret_cast<LONG_PTR>(&record));
    EXPECT_EQ(GetWindowLongPtrA(frame, XFER_WORD_DIALOG), reinterpret_cast<LONG_PTR>(dialog));
    EXPECT_TRUE(IsWindowVisible(dialog));
    EXPECT_EQ(text_of(dialog, IDCANCEL), "CANCEL");
    for (int id : {IDC_FILENAME, IDC_BYTE_COUNT, IDC_ERROR_COUNT, IDC_RATE, IDC_FILE_SIZE})
        EXPECT_NE(GetDlgItem(dialog, id), nullptr) << id;

    // The frame is the window whose client area is the dialog: its border,
    // caption and menu bar come on top of the dialog's size.
    RECT f{}, d{};
    GetWindowRect(frame, &f);
    GetWindowRect(dialog, &d);
    RECT want{0, 0, d.right - d.left, d.bottom - d.top};
    ASSERT_TRUE(AdjustWindowRectEx(&want, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, TRUE, 0));
    EXPECT_EQ(f.right - f.left, want.right - want.left);
    EXPECT_EQ(f.bottom - f.top, want.bottom - want.top);
    EXPECT_GT(f.right - f.left, d.right - d.left) << "the border is not left out";
    EXPECT_GT(f.bottom - f.top, d.bottom - d.top + GetSystemMetrics(SM_CYCAPTION) + GetSystemMetrics(SM_CYMENU));

    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
    EXPECT_EQ(VornXferDestroyDialog(&record), 0);
    EXPECT_EQ(dialog_of(), nullptr);
    EXPECT_FALSE(IsWindow(frame));
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(FindWindowA(kClass, kTitle3), nullptr);
    EXPECT_NE(control() & PORT_STOP_REQUESTED, 0u) << "destroying the window requests a stop";

    // A second window in the same process: the class is not registered
    // again (that would fail and give -1).
    ASSERT_EQ(VornXferCreateDialog(&record), 0);
    EXPECT_NE(dialog_of(), nullptr);
    EXPECT_NE(FindWindowA(kClass, kTitle3), nullptr);
}

struct UpdateCase {
    const char *what;
    int32_t state;
    uint32_t file_size, found_size;
    int32_t byte_count, start_offset, elapsed, error_count;
    const char *size_text, *rate_text;
};

TEST_F(WindowTest, UpdateShowsTheFieldsOfTheRecord) {
    const UpdateCase cases[] = {
        {"send shows the file found", 40, 7, 5000, 36000, 0, 180, 3, "5000", "3600"},
        {"receive shows the announced size", 0, 7000, 5, 36000, 0, 0, 0, "7000", ""},
        {"receive before a header", 12, 0, 5, 300, 100, 40, 1, "0", "90"},
        {"no rate over the first ticks", 12, 0, 5, 300, 100, 2, 1, "0", ""},
        {"a rate from two seconds on", 12, 0, 5, 3700, 100, XFER_RATE_MIN_TICKS, 1, "0", "1800"},
    };
    ASSERT_EQ(VornXferCreateDialog(&record), 0);
    HWND dialog = dialog_of();
    ASSERT_NE(dialog, nullptr);
    for (const UpdateCase &c : cases) {
        SCOPED_TRACE(c.what);
        record.state = c.state;
        record.file_size = c.file_size;
        record.find.found_size = c.found_size;
        record.byte_count = c.byte_count;
        record.start_offset = c.start_offset;
        record.elapsed = c.elapsed;
        record.error_count = c.error_count;
        EXPECT_EQ(VornXferUpdateDialog(&record), 0);
        EXPECT_EQ(text_of(dialog, IDC_FILE_SIZE), c.size_text);
        EXPECT_EQ(text_of(dialog, IDC_FILENAME), UI_TEST_DIR "CAT.BIN") << "the whole path";
        EXPECT_EQ(text_of(dialog, IDC_BYTE_COUNT), std::to_string(c.byte_count));
        EXPECT_EQ(text_of(dialog, IDC_ERROR_COUNT), std::to_string(c.error_count));
        EXPECT_EQ(text_of(dialog, IDC_RATE), c.rate_text);
    }
    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
}

// Every way the user ends or cancels the window only requests the stop;
// closing the frame also takes the window away.
struct CloseCase {
    const char *what;
    void (*act)(HWND frame, HWND dialog);
    bool window_stays;
};

TEST_F(WindowTest, UserActionsRequestAStop) {
    const CloseCase cases[] = {
        {"frame closed", [](HWND frame, HWND) { SendMessageA(frame, WM_CLOSE, 0, 0); }, false},
        {"frame destroyed", [](HWND frame, HWND) { DestroyWindow(frame); }, false},
        {"CANCEL clicked", [](HWND, HWND dialog) { SendDlgItemMessageA(dialog, IDCANCEL, BM_CLICK, 0, 0); }, true},
        {"menu C&LOSE", [](HWND frame, HWND) { SendMessageA(frame, WM_COMMAND, IDM_CLOSE, 0); }, true},
        {"dialog WM_CLOSE", [](HWND, HWND dialog) { SendMessageA(dialog, WM_CLOSE, 0, 0); }, true},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(c.what);
        control() &= ~PORT_STOP_REQUESTED;
        ASSERT_EQ(VornXferCreateDialog(&record), 0);
        HWND dialog = dialog_of();
        ASSERT_NE(dialog, nullptr);
        HWND frame = GetParent(dialog);
        c.act(frame, dialog);
        EXPECT_NE(control() & PORT_STOP_REQUESTED, 0u);
        EXPECT_EQ(IsWindow(frame) != 0, c.window_stays);
        EXPECT_EQ(dialog_of() != nullptr, c.window_stays);
        EXPECT_EQ(VornXferDestroyDialog(&record), 0);
        EXPECT_EQ(dialog_of(), nullptr);
        EXPECT_FALSE(IsWindow(frame));
    }
}

TEST_F(WindowTest, WithoutAWindowUpdateAndDestroyDoNothingAndUnknownPortsFail) {
    EXPECT_EQ(VornXferUpdateDialog(&record), 0);
    EXPECT_EQ(VornXferDestroyDialog(&record), 0);
    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);

    Ftpcb stranger{};
    stranger.port = kNoPort;
    EXPECT_EQ(VornXferCreateDialog(&stranger), -1);
    EXPECT_EQ(VornXferUpdateDialog(&stranger), -1);
    EXPECT_EQ(VornXferDestroyDialog(&stranger), -1);
    EXPECT_EQ(FileTransferDialog(kNoPort, 1), -1);

    EXPECT_EQ(FileTransferDialog(kPort, 1), 0);
    EXPECT_NE(control() & PORT_SHOW_PROGRESS, 0u);
    EXPECT_EQ(dialog_of(), nullptr) << "switching on creates nothing";
    EXPECT_EQ(FileTransferDialog(kPort, 0), 0);
    EXPECT_EQ(control() & PORT_SHOW_PROGRESS, 0u);
}

// The loop with the window switched on: created at the start, updated after
// the reports, destroyed at the end, even when the display was switched off
// meanwhile.
TEST_F(WindowTest, LoopShowsUpdatesAndDestroysItsWindow) {
    FileTransferDialog(kPort, 1);
    Script s;
    std::string seen_bytes;
    s.steps = {running([](Ftpcb &r) { r.byte_count = 1800; r.elapsed = 36; }),
               running([&](Ftpcb &r) {
                   HWND dialog = dialog_of();
                   ASSERT_NE(dialog, nullptr);
                   EXPECT_EQ(FindWindowA(kClass, kTitle3), GetParent(dialog));
                   seen_bytes = text_of(dialog, IDC_BYTE_COUNT);
                   EXPECT_EQ(text_of(dialog, IDC_RATE), "900");
                   FileTransferDialog(kPort, 0);
                   r.byte_count = 2048;
               }),
               running([&](Ftpcb &) { EXPECT_EQ(text_of(dialog_of(), IDC_BYTE_COUNT), "1800"); })};
    EXPECT_EQ(run_script(s, UI_TEST_DIR "CAT.BIN"), XFER_OK);
    EXPECT_EQ(seen_bytes, "1800");
    EXPECT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(dialog_of(), nullptr);
    EXPECT_EQ(FindWindowA(kClass, kTitle3), nullptr);
    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
}

TEST_F(WindowTest, ClosingTheWindowDuringALoopCancelsIt) {
    FileTransferDialog(kPort, 1);
    Script s;
    s.steps = {running([](Ftpcb &) { SendMessageA(GetParent(dialog_of()), WM_CLOSE, 0, 0); }),
               running([](Ftpcb &r) { r.byte_count = 1; })};
    EXPECT_EQ(run_script(s, UI_TEST_DIR "CAT.BIN"), XFER_CANCELED);
    EXPECT_EQ(s.next, 1u);
    EXPECT_EQ(drain_peer(), std::string(10, '\x18'));
    EXPECT_EQ(FindWindowA(kClass, kTitle3), nullptr);
    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
}

// Messages of the window go through the dialog manager: Esc in a field and
// a command whose low word is IDCANCEL (a notification in the high word, so
// the loop itself does not take it) reach the dialog, which requests the stop.
struct DialogMessageCase {
    const char *what;
    void (*post)(HWND dialog);
};

TEST_F(WindowTest, DialogMessagesFromTheQueueCancelThroughTheStopRequest) {
    const DialogMessageCase cases[] = {
        {"Esc in the filename field",
         [](HWND dialog) { PostMessageA(GetDlgItem(dialog, IDC_FILENAME), WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"WM_COMMAND 0x10002", [](HWND dialog) { PostMessageA(dialog, WM_COMMAND, 0x10002, 0); }},
    };
    FileTransferDialog(kPort, 1);
    for (const DialogMessageCase &c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.steps = {running([&c](Ftpcb &) { c.post(dialog_of()); }), running([](Ftpcb &) {}),
                   running([](Ftpcb &r) { r.byte_count = 1; })};
        EXPECT_EQ(run_script(s, UI_TEST_DIR "CAT.BIN"), XFER_CANCELED);
        EXPECT_LE(s.next, 2u);
        EXPECT_EQ(FindWindowA(kClass, kTitle3), nullptr);
        EXPECT_EQ(drain_peer(), std::string(10, '\x18'));
    }
}

// ---- The system's modal loops -------------------------------------------

// Holding the frame's menu open or dragging the frame runs a modal loop of
// the system inside the blocking loop's DispatchMessageA: it dispatches
// messages but takes no step.  A window of the test plays such a loop when
// its message is dispatched: it tells the frame the loop begins, dispatches
// messages until the transfer has taken the steps asked for, has ended, or
// its time is up, and tells the frame the loop is over.  A case that must
// see no more steps waits 200 ms (twenty periods of the frame's timer);
// the others end as soon as their steps came, within two seconds.
struct ModalPlay {
    UINT enter, exit;
    size_t steps_wanted;     // steps to see inside the loop
    int wait_ms;             // at most
    size_t steps_inside = 0;
    bool timer_left = false; // a frame timer still due after the loop
};
ModalPlay *modal = nullptr;
const UINT kPlayModal = WM_USER + 7;

void play_modal_loop() {
    HWND frame = GetParent(dialog_of());
    ASSERT_NE(frame, nullptr);
    SendMessageA(frame, modal->enter, 0, 0);
    const size_t start = script->next;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(modal->wait_ms);
    MSG msg;
    // Looked for, not waited for: once the transfer is over the frame stops
    // its timer and nothing more may come.
    while (script->next - start < modal->steps_wanted && script->next < script->steps.size() &&
           std::chrono::steady_clock::now() < deadline) {
        if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) continue;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    modal->steps_inside = script->next - start;
    SendMessageA(frame, modal->exit, 0, 0);
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * XFER_MODAL_TIMER_MS);
    while (std::chrono::steady_clock::now() < settle) {
    }
    modal->timer_left = PeekMessageA(&msg, frame, WM_TIMER, WM_TIMER, PM_NOREMOVE) != FALSE;
}

LRESULT CALLBACK modal_player(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kPlayModal) {
        play_modal_loop();
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

HWND make_modal_player() {
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = modal_player;
        wc.lpszClassName = "VornUiTestModal";
        registered = RegisterClassA(&wc) != 0;
    }
    return CreateWindowExA(0, "VornUiTestModal", "modal", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

struct ModalCase {
    const char *what;
    UINT enter, exit;
    size_t steps_after_entry;  // scripted steps after the one that enters the loop
    size_t steps_wanted;
    int wait_ms;
    bool cancel_inside;        // the callback answers "cancel" to the first report inside
    bool from_callback;        // the loop runs inside the callback (a message box), not from the queue
    int32_t status;
    size_t steps_inside;
};

TEST_F(WindowTest, TransferKeepsSteppingWhileAModalLoopRuns) {
    const ModalCase cases[] = {
        {"menu held open", WM_ENTERMENULOOP, WM_EXITMENULOOP, 8, 4, 2000, false, false, XFER_OK, 4},
        {"frame dragged", WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE, 8, 4, 2000, false, false, XFER_OK, 4},
        {"transfer ends inside the loop", WM_ENTERSIZEMOVE, WM_EXITSIZEMOVE, 3, 100, 2000, false, false, XFER_OK, 3},
        {"callback cancels inside the loop", WM_ENTERMENULOOP, WM_EXITMENULOOP, 8, 100, 200, true, false,
         XFER_CANCELED, 1},
        {"a callback's own modal loop takes no step", WM_ENTERMENULOOP, WM_EXITMENULOOP, 8, 2, 200, false, true,
         XFER_OK, 0},
    };
    HWND player = make_modal_player();
    ASSERT_NE(player, nullptr);
    FileTransferDialog(kPort, 1);
    for (const ModalCase &c : cases) {
        SCOPED_TRACE(c.what);
        ModalPlay play{c.enter, c.exit, c.steps_wanted, c.wait_ms};
        modal = &play;
        Script s;
        s.steps.push_back(running([&](Ftpcb &r) {
            if (!c.from_callback) PostMessageA(player, kPlayModal, 0, 0);
            r.byte_count = 1;
        }));
        for (size_t i = 0; i < c.steps_after_entry; ++i)
            s.steps.push_back(running([](Ftpcb &r) { r.byte_count += 128; }));
        bool played = false;
        s.on_report = [&](const Report &, Ftpcb *) -> int32_t {
            if (c.from_callback && !played) {
                played = true;
                play_modal_loop();
                return 0;
            }
            return c.cancel_inside && s.next > 1 ? 1 : 0;
        };
        EXPECT_EQ(run_script(s, UI_TEST_DIR "CAT.BIN"), c.status);
        EXPECT_EQ(play.steps_inside, c.steps_inside);
        EXPECT_FALSE(play.timer_left) << "the frame's timer ends with the modal loop";
        EXPECT_EQ(s.cleanups, 1);
        if (c.status == XFER_OK) {
            EXPECT_EQ(s.next, s.steps.size()) << "every step taken once";
            EXPECT_EQ(s.reports.size(), s.steps.size()) << "the steps inside the loop were reported too";
        } else {
            EXPECT_EQ(s.next, 2u) << "no step after the cancel answer";
            EXPECT_EQ(drain_peer(), std::string(10, '\x18'));
        }
        EXPECT_EQ(FindWindowA(kClass, kTitle3), nullptr);
    }
    modal = nullptr;
    DestroyWindow(player);
}

}  // namespace
