// The blocking loop: when it reports, what it reports, and every way a
// transfer is cancelled or stopped.
#include "support/tempdir.h"
#include "ui_fixture.h"
#include "xmodem_peer.h"

#include <chrono>
#include <fstream>
#include <iterator>

using namespace ui_test;

namespace {

const char kFirst[] = UI_TEST_DIR "CAT.BIN";
const char kSecond[] = UI_TEST_DIR "DOG.BIN";
const char kThird[] = UI_TEST_DIR "EMU.BIN";

using LoopTest = LineTest;

// The change rules over one scripted transfer of three files.
TEST_F(LoopTest, ReportsOnlyVisibleChangesAndStaysSilentAfterAFileIsDone) {
    Script s;
    bool done_bit_seen_by_next_step = true;
    s.steps = {
        running([](Ftpcb &) {}),                                        // 1: first report (name)
        running([](Ftpcb &) {}),                                        // 2: nothing changed
        running([](Ftpcb &r) { r.byte_count = 128; r.block_no = 1; }),  // 3: counters
        running([](Ftpcb &r) { r.retry_count = 1; }),                   // 4: a counter no report shows
        running([](Ftpcb &r) { r.byte_count = 256; r.flags |= XF_FILE_DONE; }),  // 5: file done, silent
        running([&](Ftpcb &r) {                                         // 6: still silent
            done_bit_seen_by_next_step = (r.flags & XF_FILE_DONE) != 0;
            r.block_no = 2;
            r.error_count = 1;
        }),
        running([](Ftpcb &r) { std::strcpy(r.filename, kSecond); r.byte_count = 0; }),  // 7: next file
        running([](Ftpcb &r) { std::strcpy(r.filename, kThird); r.flags |= XF_FILE_DONE; }),  // 8
        [](Ftpcb &) { return XFER_OK; },                                // 9: ends, nothing changed
    };
    EXPECT_EQ(run_script(s, kFirst), XFER_OK);
    const std::vector<Report> expected = {
        {-'C', "CAT.BIN", 0, 0, 0, 0},
        {0, "CAT.BIN", 128, 1, 0, 128 * 18},
        {0, "CAT.BIN", 128, 1, 0, 128 * 18},
        {'C' - 'D', "DOG.BIN", 0, 2, 1, 0},
        {'D' - 'E', "EMU.BIN", 0, 2, 1, 0},
    };
    EXPECT_EQ(s.reports, expected);
    EXPECT_FALSE(done_bit_seen_by_next_step) << "the loop clears XF_FILE_DONE after the step";
    EXPECT_EQ(s.next, s.steps.size());
    EXPECT_EQ(s.inits, 1);
    EXPECT_EQ(s.cleanups, 1);
}

// A file declined under the same name as the one finished before it is
// reported (XF_FILE_SKIPPED lifts the silence after a file), and so is the
// bit's going.
TEST_F(LoopTest, ReportsADeclinedFileEvenUnderTheSameName) {
    Script s;
    s.steps = {
        running([](Ftpcb &) {}),                                                  // 1: first report
        running([](Ftpcb &r) { r.byte_count = 10; r.flags |= XF_FILE_DONE; }),    // 2: done, silent
        running([](Ftpcb &r) { r.byte_count = 0; r.flags |= XF_FILE_SKIPPED; }),  // 3: declined
        running([](Ftpcb &) {}),                                                  // 4: nothing new
        running([](Ftpcb &r) { r.flags &= ~XF_FILE_SKIPPED; }),                   // 5: the next one
        [](Ftpcb &) { return XFER_OK; },
    };
    EXPECT_EQ(run_script(s, kFirst), XFER_OK);
    const std::vector<Report> expected = {
        {-'C', "CAT.BIN", 0, 0, 0, 0},
        {0, "CAT.BIN", 0, 0, 0, 0},
        {0, "CAT.BIN", 0, 0, 0, 0},
    };
    EXPECT_EQ(s.reports, expected);
}

struct RateCase {
    int32_t byte_count, start_offset, elapsed, rate;
};

TEST_F(LoopTest, RateIsBytesMovedPerTickTimesEighteenWithElapsedZeroAsOne) {
    const RateCase cases[] = {
        {36000, 0, 180, 3600},
        {1000, 0, 0, 18000},
        {1000, 400, 0, 10800},
        {100, 0, 7, 14 * 18},     // truncated before the product
        {100, 400, 7, -42 * 18},  // signed, toward zero
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.byte_count << " - " << c.start_offset << " in " << c.elapsed);
        Script s;
        s.steps = {[c](Ftpcb &r) {
            r.byte_count = c.byte_count;
            r.start_offset = c.start_offset;
            r.elapsed = c.elapsed;
            return XFER_OK;
        }};
        run_script(s, kFirst);
        ASSERT_EQ(s.reports.size(), 1u);
        EXPECT_EQ(s.reports[0].rate, c.rate);
    }
}

