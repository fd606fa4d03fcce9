// xfer_harness.cpp - see xfer_harness.h.
#include "support/xfer_harness.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include "tests/support/crc_oracle.h"

#include "files/xfer_files.h"
#include "port/xfer_port.h"
#include "xfer_protocols.h"
#include "xymodem/xymodem.h"

namespace vorn_test {

namespace {

constexpr int32_t kSendPort = kPairSendPort;
constexpr int32_t kRecvPort = kPairRecvPort;

// The blocking loop's cancel: a quiet wait, the abort sequence, a wait.
enum CancelPhase { CANCEL_NONE, CANCEL_QUIET, CANCEL_ABORT, CANCEL_END };

struct Pair;

// One end of a transfer and the context of its clock agent. The cancel field is the next phase to
// carry out, and ended_us stays 0 until the side is done.
struct Side {
    Ftpcb record{};
    int32_t direction = DIR_SEND;
    int32_t protocol = 0;
    int32_t port = 0;
    uint64_t steps = 0;
    uint64_t step_limit = 0;
    uint64_t ended_us = 0;
    bool done = false;
    int cancel = CANCEL_NONE;
    Pair *pair = nullptr;
};

struct Pair {
    Side *sender = nullptr;
    Side *receiver = nullptr;
    const PairOptions *options = nullptr;
    // True while on_step still wants calls; once it returns false it is not called again.
    bool watching = false;
};

// Runs after a step of either side that leaves its transfer running, so on_step sees both records
// between steps. A cancel request only marks the side, whose next turn starts the sequence; a
// repeated request does not restart it.
void watch(Pair &pair) {
    if (!pair.watching) return;
    PairControl control;
    control.sender = &pair.sender->record;
    control.receiver = &pair.receiver->record;
    control.send_port = kSendPort;
    control.recv_port = kRecvPort;
    pair.watching = pair.options->on_step(control);
    if (control.cancel_sender && pair.sender->cancel == CANCEL_NONE) pair.sender->cancel = CANCEL_QUIET;
    if (control.cancel_receiver && pair.receiver->cancel == CANCEL_NONE)
        pair.receiver->cancel = CANCEL_QUIET;
}

// One step of the cancel that the blocking loop makes instead of a step.
int32_t cancel_step(Side *side) {
    // Each turn handles one phase and moves on: 15 s of quiet, then the abort and 1 s more, then
    // the final status. A canceled side therefore ends at least 16 s of virtual time after its
    // first cancel turn, and these turns do not add to steps.
    switch (side->cancel) {
    case CANCEL_QUIET:
        side->cancel = CANCEL_ABORT;
        clock_sleep(15000);
        return 1;
    case CANCEL_ABORT:
        side->cancel = CANCEL_END;
        xfer_abort(&side->record);
        clock_sleep(1000);
        return 1;
    default:
        side->record.status = XFER_CANCELED;
        side->done = true;
        side->ended_us = clock_now_us();
        return 0;
    }
}

// Returns 1 to be called again and 0 when this side is finished. A pending cancel takes the place
// of the protocol step, so the engine is not stepped again once the sequence has begun.
int32_t VORN_API side_step(void *context) {
    Side *side = static_cast<Side *>(context);
    if (side->done) return 0;
    if (side->cancel != CANCEL_NONE) return cancel_step(side);
    const int32_t status = TransferFiles(OP_STEP, side->port, side->direction, side->protocol,
                                         side->record.filename, &side->record);
    side->steps += 1;
    // Reaching the step limit also ends the side, even with its status still XFER_RUNNING;
    // run_pair() then reports the pair as not finished.
    if (status != XFER_RUNNING || side->steps >= side->step_limit) {
        side->done = true;
        side->ended_us = clock_now_us();
        return 0;
    }
    watch(*side->pair);
    return 1;
}

}  // namespace

// Plays a whole transfer between two engines on one simulated line, each stepped by its own clock
// agent. If the line cannot be opened, the default result is returned before any engine is
// initialized.
PairResult run_pair(const PairOptions &o) {
    PairResult result;
    clock_set_virtual(1);
    port_close(kSendPort);
    port_close(kRecvPort);
    if (port_open_simline(kSendPort, kRecvPort, &o.line) != 0) return result;

    auto sender = std::make_unique<Side>();
    auto receiver = std::make_unique<Side>();
    // NUL-terminated copies for the OP_INIT calls; the later calls pass the file name kept in each
    // record.
    std::vector<char> pattern(o.pattern.begin(), o.pattern.end());
    pattern.push_back(0);
    std::vector<char> path(o.recv_path.begin(), o.recv_path.end());
    path.push_back(0);
    sender->direction = DIR_SEND;
    sender->protocol = o.send_code;
    sender->port = kSendPort;
    receiver->direction = DIR_RECEIVE;
    receiver->protocol = o.recv_code;
    receiver->port = kRecvPort;
    sender->step_limit = receiver->step_limit = o.step_limit;
    Pair pair;
    pair.sender = sender.get();
    pair.receiver = receiver.get();
    pair.options = &o;
    pair.watching = bool(o.on_step);
    sender->pair = receiver->pair = &pair;
    TransferFiles(OP_INIT, kSendPort, DIR_SEND, o.send_code, pattern.data(), &sender->record);
    TransferFiles(OP_INIT, kRecvPort, DIR_RECEIVE, o.recv_code, path.data(), &receiver->record);
    // The tweaks come after OP_INIT, which would otherwise be free to overwrite them, and before
    // the first step.
    if (o.tweak_sender) o.tweak_sender(sender->record);
    if (o.tweak_receiver) o.tweak_receiver(receiver->record);

    const uint64_t start = clock_now_us();
    const int32_t a = clock_add_agent(side_step, receiver.get());
    const int32_t b = clock_add_agent(side_step, sender.get());
    // The clock runs the agents for at most 2^32 - 1 ms at a time.
    for (uint64_t left = o.limit_ms; left > 0 && !(sender->done && receiver->done);) {
        // A limit of 2^32 + 5 ms runs as one slice of 4294967295 ms and one of 6 ms.
        const uint32_t slice = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
        clock_run_agents(slice);
        left -= slice;
    }
    // A side stopped by the time limit still has a live agent. Both are removed before the records
    // are read, cleaned up and freed, so that no late step can touch them.
    clock_remove_agent(a);
    clock_remove_agent(b);

    // A side that used its very last allowed step counts as unfinished, even if its transfer ended
    // on that step.
    result.finished = sender->done && receiver->done && sender->steps < o.step_limit &&
                      receiver->steps < o.step_limit;
    result.send_status = sender->record.status;
    result.recv_status = receiver->record.status;
    // The later end counts. If neither side ended, both times are 0 and the check below gives a
    // duration of 0 instead of wrapping around.
    const uint64_t end = sender->ended_us > receiver->ended_us ? sender->ended_us : receiver->ended_us;
    result.duration_us = end > start ? end - start : 0;
    result.send_steps = sender->steps;
    result.recv_steps = receiver->steps;
    result.send_errors = sender->record.total_errors + sender->record.error_count;
    result.recv_errors = receiver->record.total_errors + receiver->record.error_count;
    result.send_byte_count = sender->record.byte_count;
    result.recv_byte_count = receiver->record.byte_count;
    result.recv_filename = receiver->record.filename;
    // Port figures and record fields are copied out before the cleanup calls and the closing of
    // the ports.
    port_getstatus(kSendPort, &result.send_port);
    port_getstatus(kRecvPort, &result.recv_port);

    TransferFiles(OP_CLEANUP, kSendPort, DIR_SEND, o.send_code, sender->record.filename, &sender->record);
    TransferFiles(OP_CLEANUP, kRecvPort, DIR_RECEIVE, o.recv_code, receiver->record.filename,
                  &receiver->record);
    port_close(kSendPort);
    port_close(kRecvPort);
    return result;
}

// ---------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(int32_t direction, int32_t protocol, const std::string &filename,
                           const SimLineConfig *line)
    : direction_(direction), protocol_(protocol) {
    // Only OP_INIT runs here; the engine takes its first step when the test calls send(), step()
    // or one of the reading methods.
    clock_set_virtual(1);
    port_close(kEnginePort);
    port_close(kPeerPort);
    port_open_simline(kEnginePort, kPeerPort, line);
    std::vector<char> name(filename.begin(), filename.end());
    name.push_back(0);
    TransferFiles(OP_INIT, kEnginePort, direction, protocol, name.data(), &record_);
}

