// Tests of the Win32 kernel subset the library calls.  The same program runs
// against our POSIX platform layer and, under Wine, against the real Win32,
// so it uses the Win32 calls only; the few places where the two systems
// differ on purpose are marked.
#include "winapi.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace {

using vorn_test::TempDir;

// The first character of VORN_PATH_SEPARATORS joins paths, so the same test source builds paths
// that suit the platform it is compiled for.
const char kSep = VORN_PATH_SEPARATORS[0];

// Adds exactly one separator and looks at neither side, so dir must come without a trailing
// separator.
std::string join(const std::string &dir, const std::string &name) {
    return dir + kSep + name;
}

// Sharing is fixed to FILE_SHARE_READ, so on Win32 a handle with write access blocks a later open
// through this helper. Tests therefore close such a handle before they call read_file on the same
// path. The caller owns the result; failure is INVALID_HANDLE_VALUE, not null.
HANDLE open_file(const std::string &path, DWORD access, DWORD disposition,
                 DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, attributes,
                       nullptr);
}

// CREATE_ALWAYS drops whatever the file held before. The function returns void because the ASSERT
// macros need that, and a failed ASSERT leaves only this helper, not the test that called it.
void write_file(const std::string &path, const std::string &text) {
    HANDLE h = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path << " error " << GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_EQ(written, text.size());
    ASSERT_TRUE(CloseHandle(h));
}

// The whole content, or "<missing>" when the file cannot be opened.
std::string read_file(const std::string &path) {
    HANDLE h = open_file(path, GENERIC_READ, OPEN_EXISTING);
    // The marker keeps a missing file apart from an empty one, which gives "". The disposition
    // table relies on that difference.
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string text;
    char buf[64];
    DWORD got = 0;
    // Reads until a successful call delivers 0 bytes, which is how end of file shows: 150 bytes
    // arrive as 64, 64, 22 and then 0. A failing read also ends the loop, and the text gathered so
    // far is returned.
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        text.append(buf, got);
    CloseHandle(h);
    return text;
}

// Hidden is the leading dot on POSIX and an attribute on Windows: a name
// with a dot and the attribute set make a hidden file on both.
void make_hidden(const std::string &path) {
    // The call replaces the settable attributes instead of adding to them, so on Win32 the archive
    // bit goes away here. That is why the attribute table makes no claim about the archive bit of
    // ".hid".
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_HIDDEN));
}

// FILETIME of a UTC date and time.
FILETIME utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    using namespace std::chrono;
    // The calendar arithmetic of chrono knows no time zone, so the result does not depend on TZ.
    // Dates before 1970 give a negative count, which the offset added below makes positive again
    // for dates from 1601 on.
    const int64_t days_since_1970 =
        sys_days{year{y} / month{mo} / day{d}}.time_since_epoch().count();
    // 11644473600 is the number of seconds from 1601-01-01, where FILETIME starts, to 1970-01-01.
    // For 1980-01-01 this is 3652 * 86400 + 11644473600 = 11960006400.
    const int64_t seconds = days_since_1970 * 86400 + h * 3600 + mi * 60 + s + 11644473600LL;
    // FILETIME counts steps of 100 ns, ten million to the second, so 1980-01-01 becomes
    // 119600064000000000, the constant that DosWordsCoverOnly1980To2107 checks this helper
    // against.
    const uint64_t value = static_cast<uint64_t>(seconds) * 10000000ULL;
    FILETIME ft;
    // The cast keeps the low 32 bits; the shift below delivers the rest.
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

