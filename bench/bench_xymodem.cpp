// bench_xymodem - line efficiency of the XMODEM/YMODEM engines.
//
// Each protocol code sends a 256 KiB file over the simulated line at 9600,
// 115200 and 921600 baud and unlimited on the virtual clock, sender and
// receiver stepped as clock agents.  Line efficiency = file bytes / (line
// bytes per second x simulated seconds); the line carries baud/10 bytes a
// second.  On the unlimited line the rate is the processor's: MB/s of
// wall-clock time (both engines and the line run on this one thread).  CPU
// per byte is the processor time of both engines together (and of the
// simulated line) over the file bytes moved.  Idle waits per block: the
// sender's port waits for input that found none, over its data blocks
// (target 0 for the streaming codes); waits for room are the line's pace.
//
// Run: build/<preset>/bin/bench_xymodem [baud ...]   (0 = unlimited)
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim_pair.h"
#include "vornxf32.h"
#include "xfer_protocols.h"

namespace {

struct Outcome {
    int32_t send_status, recv_status;
    double seconds;
    uint32_t line_bytes;  // bytes the sender's end put on the line
    uint32_t back_bytes;  // bytes the receiver's end put on the line
    double cpu_seconds;
    uint64_t steps;       // steps of both engines
    double wall_seconds;
    uint32_t idle_waits;  // the sender's waits for input (looks that found nothing and waited)
    uint32_t room_waits;  // the sender's waits for room (the line is the limit)
};

Outcome run(int32_t code, uint32_t baud, const std::string &file, const std::string &dir) {
    SimLineConfig line{};
    line.baud = baud;
    Outcome o{};
    bench::run_pair(code, line, file, dir, [&o](const bench::PairRun &p) {
        o = {p.tx.record.status, p.rx.record.status, p.seconds, p.sent.bytes_written, p.back.bytes_written,
             p.cpu_seconds, p.tx.steps + p.rx.steps, p.wall_seconds, p.sent.idle_waits, p.sent.room_waits};
    });
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<uint32_t> bauds = {9600u, 115200u, 921600u, 0u};
    if (argc > 1) {
        bauds.clear();
        for (int i = 1; i < argc; ++i) bauds.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }
    clock_set_virtual(1);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorn_bench_xymodem";
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "bench.bin").string();
    const size_t size = 256 * 1024;
    bench::write_random_file(file, size);
    // line: seconds the sender's bytes occupy the line; the rest of the time
    // is spent waiting for answers (their line time, the turnaround of both
    // ends) and on retries.  Unlimited: efficiency is not defined; MB/s of
    // wall time instead.
    std::printf("%-16s %4s %7s %10s %8s %11s %10s %10s %10s %11s %10s %8s\n", "protocol", "code", "baud", "seconds", "line",
                "efficiency", "overhead", "ns/byte", "steps", "waits/block", "room/block", "status");
    for (uint32_t baud : bauds) {
        for (int32_t code : {0, 1, 2, 3, 4, 5, 7}) {
            const Outcome o = run(code, baud, file, dir.string());
            const int32_t block = (code == 0 || code == 7) ? 128 : 1024;
            const double blocks = double((size + block - 1) / block);
            char eff[32];
            if (baud != 0) {
                const double efficiency = double(size) / (double(baud) / 10.0 * o.seconds);
                std::snprintf(eff, sizeof eff, "%10.1f%%", 100.0 * efficiency);
            } else {
                std::snprintf(eff, sizeof eff, "%6.1fMB/s", double(size) / 1e6 / o.wall_seconds);
            }
            const double line = baud != 0 ? double(o.line_bytes) / (double(baud) / 10.0) : 0.0;
            // overhead: bytes on the line beyond the file (heads, checks, fill, EOT, block 0)
            std::printf("%-16s %4d %7u %10.2f %8.2f %11s %9.2f%% %10.1f %10llu %11.3f %10.3f %4d/%d\n", xfer_protocol_name(code), code, baud,
                        o.seconds, line, eff, 100.0 * (double(o.line_bytes) - double(size)) / double(size),
                        1e9 * o.cpu_seconds / double(size), static_cast<unsigned long long>(o.steps),
                        double(o.idle_waits) / blocks, double(o.room_waits) / blocks, o.send_status, o.recv_status);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
