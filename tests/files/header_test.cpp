// The file header text of batch transfers, the DOS date/time conversions
// and the number text routines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files_fixture.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using files_test::kSep;
using vorn_test::TempDir;

std::string sep() { return std::string(1, kSep); }

// ------------------------------------------------------------ timestamps

TEST(Timestamps, PublishedExamples) {
    struct Case { uint16_t date; uint16_t time; uint32_t seconds; };
    const Case cases[] = {
        {0x2CCF, 0x63D6, 1024144244u},  // 2002-06-15 12:30:44
        {0x0021, 0x0000, 315532800u},   // 1980-01-01 00:00:00
        {0x285D, 0xBF7D, 951868798u},   // 2000-02-29 23:59:58
        {0xFC46, 0x3387, 4294967294u},  // 2106-02-06 06:28:14, 2100 counted as a leap year
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(xfer_dostounix(c.date, c.time), c.seconds);
        uint16_t date = 1, time = 1;
        xfer_unixtodos(c.seconds, &date, &time);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
    }

    struct Back { uint32_t seconds; uint16_t date; uint16_t time; };
    const Back backs[] = {
        {946684799u, 0x279F, 0xBF7D},   // 1999-12-31 23:59:59: the odd second dropped
        {315532799u, 0, 0},             // 1979-12-31 23:59:59: before 1980
        {0u, 0, 0},
        {4294967295u, 0xFC46, 0x3387},
    };
    for (const Back &b : backs) {
        uint16_t date = 1, time = 1;
        xfer_unixtodos(b.seconds, &date, &time);
        EXPECT_EQ(date, b.date) << b.seconds;
        EXPECT_EQ(time, b.time) << b.seconds;
    }
    EXPECT_EQ(xfer_dostounix(0x279F, 0xBF7D), 946684798u);
}

// Month 0 or 13 is no date; neither is a date past the last 32-bit second
// (DOS words reach 2107), which would otherwise wrap into the 1970s.
TEST(Timestamps, UnconvertibleWordsGiveAllOnes) {
    const struct { uint16_t date; uint16_t time; } cases[] = {
        {0x0000, 0x0000},  // month 0
        {0x2C0F, 0x0000},
        {0x2DAF, 0x0000},  // month 13
        {0xFC46, 0x3388},  // 2106-02-06 06:28:16
        {0xFC47, 0x0000},  // 2106-02-07
        {0xFF9F, 0xBF7D},  // 2107-12-31 23:59:58
    };
    for (const auto &c : cases)
        EXPECT_EQ(xfer_dostounix(c.date, c.time), 0xFFFFFFFFu) << std::hex << c.date << " " << c.time;
}

void expect_round_trip(uint32_t seconds) {
    uint16_t date = 0, time = 0;
    xfer_unixtodos(seconds, &date, &time);
    ASSERT_EQ(xfer_dostounix(date, time), seconds) << seconds;
}

// Every even second from 1980 to the end of the 32-bit range converts to DOS
// words and back unchanged.  The whole range takes about a minute: run it
// with --gtest_also_run_disabled_tests.  The default run takes a dense
// sample: every day at a moving second, and the edges of every month.
TEST(Timestamps, RoundTripSample) {
    for (uint32_t day = 3652; day <= 49710; ++day) {
        const uint32_t start = day * 86400u;
        expect_round_trip(start);
        const uint32_t moving = ((day * 7919u) % 86400u) & ~1u;
        if (moving <= 0xFFFFFFFFu - start) expect_round_trip(start + moving);
        if (86398u <= 0xFFFFFFFFu - start) expect_round_trip(start + 86398u);
        if (HasFatalFailure()) return;
    }
}

TEST(Timestamps, DISABLED_RoundTripEveryEvenSecond) {
    for (uint64_t s = 315532800u; s <= 0xFFFFFFFEu; s += 2) {
        uint16_t date = 0, time = 0;
        xfer_unixtodos(static_cast<uint32_t>(s), &date, &time);
        if (xfer_dostounix(date, time) != s) {
            FAIL() << s;
        }
    }
}

