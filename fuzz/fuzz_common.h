// What the fuzz targets share: the rule check, the reader of the input bytes,
// and the simulated line between the code under test and the scripted peer.
// Define FUZZ_TARGET (the target's name, for the messages) before including.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "vornxf32.h"

// A broken rule stops the run, naming the rule.
#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, FUZZ_TARGET ": %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

namespace fuzz {

// The input, read front to back; past its end every byte reads as 0.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t v = next();
        v |= uint32_t(next()) << 8;
        return v | uint32_t(next()) << 16 | uint32_t(next()) << 24;
    }
};

// A work directory of this process (its name drawn once), emptied.
inline std::filesystem::path fresh_work_dir(const char *prefix) {
    static const std::filesystem::path dir = [prefix] {
        std::error_code ec;
        std::random_device random;
        return std::filesystem::temp_directory_path(ec) / (prefix + std::to_string(random()));
    }();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// A fresh simulated line between ports a and b on the virtual clock.
inline void open_line(int32_t a, int32_t b, const SimLineConfig *cfg) {
    clock_set_virtual(1);
    port_close(a);
    port_close(b);
    FUZZ_CHECK(port_open_simline(a, b, cfg) == 0);
}

// The next at most chunk bytes of line from the peer's end.
inline void feed(int32_t peer, const std::vector<uint8_t> &line, size_t &fed, size_t chunk) {
    const size_t n = line.size() - fed < chunk ? line.size() - fed : chunk;
    port_write(peer, static_cast<int32_t>(n), line.data() + fed);
    fed += n;
}

// Reads away what reached the peer's end, so that the engine's queue never fills.
inline void drain(int32_t peer) {
    PortStatus far{};
    port_getstatus(peer, &far);
    uint8_t sink[512];
    for (int32_t left = far.rx_waiting; left > 0;) {
        const int32_t take = left > 512 ? 512 : left;
        port_read(peer, take, sink);
        left -= take;
    }
}

}  // namespace fuzz

#endif