TEST_F(LoopTest, ExtendedCallbackGetsTheWorkingRecordAndNoCallbackAtAllIsFine) {
    Script s;
    Ftpcb *seen = nullptr;
    s.on_report = [&](const Report &, Ftpcb *record) {
        seen = record;
        EXPECT_STREQ(record->filename, kFirst);
        return 0;
    };
    s.steps = {running([](Ftpcb &r) { r.byte_count = 5; }), [](Ftpcb &) { return XFER_FILE_ERROR; }};
    EXPECT_EQ(run_script(s, kFirst, true), XFER_FILE_ERROR);
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(s.reports.size(), 1u);

    Script quiet;
    quiet.steps = {running([](Ftpcb &r) { r.byte_count = 5; }), running([](Ftpcb &r) { r.block_no = 9; })};
    script = &quiet;
    std::string path = kFirst;
    EXPECT_EQ(xfer_runloop_with(scripted_transfer, kPort, DIR_RECEIVE, 0, path.data(), nullptr, nullptr), XFER_OK);
    script = nullptr;
    EXPECT_EQ(quiet.next, 2u);
    EXPECT_EQ(quiet.cleanups, 1);
}

// The far end of the line as a clock agent: it notes when the first byte
// arrives (the scripted steps themselves take no time).
struct ArrivalWatch {
    uint64_t first_us = 0;
    std::string bytes;
    int32_t id;
    ArrivalWatch() { id = clock_add_agent(&ArrivalWatch::step, this); }
    ~ArrivalWatch() { clock_remove_agent(id); }
    static int32_t VORN_API step(void *context) {
        auto *self = static_cast<ArrivalWatch *>(context);
        std::string got = drain_peer();
        if (!got.empty() && self->bytes.empty()) self->first_us = clock_now_us();
        self->bytes += got;
        clock_sleep(1);
        return 1;
    }
};

// A callback that asks for a cancel: fifteen seconds, ten CAN bytes, one
// second, status 5, all on the virtual clock.
TEST_F(LoopTest, CallbackCancelSendsTheCancelSequenceAndReturnsCanceled) {
    for (bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "ProgressCallbackEx" : "ProgressCallback");
        Script s;
        s.on_report = [](const Report &r, Ftpcb *) { return r.byte_count == 128 ? 1 : 0; };
        s.steps = {running([](Ftpcb &) {}), running([](Ftpcb &r) { r.byte_count = 128; }),
                   running([](Ftpcb &r) { r.byte_count = 256; })};
        ArrivalWatch watch;
        uint64_t start = clock_now_us();
        auto real_start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_script(s, kFirst, ex), XFER_CANCELED);
        EXPECT_EQ(s.next, 2u) << "no step after the cancel";
        EXPECT_EQ(s.cleanups, 1);
        EXPECT_EQ(clock_now_us() - start, 16000000u);
        EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
        EXPECT_EQ(watch.bytes + drain_peer(), std::string(10, '\x18'));
        // The cancel bytes go out after the fifteen seconds, not before.
        EXPECT_GE(watch.first_us - start, 15000000u);
        EXPECT_LE(watch.first_us - start, 15001000u);
        EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
    }
}

// A cancel that comes with the step that ended the transfer changes nothing:
// the engine's status stands, a finished peer gets no cancel bytes, the
// stop request is dropped, and the step takes no message: a WM_QUIT posted
// meanwhile is left for the caller's own loop.
TEST_F(LoopTest, CancelInTheFinalStepKeepsTheEngineStatus) {
    for (int32_t final_status : {XFER_OK, XFER_FAILED, XFER_CANCELED}) {
        SCOPED_TRACE(final_status);
        Script s;
        s.on_report = [](const Report &, Ftpcb *) { return 1; };
        s.steps = {[final_status](Ftpcb &r) {
            r.byte_count = 1;
            control() |= PORT_STOP_REQUESTED;
            PostQuitMessage(7);
            return final_status;
        }};
        uint64_t start = clock_now_us();
        EXPECT_EQ(run_script(s, kFirst), final_status);
        EXPECT_EQ(clock_now_us() - start, 0u);
        EXPECT_EQ(drain_peer(), "");
        EXPECT_EQ(s.reports.size(), 1u);
        EXPECT_EQ(s.cleanups, 1);
        EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
        MSG msg{};
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
        EXPECT_EQ(msg.wParam, 7u);
    }
}