// ---------------------------------------------------------- number text

TEST(NumberText, ItoaAtoiOctal) {
    char text[40];
    struct Itoa { uint32_t value; int32_t radix; const char *text; };
    const Itoa itoas[] = {
        {0, 10, "0"}, {1234, 10, "1234"}, {255, 16, "FF"}, {5, 2, "101"},
        {0xFFFFFFFFu, 10, "4294967295"},  // a size of 4 GiB - 1: no negative digit index
        {0x80000000u, 16, "80000000"},
    };
    for (const Itoa &c : itoas) {
        EXPECT_EQ(xfer_itoa(c.value, text, c.radix), text);
        EXPECT_STREQ(text, c.text);
    }

    struct Atoi { const char *text; int32_t value; };
    const Atoi atois[] = {
        {"-12", -12}, {"12a", 0}, {"", 0}, {"-", 0}, {"0", 0}, {"2147483647", 2147483647},
        {"4294967295", -1},  // 32-bit arithmetic that wraps
        {"1 2", 0},
    };
    for (const Atoi &c : atois) EXPECT_EQ(xfer_atoi(c.text), c.value) << c.text;

    struct Oct { uint32_t value; const char *text; };
    const Oct octs[] = {
        {8, "10"}, {0xFFFFFFFFu, "37777777777"}, {1024144244u, "7502631564"},
        {315532800u, "2263523000"}, {0, "0"},
    };
    for (const Oct &c : octs) {
        EXPECT_EQ(xfer_utooct(c.value, text), text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(xfer_octtou(c.text), c.value);
    }
    EXPECT_EQ(xfer_octtou(""), 0u);
    EXPECT_EQ(xfer_octtou("777777777777"), 0xFFFFFFFFu & 0777777777777ull);  // top bits lost
}

// ---------------------------------------------------------- header build

struct HeaderRecord {
    Ftpcb record{};
    std::vector<uint8_t> block = std::vector<uint8_t>(1024, 0xEE);
    HeaderRecord() {
        record.buffer = block.data();
        record.block_len = 1024;
        record.file_handle = -1;
        xfer_clearsearch(&record.find);
    }
    void name(const std::string &path) {
        std::memset(record.filename, 0, sizeof record.filename);
        std::memcpy(record.filename, path.data(), path.size());
    }
    std::string text(int32_t length) const {
        return std::string(reinterpret_cast<const char *>(block.data()), static_cast<size_t>(length));
    }
};

TEST(BuildHeader, NameSizeAndOctalTime) {
    struct Case { std::string path; uint32_t size; uint16_t date; uint16_t time; std::string text; };
    using std::string_literals::operator""s;
    const Case cases[] = {
        {"dir" + sep() + "FILE.TXT", 1234, 0x2CCF, 0x63D6, "FILE.TXT\0" "1234 7502631564\0"s},
        {"FILE.TXT", 0, 0x0021, 0, "FILE.TXT\0" "0 2263523000\0"s},
        {"My Report.doc", 3221225472u, 0x2CCF, 0x63D6, "My Report.doc\0" "3221225472 7502631564\0"s},
        // No usable date (written before 1980): no time piece.
        {"old", 10, 0, 0, "old\0" "10\0"s},
        // Ends in a separator: an empty name piece (never built by the engines).
        {"dir" + sep(), 7, 0x0021, 0, "\0" "7 2263523000\0"s},
#ifdef _WIN32
        {"C:NAME.BIN", 1, 0x0021, 0, "NAME.BIN\0" "1 2263523000\0"s},
        {"C:\\a/b.c", 1, 0x0021, 0, "a/b.c\0" "1 2263523000\0"s},  // '/' is no local separator
#else
        {"a\\b:c", 1, 0x0021, 0, "a\\b:c\0" "1 2263523000\0"s},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        HeaderRecord h;
        h.name(c.path);
        h.record.find.found_size = c.size;
        h.record.find.found_date = c.date;
        h.record.find.found_time = c.time;
        const int32_t n = xfer_buildheader(&h.record);
        ASSERT_EQ(n, static_cast<int32_t>(c.text.size()));
        EXPECT_EQ(h.text(n), c.text);
        for (size_t i = static_cast<size_t>(n); i < h.block.size(); ++i) ASSERT_EQ(h.block[i], 0) << i;
    }
}

TEST(BuildHeader, ClearsBlockLenAndRefusesAnEmptyName) {
    HeaderRecord h;
    h.record.block_len = 128;
    EXPECT_EQ(xfer_buildheader(&h.record), -1);
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(h.block[i], 0);
    EXPECT_EQ(h.block[128], 0xEE);

    // The longest text: 255 name bytes, size, time: 279 bytes.
    HeaderRecord l;
    l.name(std::string(255, 'n'));
    l.record.find.found_size = 0xFFFFFFFFu;
    l.record.find.found_date = 0xFC46;
    l.record.find.found_time = 0x3387;
    EXPECT_EQ(xfer_buildheader(&l.record), 279);
}

// The header of a file found by the search; a file dated before 1980 goes
// out with its size and without a time.
TEST(BuildHeader, FromTheSearchOfAnUndatedFile) {
    TempDir dir;
    const std::string path = files_test::make_file(dir, "old", "0123456789");
    ASSERT_TRUE(files_test::set_before_1980(path));
    HeaderRecord h;
    h.name(path);
    h.record.search_name = h.record.filename;
    ASSERT_EQ(xfer_findfile(0, &h.record), 0);
    const int32_t n = xfer_buildheader(&h.record);
    using std::string_literals::operator""s;
    EXPECT_EQ(h.text(n), "old\0" "10\0"s);
}

// A file sent while it is open: the file's own time gives the odd second
// that the search's DOS words drop, and its mode follows the time.
TEST(BuildHeader, OpenFileGivesItsOddSecondAndMode) {
    namespace fs = std::filesystem;
    using namespace std::chrono;
    using std::string_literals::operator""s;
    struct Case { uint32_t seconds; bool read_only; std::string tail; };
    const Case cases[] = {
        {1024144245u, false, "7502631565"},
        {1024144244u, true, "7502631564"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail);
        TempDir dir;
        const std::string path = files_test::make_file(dir, "f.bin", "0123456789");
#ifdef _WIN32
        const std::string mode = c.read_only ? "100444" : "100644";
        if (c.read_only) fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove);
#else
        const std::string mode = c.read_only ? "100440" : "100750";
        fs::permissions(path, c.read_only ? fs::perms(0440) : fs::perms(0750));
#endif
        fs::last_write_time(path, file_clock::from_sys(sys_seconds{seconds{c.seconds}}));
        HeaderRecord h;
        h.name(path);
        h.record.search_name = h.record.filename;
        ASSERT_EQ(xfer_findfile(0, &h.record), 0);
        xfer_endsearch(&h.record.find);
        h.record.file_handle = dos_open(h.record.filename, DOS_OPEN_READ);
        ASSERT_NE(h.record.file_handle, -1);
        const int32_t n = xfer_buildheader(&h.record);
        dos_close(h.record.file_handle);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(h.text(n), "f.bin\0" "10 "s + c.tail + " " + mode + "\0"s);
    }
}