ScriptedPeer::~ScriptedPeer() {
    TransferFiles(OP_CLEANUP, kEnginePort, direction_, protocol_, record_.filename, &record_);
    port_close(kEnginePort);
    port_close(kPeerPort);
}

void ScriptedPeer::send(const Bytes &bytes) {
    // The engine's first step purges the line, as a transfer start does:
    // it runs before the first bytes are played, or it would discard them.
    if (steps_ == 0) step();
    // Without a chunk size the bytes are queued in one write and the engine is not stepped for
    // them; a later read() or run_for() lets it consume them.
    if (chunk_ == 0) {
        if (!bytes.empty()) port_write(kPeerPort, static_cast<int32_t>(bytes.size()), bytes.data());
        return;
    }
    // With a chunk size of 128, 300 bytes go out as 128, 128 and 44, and the engine works through
    // each piece before the next is written.
    for (size_t at = 0; at < bytes.size(); at += chunk_) {
        const size_t n = bytes.size() - at < chunk_ ? bytes.size() - at : chunk_;
        port_write(kPeerPort, static_cast<int32_t>(n), bytes.data() + at);
        for (uint64_t guard = 0; running() && guard < 100000u; ++guard) {
            PortStatus ours{};
            port_getstatus(kEnginePort, &ours);
            // An empty port queue is not enough: the record may still hold bytes it has read from
            // the port but not yet used.
            if (ours.rx_waiting == 0 && record_.rx_index >= record_.rx_count) break;
            step();
        }
    }
}