// Messages of the calling thread: WM_QUIT and WM_COMMAND with the whole
// wParam 2 cancel and are consumed; any other message is dispatched.
LRESULT CALLBACK probe_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
std::vector<std::pair<UINT, WPARAM>> probe_seen;

LRESULT CALLBACK probe_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COMMAND || message == WM_USER) probe_seen.emplace_back(message, wparam);
    return DefWindowProcA(window, message, wparam, lparam);
}

HWND make_probe() {
    static bool registered = false;
    if (!registered) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = probe_proc;
        wc.lpszClassName = "VornUiTestProbe";
        wc.hInstance = nullptr;
        registered = RegisterClassA(&wc) != 0;
    }
    return CreateWindowExA(0, "VornUiTestProbe", "probe", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// Steps between two looks at the queue when no time passes: with the window
// shown (and the steps neither wait nor report), and without it.
constexpr uint32_t kLookEvery = 8;
constexpr uint32_t kLookEveryAlone = 64;

struct MessageCase {
    const char *what;
    bool quit;            // PostQuitMessage instead of a posted message
    bool to_probe;        // posted to the probe window, else to the thread
    UINT message;
    WPARAM wparam;
    bool cancels;
};

TEST_F(LoopTest, QuitAndCancelCommandFromTheQueueCancelOtherMessagesAreDispatched) {
    const MessageCase cases[] = {
        {"WM_QUIT", true, false, WM_QUIT, 0, true},
        {"WM_COMMAND 2 to a window", false, true, WM_COMMAND, 2, true},
        {"WM_COMMAND 2 to the thread", false, false, WM_COMMAND, 2, true},
        {"WM_COMMAND 0x10002", false, true, WM_COMMAND, 0x10002, false},
        {"WM_COMMAND 1", false, true, WM_COMMAND, 1, false},
        {"WM_USER", false, true, WM_USER, 2, false},
    };
    HWND probe = make_probe();
    ASSERT_NE(probe, nullptr);
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.what);
        probe_seen.clear();
        Script s;
        s.steps = {running([&c, probe](Ftpcb &) {
            if (c.quit)
                PostQuitMessage(0);
            else
                PostMessageA(c.to_probe ? probe : nullptr, c.message, c.wparam, 0);
        })};
        for (uint32_t i = 0; i < kLookEveryAlone; ++i)
            s.steps.push_back(running([](Ftpcb &r) { r.byte_count = 1; }));
        int32_t result = run_script(s, kFirst);
        MSG msg;
        bool left = PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != 0;
        EXPECT_FALSE(left) << "the message is taken by the loop";
        if (c.cancels) {
            EXPECT_EQ(result, XFER_CANCELED);
            EXPECT_EQ(s.next, kLookEveryAlone) << "the first look, after the first few dozen steps";
            EXPECT_TRUE(probe_seen.empty());
            EXPECT_EQ(drain_peer(), std::string(10, '\x18'));
        } else {
            EXPECT_EQ(result, XFER_OK);
            ASSERT_EQ(probe_seen.size(), 1u);
            EXPECT_EQ(probe_seen[0], std::make_pair(c.message, c.wparam));
        }
    }
    DestroyWindow(probe);
}