// The close stamps the header's time to the second and gives the file the
// announced permission bits within the umask; set-id bits never arrive.
TEST(CloseFile, StampsTheOddSecondAndTheMode) {
    namespace fs = std::filesystem;
    using namespace std::chrono;
    struct Case { uint32_t date; uint32_t time; uint32_t seconds; uint32_t mode; fs::perms perms; };
    const uint32_t odd = XF_TIME_ODD_SECOND;
#ifdef _WIN32
    const fs::perms rw = fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec;
    const fs::perms ro = rw & ~(fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
    const Case cases[] = {
        {0x2CCF, 0x63D6 | odd, 1024144245u, 0, rw},
        {0x2CCF, 0x63D6, 1024144244u, 0100640, rw},
        {0x2CCF, 0x63D6 | odd, 1024144245u, 0100444, ro},
    };
#else
    const mode_t old_mask = ::umask(027);
    const Case cases[] = {
        {0x2CCF, 0x63D6 | odd, 1024144245u, 0, fs::perms(0640)},       // no mode: as created
        {0x2CCF, 0x63D6, 1024144244u, 0100640, fs::perms(0640)},
        {0x2CCF, 0x63D6 | odd, 1024144245u, 0100755, fs::perms(0750)},  // the umask holds
        {0x2CCF, 0x63D6, 1024144244u, 0106777, fs::perms(0750)},        // no set-id, no sticky
        {0x2CCF, 0x63D6, 1024144244u, 0100444, fs::perms(0440)},
    };
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        const std::string path = files_test::make_file(dir, "got", "data");
#ifndef _WIN32
        fs::permissions(path, fs::perms(0640));
#endif
        Ftpcb r{};
        std::strcpy(r.filename, path.c_str());
        r.file_handle = dos_open(path.c_str(), DOS_OPEN_RW_SHARED);
        ASSERT_NE(r.file_handle, -1);
        r.file_date = c.date;
        r.file_time = c.time;
        r.flags = XF_FILE_DONE;
        if (c.mode != 0) r.file_date |= XF_DATE_MODE | ((c.mode & 0777u) << XF_DATE_MODE_SHIFT);
        EXPECT_EQ(xfer_closefile(&r), 0);
        EXPECT_EQ(r.file_handle, -1);
        EXPECT_EQ(fs::last_write_time(path), file_clock::from_sys(sys_seconds{seconds{c.seconds}}));
        EXPECT_EQ(fs::status(path).permissions(), c.perms);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
    }
#ifndef _WIN32
    ::umask(old_mask);
#endif
}

