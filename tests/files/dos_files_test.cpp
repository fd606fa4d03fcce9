// The DOS-style file functions and the directory search, against the
// platform layer on POSIX and against Win32 under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "files_fixture.h"

namespace {

namespace fs = std::filesystem;
using files_test::kSep;
using files_test::make_file;
using files_test::make_hidden;
using vorn_test::TempDir;

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// ----------------------------------------------------------- open, create

TEST(DosOpen, ModesGiveTheirAccessOrAreRefused) {
    TempDir dir;
    const std::string path = make_file(dir, "f.bin", "abc");
    struct Case { int32_t mode; bool opens; bool reads; bool writes; };
    const Case cases[] = {
        {0x00, true, true, false},  {0x01, true, false, true}, {0x02, true, true, true},
        {0x03, false, false, false}, {0x07, false, false, false},
        {0x10, true, true, false},  {0x20, true, true, false}, {0x31, true, false, true},
        {0x42, true, true, true},   {0x50, false, false, false}, {0x70, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const int32_t h = dos_open(path.c_str(), c.mode);
        EXPECT_EQ(h != -1, c.opens);
        if (h == -1) continue;
        char buf[3] = {};
        EXPECT_EQ(dos_read(h, buf, 3) == 3, c.reads);
        EXPECT_EQ(dos_write(h, "x", 1) == 1, c.writes);
        EXPECT_EQ(dos_close(h), 0);
    }
    // Bits other than 0-2 and 4-6 do not count.
    const int32_t h = dos_open(path.c_str(), 0x388);
    EXPECT_NE(h, -1);
    dos_close(h);
    EXPECT_EQ(dos_open(dir.file("missing").c_str(), 0), -1);
}

#ifdef _WIN32
// Sharing codes are enforced by Windows only (POSIX has no mandatory locks).
TEST(DosOpen, SharingCodesOnWindows) {
    TempDir dir;
    const std::string path = make_file(dir, "s.bin");
    const int32_t exclusive = dos_open(path.c_str(), 0x10);
    ASSERT_NE(exclusive, -1);
    EXPECT_EQ(dos_open(path.c_str(), 0x40), -1);
    dos_close(exclusive);
    const int32_t shared = dos_open(path.c_str(), 0x42);
    ASSERT_NE(shared, -1);
    const int32_t second = dos_open(path.c_str(), 0x40);
    EXPECT_NE(second, -1);
    dos_close(second);
    dos_close(shared);
}
#endif

TEST(DosCreate, MakesOnlyNewFilesWithValidCodes) {
    TempDir dir;
    const std::string old = make_file(dir, "old.txt", "keep me");
    EXPECT_EQ(dos_create(old.c_str(), 0), -1);
    EXPECT_EQ(read_all(old), "keep me");

    for (int32_t code : {4, -1, 100}) {
        const std::string path = dir.file("bad" + std::to_string(code));
        EXPECT_EQ(dos_create(path.c_str(), code), -1) << code;
        EXPECT_FALSE(exists(path)) << code;
    }

    const std::string fresh = dir.file("new.txt");
    const int32_t h = dos_create(fresh.c_str(), 0);
    ASSERT_NE(h, -1);
    EXPECT_EQ(dos_write(h, "hello", 5), 5);
    EXPECT_EQ(dos_seek(h, 0, 0), 0);
    char buf[8] = {};
    EXPECT_EQ(dos_read(h, buf, 8), 5);  // created for reading and writing
    EXPECT_EQ(dos_close(h), 0);

    const std::string ro = dir.file("ro.txt");
    const int32_t hr = dos_create(ro.c_str(), 1);
    ASSERT_NE(hr, -1);
    dos_close(hr);
    uint32_t attributes = 0;
    ASSERT_EQ(dos_getfileattribute(ro.c_str(), &attributes), 0);
    EXPECT_EQ(attributes & DOS_ATTR_READONLY, uint32_t{DOS_ATTR_READONLY});
}

// ------------------------------------------------- read, write, seek, close

TEST(DosReadWrite, CountsEndOfFileAndSeekOrigins) {
    TempDir dir;
    const std::string path = make_file(dir, "rw.bin", "0123456789");
    const int32_t h = dos_open(path.c_str(), 0x02);
    ASSERT_NE(h, -1);
    char buf[16] = {};
    EXPECT_EQ(dos_read(h, buf, 4), 4);
    EXPECT_EQ(dos_read(h, buf, 16), 6);   // fewer than asked is no failure
    EXPECT_EQ(dos_read(h, buf, 16), 0);   // end of file

    struct Case { int32_t origin; int32_t offset; int32_t position; };
    const Case seeks[] = {
        {0, 3, 3}, {1, 2, 5}, {1, -5, 0}, {2, -1, 9}, {7, 0, 10}, {-1, 0, 10}, {0, 0, 0},
    };
    for (const Case &c : seeks)
        EXPECT_EQ(dos_seek(h, c.origin, c.offset), c.position) << c.origin << " " << c.offset;
    // From the start the offset is a position taken unsigned (files of 2 to
    // 4 GiB): -4 is 4 GiB - 4, not a place before the start.
    EXPECT_EQ(static_cast<uint32_t>(dos_seek(h, 0, -4)), 0xFFFFFFFCu);
    EXPECT_EQ(dos_seek(h, 0, 2), 2);
    EXPECT_EQ(dos_seek(h, 1, -4), -1);   // before the start: the platform's failure value

    EXPECT_EQ(dos_seek(h, 2, 0), 10);
    EXPECT_EQ(dos_write(h, "ab", 2), 2);
    EXPECT_EQ(dos_commit(h), 0);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(read_all(path), "0123456789ab");

    EXPECT_EQ(dos_close(-1), -1);
    EXPECT_EQ(dos_commit(-1), -1);
    EXPECT_EQ(dos_read(-1, buf, 1), -1);
    EXPECT_EQ(dos_write(-1, buf, 1), -1);
}

// The reason of the last failed file operation is kept for the caller; a
// search that finds nothing is no failure, and OP_INIT starts afresh.
TEST(DosLastError, KeepsTheSystemReasonOfTheLastFailure) {
    TempDir dir;
    Ftpcb record{};
    char name[] = "x";
    ASSERT_EQ(TransferFiles(OP_INIT, 1, DIR_RECEIVE, PROTO_XMODEM, name, &record), 0);
    EXPECT_EQ(dos_lasterror(), 0);
    EXPECT_EQ(dos_open(dir.file("missing").c_str(), 0), -1);
    EXPECT_EQ(dos_lasterror(), 2);  // ERROR_FILE_NOT_FOUND
    EXPECT_EQ(dos_create(dir.file("no/such/dir").c_str(), 0), -1);
    EXPECT_EQ(dos_lasterror(), 3);  // ERROR_PATH_NOT_FOUND
    FindRecord find{};
    EXPECT_EQ(dos_getfirstfile(&find, 0, dir.file("none*").c_str()), -1);
    EXPECT_EQ(dos_lasterror(), 3);
#ifndef _WIN32
    // A device that is always full: the write fails with the disk's reason.
    const int32_t h = dos_open("/dev/full", 0x01);
    ASSERT_NE(h, -1);
    EXPECT_EQ(dos_write(h, "abc", 3), -1);
    EXPECT_EQ(dos_lasterror(), 112);  // ERROR_DISK_FULL
    dos_close(h);
#endif
    TransferFiles(OP_CLEANUP, 1, DIR_RECEIVE, PROTO_XMODEM, name, &record);
    ASSERT_EQ(TransferFiles(OP_INIT, 1, DIR_RECEIVE, PROTO_XMODEM, name, &record), 0);
    EXPECT_EQ(dos_lasterror(), 0);
    TransferFiles(OP_CLEANUP, 1, DIR_RECEIVE, PROTO_XMODEM, name, &record);
}

// ------------------------------------------------------- write-behind

// Bytes held for a handle are written before any other use of it, so a
// caller of the file functions sees the file as if each write had been
// made at once: size, position, reads, writes, dates and the close.
TEST(DosHold, EveryUseOfTheHandleSeesTheHeldBytes) {
    TempDir dir;
    const std::string ab = "0123456789abcdef";
    struct Use {
        const char *name;
        std::function<bool(int32_t)> use;  // true when it saw the whole file
    };
    const Use uses[] = {
        {"seek to the end", [&](int32_t h) { return dos_seek(h, 2, 0) == int32_t(ab.size()); }},
        {"size", [&](int32_t h) {
             uint64_t size = 0;
             return xfer_filesize64(h, &size) == 0 && size == ab.size();
         }},
        {"read", [&](int32_t h) {
             char buf[32] = {};
             return dos_seek(h, 0, 0) == 0 && dos_read(h, buf, 32) == int32_t(ab.size()) && ab == buf;
         }},
        {"write after", [&](int32_t h) { return dos_write(h, "!", 1) == 1 && dos_close(h) == 0; }},
        {"commit", [&](int32_t h) { return dos_commit(h) == 0; }},
        {"date", [&](int32_t h) {  // the date stays: no held write comes after it
             uint16_t d = 0, t = 0;
             return dos_setfdate(h, 0x2CC2, 0x5000) == 0 && dos_getfdate(h, &d, &t) == 0 && d == 0x2CC2 &&
                    t == 0x5000;
         }},
        {"close", [&](int32_t h) { return dos_close(h) == 0; }},
    };
    std::vector<uint8_t> storage(10);
    int n = 0;
    for (const Use &u : uses) {
        SCOPED_TRACE(u.name);
        const std::string path = dir.file("h" + std::to_string(n++));
        const int32_t h = dos_create(path.c_str(), 0);
        ASSERT_NE(h, -1);
        ASSERT_EQ(xfer_hold_begin(h, storage.data(), uint32_t(storage.size())), 0);
        // 4 + 4 held, 8 more do not fit: the 8 held go first, then 8 held again
        for (size_t at = 0; at < ab.size(); at += 4) ASSERT_EQ(xfer_hold_write(h, ab.data() + at, 4), 4);
        EXPECT_EQ(read_all(path), ab.substr(0, 8)) << "a full hold is written, the rest held";
        EXPECT_TRUE(u.use(h));
        const bool closed = std::string(u.name) == "close" || std::string(u.name) == "write after";
        if (!closed) {
            EXPECT_EQ(dos_close(h), 0);
        }
        EXPECT_EQ(read_all(path), std::string(u.name) == "write after" ? ab + "!" : ab);
    }
    {
        // A block larger than the hold goes straight through, after the held bytes.
        const std::string path = dir.file("big");
        const int32_t h = dos_create(path.c_str(), 0);
        ASSERT_EQ(xfer_hold_begin(h, storage.data(), uint32_t(storage.size())), 0);
        EXPECT_EQ(xfer_hold_write(h, "xy", 2), 2);
        EXPECT_EQ(xfer_hold_write(h, ab.data(), int32_t(ab.size())), int32_t(ab.size()));
        EXPECT_EQ(read_all(path), "xy" + ab);
        EXPECT_EQ(dos_close(h), 0);
    }
}

#ifndef _WIN32
// A write of held bytes that fails fails that call and every later use of
// the handle, the close too, with the disk's reason; the next file of the
// same handle value starts clean.
TEST(DosHold, AFailedWriteStaysTheFilesFailure) {
    std::vector<uint8_t> storage(64);
    const int32_t h = dos_open("/dev/full", 0x01);
    ASSERT_NE(h, -1);
    ASSERT_EQ(xfer_hold_begin(h, storage.data(), uint32_t(storage.size())), 0);
    EXPECT_EQ(xfer_hold_write(h, "abc", 3), 3);  // held: nothing is known yet
    EXPECT_EQ(dos_lasterror(), 0);
    EXPECT_EQ(dos_seek(h, 0, 0), -1);
    EXPECT_EQ(dos_lasterror(), 112);  // ERROR_DISK_FULL
    xfer_clearfileerror();
    EXPECT_EQ(xfer_hold_write(h, "d", 1), -1);
    EXPECT_EQ(xfer_hold_flush(h), -1);
    EXPECT_EQ(dos_lasterror(), 112);
    EXPECT_EQ(dos_close(h), -1);
    const int32_t again = dos_open("/dev/full", 0x01);
    ASSERT_NE(again, -1);
    EXPECT_EQ(xfer_hold_flush(again), 0);
    EXPECT_EQ(dos_close(again), 0);
}
#endif

// ------------------------------------------------ delete, rename, folders

TEST(DosPaths, DeleteRenameAndDirectories) {
    TempDir dir;
    const std::string a = make_file(dir, "a.txt", "A");
    const std::string b = make_file(dir, "b.txt", "B");
    EXPECT_EQ(dos_rename(a.c_str(), b.c_str()), -1);  // the new path exists
    EXPECT_EQ(read_all(b), "B");
    const std::string c = dir.file("c.txt");
    EXPECT_EQ(dos_rename(a.c_str(), c.c_str()), 0);
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(read_all(c), "A");

    EXPECT_EQ(dos_delete(c.c_str()), 0);
    EXPECT_FALSE(exists(c));
    EXPECT_EQ(dos_delete(c.c_str()), -1);

    const std::string sub = dir.file("sub");
    EXPECT_EQ(dos_createdir(sub.c_str()), 0);
    EXPECT_EQ(dos_createdir(sub.c_str()), -1);
    const std::string inner = sub + kSep + "x";
    std::ofstream(inner) << "x";
    EXPECT_EQ(dos_deletedir(sub.c_str()), -1);  // not empty
    EXPECT_EQ(dos_delete(inner.c_str()), 0);
    EXPECT_EQ(dos_deletedir(sub.c_str()), 0);
    EXPECT_FALSE(exists(sub));
}

// ----------------------------------------------------------- attributes

TEST(DosAttributes, GetAddsBitsSetGivesExactlyTheSubset) {
    TempDir dir;
    const std::string path = make_file(dir, "at.txt");
    uint32_t word = 0x80;  // a caller's bit stays
    ASSERT_EQ(dos_getfileattribute(path.c_str(), &word), 0);
    EXPECT_EQ(word & 0x80u, 0x80u);
    EXPECT_EQ(word & ~0xB7u, 0u);  // only the five bits are ever added

    uint32_t dir_word = 0;
    ASSERT_EQ(dos_getfileattribute(dir.path().c_str(), &dir_word), 0);
    EXPECT_EQ(dir_word & DOS_ATTR_DIRECTORY, uint32_t{DOS_ATTR_DIRECTORY});

    uint32_t untouched = 0x1234;
    EXPECT_EQ(dos_getfileattribute(dir.file("none").c_str(), &untouched), -1);
    EXPECT_EQ(untouched, 0x1234u);

    // Read-only on and off; bits beyond the five are dropped, not refused.
    EXPECT_EQ(dos_setfileattribute(path.c_str(), 0x100 | DOS_ATTR_READONLY), 0);
    word = 0;
    dos_getfileattribute(path.c_str(), &word);
    EXPECT_EQ(word & DOS_ATTR_READONLY, uint32_t{DOS_ATTR_READONLY});
    EXPECT_EQ(dos_setfileattribute(path.c_str(), 0), 0);
    word = 0;
    dos_getfileattribute(path.c_str(), &word);
    EXPECT_EQ(word & DOS_ATTR_READONLY, 0u);
    EXPECT_EQ(dos_setfileattribute(dir.file("none").c_str(), 0), -1);
#ifdef _WIN32
    // Only Windows keeps hidden (and archive, which Wine reports for every
    // file) as attributes of their own.
    EXPECT_EQ(dos_setfileattribute(path.c_str(), DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE), 0);
    word = 0;
    dos_getfileattribute(path.c_str(), &word);
    EXPECT_EQ(word & 0x37u, uint32_t{DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE});
#else
    EXPECT_EQ(word & DOS_ATTR_ARCHIVE, uint32_t{DOS_ATTR_ARCHIVE});  // a regular file
#endif
}

// -------------------------------------------------------- dates and times

constexpr int32_t kDate = 0x2CCF;  // 2002-06-15
constexpr int32_t kTime = 0x63D6;  // 12:30:44

TEST(DosDates, SetAndGetByHandleAndByPath) {
    TempDir dir;
    const std::string path = make_file(dir, "d.txt");
    EXPECT_EQ(dos_setfiledatetime(path.c_str(), 0x7FFF0000 | kDate, 0x12340000 | kTime), 0);

    int32_t date = 7, time = 7;
    ASSERT_EQ(dos_getfiledatetime(path.c_str(), &date, &time), 0);
    EXPECT_EQ(date, kDate);
    EXPECT_EQ(time, kTime);

    const int32_t h = dos_open(path.c_str(), 0x02);
    ASSERT_NE(h, -1);
    uint16_t words[4] = {0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD};
    EXPECT_EQ(dos_getfdate(h, &words[1], &words[2]), 0);
    EXPECT_EQ(words[0], 0xAAAA);  // nothing beyond the two words is written
    EXPECT_EQ(words[1], kDate);
    EXPECT_EQ(words[2], kTime);
    EXPECT_EQ(words[3], 0xDDDD);
    EXPECT_EQ(dos_setfdate(h, 0x2CD0, 0), 0);  // 2002-06-16 00:00:00
    EXPECT_EQ(dos_setfdate(h, 0x2C0F, 0), -1);  // month 0: refused by the conversion
    dos_close(h);
    ASSERT_EQ(dos_getfiledatetime(path.c_str(), &date, &time), 0);
    EXPECT_EQ(date, 0x2CD0);
    EXPECT_EQ(time, 0);

#ifndef _WIN32
    // The time is set through write access only (Wine does not check it).
    const int32_t ro = dos_open(path.c_str(), 0x00);
    EXPECT_EQ(dos_setfdate(ro, kDate, kTime), -1);
    dos_close(ro);
#endif

    date = 7;
    time = 7;
    EXPECT_EQ(dos_getfiledatetime(dir.file("none").c_str(), &date, &time), -1);
    EXPECT_EQ(date, 0);
    EXPECT_EQ(time, 0);
    EXPECT_EQ(dos_setfiledatetime(dir.file("none").c_str(), kDate, kTime), -1);
}

TEST(DosDates, Before1980CannotBeExpressed) {
    TempDir dir;
    const std::string path = make_file(dir, "old.txt");
    ASSERT_TRUE(files_test::set_before_1980(path));
    int32_t date = 7, time = 7;
    EXPECT_EQ(dos_getfiledatetime(path.c_str(), &date, &time), -1);
    EXPECT_EQ(date, 0);
    EXPECT_EQ(time, 0);
}

TEST(DosClock, LocalDateAndTimeAreConsistent) {
    int32_t year = -1, month = -1, day = -1, weekday = -1;
    dos_getdate(&year, &month, &day, &weekday);
    EXPECT_GE(year, 2020);
    EXPECT_LE(year, 2200);
    ASSERT_GE(month, 1);
    ASSERT_LE(month, 12);
    ASSERT_GE(day, 1);
    ASSERT_LE(day, 31);
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                             std::chrono::day{static_cast<unsigned>(day)}};
    ASSERT_TRUE(ymd.ok());
    EXPECT_EQ(static_cast<unsigned>(weekday), std::chrono::weekday{sys_days{ymd}}.c_encoding());

    int32_t hour = -1, minute = -1, second = -1, hundredths = -1;
    dos_gettime(&hour, &minute, &second, &hundredths);
    EXPECT_TRUE(hour >= 0 && hour <= 23);
    EXPECT_TRUE(minute >= 0 && minute <= 59);
    EXPECT_TRUE(second >= 0 && second <= 59);
    EXPECT_TRUE(hundredths >= 0 && hundredths <= 99);
}

// A directory of exactly n characters below base (at least 2 more than base).
std::string directory_of_length(const std::string &base, size_t n) {
    std::string path = base;
    while (n - path.size() > 101)
        path += kSep + std::string(100, 'd');
    path += kSep + std::string(n - path.size() - 1, 'e');
    fs::create_directories(path);
    return path;
}

TEST(DosGetdir, FitsUpTo255Characters) {
    TempDir dir;
    std::string base;
    {
        files_test::CurrentDir here(dir.path());
        base = fs::current_path().string();  // as the platform spells it
    }
    ASSERT_LT(base.size(), 200u);
    for (size_t n : {size_t{255}, size_t{256}}) {
        SCOPED_TRACE(n);
        const std::string path = directory_of_length(base, n);
        files_test::CurrentDir here(path);
        char buffer[300];
        std::memset(buffer, 'Z', sizeof buffer);
        if (n == 255) {
            ASSERT_EQ(dos_getdir(buffer), 0);
            EXPECT_EQ(std::string(buffer), path);
        } else {
            EXPECT_EQ(dos_getdir(buffer), -1);
            EXPECT_EQ(buffer[0], 'Z');  // untouched
        }
    }
}

// ------------------------------------------------------- directory search

std::vector<std::string> run_search(FindRecord &find, int32_t mask, const std::string &pattern) {
    std::vector<std::string> names;
    for (int32_t r = dos_getfirstfile(&find, mask, pattern.c_str()); r == 0 && names.size() < 50;
         r = dos_getnextfile(&find))
        names.emplace_back(find.found_name);
    std::sort(names.begin(), names.end());
    return names;
}

// Every DosSearch test ends with no search or file left open.
class DosSearch : public vorn_test::NoLeaks {};

TEST_F(DosSearch, TwoVisibleAndOneHiddenMatch) {
    TempDir dir;
    make_file(dir, "a.dat", "12345");
    make_file(dir, "b.dat");
    make_hidden(dir, "c.dat");
    make_file(dir, "other.txt");
    const std::string pattern = dir.file("*.dat");

    FindRecord find;
    std::memset(&find, 0xCC, sizeof find);
    ASSERT_EQ(dos_getfirstfile(&find, 0x1FF00, pattern.c_str()), 0);  // bits beyond the five dropped
    EXPECT_EQ(find.attr_mask, 0);
    EXPECT_EQ(find.search_attrib, 0);
    EXPECT_EQ(find.started, 1);
    EXPECT_EQ(find.prefix_len, static_cast<int32_t>(dir.path().size() + 1));
    std::set<std::string> seen{find.found_name};
    EXPECT_EQ(std::string(find.search_path), dir.file(find.found_name));
    ASSERT_EQ(dos_getnextfile(&find), 0);
    seen.insert(find.found_name);
    EXPECT_EQ(std::string(find.search_path), dir.file(find.found_name));
    EXPECT_EQ(seen, (std::set<std::string>{"a.dat", "b.dat"}));
    if (std::string(find.found_name) == "a.dat") {
        EXPECT_EQ(find.found_size, 5u);
    }
    EXPECT_NE(find.found_date, 0u);
    EXPECT_EQ(find.found_date >> 16, 0u);
    EXPECT_EQ(find.found_time >> 16, 0u);

    EXPECT_EQ(dos_getnextfile(&find), -1);
    EXPECT_EQ(find.find_handle, -1);  // closed, and marked so
    EXPECT_EQ(dos_getnextfile(&find), -1);  // an ended search stays ended
}

TEST_F(DosSearch, MaskDecidesOnHiddenSystemAndDirectories) {
    TempDir dir;
    fs::create_directory(dir.file("subdir"));
    const std::string hidden = make_hidden(dir, "h.txt");
    FindRecord find{};
    const std::string all = dir.file("*");

    // Only subdirectories and hidden files: nothing at once, search closed.
    EXPECT_EQ(dos_getfirstfile(&find, 0, all.c_str()), -1);
    EXPECT_EQ(find.find_handle, -1);

    std::vector<std::string> dirs = run_search(find, DOS_ATTR_DIRECTORY, all);
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), "subdir"), dirs.end());
    EXPECT_EQ(std::find(dirs.begin(), dirs.end(), hidden), dirs.end());

    // A hidden file shares the archive bit with mask 0x20 (a regular file
    // on POSIX, the attribute on Windows).
