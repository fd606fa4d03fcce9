// bench_zmodem - line efficiency of the ZMODEM engines.
//
// Our sender sends a 2 MiB random file to our receiver over the simulated
// line at 9600, 115200 and 921600 baud and unlimited, on the virtual clock,
// both stepped as clock agents; then over noisy lines at 115200.  Line
// efficiency = file bytes / (line bytes per second x simulated seconds); the
// line carries baud/10 bytes a second.  CPU per byte is the processor time
// of both engines together (and of the simulated line) over the file bytes.
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vornxf32.h"

namespace {

struct Side {
    Ftpcb record{};
    int32_t port, direction, protocol;
    uint64_t steps = 0, ended_us = 0;
    bool done = false;
};

int32_t VORN_API step(void *context) {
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

struct Outcome {
    int32_t send_status, recv_status;
    double seconds;
    uint32_t line_bytes;  // bytes the sender's end put on the line
    uint32_t back_bytes;  // bytes the receiver's end put on the line
    double cpu_seconds;
    uint64_t steps;       // steps of both engines
    int32_t errors;       // errors counted by both engines
    int32_t timeouts;     // reader time-outs of both engines
};

Outcome run(int32_t code, const SimLineConfig &line, const std::string &file, const std::string &dir) {
    port_close(51);
    port_close(52);
    port_open_simline(51, 52, &line);
    Side tx{{}, 51, DIR_SEND, code}, rx{{}, 52, DIR_RECEIVE, code};
    std::vector<char> name(file.begin(), file.end()), path;
    name.push_back(0);
    const std::string target = dir + "/received.bin";
    path.assign(target.begin(), target.end());
    path.push_back(0);
    TransferFiles(OP_INIT, 51, DIR_SEND, code, name.data(), &tx.record);
    TransferFiles(OP_INIT, 52, DIR_RECEIVE, code, path.data(), &rx.record);
    rx.record.flags |= XF_OVERWRITE;
    const uint64_t start = clock_now_us();
    const std::clock_t cpu_start = std::clock();
    const int32_t a = clock_add_agent(step, &rx), b = clock_add_agent(step, &tx);
    clock_run_agents(24u * 3600u * 1000u);
    const double cpu = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    clock_remove_agent(a);
    clock_remove_agent(b);
    PortStatus st{}, back{};
    port_getstatus(51, &st);
    port_getstatus(52, &back);
    const uint64_t end = tx.ended_us > rx.ended_us ? tx.ended_us : rx.ended_us;
    Outcome o{tx.record.status, rx.record.status, double(end - start) / 1e6, st.bytes_written, back.bytes_written, cpu,
              tx.steps + rx.steps,
              tx.record.total_errors + tx.record.error_count + rx.record.total_errors + rx.record.error_count,
              tx.record.timeout_count + rx.record.timeout_count};
    TransferFiles(OP_CLEANUP, 51, DIR_SEND, code, tx.record.filename, &tx.record);
    TransferFiles(OP_CLEANUP, 52, DIR_RECEIVE, code, rx.record.filename, &rx.record);
    port_close(51);
    port_close(52);
    std::filesystem::remove(target);
    return o;
}

}  // namespace

int main() {
    clock_set_virtual(1);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorn_bench_zmodem";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bench.bin").string();
    const size_t size = 2u << 20;
    {
        std::mt19937 gen(1);
        std::vector<char> data(size);
        for (auto &c : data) c = static_cast<char>(gen() >> 24);
        std::ofstream(file, std::ios::binary).write(data.data(), std::streamsize(size));
    }
    // line: seconds the sender's bytes occupy the line (escapes, headers and
    // CRCs included); overhead: those bytes beyond the file
    std::printf("%8s %8s %6s %10s %8s %11s %10s %10s %10s %7s %8s %8s\n", "baud", "ber", "seed", "seconds", "line",
                "efficiency", "overhead", "ns/byte", "steps", "errors", "timeouts", "status");
    struct Line {
        uint32_t baud;
        double ber;
        uint32_t seed;
    };
    const Line lines[] = {{9600, 0, 0},      {115200, 0, 0},    {921600, 0, 0},    {0, 0, 0},
                          {115200, 1e-5, 1}, {115200, 1e-4, 1}, {115200, 3e-4, 1}};
    for (const Line &l : lines) {
        SimLineConfig line{};
        line.baud = l.baud;
        line.bit_error_rate = l.ber;
        line.seed = l.seed;
        const Outcome o = run(PROTO_ZMODEM, line, file, dir.string());
        const double rate = l.baud ? double(l.baud) / 10.0 : 0.0;
        const double efficiency = rate > 0 ? double(size) / (rate * o.seconds) : 0.0;
        std::printf("%8u %8.0e %6u %10.2f %8.2f %10.2f%% %9.2f%% %10.1f %10llu %7d %8d %4d/%d\n", l.baud, l.ber,
                    l.seed, o.seconds, rate > 0 ? double(o.line_bytes) / rate : 0.0, 100.0 * efficiency,
                    100.0 * (double(o.line_bytes) - double(size)) / double(size), 1e9 * o.cpu_seconds / double(size),
                    static_cast<unsigned long long>(o.steps), o.errors, o.timeouts, o.send_status, o.recv_status);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
