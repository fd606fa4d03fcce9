// Shared pieces of the interactive-layer tests: a simulated line on the
// virtual clock, a scripted TransferFiles for the loop, and a recorder for
// the progress callbacks.
#ifndef VORN_TESTS_UI_FIXTURE_H
#define VORN_TESTS_UI_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "port/xfer_port.h"
#include "ui/xfer_ui.h"
#include "vornxf32.h"
#include "xfer_protocols.h"

namespace ui_test {

constexpr int32_t kPort = 3;   // the end the transfer runs on
constexpr int32_t kPeer = 4;   // the far end
constexpr int32_t kNoPort = 61;

// Paths in the local syntax: base names are what follows the separator.
#ifdef _WIN32
#define UI_TEST_DIR "CDIR\\"
#else
#define UI_TEST_DIR "CDIR/"
#endif

inline PortRecord *port_record(int32_t port = kPort) { return xfer_getport(port); }
inline uint32_t &control(int32_t port = kPort) { return port_record(port)->xfer_area->xfer_control; }
inline HWND dialog_of(int32_t port = kPort) { return static_cast<HWND>(port_record(port)->xfer_area->progress_dialog); }

// Everything the far end of the line has received so far.
inline std::string drain_peer() {
    std::string out;
    PortStatus st{};
    while (port_getstatus(kPeer, &st) == 0 && st.rx_waiting > 0) {
        char buf[256];
        int32_t n = st.rx_waiting > 256 ? 256 : st.rx_waiting;
        if (port_read(kPeer, n, buf) != 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A port pair on the virtual clock; the defaults and the port bits are put
// back afterwards.
class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_set_virtual(1);
        ASSERT_EQ(port_open_simline(kPort, kPeer, nullptr), 0);
        ASSERT_NE(port_record(), nullptr);
        control() &= ~(PORT_SHOW_PROGRESS | PORT_STOP_REQUESTED);
    }
    void TearDown() override {
        SetXferParameters(PARAM_LINE_CHECK, 0);
        if (port_record()) FileTransferDialog(kPort, 0);
        port_close(kPort);
        port_close(kPeer);
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        clock_set_virtual(0);
    }
};

// One report as a callback saw it.
struct Report {
    int32_t name_changed;
    std::string base_name;
    int32_t byte_count, block_no, error_count, rate;
    bool operator==(const Report &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Report &r) {
    return os << "{" << r.name_changed << ", \"" << r.base_name << "\", " << r.byte_count << ", " << r.block_no
              << ", " << r.error_count << ", " << r.rate << "}";
}

// The steps of a scripted transfer: each changes the record and returns the
// step's status.  OP_INIT and OP_CLEANUP are counted.
struct Script {
    std::vector<std::function<int32_t(Ftpcb &)>> steps;
    size_t next = 0;
    int inits = 0;
    int cleanups = 0;
    std::vector<Report> reports;
    std::function<int32_t(const Report &, Ftpcb *)> on_report;  // answer of the callback
};

inline Script *script = nullptr;

inline int32_t VORN_API scripted_transfer(int32_t operation, int32_t port, int32_t direction, int32_t,
                                          const char *filename, Ftpcb *record) {
    switch (operation) {
    case OP_INIT:
        ++script->inits;
        std::strcpy(record->filename, filename);
        record->port = port;
        record->state = xfer_first_state(direction);
        record->status = XFER_RUNNING;
        record->file_handle = -1;
        return 0;
    case OP_STEP:
        if (script->next >= script->steps.size()) return record->status = XFER_OK;
        return record->status = script->steps[script->next++](*record);
    case OP_CLEANUP:
        ++script->cleanups;
        return 0;
    default:
        return -1;
    }
}

inline int32_t VORN_API record_report(int32_t name_changed, char *base_name, int32_t byte_count, int32_t block_no,
                                      int32_t error_count, int32_t rate) {
    Report r{name_changed, base_name, byte_count, block_no, error_count, rate};
    script->reports.push_back(r);
    return script->on_report ? script->on_report(r, nullptr) : 0;
}

inline int32_t VORN_API record_report_ex(int32_t name_changed, char *base_name, int32_t byte_count,
                                         int32_t block_no, int32_t error_count, int32_t rate, Ftpcb *record) {
    Report r{name_changed, base_name, byte_count, block_no, error_count, rate};
    script->reports.push_back(r);
    return script->on_report ? script->on_report(r, record) : 0;
}

// Runs the script through the loop on kPort.
inline int32_t run_script(Script &s, const char *name, bool ex = false, int32_t direction = DIR_RECEIVE) {
    script = &s;
    std::string path = name;
    int32_t r = xfer_runloop_with(scripted_transfer, kPort, direction, PROTO_XMODEM, path.data(),
                                  ex ? nullptr : record_report, ex ? record_report_ex : nullptr);
    script = nullptr;
    return r;
}

// A step that runs on: f changes the record.
inline std::function<int32_t(Ftpcb &)> running(std::function<void(Ftpcb &)> f) {
    return [f](Ftpcb &r) {
        f(r);
        return XFER_RUNNING;
    };
}

}  // namespace ui_test

#endif