#ifdef _WIN32
    dos_setfileattribute(dir.file(hidden).c_str(), DOS_ATTR_HIDDEN | DOS_ATTR_ARCHIVE);
#endif
    EXPECT_EQ(run_search(find, DOS_ATTR_ARCHIVE, all), std::vector<std::string>{hidden});
    EXPECT_EQ(find.search_attrib, DOS_ATTR_ARCHIVE);
#ifdef _WIN32
    // Hidden and read-only without the archive bit: skipped with mask 0x20
    // (where the file system can clear the archive bit; Wine cannot).
    dos_setfileattribute(dir.file(hidden).c_str(), DOS_ATTR_HIDDEN | DOS_ATTR_READONLY);
    uint32_t now = 0;
    dos_getfileattribute(dir.file(hidden).c_str(), &now);
    if ((now & DOS_ATTR_ARCHIVE) == 0) {
        EXPECT_TRUE(run_search(find, DOS_ATTR_ARCHIVE, all).empty());
    }
    EXPECT_EQ(run_search(find, DOS_ATTR_READONLY, all), std::vector<std::string>{hidden});
    dos_setfileattribute(dir.file(hidden).c_str(), 0);
#endif
}

TEST_F(DosSearch, PrefixLengthFollowsTheLocalSeparators) {
    TempDir dir;
    make_file(dir, "only.txt");
    {
        files_test::CurrentDir here(dir.path());
        FindRecord find{};
        ASSERT_EQ(dos_getfirstfile(&find, 0, "*.txt"), 0);
        EXPECT_EQ(find.prefix_len, 0);
        EXPECT_STREQ(find.search_path, "only.txt");
        EXPECT_EQ(dos_getnextfile(&find), -1);
    }
    struct Case { const char *pattern; int32_t prefix; };
#ifdef _WIN32
    const Case cases[] = {{"Q:*.*", 2}, {"Q:\\a\\*.x", 5}, {"a/b/*.x", 0}, {"a\\b:c\\*", 6}};
#else
    const Case cases[] = {{"Q:*.*", 0}, {"a\\b\\*", 0}, {"a/b/*.x", 4}, {"/*", 1}};
#endif
    for (const Case &c : cases) {
        FindRecord find{};
        dos_getfirstfile(&find, 0, c.pattern);
        EXPECT_EQ(find.prefix_len, c.prefix) << c.pattern;
        EXPECT_EQ(xfer_dirprefix(c.pattern), c.prefix) << c.pattern;
        find.started = 1;
        if (find.find_handle != -1) xfer_endsearch(&find);
    }
}