// A file closed before it is complete keeps the mode it was created with,
// so that a later transfer can resume it, whatever mode was announced.
TEST(CloseFile, PartialFileKeepsItsMode)
{
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string path = files_test::make_file(dir, "part", "da");
    const fs::perms before = fs::status(path).permissions();
    Ftpcb r{};
    std::strcpy(r.filename, path.c_str());
    r.file_handle = dos_open(path.c_str(), DOS_OPEN_RW_SHARED);
    ASSERT_NE(r.file_handle, -1);
    r.file_date = 0x2CCF | XF_DATE_MODE | (0444u << XF_DATE_MODE_SHIFT);
    r.file_time = 0x63D6;
    EXPECT_EQ(xfer_closefile(&r), 0);
    EXPECT_EQ(fs::status(path).permissions(), before);
}

// ---------------------------------------------------------- header parse

struct Parsed {
    int32_t result;
    std::string filename;
    uint32_t size;
    uint32_t date;
    uint32_t time;
};

constexpr uint32_t kOldDate = 0xABCD1111u;  // upper halves must survive
constexpr uint32_t kOldTime = 0x98762222u;

Parsed parse(const std::string &local, const std::string &header, int32_t length = -1,
             const std::string &beyond = "") {
    HeaderRecord h;
    std::memset(h.block.data(), 0, h.block.size());
    std::memcpy(h.block.data(), header.data(), header.size());
    std::memcpy(h.block.data() + header.size(), beyond.data(), beyond.size());
    h.name(local);
    h.record.file_size = 77;
    h.record.file_date = kOldDate;
    h.record.file_time = kOldTime;
    const int32_t r = xfer_parseheader(&h.record, length < 0 ? static_cast<int32_t>(header.size()) : length);
    EXPECT_NE(std::memchr(h.record.filename, 0, sizeof h.record.filename), nullptr);
    return {r, h.record.filename, h.record.file_size, h.record.file_date, h.record.file_time};
}

