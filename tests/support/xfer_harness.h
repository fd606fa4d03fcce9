// xfer_harness.h - engines over the simulated line on the virtual clock.
//
// run_pair: a sender and a receiver of given protocol codes on the two ends
// of one simulated line, both stepped through TransferFiles as clock agents
// until both have ended (or a step limit or a time limit is reached, so that
// a livelock fails instead of hanging).
//
// ScriptedPeer: one engine on one end of an unlimited, noiseless line; the
// test plays exact bytes into the far end and reads back, byte for byte,
// everything the engine sends.
#ifndef VORN_TEST_XFER_HARNESS_H
#define VORN_TEST_XFER_HARNESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vornxf32.h"

namespace vorn_test {

using Bytes = std::vector<uint8_t>;

// What a test may do to a pair while it runs (PairOptions::on_step).
struct PairControl {
    const Ftpcb *sender = nullptr;
    const Ftpcb *receiver = nullptr;
    int32_t send_port = 0;
    int32_t recv_port = 0;
    // The user of that side cancels, as the blocking loop does it: no more
    // steps, 15 s later the abort sequence, 1 s later the side ends with
    // XFER_CANCELED (and OP_CLEANUP).
    bool cancel_sender = false;
    bool cancel_receiver = false;
};

struct PairOptions {
    int32_t send_code = PROTO_XMODEM;
    int32_t recv_code = PROTO_XMODEM;
    std::string pattern;        // what the sender sends
    std::string recv_path;      // the receiver's local path (its directory takes batch files)
    SimLineConfig line{};       // baud 0 = unlimited
    // Called after OP_INIT, before the first step, to change record fields.
    std::function<void(Ftpcb &)> tweak_sender;
    std::function<void(Ftpcb &)> tweak_receiver;
    // Called after every step of either side, until it returns false.
    std::function<bool(PairControl &)> on_step;
    uint64_t limit_ms = 3600u * 1000u;     // virtual time
    uint64_t step_limit = 200u * 1000u * 1000u;
};

struct PairResult {
    int32_t send_status = -1;
    int32_t recv_status = -1;
    bool finished = false;       // both engines ended within the limits
    uint64_t duration_us = 0;    // virtual time from the first step to the last end
    uint64_t send_steps = 0;
    uint64_t recv_steps = 0;
    int32_t send_errors = 0;     // total_errors (+ error_count) of each side
    int32_t recv_errors = 0;
    int32_t send_byte_count = 0;
    int32_t recv_byte_count = 0;
    std::string recv_filename;   // the receiver's filename at its end
    PortStatus send_port{};      // line statistics of both ends at the end
    PortStatus recv_port{};
};

// The ports run_pair opens: the sender's end and the receiver's end.
constexpr int32_t kPairSendPort = 43;
constexpr int32_t kPairRecvPort = 44;

PairResult run_pair(const PairOptions &options);

class ScriptedPeer {
public:
    // The engine runs on port kEnginePort; the test's end is kPeerPort.
    static constexpr int32_t kEnginePort = 41;
    static constexpr int32_t kPeerPort = 42;

    ScriptedPeer(int32_t direction, int32_t protocol, const std::string &filename,
                 const SimLineConfig *line = nullptr);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    Ftpcb &record() { return record_; }
    int32_t status() const { return record_.status; }
    bool running() const { return record_.status == XFER_RUNNING; }

    // Plays bytes into the engine's receive side.  With a chunk size set,
    // the bytes go in pieces of that many, and the engine is stepped until
    // it has taken each piece before the next is played, so that every
    // read of the byte layer gets at most chunk bytes.
    void send(const Bytes &bytes);
    void set_chunk(size_t chunk) { chunk_ = chunk; }
    void send(uint8_t byte) { send(Bytes{byte}); }

    // Steps the engine until it has sent n more bytes (or it ends, or
    // max_ms of virtual time pass); returns the bytes it sent.
    Bytes read(size_t n, uint32_t max_ms = 60000);
    // Steps the engine for ms of virtual time (or until it ends) and returns
    // everything it sent meanwhile.
    Bytes run_for(uint32_t ms);
    // Steps until the engine ends (or max_ms pass); returns what it sent.
    Bytes run_to_end(uint32_t max_ms = 600000);
    // One step of the engine.
    void step();

    // Where the engine stands, for failure messages: status, state and
    // sub-state, by name where the engine has names for them.
    std::string where() const;

    // Everything the engine has sent so far.
    const Bytes &transcript() const { return transcript_; }
    uint64_t steps() const { return steps_; }

private:
    void collect();
    Ftpcb record_{};
    int32_t direction_;
    int32_t protocol_;
    Bytes transcript_;
    size_t seen_ = 0;
    uint64_t steps_ = 0;
    size_t chunk_ = 0;
};

// Block builders for scripted senders.
Bytes xy_block(uint8_t number, const Bytes &data, bool crc, size_t length = 0 /* 128 or 1024; 0 = by size */);
uint16_t xy_crc16(const uint8_t *data, size_t n);
Bytes repeat(uint8_t byte, size_t n);
Bytes concat(std::initializer_list<Bytes> parts);

// Files.
Bytes random_bytes(size_t n, uint32_t seed);
bool write_file(const std::string &path, const Bytes &content);
bool read_file(const std::string &path, Bytes &content);
bool set_mtime(const std::string &path, int64_t seconds);   // seconds since 1970, UTC
int64_t get_mtime(const std::string &path);                 // -1 when unknown
bool file_exists(const std::string &path);

}  // namespace vorn_test

#endif