// Joins the halves into one number so that times can be compared and printed. The cast must come
// before the shift, because shifting a 32-bit DWORD by 32 is undefined.
uint64_t value(const FILETIME &ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Packs years since 1980 into bits 9 and up, the month into bits 5 to 8 and the day into bits 0 to
// 4. For 2021-06-15: 41 << 9 | 6 << 5 | 15 = 20992 + 192 + 15 = 21199.
WORD dos_date(int y, int m, int d) { return static_cast<WORD>((y - 1980) << 9 | m << 5 | d); }
// Packs hours from bit 11, minutes from bit 5 and seconds in steps of two. 12:34:56 gives 24576 +
// 1088 + 28 = 25692. An odd second is lost: 59 / 2 is 29, the same word as for 58.
WORD dos_time(int h, int m, int s) { return static_cast<WORD>(h << 11 | m << 5 | s / 2); }

// ---------------------------------------------------------------- files

struct DispositionCase {
    // Becomes the suffix of the generated test name, so it must be unique in the table and use
    // only characters GoogleTest accepts there.
    const char *name;
    DWORD disposition;
    // When set, the test first creates the file with the content "original"; otherwise the path
    // does not exist before the call.
    bool exists;
    bool opens;
    // Checked on success as well, because some dispositions open the file and still report a code.
    DWORD error;          // GetLastError after the call
    const char *content;  // the file afterwards
};

// Adds nothing to the GoogleTest base; it exists to bind the rows of the table below to the TEST_P
// body.
class Disposition : public ::testing::TestWithParam<DispositionCase> {};

TEST_P(Disposition, OpensCreatesOrRefusesAsAsked) {
    const DispositionCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.file("f.txt");
    if (c.exists)
        write_file(path, "original");
    // An arbitrary code set beforehand: a row that expects ERROR_SUCCESS passes only if a
    // successful open really resets the last error.
    SetLastError(12345);
    // Write access is requested for each row because TRUNCATE_EXISTING requires it.
    HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    // The code has to be read before CloseHandle or read_file runs, since either may set a new
    // one.
    EXPECT_EQ(GetLastError(), c.error);
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(CloseHandle(h));
    }
    // Runs after the handle is closed, since read_file does not share the file with a writer. This
    // shows the side effect of the call: kept, emptied, created empty, or not created at all.
    EXPECT_EQ(read_file(path), c.content);
}

// Each of the five dispositions appears once with the file present and once without. CREATE_ALWAYS
// and OPEN_ALWAYS succeed on an existing file and still report ERROR_ALREADY_EXISTS, which is how
// a caller learns the file was there; CREATE_NEW fails with the different code ERROR_FILE_EXISTS.
INSTANTIATE_TEST_SUITE_P(
    Open, Disposition,
    ::testing::Values(
        DispositionCase{"CreateNewExisting", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "original"},
        DispositionCase{"CreateNewMissing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"CreateAlwaysExisting", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        DispositionCase{"CreateAlwaysMissing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"OpenExistingExisting", OPEN_EXISTING, true, true, ERROR_SUCCESS, "original"},
        DispositionCase{"OpenExistingMissing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"},
        DispositionCase{"OpenAlwaysExisting", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "original"},
        DispositionCase{"OpenAlwaysMissing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"TruncateExisting", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        DispositionCase{"TruncateMissing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, "<missing>"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Open, RefusesBadArgumentsDirectoriesAndMissingPaths) {
    TempDir dir;
    const std::string path = dir.file("f.txt");
    write_file(path, "x");

    // Unknown dispositions are refused before anything is opened.
    for (DWORD disposition : {0u, 6u}) {
        // The valid dispositions run from CREATE_NEW (1) to TRUNCATE_EXISTING (5), so 0 and 6 lie
        // just outside at either end. The file exists, so a missing file cannot be the cause of
        // the failure.
        EXPECT_EQ(open_file(path, GENERIC_READ, disposition), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // A directory is not a file.
    EXPECT_EQ(open_file(dir.path(), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A missing directory on the way is "path not found".
    EXPECT_EQ(open_file(join(dir.file("nodir"), "f.txt"), GENERIC_WRITE, CREATE_NEW),
              INVALID_HANDLE_VALUE);
    // CREATE_NEW does not mind that f.txt is missing, so only the absent directory can cause this
    // failure.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
#ifndef _WIN32
    // Unknown sharing bits too (Wine lets them pass).
    for (DWORD share : {0x100u, 0x80000000u}) {
        // CreateFileA is called directly here and below because open_file offers no choice of
        // sharing mode.
        EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
#endif
    // Every sharing combination the library uses is accepted.
    const DWORD shares[] = {0, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
    for (DWORD share : shares) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << "share " << share;
        // Closing in each round matters: a handle opened with share 0 would make the next open
        // fail on Win32.
        CloseHandle(h);
    }
}

TEST(Open, ReadOnlyAttributeAtCreation) {
    TempDir dir;
    const std::string path = dir.file("ro.txt");
    // The attribute restricts later opens and deletion, not the handle that this very call
    // returns.
    HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // The handle that created the file may still write it.
    EXPECT_TRUE(WriteFile(h, "abc", 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(read_file(path), "abc");
    // A read-only file is not deleted until it is made writable.
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // FILE_ATTRIBUTE_NORMAL stands for no other attribute, so setting it clears the read-only bit
    // and the deletion below can succeed.
    ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST(FileIo, ReadWriteSeekAndEndOfFile) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    write_file(path, "0123456789");

    // The file holds ten bytes, so the seeks below give 10 + 0 = 10, then 3, then 3 + 2 = 5, then
    // 10 - 4 = 6. Each step starts from the position the one before left, so their order matters.
    HANDLE h = open_file(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 10u);  // the size
    EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_CURRENT), 5u);
    EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);

    char buf[16] = {};
    // A start value that no read here can give, so the call has to store the count itself.
    DWORD got = 99;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    // Sixteen bytes are asked for but only four remain after position 6. A short read is a
    // success, and only the first got bytes of the buffer count.
    EXPECT_EQ(std::string(buf, got), "6789");
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));  // end of file: success, 0 bytes
    EXPECT_EQ(got, 0u);

    // A seek before the start fails and leaves the position alone.
    EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
    // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so a caller needs the
    // last error to tell failure from success.
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // A move of 0 from the current position only queries it. It is still 10, where the reads
    // ended, although the refused seek aimed at 10 - 11 = -1.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);

    // The high part extends the distance.
    LONG high = 1;
    // The target is 1 * 4294967296 + 16 = 4294967312: the low half is returned and the high half
    // comes back through the pointer. A seek beyond the end is allowed and does not lengthen the
    // file, as the later seek to the end shows.
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
#ifndef _WIN32
    // A caller without a high part is never handed a position beyond 4 GiB
    // cut to 32 bits (Wine does return the low part).
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
#endif
    // The high part is input as well as output. Left at 1, it would add 4 GiB to the distance from
    // the end.
    high = 0;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_END), 10u);
    EXPECT_EQ(high, 0);

    // No writing through a read-only handle.
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(h, "x", 1, &written, nullptr));
    // The count was preset to 99, so this shows that a refused write still stores 0 there.
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(FileIo, WritesAtThePositionAndFlushes) {
    TempDir dir;
    const std::string path = dir.file("data.bin");
    write_file(path, "0123456789");
    HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Writing at 4 replaces the bytes "45" in place and inserts nothing, which is why the end is
    // still at 10 afterwards. The second write then starts there and extends the file to 12 bytes.
    EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, "ab", 2, &written, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), 10u);
    ASSERT_TRUE(WriteFile(h, "XY", 2, &written, nullptr));
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(read_file(path), "0123ab6789XY");
}