using std::string_literals::operator""s;
const std::string kTimeText = " 7502631564"s;  // 2002-06-15 12:30:44
// A parse that reads a time sets the flags it keeps in the upper halves
// (the odd second, the mode) and leaves every other upper bit alone.
constexpr uint32_t kModeBits = XF_DATE_MODE | (0777u << XF_DATE_MODE_SHIFT);
constexpr uint32_t kNewDate = (kOldDate & 0xFFFF0000u & ~kModeBits) | 0x2CCF;
constexpr uint32_t kNewTime = (kOldTime & 0xFFFF0000u & ~XF_TIME_ODD_SECOND) | 0x63D6;
constexpr uint32_t mode_bits(uint32_t perms) {
    return XF_DATE_MODE | (perms << XF_DATE_MODE_SHIFT);
}

TEST(ParseHeader, NameSizeAndTime) {
    const std::string dir = "in" + sep();
    struct Case { std::string local; std::string header; std::string filename; uint32_t size; bool dated; };
    const Case cases[] = {
        {dir + "x", "FILE.TXT\0" "1234"s + kTimeText + "\0"s, dir + "FILE.TXT", 1234, true},
        {"x", "FILE.TXT\0" "1234"s + kTimeText, "FILE.TXT", 1234, true},
        // More fields after the time (a ZMODEM sender's mode, serial...), and runs of gaps.
        {dir, "a.b\0\0  99  "s + "7502631564 100644 0 3 1200\0"s, dir + "a.b", 99, true},
        // A name with a space is kept whole.
        {dir, "My Report.doc\0" "4096"s + kTimeText, dir + "My Report.doc", 4096, true},
        // Sizes: unsigned 32-bit decimal; a sign, a non-digit or more than 32 bits is unknown.
        {dir, "s\0" "3221225472"s + kTimeText, dir + "s", 3221225472u, true},
        {dir, "s\0" "4294967295"s + kTimeText, dir + "s", 4294967295u, true},
        {dir, "s\0" "4294967296"s + kTimeText, dir + "s", 0, true},
        {dir, "s\0" "-5"s + kTimeText, dir + "s", 0, true},
        {dir, "s\0" "12a"s + kTimeText, dir + "s", 0, true},
        // At most 15 bytes of a size; the rest of the piece is passed over.
        {dir, "s\0" "00000000000000012345"s + kTimeText, dir + "s", 0, true},
        // A name alone, or a size without a time: the date stays.
        {dir, "only\0"s, dir + "only", 0, false},
        {dir, "only\0\0\0\0"s, dir + "only", 0, false},
        {dir, "only\0" "55\0\0"s, dir + "only", 55, false},
        // A time before 1980 gives DOS words 0.
        {dir, "t\0" "1 0"s, dir + "t", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filename);
        const Parsed p = parse(c.local, c.header);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.filename, c.filename);
        EXPECT_EQ(p.size, c.size);
        if (c.header == "t\0" "1 0"s) {
            EXPECT_EQ(p.date, kOldDate & 0xFFFF0000u & ~kModeBits);
            EXPECT_EQ(p.time, kOldTime & 0xFFFF0000u & ~XF_TIME_ODD_SECOND);
        } else {
            const uint32_t mode = c.header.find(" 100644") != std::string::npos ? mode_bits(0644) : 0;
            EXPECT_EQ(p.date, c.dated ? kNewDate | mode : kOldDate);
            EXPECT_EQ(p.time, c.dated ? kNewTime : kOldTime);
        }
    }
}

