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

#include "sim_pair.h"
#include "vornxf32.h"

namespace {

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
    Outcome o{};
    bench::run_pair(code, line, file, dir, [&o](const bench::PairRun &p) {
        const Ftpcb &tx = p.tx.record, &rx = p.rx.record;
        o = {tx.status, rx.status, p.seconds, p.sent.bytes_written, p.back.bytes_written, p.cpu_seconds,
             p.tx.steps + p.rx.steps, tx.total_errors + tx.error_count + rx.total_errors + rx.error_count,
             tx.timeout_count + rx.timeout_count};
    });
    return o;
}

}  // namespace

int main() {
    clock_set_virtual(1);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorn_bench_zmodem";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bench.bin").string();
    const size_t size = 2u << 20;
    bench::write_random_file(file, size);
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