std::string ScriptedPeer::where() const {
    std::string text = "status " + std::to_string(record_.status) + ", state ";
    // The state names apply only to the X/YMODEM engine, so other protocols show bare numbers.
    if (xfer_protocol_engine(protocol_) == XFER_ENGINE_XYMODEM)
        text += std::string(xy_state_name(record_.state)) + " (" + std::to_string(record_.state) +
                "), sub-state " + xy_substate_name(record_.substate) + " (" +
                std::to_string(record_.substate) + ")";
    else
        text += std::to_string(record_.state) + ", sub-state " + std::to_string(record_.substate);
    return text;
}

// Moves what has reached the peer's port to the end of transcript_, in pieces of at most 256
// bytes. Nothing is dropped from the transcript; seen_ marks how far the test has read.
void ScriptedPeer::collect() {
    PortStatus status{};
    if (port_getstatus(kPeerPort, &status) != 0) return;
    int32_t n = status.rx_waiting;
    while (n > 0) {
        uint8_t chunk[256];
        const int32_t take = n > 256 ? 256 : n;
        if (port_read(kPeerPort, take, chunk) != 0) return;
        transcript_.insert(transcript_.end(), chunk, chunk + take);
        n -= take;
    }
}

// Does nothing once the transfer has ended, so loops around it must test running() themselves.
void ScriptedPeer::step() {
    if (!running()) return;
    TransferFiles(OP_STEP, kEnginePort, direction_, protocol_, record_.filename, &record_);
    steps_ += 1;
    collect();
}

