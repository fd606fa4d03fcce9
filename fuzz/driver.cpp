// A stand-in for libFuzzer's driver, so that every build runs the fuzz
// targets for a short while as an ordinary test: deterministic pseudo-random
// inputs of varied length, plus every file named on the command line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    long iterations = 20000;
    std::vector<const char *> files;
    for (int i = 1; i < argc; ++i) {
        if (std::sscanf(argv[i], "-runs=%ld", &iterations) == 1)
            continue;
        files.push_back(argv[i]);
    }
    for (const char *name : files) {
        std::ifstream in(name, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<uint8_t> buffer;
    for (long i = 0; i < iterations; ++i) {
        size_t size = static_cast<size_t>(next() % 1400);
        buffer.resize(size);
        // Mostly printable bytes, digits, NULs and spaces: the shapes parsers care about.
        for (auto &b : buffer) {
            uint64_t r = next();
            switch (r % 4) {
            case 0: b = static_cast<uint8_t>(r >> 8); break;
            case 1: b = static_cast<uint8_t>('0' + (r >> 8) % 10); break;
            case 2: b = (r >> 8) % 2 ? 0 : ' '; break;
            default: b = static_cast<uint8_t>(0x20 + (r >> 8) % 0x5f); break;
            }
        }
        LLVMFuzzerTestOneInput(buffer.data(), buffer.size());
    }
    std::printf("fuzz driver: %ld generated inputs, %zu files\n", iterations, files.size());
    return 0;
}
