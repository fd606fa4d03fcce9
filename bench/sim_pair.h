// sim_pair.h - our sender and our receiver over one simulated line pair, both
// stepped as agents of the virtual clock, for the line-efficiency benches.
#ifndef BENCH_SIM_PAIR_H
#define BENCH_SIM_PAIR_H

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vornxf32.h"

namespace bench {

struct Side {
    Ftpcb record{};
    int32_t port, direction, protocol;
    uint64_t steps = 0, ended_us = 0;
    bool done = false;
};

inline int32_t VORN_API step(void *context) {
    Side *s = static_cast<Side *>(context);
    if (s->done) return 0;
    const int32_t status = TransferFiles(OP_STEP, s->port, s->direction, s->protocol, s->record.filename, &s->record);
    if (status != XFER_RUNNING || ++s->steps > 500000000u) {
        s->done = true;
        s->ended_us = clock_now_us();
        return 0;
    }
    return 1;
}

// One transfer as it ended, before the records are cleaned up.
struct PairRun {
    Side tx{{}, 51, DIR_SEND, 0}, rx{{}, 52, DIR_RECEIVE, 0};
    PortStatus sent{}, back{};  // the sender's end and the receiver's end
    double seconds = 0;         // simulated time to the later end
    double cpu_seconds = 0;     // processor time of both engines and the line
    double wall_seconds = 0;
};

// Sends file with protocol code to dir/received.bin over a line pair of the
// given set-up; measure(run) reads what it needs before the clean-up.
template <class Measure>
void run_pair(int32_t code, const SimLineConfig &line, const std::string &file, const std::string &dir,
              Measure measure) {
    port_close(51);
    port_close(52);
    port_open_simline(51, 52, &line);
    PairRun p;
    p.tx.protocol = p.rx.protocol = code;
    std::vector<char> name(file.begin(), file.end()), path;
    name.push_back(0);
    const std::string target = dir + "/received.bin";
    path.assign(target.begin(), target.end());
    path.push_back(0);
    TransferFiles(OP_INIT, 51, DIR_SEND, code, name.data(), &p.tx.record);
    TransferFiles(OP_INIT, 52, DIR_RECEIVE, code, path.data(), &p.rx.record);
    p.rx.record.flags |= XF_OVERWRITE;
    const uint64_t start = clock_now_us();
    const std::clock_t cpu_start = std::clock();
    const auto wall_start = std::chrono::steady_clock::now();
    const int32_t a = clock_add_agent(step, &p.rx), b = clock_add_agent(step, &p.tx);
    clock_run_agents(24u * 3600u * 1000u);
    p.cpu_seconds = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    p.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    clock_remove_agent(a);
    clock_remove_agent(b);
    port_getstatus(51, &p.sent);
    port_getstatus(52, &p.back);
    const uint64_t end = p.tx.ended_us > p.rx.ended_us ? p.tx.ended_us : p.rx.ended_us;
    p.seconds = double(end - start) / 1e6;
    measure(static_cast<const PairRun &>(p));
    TransferFiles(OP_CLEANUP, 51, DIR_SEND, code, p.tx.record.filename, &p.tx.record);
    TransferFiles(OP_CLEANUP, 52, DIR_RECEIVE, code, p.rx.record.filename, &p.rx.record);
    port_close(51);
    port_close(52);
    std::filesystem::remove(target);
}

// A file of size random bytes, the same bytes on every run.
inline void write_random_file(const std::string &file, size_t size) {
    std::mt19937 gen(1);
    std::vector<char> data(size);
    for (auto &c : data) c = static_cast<char>(gen() >> 24);
    std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(size));
}

}  // namespace bench

#endif
