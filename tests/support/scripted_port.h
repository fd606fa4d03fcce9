// scripted_port.h - one record on one end of a simulated line, on the virtual
// clock, with the test playing the far end.
//
// The test pushes bytes into our receive queue, takes what we sent, and reads
// the counters of our port.  The line's queue capacities and rate are chosen
// per test: a small transmit queue on a slow line (with the clock kept still)
// gives exact "room" figures, an unlimited line delivers at once.
#ifndef VORN_TEST_SCRIPTED_PORT_H
#define VORN_TEST_SCRIPTED_PORT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "vornxf32.h"

namespace vorn_test {

class ScriptedPort {
public:
    static constexpr int32_t kOurPort = 51;
    static constexpr int32_t kFarPort = 52;
    static constexpr int32_t kClosedPort = 60;   // never opened by the fixture

    struct Options {
        int32_t rx_queue = 0;   // 0 = the library's default
        int32_t tx_queue = 0;
        uint32_t baud = 0;      // 0 = unlimited (delivers at once)
    };

    // What the byte layer did on our port since the fixture opened it; the
    // fixture's own status queries are not counted.
    struct Counters {
        uint32_t status_queries = 0;
        uint32_t reads = 0;          // calls with a count above 0
        uint32_t writes = 0;         // calls with a count above 0
        uint32_t bytes_written = 0;
        uint32_t purges = 0;
    };

    ScriptedPort() : ScriptedPort(Options{}) {}
    explicit ScriptedPort(const Options &options);
    ~ScriptedPort();
    ScriptedPort(const ScriptedPort &) = delete;
    ScriptedPort &operator=(const ScriptedPort &) = delete;

    bool ok() const { return open_result_ == 0; }
    // Zero-filled except port (kOurPort) and file_handle (-1).
    Ftpcb &record() { return record_; }

    // The far end sends bytes; returns when they wait in our receive queue.
    void push(const std::vector<uint8_t> &bytes);
    // The far end sends bytes ms of virtual time from now, while the code
    // under test waits: an agent of the clock writes them then (on an
    // unlimited line they arrive at that instant).
    void push_after(uint32_t ms, const std::vector<uint8_t> &bytes);
    // Everything that has arrived at the far end so far.
    std::vector<uint8_t> take();

    PortStatus ours();
    Counters counters();

    // Timers of the record: running for a long while, or already run out.
    static void arm(Timer &timer) { timer_start(18 * 3600, &timer); }
    static void expire(Timer &timer) { timer_start(0, &timer); }

    struct Delayed;

private:
    Ftpcb record_{};
    std::vector<std::unique_ptr<Delayed>> delayed_;
    int32_t open_result_ = -1;
    int32_t was_virtual_ = 0;
    uint32_t own_queries_ = 0;
};

}  // namespace vorn_test

#endif