// With the window shown the loop takes one message after every step that
// reported; without it a report alone is no reason to look, and while no
// time passes the queue is looked at every 64th step.  Either way a queue
// that fills faster than the transfer steps is drained one message a look,
// in order.
TEST_F(LoopTest, TakesOneMessageALookAndLooksAfterReportsOnlyWithTheWindow) {
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "window shown" : "no window");
        HWND probe = make_probe();
        ASSERT_NE(probe, nullptr);
        probe_seen.clear();
        if (shown) FileTransferDialog(kPort, 1);
        std::vector<size_t> seen_before_step;
        auto note = [&](Ftpcb &r) {
            seen_before_step.push_back(probe_seen.size());
            r.byte_count += 1;
        };
        Script s;
        s.steps = {running([&](Ftpcb &r) {
            note(r);
            for (WPARAM w = 10; w < 13; ++w) PostMessageA(probe, WM_USER, w, 0);
        })};
        const uint32_t steps = 3 * kLookEveryAlone + 1;
        for (uint32_t i = 1; i < steps; ++i) s.steps.push_back(running(note));
        EXPECT_EQ(run_script(s, kFirst), XFER_OK);
        FileTransferDialog(kPort, 0);
        ASSERT_EQ(seen_before_step.size(), steps);
        if (shown) {
            EXPECT_EQ(std::vector<size_t>(seen_before_step.begin(), seen_before_step.begin() + 4),
                      (std::vector<size_t>{0, 1, 2, 3}));
        } else {
            EXPECT_EQ(seen_before_step[kLookEveryAlone - 1], 0u);
            EXPECT_EQ(seen_before_step[kLookEveryAlone], 1u);
            EXPECT_EQ(seen_before_step[2 * kLookEveryAlone], 2u);
            EXPECT_EQ(seen_before_step[3 * kLookEveryAlone], 3u);
        }
        ASSERT_EQ(probe_seen.size(), 3u);
        for (WPARAM w = 10; w < 13; ++w) EXPECT_EQ(probe_seen[w - 10].second, w);
        DestroyWindow(probe);
    }
}

// Without the window the queue is looked at once a couple of milliseconds
// have passed since the last look: after a step that waited long, or one
// that took its time otherwise, but not after a short wait.
TEST_F(LoopTest, WithoutTheWindowTheQueueIsLookedAtWhenAWhileHasPassed) {
    struct Case {
        const char *what;
        bool waits;
        uint32_t takes_ms;   // of the clock, by the second step
        bool looks;          // after the second step
    } cases[] = {
        {"a long wait", true, 5, true},
        {"a short wait", true, 1, false},
        {"a long step", false, 5, true},
        {"a short step", false, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HWND probe = make_probe();
        ASSERT_NE(probe, nullptr);
        probe_seen.clear();
        std::vector<size_t> seen_before_step;
        auto note = [&](Ftpcb &) { seen_before_step.push_back(probe_seen.size()); };
        Script s;
        s.steps = {running([&](Ftpcb &r) {
                       note(r);
                       PostMessageA(probe, WM_USER, 10, 0);
                   }),
                   running([&](Ftpcb &r) {
                       note(r);
                       clock_sleep(c.takes_ms);
                       if (c.waits) r.port_status.idle_waits += 1;
                   }),
                   running(note)};
        EXPECT_EQ(run_script(s, kFirst), XFER_OK);
        const size_t after = c.looks ? 1 : 0;
        EXPECT_EQ(seen_before_step, (std::vector<size_t>{0, 0, after}));
        MSG left;
        while (PeekMessageA(&left, nullptr, 0, 0, PM_REMOVE)) {
        }
        DestroyWindow(probe);
    }
}

TEST_F(LoopTest, StopRequestOfThePortCancelsAndAnOldOneIsClearedAtTheStart) {
    control() |= PORT_STOP_REQUESTED;  // left from before: not this transfer's
    Script s;
    s.steps = {running([](Ftpcb &) { EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u); }),
               running([](Ftpcb &) { control() |= PORT_STOP_REQUESTED; }),
               running([](Ftpcb &r) { r.byte_count = 9; })};
    EXPECT_EQ(run_script(s, kFirst), XFER_CANCELED);
    EXPECT_EQ(s.next, 2u);
    EXPECT_EQ(drain_peer(), std::string(10, '\x18'));
    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
}