// Returns at most n bytes not handed out before, and fewer if the engine ends or the time runs
// out. With 10 seen, 13 collected and n = 5, a timeout returns 3 bytes; any surplus beyond n stays
// for the next call.
Bytes ScriptedPeer::read(size_t n, uint32_t max_ms) {
    const uint64_t until = clock_now_us() + uint64_t(max_ms) * 1000u;
    collect();
    uint64_t guard = 0;
    // The guard ends the loop if steps stop moving the virtual clock forward.
    while (transcript_.size() < seen_ + n && running() && clock_now_us() < until && ++guard < 50000000u)
        step();
    const size_t end = transcript_.size() < seen_ + n ? transcript_.size() : seen_ + n;
    Bytes out(transcript_.begin() + static_cast<std::ptrdiff_t>(seen_),
              transcript_.begin() + static_cast<std::ptrdiff_t>(end));
    seen_ = end;
    return out;
}

// Unlike read(), it does not stop at a byte count: it hands out everything unseen, including bytes
// left over from earlier calls.
Bytes ScriptedPeer::run_for(uint32_t ms) {
    const uint64_t until = clock_now_us() + uint64_t(ms) * 1000u;
    uint64_t guard = 0;
    while (running() && clock_now_us() < until && ++guard < 50000000u) step();
    collect();
    Bytes out(transcript_.begin() + static_cast<std::ptrdiff_t>(seen_), transcript_.end());
    seen_ = transcript_.size();
    return out;
}

Bytes ScriptedPeer::run_to_end(uint32_t max_ms) { return run_for(max_ms); }

// ---------------------------------------------------------------------

uint16_t xy_crc16(const uint8_t *data, size_t n) { return crc_oracle::crc16(data, n); }

// Builds header, number, its complement, padded payload and check bytes. Three data bytes with
// length 0 become a 128-byte payload filled up with 0x1A, which makes 133 bytes with a CRC or 132
// with a checksum. Data longer than the payload is cut off, and any length other than 128 gets the
// 0x02 header.
Bytes xy_block(uint8_t number, const Bytes &data, bool crc, size_t length) {
    if (length == 0) length = data.size() <= 128 ? 128 : 1024;
    Bytes payload = data;
    payload.resize(length, 0x1A);
    Bytes out;
    out.reserve(length + 5);
    out.push_back(static_cast<uint8_t>(length == 128 ? 0x01 : 0x02));
    out.push_back(number);
    // The complement of block number 5 is 0xFA.
    out.push_back(static_cast<uint8_t>(~number));
    for (uint8_t b : payload) out.push_back(b);
    if (crc) {
        const uint16_t c = xy_crc16(payload.data(), payload.size());
        // High byte first, so that a CRC run over the payload and both check bytes ends at 0.
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c));
    } else {
        // The sum is kept modulo 256: 128 bytes of 0x1A add up to 3328, which leaves 0.
        uint8_t sum = 0;
        for (uint8_t b : payload) sum = static_cast<uint8_t>(sum + b);
        out.push_back(sum);
    }
    return out;
}

// Parentheses select the count-and-value constructor; braces would ask for a list of two elements.
Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(gen() >> 24);
    return out;
}

bool write_file(const std::string &path, const Bytes &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    return bool(f);
}

// If the file cannot be opened, content keeps its old value.
bool read_file(const std::string &path, Bytes &content) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

bool file_exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// The time passes through a packed DOS date and time, whose seconds count in twos, so an odd
// second may not read back exactly.
bool set_mtime(const std::string &path, int64_t seconds) {
    uint16_t date = 0, time = 0;
    xfer_unixtodos(static_cast<uint32_t>(seconds), &date, &time);
    return dos_setfiledatetime(path.c_str(), date, time) == 0;
}

int64_t get_mtime(const std::string &path) {
    int32_t date = 0, time = 0;
    if (dos_getfiledatetime(path.c_str(), &date, &time) != 0) return -1;
    // The packed values arrive in 32-bit variables, and only their low 16 bits are used. Both a
    // failed query and a failed conversion give -1.
    const uint32_t s = xfer_dostounix(static_cast<uint32_t>(date) & 0xFFFF, static_cast<uint32_t>(time) & 0xFFFF);
    return s == 0xFFFFFFFFu ? -1 : int64_t(s);
}

}  // namespace vorn_test