TEST(Handles, ClosedOrUnknownHandlesAreRefused) {
    TempDir dir;
    HANDLE h = open_file(dir.file("f"), GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    // Nothing is opened between the two closes, so the handle value cannot have been given out
    // again in this test and the second close has to fail.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
#ifndef _WIN32
    // On Windows -1 is also the current process's pseudo handle.
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
#endif
    char buf[4];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(SetFilePointer(INVALID_HANDLE_VALUE, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
}

#ifndef _WIN32
// On Windows a search handle and a file handle are different kinds of
// object and crossing them is undefined; our table refuses it.
TEST(Handles, FileAndSearchHandlesAreNotInterchangeable) {
    TempDir dir;
    const std::string path = dir.file("f");
    write_file(path, "x");
    HANDLE file = open_file(path, GENERIC_READ, OPEN_EXISTING);
    WIN32_FIND_DATAA fd;
    // A name without wildcards still starts a search, so this yields a real search handle for the
    // same file that the other handle has open.
    HANDLE search = FindFirstFileA(path.c_str(), &fd);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(search));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindClose(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindNextFileA(file, &fd));
    char buf[4];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(search, buf, sizeof buf, &got, nullptr));
    // Both handles must still be alive here: a refused call of the wrong kind may not release or
    // damage the object behind the handle.
    EXPECT_TRUE(FindClose(search));
    EXPECT_TRUE(CloseHandle(file));
}
#endif

// ---------------------------------------------------- names and directories

TEST(Names, MoveFileNeverReplaces) {
    TempDir dir;
    const std::string a = dir.file("a.txt"), b = dir.file("b.txt"), c = dir.file("c.txt");
    write_file(a, "A");
    write_file(b, "B");
    EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // Both contents are compared because a refused move must leave the source as well as the
    // target untouched.
    EXPECT_EQ(read_file(a), "A");
    EXPECT_EQ(read_file(b), "B");

    EXPECT_TRUE(MoveFileA(a.c_str(), c.c_str()));
    EXPECT_EQ(read_file(a), "<missing>");
    EXPECT_EQ(read_file(c), "A");
    // The successful move above took a.txt away, so this one fails for lack of a source. The order
    // of the moves matters.
    EXPECT_FALSE(MoveFileA(a.c_str(), dir.file("d.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Names, DirectoriesAndDeletion) {
    TempDir dir;
    const std::string sub = dir.file("sub");
    const std::string inner = join(sub, "f.txt");
    ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    write_file(inner, "x");

    // The three refusals come while sub still holds f.txt; each must leave everything in place, or
    // the successful deletions below would fail.
    EXPECT_FALSE(DeleteFileA(sub.c_str()));  // a directory is not a file
    EXPECT_FALSE(RemoveDirectoryA(sub.c_str()));  // not empty
    EXPECT_FALSE(RemoveDirectoryA(inner.c_str()));  // not a directory
    EXPECT_TRUE(DeleteFileA(inner.c_str()));
    EXPECT_FALSE(DeleteFileA(inner.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(RemoveDirectoryA(sub.c_str()));
    EXPECT_EQ(GetFileAttributesA(sub.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Names, CurrentDirectoryLengthConvention) {
    // With no buffer the call returns the size needed. For a path of 6 characters that is 7, a
    // successful call then returns 6, and a buffer of 6 gives 7 again.
    const DWORD needed = GetCurrentDirectoryA(0, nullptr);  // with the NUL
    ASSERT_GT(needed, 1u);
    // The filler holds no NUL, so the terminator that strlen finds below must have been written by
    // the call.
    std::string buf(needed, '#');
    EXPECT_EQ(GetCurrentDirectoryA(needed, buf.data()), needed - 1);  // without it
    EXPECT_EQ(std::strlen(buf.c_str()), needed - 1);
    EXPECT_EQ(std::filesystem::path(buf.c_str()), std::filesystem::current_path());
    // One byte short, room for the path but not for the NUL. A result not smaller than the buffer
    // size thus means that the path did not fit.
    std::string small(needed - 1, '#');
    EXPECT_EQ(GetCurrentDirectoryA(needed - 1, small.data()), needed);
}

// ---------------------------------------------------- attributes and search

// A directory holding one of each kind of entry the library meets.
class SearchDir : public ::testing::Test {
protected:
    // GoogleTest runs this before each test of the fixture, so every test may change the entries
    // freely. The five bytes of "hello" are the size that later tests expect, so changing the text
    // means changing them too.
    void SetUp() override {
        for (const char *name : {"a.txt", "b.txt", "c.dat", "noext"})
            write_file(dir.file(name), "hello");
        write_file(dir.file(".hid"), "h");
        make_hidden(dir.file(".hid"));
        write_file(dir.file("ro.txt"), "r");
        // Set only after the content is written, because opening a read-only file for writing
        // would be refused.
        ASSERT_TRUE(SetFileAttributesA(dir.file("ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        ASSERT_TRUE(CreateDirectoryA(dir.file("sub").c_str(), nullptr));
    }

    // Names found by the pattern (relative to the directory), or an empty
    // set when the search found nothing; the search is run to its end.
    std::set<std::string> find(const std::string &pattern) {
        // A set makes the comparison independent of the order in which the system lists a
        // directory.
        std::set<std::string> names;
        WIN32_FIND_DATAA fd;
        HANDLE h = FindFirstFileA(join(dir.path(), pattern).c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) {
            // Finding nothing must be reported with exactly this code; any other failure of the
            // search fails the test instead of passing as an empty result.
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << pattern;
            return names;
        }
        do
            names.insert(fd.cFileName);
        while (FindNextFileA(h, &fd));
        // FindNextFileA returns false both at the end and on an error. This code tells them apart,
        // and it must be read before FindClose can change it.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
#ifndef _WIN32
        EXPECT_FALSE(FindClose(h));  // undefined on Windows
#endif
        return names;
    }

    // Lists the directory with "*" and picks the entry by exact name, so "." and ".." can be
    // looked up too. An absent name is a test failure, and the data returned then does not belong
    // to that name.
    WIN32_FIND_DATAA entry(const std::string &name) {
        WIN32_FIND_DATAA fd;
        std::memset(&fd, 0, sizeof fd);
        HANDLE h = FindFirstFileA(join(dir.path(), "*").c_str(), &fd);
        // EXPECT and not ASSERT, because the ASSERT macros cannot be used in a function that
        // returns a value.
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        // The loop tests found before it calls FindNextFileA, so the matching entry is not
        // overwritten by the next one.
        bool found = false;
        do
            found = name == fd.cFileName;
        while (!found && FindNextFileA(h, &fd));
        FindClose(h);
        EXPECT_TRUE(found) << name;
        return fd;
    }

    TempDir dir;
};

TEST_F(SearchDir, WildcardsMatchTheLastComponent) {
    using Names = std::set<std::string>;
    // Everything SetUp creates plus the two directory entries "." and "..". A new entry in SetUp
    // has to be added here and to each pattern below that matches it.
    const Names every{".", "..", ".hid", "a.txt", "b.txt", "c.dat", "noext", "ro.txt", "sub"};
    // A question mark stands for one character here: "?.txt" leaves out ro.txt, and ten of them
    // match nothing because the longest name has six characters. "noext.*" does find the name
    // without a dot.
    const struct {
        const char *pattern;
        Names names;
    } cases[] = {
        {"*", every},
        {"*.*", every},  // also the names without a dot
        {"*.txt", {"a.txt", "b.txt", "ro.txt"}},
        {"?.txt", {"a.txt", "b.txt"}},
        {"?.t?t", {"a.txt", "b.txt"}},
        {"no*", {"noext"}},
        {"noext.*", {"noext"}},
        {"*b*", {"b.txt", "sub"}},
        {"b.txt", {"b.txt"}},  // no wildcard: exactly that name
        {"sub", {"sub"}},
        {"*.zip", {}},
        {"missing", {}},
        {"??????????", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find(c.pattern), c.names) << c.pattern;
}

TEST_F(SearchDir, AttributesOfEntriesAndPaths) {
    // Only these five attributes are judged for a.txt. Others that a file system may set on its
    // own, such as compression, do not disturb the test.
    const DWORD five = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE;
    // Bits named in neither column are left open. For ".hid" and "ro.txt" that is the archive bit,
    // which SetUp's call with a single attribute may clear.
    const struct {
        const char *name;
        DWORD has;
        DWORD lacks;
    } cases[] = {
        {"a.txt", FILE_ATTRIBUTE_ARCHIVE, five & ~FILE_ATTRIBUTE_ARCHIVE},
        {".hid", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY},
        {"ro.txt", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
        {"sub", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                              FILE_ATTRIBUTE_READONLY},
        {".", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_HIDDEN},
        {"..", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_HIDDEN},
    };
    for (const auto &c : cases) {
        const WIN32_FIND_DATAA fd = entry(c.name);
        // Comparing with the mask itself demands all bits of has, where a plain nonzero test would
        // accept one of several.
        EXPECT_EQ(fd.dwFileAttributes & c.has, c.has) << c.name;
        EXPECT_EQ(fd.dwFileAttributes & c.lacks, 0u) << c.name;
        if (std::string(c.name) == "." || std::string(c.name) == "..")
            continue;  // as paths these name the directory itself
        // The same expectations are checked again through the path, so the search and
        // GetFileAttributesA have to agree on them.
        const DWORD attributes = GetFileAttributesA(dir.file(c.name).c_str());
        EXPECT_EQ(attributes & c.has, c.has) << c.name;
        EXPECT_EQ(attributes & c.lacks, 0u) << c.name;
    }
    EXPECT_EQ(entry("a.txt").nFileSizeLow, 5u);
    EXPECT_EQ(entry("a.txt").nFileSizeHigh, 0u);

    // Read-only comes and goes with SetFileAttributesA.
    const std::string ro = dir.file("ro.txt");
    ASSERT_TRUE(SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesA(ro.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_TRUE(SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_TRUE(GetFileAttributesA(ro.c_str()) & FILE_ATTRIBUTE_READONLY);

    // The failure value has all bits set and would pass any test for a single attribute, so it has
    // to be compared as a whole.
    EXPECT_EQ(GetFileAttributesA(dir.file("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(SetFileAttributesA(dir.file("missing").c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST_F(SearchDir, EntriesCarryTheLastWriteTime) {
    const FILETIME when = utc(2021, 6, 15, 12, 34, 56);
    HANDLE h = open_file(dir.file("b.txt"), GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    // Closed before the search because Windows may bring the time in the directory entry up to
    // date only when the handle is closed.
    CloseHandle(h);
    EXPECT_EQ(value(entry("b.txt").ftLastWriteTime), value(when));
}

TEST_F(SearchDir, MissingDirectoryIsPathNotFound) {
    WIN32_FIND_DATAA fd;
    // Called directly because find() accepts ERROR_FILE_NOT_FOUND alone. A missing directory has
    // to differ from an existing one without a match.
    EXPECT_EQ(FindFirstFileA(join(dir.file("nodir"), "*").c_str(), &fd), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

#ifndef _WIN32
// POSIX only: names are case-sensitive, links are followed and a dangling
// link is no entry.
TEST_F(SearchDir, CaseSensitiveNamesAndLinks) {
    namespace fs = std::filesystem;
    write_file(dir.file("UP.TXT"), "u");
    // The targets are relative and resolved from the directory of the link, so the first reaches
    // the a.txt of SetUp and the second reaches nothing.
    fs::create_symlink("a.txt", dir.file("link.txt"));
    fs::create_symlink("gone", dir.file("dead.txt"));
    // UP.TXT is left out by its case and dead.txt because its target does not exist, while
    // link.txt appears under its own name.
    EXPECT_EQ(find("*.txt"), (std::set<std::string>{"a.txt", "b.txt", "link.txt", "ro.txt"}));
    EXPECT_EQ(find("up.txt"), std::set<std::string>{});
    EXPECT_EQ(entry("link.txt").nFileSizeLow, 5u);
    EXPECT_EQ(entry("link.txt").dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE,
              FILE_ATTRIBUTE_ARCHIVE);
}
#endif

// ---------------------------------------------------------------- times

TEST(FileTimes, LastWriteTimeRoundTripsThroughDosWordsInUtc) {
#ifndef _WIN32
    // No conversion to local time anywhere: a zone far from UTC must not
    // change a thing.
    const char *old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned. Afterwards old_tz serves
    // only to tell whether TZ was set at all.
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "XXX+5", 1);
    tzset();
#endif
    TempDir dir;
    const std::string path = dir.file("t.txt");
    write_file(path, "t");
    // The second is even on purpose: DOS words keep steps of two seconds, so 57 would come back as
    // 56 and the round trip would not be exact.
    const FILETIME when = utc(2021, 6, 15, 12, 34, 56);

    HANDLE h = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &when));
    ASSERT_TRUE(CloseHandle(h));

    // Opened anew so that the time comes from the file and not from anything kept with the handle
    // that set it.
    h = open_file(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME got{};
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
    EXPECT_EQ(value(got), value(when));
    WORD date = 0, time = 0;
    ASSERT_TRUE(FileTimeToDosDateTime(&got, &date, &time));
    EXPECT_EQ(date, dos_date(2021, 6, 15));
    EXPECT_EQ(time, dos_time(12, 34, 56));
    FILETIME back{};
    ASSERT_TRUE(DosDateTimeToFileTime(date, time, &back));
    EXPECT_EQ(value(back), value(when));
    ASSERT_TRUE(CloseHandle(h));

    // Only what is given changes: a new access time leaves the write time.
    h = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    // Differs from the write time in every field, so a mix-up of the two arguments would show in
    // the comparison below.
    const FILETIME later = utc(2022, 1, 2, 3, 4, 6);
    ASSERT_TRUE(SetFileTime(h, nullptr, &later, nullptr));
    ASSERT_TRUE(GetFileTime(h, nullptr, nullptr, &got));
    EXPECT_EQ(value(got), value(when));
    ASSERT_TRUE(CloseHandle(h));
#ifndef _WIN32
    // TZ belongs to the whole process, so it is put back for the tests that follow; a variable
    // that was unset is removed again and not left empty.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
#endif
}

TEST(FileTimes, DosWordsCoverOnly1980To2107) {
    // FILETIME of 1980-01-01 00:00 UTC, independent of the helper.
    EXPECT_EQ(value(utc(1980, 1, 1)), 119600064000000000ULL);
    // The rows sit at the edges of the format: the year field has seven bits, so 1980 + 127 = 2107
    // is the last year. 23:59:59 is expected as 23:59:58 because the odd second is dropped.
    const struct {
        FILETIME time;
        bool ok;
        WORD date, time_word;
    } cases[] = {
        {utc(1979, 12, 31, 23, 59, 59), false, 0, 0},
        {utc(1970, 1, 1), false, 0, 0},
        {utc(1980, 1, 1), true, dos_date(1980, 1, 1), 0},
        {utc(1980, 1, 1, 0, 0, 1), true, dos_date(1980, 1, 1), 0},  // two-second steps
        {utc(2000, 2, 29, 23, 59, 59), true, dos_date(2000, 2, 29), dos_time(23, 59, 58)},
        {utc(2107, 12, 31, 23, 59, 58), true, dos_date(2107, 12, 31), dos_time(23, 59, 58)},
#ifndef _WIN32
        {utc(2108, 1, 1), false, 0, 0},  // Wine lets the year wrap
#endif
    };
    for (const auto &c : cases) {
        // The filler shows whether the call stored both words, which matters for the rows that
        // expect a time word of 0.
        WORD date = 0xAAAA, time = 0xAAAA;
        EXPECT_EQ(FileTimeToDosDateTime(&c.time, &date, &time) != FALSE, c.ok) << value(c.time);
        // After a refusal the two words are not looked at; only the return value counts.
        if (c.ok) {
            EXPECT_EQ(date, c.date) << value(c.time);
            EXPECT_EQ(time, c.time_word) << value(c.time);
        }
    }
}

TEST(FileTimes, DosWordsOutOfRangeAreRefused) {
    const WORD good_date = dos_date(2020, 5, 17), good_time = dos_time(8, 9, 10);
    FILETIME ft{};
    // Shows first that both good words are accepted together, so each row below can only fail
    // through the one field it spoils.
    ASSERT_TRUE(DosDateTimeToFileTime(good_date, good_time, &ft));
    EXPECT_EQ(value(ft), value(utc(2020, 5, 17, 8, 9, 10)));
    // The date words use year 40, which is 2020. Each bad value still fits its bit field, so it
    // reaches the call unchanged: hour 24 in five bits, minute 60 in six, and 30 steps of two
    // seconds for second 60.
    const struct {
        const char *what;
        WORD date, time;
    } bad[] = {
        {"month 0", static_cast<WORD>((40 << 9) | (0 << 5) | 1), good_time},
        {"month 13", static_cast<WORD>((40 << 9) | (13 << 5) | 1), good_time},
        {"day 0", static_cast<WORD>((40 << 9) | (5 << 5) | 0), good_time},
        {"hour 24", good_date, static_cast<WORD>(24 << 11)},
        {"minute 60", good_date, static_cast<WORD>(60 << 5)},
        {"second 60", good_date, static_cast<WORD>(30)},
    };
    for (const auto &b : bad)
        EXPECT_FALSE(DosDateTimeToFileTime(b.date, b.time, &ft)) << b.what;
}

TEST(Clock, SystemAndLocalTimeAreConsistent) {
    using namespace std::chrono;
    SYSTEMTIME st{}, lt{};
    sys_days today{};
    // The date is taken before and after the two calls. If it is unchanged, st belongs to that
    // day; otherwise the round is repeated, at most three times.
    for (int attempt = 0; attempt < 3; ++attempt) {  // in case midnight passes
        today = floor<days>(system_clock::now());
        GetSystemTime(&st);
        GetLocalTime(&lt);
        if (floor<days>(system_clock::now()) == today)
            break;
    }
    const year_month_day ymd{today};
    EXPECT_EQ(st.wYear, static_cast<int>(ymd.year()));
    EXPECT_EQ(st.wMonth, static_cast<unsigned>(ymd.month()));
    EXPECT_EQ(st.wDay, static_cast<unsigned>(ymd.day()));
    // Local time is checked only for being consistent in itself, because the zone of the machine
    // is unknown and its date may differ from the UTC date.
    for (const SYSTEMTIME *t : {&st, &lt}) {
        const year_month_day d{year{t->wYear}, month{t->wMonth}, day{t->wDay}};
        // Fatal, because the weekday computed next has no meaning for a date that does not exist.
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(t->wDayOfWeek, weekday{sys_days{d}}.c_encoding());  // 0 = Sunday
        EXPECT_LT(t->wHour, 24);
        EXPECT_LT(t->wMinute, 60);
        EXPECT_LT(t->wSecond, 60);
        EXPECT_LT(t->wMilliseconds, 1000);
    }
}

#ifndef _WIN32
TEST(Clock, LocalTimeFollowsTheZone) {
    const char *old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "XXX+5", 1);  // five hours west of UTC, no daylight saving
    tzset();
    SYSTEMTIME st{}, lt{};
    GetSystemTime(&st);
    GetLocalTime(&lt);
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The zone is restored before anything is checked, so a failed check cannot leave it changed
    // for later tests.
    tzset();
    const int utc_minutes = st.wHour * 60 + st.wMinute;
    const int local_minutes = lt.wHour * 60 + lt.wMinute;
    // Local time may still be on the day before. UTC 02:00 and local 21:00 give 120 - 1260 =
    // -1140, and adding 1440 makes it 300; the last remainder brings positive differences back
    // below a day.
    const int diff = ((utc_minutes - local_minutes) % 1440 + 1440) % 1440;
    // The clocks are read one after the other, so a minute may turn between the readings and give
    // 299 in place of 300.
    EXPECT_TRUE(diff == 300 || diff == 299 || diff == 301) << diff;
}
#endif

// ---------------------------------------------------------------- memory

TEST(GlobalMemory, ZeroFilledEvenWhenReused) {
    // GPTR asks for fixed and GHND for moveable memory, both zero-filled. GlobalLock gives a
    // usable pointer for either kind, so one body serves both.
    for (UINT flags : {static_cast<UINT>(GPTR), static_cast<UINT>(GHND)}) {
        // The second round may be given the block that the first filled with 0xA5 and freed, which
        // is the case where missing zero-filling would show.
        for (int round = 0; round < 2; ++round) {
            HGLOBAL h = GlobalAlloc(flags, 4096);
            ASSERT_NE(h, nullptr);
            auto *p = static_cast<unsigned char *>(GlobalLock(h));
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(std::all_of(p, p + 4096, [](unsigned char b) { return b == 0; }))
                << "flags " << flags << " round " << round;
            std::memset(p, 0xA5, 4096);  // dirty it for the next round
            GlobalUnlock(h);
            // GlobalFree returns null on success and the handle itself on failure.
            EXPECT_EQ(GlobalFree(h), nullptr);
        }
    }
#ifndef _WIN32
    // Ours zero-fills without GMEM_ZEROINIT too; Windows does not promise it.
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, 64);
    auto *p = static_cast<unsigned char *>(h);
    EXPECT_TRUE(std::all_of(p, p + 64, [](unsigned char b) { return b == 0; }));
    GlobalFree(h);
#endif
}

TEST(GlobalMemory, HandlesAndPointersMapBothWays) {
    HGLOBAL moveable = GlobalAlloc(GHND, 100);
    ASSERT_NE(moveable, nullptr);
    void *p = GlobalLock(moveable);
    ASSERT_NE(p, nullptr);
    // A moveable handle is not the address of its memory: it has to be locked to get the pointer,
    // and GlobalHandle leads back from the pointer to the handle.
    EXPECT_NE(p, moveable);
    EXPECT_EQ(GlobalHandle(p), moveable);
    GlobalUnlock(moveable);
    EXPECT_EQ(GlobalFree(moveable), nullptr);

    HGLOBAL fixed = GlobalAlloc(GPTR, 100);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(GlobalLock(fixed), fixed);  // the handle is the pointer
    EXPECT_EQ(GlobalHandle(fixed), fixed);
    GlobalUnlock(fixed);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
}

TEST(GlobalMemory, ForeignAndFreedPointersAreRefused) {
    // Aligned to 16 bytes so that the address cannot be refused merely for its alignment. The text
    // shows afterwards whether the refused calls wrote into the memory.
    alignas(16) static char not_ours[64] = "untouched";
    EXPECT_EQ(GlobalHandle(not_ours), nullptr);
    EXPECT_EQ(GlobalFree(not_ours), static_cast<HGLOBAL>(not_ours));
    EXPECT_STREQ(not_ours, "untouched");

    HGLOBAL fixed = GlobalAlloc(GPTR, 32);
    ASSERT_NE(fixed, nullptr);
    ASSERT_EQ(GlobalFree(fixed), nullptr);
    // From here on fixed is only a value to look up and is never read through. No allocation may
    // come in between, or the address could be valid again.
    EXPECT_EQ(GlobalHandle(fixed), nullptr);
    EXPECT_EQ(GlobalFree(fixed), fixed);  // a second free is refused

#ifndef _WIN32
    // On Windows the C runtime may share the process heap with global
    // memory, so a malloc'ed block is only foreign to our allocator.
    void *heap = std::malloc(32);
    EXPECT_EQ(GlobalHandle(heap), nullptr);
    // The refusal leaves the block with malloc, so the std::free below is still its proper
    // release.
    EXPECT_EQ(GlobalFree(heap), heap);
    std::free(heap);
#endif
}

// ---------------------------------------------------------------- errors

TEST(LastError, IsPerThread) {
    // Both threads set their code, wait for each other without a system
    // call (which could set the code itself), then read their own back.
    std::atomic<int> ready{0};
    DWORD seen[2] = {0, 0};
    // Captures ready and seen by reference, so both threads must be joined before this scope ends.
    auto run = [&](int i, DWORD code) {
        SetLastError(code);
        ready.fetch_add(1);
        // Neither thread reads before both have set their code. With one shared code the later
        // SetLastError would overwrite the earlier one, and one of the two checks below would
        // fail.
        while (ready.load() < 2) {
        }
        // Each thread writes only its own element, so no lock is needed; the joins below make both
        // values visible to the main thread.
        seen[i] = GetLastError();
    };
    std::thread a(run, 0, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::thread b(run, 1, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    a.join();
    b.join();
    EXPECT_EQ(seen[0], static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(seen[1], static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

} // namespace
