/*
 * Puts files and path records in place for the tests. Hidden files go through make_file too, then
 * get the platform's mark. CurrentDir alters process-wide state, so nested objects must end in
 * reverse order.
 */
#include "files_fixture.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace files_test {

std::string make_file(const vorn_test::TempDir &dir, const std::string &name,
                      const std::string &content) {
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

std::string make_hidden(const vorn_test::TempDir &dir, const std::string &base,
                        const std::string &content) {
#ifdef _WIN32
    const std::string path = make_file(dir, base, content);
    dos_setfileattribute(path.c_str(), DOS_ATTR_HIDDEN);
    return base;
#else
    make_file(dir, "." + base, content);
    return "." + base;
#endif
}

bool set_before_1980(const std::string &path) {
    using namespace std::chrono;
    // DOS dates begin at 1980-01-01, so midnight UTC on 1979-06-01 has no DOS form.
    const sys_seconds when = sys_days{year{1979} / 6 / 1};
    std::error_code ec;
    fs::last_write_time(path, file_clock::from_sys(when), ec);
    return !ec;
}

CurrentDir::CurrentDir(const fs::path &to) : old_(fs::current_path()) {
    fs::current_path(to);
}

// The error_code overload keeps a failed change back from throwing out of the destructor.
CurrentDir::~CurrentDir() {
    std::error_code ec;
    fs::current_path(old_, ec);
}

// Zeroing first leaves no tail of a longer earlier path; search_name follows because it points at
// this array.
void NamingRecord::set(const std::string &path) {
    std::memset(record.filename, 0, sizeof record.filename);
    std::memcpy(record.filename, path.data(), path.size() < 255 ? path.size() : 255);
}

} // namespace files_test
