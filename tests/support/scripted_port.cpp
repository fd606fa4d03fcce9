// scripted_port.cpp - see scripted_port.h.
#include "support/scripted_port.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace vorn_test {

// Held through a unique_ptr in delayed_, because its address is the agent's context and must stay
// put when the vector grows.
struct ScriptedPort::Delayed {
    std::vector<uint8_t> bytes;
    uint64_t due_us = 0;
    int32_t agent = 0;
};

namespace {

int32_t VORN_API delayed_step(void *context) {
    auto *d = static_cast<ScriptedPort::Delayed *>(context);
    const uint64_t now = clock_now_us();
    if (now < d->due_us) {
        // Rounded up to whole milliseconds: 1500 us left sleeps 2 ms. Rounding down would turn the
        // last part of a millisecond into sleeps of 0.
        clock_sleep(static_cast<uint32_t>((d->due_us - now + 999) / 1000));
        return 1;
    }
    if (port_write(ScriptedPort::kFarPort, static_cast<int32_t>(d->bytes.size()), d->bytes.data()) != 0)
        ADD_FAILURE() << "delayed bytes could not be sent";
    return 0;
}

}  // namespace

ScriptedPort::ScriptedPort(const Options &options) {
    // The clock mode found here is put back by the destructor, and both ports are closed first in
    // case an earlier user left them open.
    was_virtual_ = clock_is_virtual();
    clock_set_virtual(1);
    port_close(kOurPort);
    port_close(kFarPort);
    SimLineConfig line{};
    line.baud = options.baud;
    line.rx_queue = options.rx_queue;
    line.tx_queue = options.tx_queue;
    open_result_ = port_open_simline(kOurPort, kFarPort, &line);
    if (open_result_ != 0) ADD_FAILURE() << "port_open_simline: " << open_result_;
    record_.port = kOurPort;
    // The record is zero-filled, and 0 could pass for a real handle, so both handles are set to
    // -1.
    record_.file_handle = -1;
    record_.find.find_handle = -1;
}

ScriptedPort::~ScriptedPort() {
    // Agents go first: one still waiting would otherwise write through a closed port, and its
    // context is freed with delayed_ after this body.
    for (auto &d : delayed_) clock_remove_agent(d->agent);   // harmless once it has finished
    port_close(kOurPort);
    port_close(kFarPort);
    clock_set_virtual(was_virtual_);
}

PortStatus ScriptedPort::ours() {
    PortStatus status{};
    port_getstatus(kOurPort, &status);
    // Counted so that counters() can take the fixture's own queries off the port's total.
    own_queries_ += 1;
    return status;
}

ScriptedPort::Counters ScriptedPort::counters() {
    const PortStatus s = ours();
    Counters c;
    c.status_queries = s.status_queries - own_queries_;
    c.reads = s.reads;
    c.writes = s.writes;
    c.bytes_written = s.bytes_written;
    c.purges = s.purges;
    return c;
}

void ScriptedPort::push(const std::vector<uint8_t> &bytes) {
    const int32_t before = ours().rx_waiting;
    size_t sent = 0;
    // Writes only what the far transmit queue has room for and otherwise sleeps 1 ms to let the
    // line drain. The spin limit turns a stalled line into a test failure instead of a hang.
    for (int spins = 0; sent < bytes.size() && spins < 1000; ++spins) {
        PortStatus far{};
        port_getstatus(kFarPort, &far);
        const size_t room = static_cast<size_t>(std::max(0, far.tx_queue_size - far.tx_waiting));
        const size_t n = std::min(room, bytes.size() - sent);
        if (n > 0 && port_write(kFarPort, static_cast<int32_t>(n), bytes.data() + sent) == 0)
            sent += n;
        else
            clock_sleep(1);
    }
    // Counted from what was already waiting, so bytes the test has not yet consumed do not pass
    // for the new ones.
    const int32_t expected = before + static_cast<int32_t>(bytes.size());
    for (int spins = 0; ours().rx_waiting < expected && spins < 1000; ++spins) clock_sleep(1);
    if (ours().rx_waiting != expected) ADD_FAILURE() << "pushed bytes did not arrive";
}

void ScriptedPort::push_after(uint32_t ms, const std::vector<uint8_t> &bytes) {
    auto d = std::make_unique<Delayed>();
    d->bytes = bytes;
    d->due_us = clock_now_us() + uint64_t(ms) * 1000u;
    d->agent = clock_add_agent(delayed_step, d.get());
    if (d->agent <= 0) ADD_FAILURE() << "clock_add_agent: " << d->agent;
    delayed_.push_back(std::move(d));
}

std::vector<uint8_t> ScriptedPort::take() {
    PortStatus far{};
    port_getstatus(kFarPort, &far);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max(0, far.rx_waiting)));
    if (!bytes.empty()) port_read(kFarPort, static_cast<int32_t>(bytes.size()), bytes.data());
    return bytes;
}

}  // namespace vorn_test
