// tempdir.h - a fresh temporary directory for one test, removed afterwards.
#ifndef VORN_TEST_TEMPDIR_H
#define VORN_TEST_TEMPDIR_H

#include <string>

namespace vorn_test {

// Creates a new, uniquely named directory under the system temporary
// directory and removes it with everything inside when destroyed (read-only
// bits are cleared first so that removal also works on Windows).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The directory, without a trailing separator.
    const std::string &path() const { return path_; }
    // path() + native separator + name.
    std::string file(const std::string &name) const;

private:
    std::string path_;
};

} // namespace vorn_test

#endif
