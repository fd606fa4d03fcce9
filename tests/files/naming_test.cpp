// Local naming: the senders' wildcard search, the receivers' existence check
// and unique names, and the string routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "files_fixture.h"

namespace {

using files_test::kSep;
using files_test::make_file;
using files_test::make_hidden;
using files_test::NamingRecord;
using vorn_test::TempDir;

// Every FindFile test ends with no search or file left open.
class FindFile : public vorn_test::NoLeaks {};

TEST_F(FindFile, EmptyNameFindsNothingInEitherMode) {
    NamingRecord n;
    EXPECT_EQ(xfer_findfile(0, &n.record), -1);
    EXPECT_EQ(xfer_findfile(1, &n.record), -1);
}

// Mode 0 then mode 1: the name buffer holds the prefix and each file found;
// hidden files never come; when the search ends the last file stays.
TEST_F(FindFile, PatternGivesEachVisibleFileOnce) {
    TempDir dir;
    make_file(dir, "one.dat", "1");
    make_file(dir, "two.dat", "22");
    make_hidden(dir, "three.dat");
    NamingRecord n;
    n.set(dir.file("*.dat"));

    std::set<std::string> names;
    ASSERT_EQ(xfer_findfile(0, &n.record), 0);
    names.insert(n.record.filename);
    ASSERT_EQ(xfer_findfile(1, &n.record), 0);
    names.insert(n.record.filename);
    const std::string last = n.record.filename;
    EXPECT_EQ(xfer_findfile(1, &n.record), -1);
    EXPECT_EQ(names, (std::set<std::string>{dir.file("one.dat"), dir.file("two.dat")}));
    EXPECT_EQ(std::string(n.record.filename), last);
    EXPECT_EQ(n.record.find.found_size, last == dir.file("two.dat") ? 2u : 1u);
    EXPECT_EQ(n.record.find.find_handle, -1);
}

// A port's list of patterns: each pattern's files in the order the
// patterns were given, a pattern that matches nothing passed over, the
// record's own filename ignored; the list stays for the next transfer
// until it is removed, and a bad list leaves the old one in place.
TEST_F(FindFile, SendListTakesEachPatternInTurn) {
    TempDir dir;
    make_file(dir, "b.log", "1");
    make_file(dir, "a.txt", "22");
    make_file(dir, "c.txt", "333");
    const std::string patterns[] = {dir.file("b.log"), dir.file("*.bin"), dir.file("*.txt")};
    const char *list[] = {patterns[0].c_str(), patterns[1].c_str(), patterns[2].c_str()};
    constexpr int32_t kListPort = 9;
    ASSERT_EQ(vornxfer_sendlist(kListPort, list, 3), 0);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        NamingRecord n;
        n.record.port = kListPort;
        n.set(dir.file("ignored"));
        std::vector<std::string> found;
        while (xfer_nextfile(&n.record) == 0) found.push_back(n.record.filename);
        ASSERT_EQ(found.size(), 3u);
        EXPECT_EQ(found[0], dir.file("b.log"));
        EXPECT_EQ(std::set<std::string>(found.begin() + 1, found.end()),
                  (std::set<std::string>{dir.file("a.txt"), dir.file("c.txt")}));
        EXPECT_EQ(n.record.find.find_handle, -1);
    }

    const std::string too_long(256, 'x');
    const char *bad[][2] = {{list[0], nullptr}, {list[0], ""}, {list[0], too_long.c_str()}};
    for (auto &b : bad) EXPECT_EQ(vornxfer_sendlist(kListPort, b, 2), -1);
    EXPECT_EQ(vornxfer_sendlist(-1, list, 1), -1);
    EXPECT_EQ(vornxfer_sendlist(PORT_COUNT, list, 1), -1);
    EXPECT_EQ(vornxfer_sendlist(kListPort, nullptr, 1), -1);
    EXPECT_EQ(vornxfer_sendlist(kListPort, list, -1), -1);
    {
        NamingRecord n;
        n.record.port = kListPort;
        n.set(dir.file("ignored"));
        ASSERT_EQ(xfer_nextfile(&n.record), 0);
        EXPECT_EQ(std::string(n.record.filename), dir.file("b.log"));
        xfer_endsearch(&n.record.find);
    }

    // Removed: the record's own pattern again.
    ASSERT_EQ(vornxfer_sendlist(kListPort, nullptr, 0), 0);
    NamingRecord n;
    n.record.port = kListPort;
    n.set(dir.file("c.txt"));
    ASSERT_EQ(xfer_nextfile(&n.record), 0);
    EXPECT_EQ(std::string(n.record.filename), dir.file("c.txt"));
    EXPECT_EQ(xfer_nextfile(&n.record), -1);
}