// The time piece's odd second and the mode piece after it: kept beside the
// DOS words for the close.  Only the permission bits of a mode count; a
// piece that is not a short run of octal digits, or 0, is no mode.
TEST(ParseHeader, OddSecondAndMode) {
    struct Case { std::string tail; bool odd; uint32_t mode; };
    const Case cases[] = {
        {"7502631564", false, 0},
        {"7502631565", true, 0},
        {"7502631565 100640", true, mode_bits(0640)},
        {"7502631564 100755 0 3 1200", false, mode_bits(0755)},
        {"7502631564  644", false, mode_bits(0644)},
        {"7502631564 104755", false, mode_bits(0755)},   // set-uid never kept
        {"7502631564 107777", false, mode_bits(0777)},   // nor set-gid, sticky
        {"7502631564 100000", false, mode_bits(0)},      // announced: no access
        {"7502631564 0", false, 0},                      // 0: no mode given
        {"7502631564 1006x4", false, 0},
        {"7502631564 100648", false, 0},
        {"7502631564 10000644", false, 0},               // more than 7 digits
        {"7502631564 -100644", false, 0},
        {"1", false, 0},                                 // before 1980: no date, no odd second
    };
    const std::string dir = "in" + sep();
    using std::string_literals::operator""s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail);
        const Parsed p = parse(dir + "x", "f\0" "10 "s + c.tail + "\0"s);
        ASSERT_EQ(p.result, 0);
        EXPECT_EQ(p.time & XF_TIME_ODD_SECOND, c.odd ? XF_TIME_ODD_SECOND : 0u);
        EXPECT_EQ(p.date & kModeBits, c.mode);
        if (c.tail != "1") {
            EXPECT_EQ(p.date & 0xFFFFu, 0x2CCFu);
            EXPECT_EQ(p.time & 0xFFFFu, 0x63D6u);
        }
    }
}