TEST_F(LoopTest, LineCheckStopsWithoutCancelSequence) {
    SetXferParameters(PARAM_LINE_CHECK, 1);
    uint8_t &line = port_record()->line_status;
    const uint8_t saved = line;

    // The line is down from the start: no step, no report.
    line = static_cast<uint8_t>(saved & ~LINE_OK);
    Script s;
    s.steps = {running([](Ftpcb &r) { r.byte_count = 1; })};
    EXPECT_EQ(run_script(s, kFirst), XFER_STOPPED);
    EXPECT_EQ(s.next, 0u);
    EXPECT_TRUE(s.reports.empty());
    EXPECT_EQ(s.cleanups, 1);

    // It goes down during the transfer.
    line = static_cast<uint8_t>(saved | LINE_OK);
    Script t;
    t.steps = {running([](Ftpcb &) {}),
               running([&line](Ftpcb &) { line = static_cast<uint8_t>(line & ~LINE_OK); }),
               running([](Ftpcb &r) { r.byte_count = 1; })};
    uint64_t start = clock_now_us();
    EXPECT_EQ(run_script(t, kFirst), XFER_STOPPED);
    EXPECT_EQ(t.next, 2u);
    EXPECT_EQ(t.cleanups, 1);
    EXPECT_EQ(clock_now_us() - start, 0u);
    EXPECT_EQ(drain_peer(), "");

    // With the check off, a line without LINE_OK is not looked at.
    SetXferParameters(PARAM_LINE_CHECK, 0);
    Script u;
    u.steps = {running([](Ftpcb &r) { r.byte_count = 1; })};
    EXPECT_EQ(run_script(u, kFirst), XFER_OK);
    EXPECT_EQ(u.next, 1u);
    line = saved;
}

TEST_F(LoopTest, UnknownPortGivesCanceledWithoutInit) {
    Script s;
    script = &s;
    std::string path = kFirst;
    EXPECT_EQ(xfer_runloop_with(scripted_transfer, kNoPort, DIR_RECEIVE, 0, path.data(), record_report, nullptr),
              XFER_CANCELED);
    script = nullptr;
    EXPECT_EQ(s.inits, 0);
    EXPECT_EQ(vornxfer_files(kNoPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), nullptr), XFER_CANCELED);
    EXPECT_EQ(vornxfer_sfiles(kNoPort, DIR_SEND, PROTO_XMODEM, path.data(), nullptr), XFER_CANCELED);
}

// The exported door over the real entry points and the XMODEM receiver,
// with a sender at the far end: the reports follow the blocks, the first
// one names the file, and the file arrives whole.
TEST_F(LoopTest, ExportedDoorRunsARealReceiveAndReportsItsBlocks) {
    vorn_test::TempDir dir;
    std::string path = dir.file("NEW.BIN");
    std::string data;
    for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 1);
    XmodemSender peer(kPeer, data);
    Script s;
    script = &s;
    EXPECT_EQ(vornxfer_files(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), record_report), XFER_OK);
    script = nullptr;
    clock_run_agents(1000);  // the sender takes the last ACK
    EXPECT_TRUE(peer.finished());
    ASSERT_FALSE(s.reports.empty());
    EXPECT_EQ(s.reports[0].name_changed, -static_cast<int32_t>(static_cast<signed char>(path[0])));
    EXPECT_EQ(s.reports[0].base_name, "NEW.BIN");
    std::vector<int32_t> counts;
    for (const Report &r : s.reports) {
        EXPECT_EQ(r.base_name, "NEW.BIN");
        if (counts.empty() || counts.back() != r.byte_count) counts.push_back(r.byte_count);
    }
    if (!counts.empty() && counts.front() == 0) counts.erase(counts.begin());
    EXPECT_EQ(counts, (std::vector<int32_t>{128, 256, 384}));
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, peer.padded());
    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
}

// The exported doors over the real entry points: a receive whose first
// report cancels ends with 5 and ten CAN bytes as the line's last bytes,
// whatever the engine sent before.
int32_t VORN_API cancel_at_once(int32_t, char *, int32_t, int32_t, int32_t, int32_t) { return 1; }
int32_t VORN_API cancel_at_once_ex(int32_t name_changed, char *, int32_t, int32_t, int32_t, int32_t, Ftpcb *record) {
    return name_changed != 0 && record != nullptr;
}

TEST_F(LoopTest, ExportedDoorsCancelARealReceive) {
    vorn_test::TempDir dir;  // a receive goes into a directory that exists
    std::string path = dir.file("CAT.BIN");
    EXPECT_EQ(vornxfer_files(kPort, DIR_RECEIVE, PROTO_XMODEM, path.data(), cancel_at_once), XFER_CANCELED);
    std::string line = drain_peer();
    ASSERT_GE(line.size(), 10u);
    EXPECT_EQ(line.substr(line.size() - 10), std::string(10, '\x18'));
    EXPECT_EQ(vornxfer_sfiles(kPort, DIR_RECEIVE, PROTO_YMODEM, path.data(), cancel_at_once_ex), XFER_CANCELED);
    line = drain_peer();
    ASSERT_GE(line.size(), 10u);
    EXPECT_EQ(line.substr(line.size() - 10), std::string(10, '\x18'));
}

}  // namespace
