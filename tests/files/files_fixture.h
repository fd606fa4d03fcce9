// files_fixture.h - small helpers of the file service tests: files made with
// the standard library, hidden files made the way the platform marks them.
// (Whether a test left a handle open: support/leak_check.h.)
#ifndef VORN_TEST_FILES_FIXTURE_H
#define VORN_TEST_FILES_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "files/xfer_files.h"
#include "support/leak_check.h"
#include "support/tempdir.h"

namespace files_test {

// The local separator of the library's paths.
#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// Writes content to dir/name; returns the path.
std::string make_file(const vorn_test::TempDir &dir, const std::string &name,
                      const std::string &content = "data");

// A hidden file: on POSIX a name that starts with '.', on Windows the
// hidden attribute.  base is the name without the leading dot; returns the
// name the file has in the directory.
std::string make_hidden(const vorn_test::TempDir &dir, const std::string &base,
                        const std::string &content = "hidden");

// Sets the last-write time of path to a day before 1980.
bool set_before_1980(const std::string &path);

// Changes the current directory for the life of the object.
class CurrentDir {
public:
    explicit CurrentDir(const std::filesystem::path &to);
    ~CurrentDir();
    CurrentDir(const CurrentDir &) = delete;
    CurrentDir &operator=(const CurrentDir &) = delete;

private:
    std::filesystem::path old_;
};

// A record whose naming fields point at its own filename.
struct NamingRecord {
    Ftpcb record{};
    NamingRecord() {
        record.file_handle = -1;
        xfer_clearsearch(&record.find);
        record.search_name = record.filename;
    }
    void set(const std::string &path);
};

} // namespace files_test

#endif
