// leak_check.h - a fixture whose teardown fails the test when it left a
// file or a directory search open.
//
// The probe: the platform hands out the lowest free handle value first (our
// POSIX layer does), so the values of the first free handles, taken by
// opening a file of the fixture's own that many times, are the same before
// and after a test that closed everything it opened.  A handle the test
// left open sits in one of the slots that were free at its start, so the
// values differ.  Windows promises no such order: there the probe is not
// compared, and the Windows runs of the tests rely on the POSIX ones.
#ifndef VORN_TEST_LEAK_CHECK_H
#define VORN_TEST_LEAK_CHECK_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn_test {

class TempDir;

// The lowest free handle values, as a probe.
class HandleProbe {
public:
    HandleProbe();
    ~HandleProbe();
    HandleProbe(const HandleProbe &) = delete;
    HandleProbe &operator=(const HandleProbe &) = delete;

    std::vector<int32_t> free_handles() const;
    static bool exact();

private:
    std::unique_ptr<TempDir> dir_;
    std::string path_;
};

template <class Base = ::testing::Test>
class NoLeaksT : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        before_ = probe_.free_handles();
    }
    void TearDown() override {
        expect_nothing_open("at the end of the test");
        Base::TearDown();
    }
    // For a check in the middle of a test: nothing opened since SetUp is
    // still open.
    void expect_nothing_open(const char *where) {
        if (HandleProbe::exact()) {
            EXPECT_EQ(probe_.free_handles(), before_) << "a file or search was left open " << where;
        }
    }

private:
    HandleProbe probe_;
    std::vector<int32_t> before_;
};

using NoLeaks = NoLeaksT<>;
template <class Param>
using NoLeaksWithParam = NoLeaksT<::testing::TestWithParam<Param>>;

} // namespace vorn_test

#endif