TEST_F(FindFile, ExistenceCheckSeesVisibleFilesOnlyAndReleasesItsSearch) {
    TempDir dir;
    const std::string hidden = make_hidden(dir, "secret.txt");
    make_file(dir, "seen.txt");

    struct Case { std::string name; int32_t result; };
    const Case cases[] = {{"seen.txt", 0}, {hidden, -1}, {"absent.txt", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NamingRecord n;
        n.set(dir.file(c.name));
        EXPECT_EQ(xfer_findfile(0, &n.record), c.result);
        EXPECT_EQ(std::string(n.record.filename), dir.file(c.name));
        EXPECT_EQ(n.record.find.find_handle, -1);     // nothing left open
        EXPECT_EQ(xfer_findfile(1, &n.record), -1);   // and nothing more to give
    }
}

#ifdef _WIN32
// The name buffer takes the name as the directory stores it.
TEST_F(FindFile, ExistenceCheckTakesTheStoredLetterCase) {
    TempDir dir;
    make_file(dir, "Report.Txt");
    NamingRecord n;
    n.set(dir.file("REPORT.TXT"));
    ASSERT_EQ(xfer_findfile(0, &n.record), 0);
    EXPECT_EQ(std::string(n.record.filename), dir.file("Report.Txt"));
}
#endif

// A found name that would not fit after the prefix in the 256-byte name
// buffer is skipped, so the buffer is never written past its end.
TEST_F(FindFile, NamesThatDoNotFitAreSkipped) {
    TempDir dir;
    std::string prefix = dir.path() + kSep;
    while (prefix.size() < 228) prefix += std::string(".") + kSep;
    make_file(dir, std::string(30, 'N'));
    make_file(dir, "fits");
    struct Guarded { Ftpcb record; } g{};
    g.record.search_name = g.record.filename;
    xfer_clearsearch(&g.record.find);
    std::memcpy(g.record.filename, (prefix + "*").c_str(), prefix.size() + 2);
    ASSERT_EQ(xfer_findfile(0, &g.record), 0);
    EXPECT_EQ(std::string(g.record.filename), prefix + "fits");
    EXPECT_EQ(xfer_findfile(1, &g.record), -1);
    EXPECT_NE(std::memchr(g.record.filename, 0, sizeof g.record.filename), nullptr);
}

// Every UniqueName test ends with no search or file left open.
class UniqueName : public vorn_test::NoLeaks {};

TEST_F(UniqueName, ReplacesTheLastCharacterInOrder) {
    TempDir dir;
    make_file(dir, "REPORT.TXT");
    make_file(dir, "REPORT.TX#");
    NamingRecord n;
    n.set(dir.file("REPORT.TXT"));
    EXPECT_EQ(xfer_uniquename(&n.record), 0);
    EXPECT_EQ(std::string(n.record.filename), dir.file("REPORT.TX$"));
    EXPECT_EQ(n.record.search_name, n.record.filename);
    EXPECT_EQ(n.record.find.find_handle, -1);
}

TEST_F(UniqueName, AllElevenTakenFails) {
    TempDir dir;
    make_file(dir, "x.dat");
    for (char c : std::string("#$%^&()_-{}")) make_file(dir, std::string("x.da") + c);
    NamingRecord n;
    n.set(dir.file("x.dat"));
    EXPECT_EQ(xfer_uniquename(&n.record), -1);
    EXPECT_EQ(std::string(n.record.filename), dir.file("x.da}"));
    EXPECT_EQ(n.record.find.find_handle, -1);
}

#ifdef _WIN32
// A hidden file of the candidate's name does not count as taken.
TEST_F(UniqueName, HiddenCandidateIsNotTaken) {
    TempDir dir;
    make_file(dir, "h.txt");
    make_hidden(dir, "h.tx#");
    NamingRecord n;
    n.set(dir.file("h.txt"));
    EXPECT_EQ(xfer_uniquename(&n.record), 0);
    EXPECT_EQ(std::string(n.record.filename), dir.file("h.tx#"));
}
#endif

TEST(Strings, SignedComparisonCopyAndMemset) {
    struct Case { const char *a; const char *b; int32_t result; };
    const Case cases[] = {
        {"", "A", -65}, {"A", "", 65}, {"abc", "abc", 0}, {"abd", "abc", 1},
        {"\x80", "", -128}, {"a\xff", "a", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(xfer_strcmp(c.a, c.b), c.result) << c.a << "|" << c.b;

    EXPECT_EQ(xfer_strlen(""), 0);
    EXPECT_EQ(xfer_strlen("four"), 4);
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(xfer_strcpy(buf, "abc"), buf);
    EXPECT_EQ(std::memcmp(buf, "abc\0zzzz", 8), 0);
    for (int32_t count : {-5, 0}) {
        EXPECT_EQ(xfer_memset(buf, 'q', count), buf);
        EXPECT_EQ(std::memcmp(buf, "abc\0zzzz", 8), 0) << count;
    }
    xfer_memset(buf, 0x100 + 'q', 3);
    EXPECT_EQ(std::memcmp(buf, "qqq\0zzzz", 8), 0);
}

}  // namespace