// A name that would not fit after the prefix within search_path's 256 bytes
// is skipped; the search goes on with the names that fit.
TEST_F(DosSearch, NamesThatDoNotFitAreSkipped) {
    TempDir dir;
    std::string prefix = dir.path() + kSep;
    while (prefix.size() < 228) prefix += std::string(".") + kSep;  // same directory, longer prefix
    ASSERT_LT(prefix.size(), 231u);
    const std::string long_name(30, 'L');  // prefix + 30 > 255
    make_file(dir, long_name);
    make_file(dir, "short");
    FindRecord find{};
    std::memset(find.search_path, 0, sizeof find.search_path);
    EXPECT_EQ(run_search(find, 0, prefix + "*"), std::vector<std::string>{"short"});

    // A pattern of 256 bytes or more is refused without a write past the field.
    struct Guarded { FindRecord find; char after[16]; } g;
    std::memset(&g, 0x5A, sizeof g);
    const std::string too_long = dir.path() + kSep + std::string(300, '*');
    EXPECT_EQ(dos_getfirstfile(&g.find, 0, too_long.c_str()), -1);
    for (char c : g.after) ASSERT_EQ(c, 0x5A);
    EXPECT_EQ(dos_getnextfile(&g.find), -1);
}

// A file written before 1980 (st_mtime 0 is common on Linux) comes back
// with date and time 0, and the search goes on past it.
TEST_F(DosSearch, FileBefore1980ComesWithoutADate) {
    TempDir dir;
    ASSERT_TRUE(files_test::set_before_1980(make_file(dir, "a.old", "x")));
    make_file(dir, "b.old", "y");
    FindRecord find{};
    int found = 0, undated = 0;
    for (int32_t r = dos_getfirstfile(&find, 0, dir.file("*.old").c_str()); r == 0;
         r = dos_getnextfile(&find)) {
        ++found;
        if (std::string(find.found_name) == "a.old") {
            EXPECT_EQ(find.found_date, 0u);
            EXPECT_EQ(find.found_time, 0u);
            EXPECT_EQ(find.found_size, 1u);
            ++undated;
        } else {
            EXPECT_NE(find.found_date, 0u);
        }
    }
    EXPECT_EQ(found, 2);
    EXPECT_EQ(undated, 1);
}