// Received names are cut after their last '/', backslash or colon on every
// platform, so a sender never places a file outside the receive directory;
// wildcards never reach the local path.
TEST(ParseHeader, NamesStayInTheReceiveDirectory) {
    const std::string dir = "recv" + sep();
    struct Case { std::string name; std::string local_name; };
    const Case cases[] = {
        {"sub/file.bin", "file.bin"},
        {"..\\file.bin", "file.bin"},
        {"/etc/passwd", "passwd"},
        {"C:\\WINDOWS\\win.ini", "win.ini"},
        {"D:evil", "evil"},
        {"a/b\\c:d", "d"},
        {"*", "_"},
        {"a?b*.c", "a_b_.c"},
        // Terminal controls never reach a name the user will see listed.
        {"\x1b]0;pwned\x07\x1b[2J.txt", "_]0;pwned__[2J.txt"},
        {"a\nb\rc\x7f\x01\x1f", "a_b_c___"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
#ifdef _WIN32
        {"q<u>o|t\"e\x01\x1f.x", "q_u_o_t_e__.x"},
        {"CONSOLE", "CONSOLE"},
        {"COM10", "COM10"},
        // Device names, with any extension and in any case, are stored with
        // a '_' in front; trailing dots and spaces, which Windows drops, are
        // dropped from the path too, so it says what is stored.
        {"con.txt", "_con.txt"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"Aux", "_Aux"},
        {"PRN", "_PRN"},
        {"COM1", "_COM1"},
        {"com9", "_com9"},
        {"LPT1", "_LPT1"},
        {"lpt9.log", "_lpt9.log"},
        {"CON.tar.gz", "_CON.tar.gz"},
        {"aux .log", "_aux .log"},
        {"dir/lpt3.x", "_lpt3.x"},
        {"trailing. ", "trailing"},
        {"a:b", "b"},
        {"con.", "_con"},
#else
        {"q<u>o|t\"e.x", "q<u>o|t\"e.x"},
        {"...", "..."},
        {"CON", "CON"},
        {"nul.txt", "nul.txt"},
#endif
    };
    for (const Case &c : cases) {
        const Parsed p = parse(dir + "ignored", c.name + "\0" "5"s + kTimeText);
        EXPECT_EQ(p.result, 0) << c.name;
        EXPECT_EQ(p.filename, dir + c.local_name) << c.name;
        EXPECT_EQ(p.size, 5u) << c.name;
    }
}

// No usable name: -1, the local path unchanged, the size 0, the date kept.
TEST(ParseHeader, UnusableNamesAreRefused) {
    const std::string local = "recv" + sep() + "keep";
    std::vector<std::string> names = {"", ".", "..", "sub/", "sub/..", "a\\.", "C:", "x:.."};
#ifdef _WIN32
    for (const char *d : {" . ", "...", ". .", "sub/ "})
        names.push_back(d);
#endif
    for (const std::string &name : names) {
        const Parsed p = parse(local, name + "\0" "5"s + kTimeText);
        EXPECT_EQ(p.result, -1) << name;
        EXPECT_EQ(dos_lasterror(), 123) << name;
        EXPECT_EQ(p.filename, local) << name;
        EXPECT_EQ(p.size, 0u) << name;
        EXPECT_EQ(p.date, kOldDate) << name;
        EXPECT_EQ(p.time, kOldTime) << name;
    }
}

// The parse reads only the bytes that were received, wherever they end.
TEST(ParseHeader, BoundedByTheReceivedLength) {
    const std::string dir = "r" + sep();
    const std::string full = "name\0" "1234"s + kTimeText + "\0"s;
    // Cut inside the name, after it, inside the size, before the time.
    struct Case { int32_t length; int32_t result; std::string filename; uint32_t size; bool dated; };
    const Case cases[] = {
        {0, -1, dir + "x", 0, false},
        {2, 0, dir + "na", 0, false},
        {5, 0, dir + "name", 0, false},
        {7, 0, dir + "name", 12, false},
        {10, 0, dir + "name", 1234, false},
        {static_cast<int32_t>(full.size()), 0, dir + "name", 1234, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // What lies beyond the received bytes would change every piece if read.
        const Parsed p = parse(dir + "x", full.substr(0, static_cast<size_t>(c.length)), c.length,
                               "ZZZ9 7777 17");
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.filename, c.filename);
        EXPECT_EQ(p.size, c.size);
        EXPECT_EQ(p.date, c.dated ? kNewDate : kOldDate);
    }
}

// A receive directory of 128 characters or more still gets every file's size
// and date; a name that would have to be cut where the path reaches 255
// characters is refused as too long, the local path unchanged.
TEST(ParseHeader, LongReceiveDirectories) {
    const std::string deep = std::string(200, 'd') + sep();
    Parsed p = parse(deep + "x", "file.bin\0" "42"s + kTimeText);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.filename, deep + "file.bin");
    EXPECT_EQ(p.size, 42u);
    EXPECT_EQ(p.date, kNewDate);

    const std::string deeper = std::string(249, 'd') + sep();  // 250: room for 5 characters
    p = parse(deeper, "abcde\0" "42"s + kTimeText);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.filename, deeper + "abcde");
    EXPECT_EQ(p.filename.size(), 255u);
    EXPECT_EQ(p.size, 42u);
    EXPECT_EQ(p.time, kNewTime);

    struct Case { std::string local; std::string name; };
    const Case too_long[] = {
        {deeper, "abcdef"},                        // one character too many
        {deeper + "x", "report_jan.csv"},          // the cut that lost a file
        {std::string(254, 'd') + sep(), "abc"},    // no room at all
        {"in" + sep(), std::string(254, 'n')},     // a name of 254 after a short prefix
    };
    for (const Case &c : too_long) {
        SCOPED_TRACE(c.name);
        p = parse(c.local, c.name + "\0" "42"s + kTimeText);
        EXPECT_EQ(p.result, XFER_HEADER_TOO_LONG);
        EXPECT_EQ(p.filename, c.local);
        EXPECT_EQ(p.size, 0u);
        EXPECT_EQ(p.date, kOldDate);
    }
}

TEST(ParseHeader, PrefixIsTheLocalDirectory) {
    struct Case { std::string local; std::string filename; };
#ifdef _WIN32
    const Case cases[] = {{"C:\\in\\x", "C:\\in\\got"}, {"C:x", "C:got"}, {"C:\\in", "C:\\got"},
                          {"in/x", "got"}};
#else
    const Case cases[] = {{"/in/x", "/in/got"}, {"/in", "/got"}, {"in\\x", "got"}, {"x", "got"}};
#endif
    for (const Case &c : cases) {
        const Parsed p = parse(c.local, "got\0" "1"s);
        EXPECT_EQ(p.result, 0) << c.local;
        EXPECT_EQ(p.filename, c.filename) << c.local;
    }
}

}  // namespace
