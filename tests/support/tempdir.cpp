/*
 * Creates a directory with a random name and removes it again with its contents. The constructor
 * tries up to 100 names and accepts only a directory it made itself, since create_directory
 * returns false for one that already exists. The destructor drops filesystem errors, so a failed
 * removal leaves the directory behind without an exception.
 */
#include "support/tempdir.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace vorn_test {

namespace {

std::string unique_name() {
    static std::atomic<unsigned> counter{0};
    static const unsigned long long seed = [] {
        std::random_device rd;
        return (static_cast<unsigned long long>(rd()) << 32) ^ rd() ^
               static_cast<unsigned long long>(
                   std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    // The seed is drawn once per process; the atomic counter gives each call, from whichever
    // thread, a different generator seed.
    std::mt19937_64 gen(seed + counter.fetch_add(1));
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = "vorn-test-";
    for (int i = 0; i < 12; ++i)
        name += digits[gen() % 36];
    return name;
}

void make_writable(const fs::path &p) {
    std::error_code ec;
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
}

} // namespace

TempDir::TempDir() {
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base / unique_name();
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate.string();
            while (path_.size() > 1 &&
                   (path_.back() == '/' || path_.back() == '\\'))
                path_.pop_back();
            return;
        }
    }
    throw std::runtime_error("TempDir: cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    const fs::path root(path_);
    make_writable(root);
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symbolic links are skipped because setting permissions follows them and would change a
        // target that may lie outside the directory.
        if (!it->is_symlink(ec))
            make_writable(it->path());
    }
    fs::remove_all(root, ec);
}

std::string TempDir::file(const std::string &name) const {
    return path_ + static_cast<char>(fs::path::preferred_separator) + name;
}

} // namespace vorn_test