// Searches are released: run out, ended early, or never opened.  An ended
// record never touches the handle value it once had, even when a new search
// got that value meanwhile.
TEST_F(DosSearch, EndedSearchesHoldNoHandle) {
    TempDir dir;
    make_file(dir, "p1.x");
    make_file(dir, "p2.x");

    FindRecord first{};
    ASSERT_EQ(dos_getfirstfile(&first, 0, dir.file("*.x").c_str()), 0);
    const int32_t handle = first.find_handle;
    ASSERT_NE(handle, -1);
    xfer_endsearch(&first);  // abandoned early
    EXPECT_EQ(first.find_handle, -1);
    EXPECT_EQ(first.started, 1);
    expect_nothing_open("after the abandoned search");

    FindRecord second{};
    ASSERT_EQ(dos_getfirstfile(&second, 0, dir.file("*.x").c_str()), 0);
    const std::string second_first = second.found_name;
    EXPECT_EQ(dos_getnextfile(&first), -1);  // no platform call on the ended one
    xfer_endsearch(&first);                  // and no second close
    ASSERT_EQ(dos_getnextfile(&second), 0);  // the new search is intact
    EXPECT_NE(second_first, second.found_name);
    EXPECT_EQ(dos_getnextfile(&second), -1);
    expect_nothing_open("after the search that ran out");

    // Not opened: the pattern's directory does not exist; the next call tries again.
    FindRecord none{};
    EXPECT_EQ(dos_getfirstfile(&none, 0, dir.file("nodir" + std::string(1, kSep) + "*").c_str()), -1);
    EXPECT_EQ(none.started, 0);
    EXPECT_EQ(none.find_handle, -1);
    xfer_endsearch(&none);
}

}  // namespace
