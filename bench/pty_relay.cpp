// pty_relay - a serial line between two programs, for the pseudo-terminal
// benchmark (scripts/bench_pty.py) and the noisy-line interop tests: two
// pseudo-terminals whose masters are joined by a relay, as two serial ports
// and a null-modem cable.  Prints the two slave paths, one a line, then
// carries whatever is written on either slave to the other until standard
// input closes or a signal comes; then prints what it carried:
//
//   carried <A->B bytes> <B->A bytes> flipped <A->B bits> <B->A bits>
//   span <first A->B> <last>
//
// where A is the first path printed and B the second; the span gives the
// CLOCK_MONOTONIC seconds at which the first byte from A was handed to B
// and at which the last byte either way was handed over (0 0 when none
// was), so that a benchmark can time a transfer from its first byte on the
// line to its last without the programs' start and exit.
//
//   pty_relay [RATE] [--rate N | --baud N] [--depth N|unbounded]
//             [--ber X] [--ber-back X] [--seed N] [--latency MS] [--log FILE]
//
// RATE / --rate: bytes a second each way (0, the default: as fast as the
// ptys go); --baud N is the same as --rate N/10 (8N1).
//
// --depth: the bytes the line holds per direction, between the writer's
// pty and the reader's.  A UART and its driver hold a few KiB (4096); a
// terminal server or a long ssh hop takes whatever the writer sends
// ("unbounded").  When a direction holds its depth the relay stops reading
// the writer's pty, so the writer meets back-pressure as it would on the
// real line.  The writer's own pty comes before that, as a driver's
// transmit buffer does: Linux holds about 17 KiB there before a write
// blocks, and a flush of the writer's output queue (tcflush TCOFLUSH)
// empties all of it but the last 4 KiB.  What the relay holds is on the
// wire: no flush reaches it.  Default 65536.
//
// --ber: the probability that a data bit of a byte going A->B arrives
// inverted (each bit on its own); --ber-back the same for B->A.  --seed
// makes the errors repeatable: the same seed, rate of errors and bytes give
// the same flipped bits.
//
// --latency MS (paced lines only): every byte is held at least MS
// milliseconds after it was read before it is handed over, in each
// direction, as a USB adapter's latency timer, an ssh hop or a modem holds
// it; the rate still applies behind that.
//
// --log FILE: a line for every ZMODEM header handed over either way and for
// every flipped byte, to compare what two receivers do on the same seed:
//
//   <seconds> flip <dir> <offset>
//   <seconds> hdr <dir> <offset> <type> <position> [bad] a>b <taken> <given> end <n>
//
// seconds since the relay started; dir "a>b" or "b>a"; offset the byte's
// place in its direction's stream; type the header's type number (ZRPOS 9,
// ZDATA 10, ...), position its four bytes as a number, "bad" where its
// check fails; and the A->B bytes read from A and handed to B at that
// moment (their difference is what the line held); n the bytes of its
// direction between the last subpacket end code and the header's ZDLE
// (a few: the header follows a subpacket; many: it broke into one, or the
// end code was damaged).
//
// Pacing: a direction's line is busy until `line_free`; a byte takes
// 1/rate seconds, so at any moment the bytes due are those whose time has
// come since then.  Each wake-up writes all of them at once and sleeps
// until the next one is due, though no less than a short granule, so that
// a fast line is not woken per byte.  The rate is exact on average however
// late a wake-up comes; a direction whose reader does not take its bytes
// stalls instead of saving up credit.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "port/xfer_crc.h"

namespace {

int open_pty(char *path, size_t size)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, path, size) != 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

double now_s()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// --log: where the header log goes, and the time it counts from.
FILE *g_log = nullptr;
double g_t0 = 0;
const char *const kDir[2] = {"a>b", "b>a"};

constexpr size_t kUnbounded = SIZE_MAX;
constexpr size_t kReadChunk = 65536;

// Bit errors of one direction: the count of clean bits before the next
// flipped one is geometric, so a clean stretch costs nothing per byte.
class Noise {
public:
    void init(double ber, uint64_t seed)
    {
        ber_ = ber;
        if (ber_ > 0) {
            rng_.seed(seed);
            dist_ = std::geometric_distribution<uint64_t>(std::min(ber_, 1.0));
            next_ = dist_(rng_);
        }
    }
    void apply(char *buf, size_t n, uint64_t offset = 0, int dir = 0)
    {
        if (ber_ <= 0)
            return;
        const uint64_t bits = static_cast<uint64_t>(n) * 8;
        while (next_ < bits) {
            buf[next_ / 8] = static_cast<char>(buf[next_ / 8] ^ (1u << (next_ % 8)));
            if (g_log)
                std::fprintf(g_log, "%.6f flip %s %llu\n", now_s() - g_t0, kDir[dir],
                             static_cast<unsigned long long>(offset + next_ / 8));
            flipped++;
            next_ += 1 + dist_(rng_);
        }
        next_ -= bits;
    }
    uint64_t flipped = 0;

private:
    double ber_ = 0;
    std::mt19937_64 rng_;
    std::geometric_distribution<uint64_t> dist_;
    uint64_t next_ = 0;   // clean bits before the next flipped one
};

// Finds ZMODEM headers (hex, binary CRC-16 and CRC-32) in one direction's
// bytes, for --log.
class HeaderScan {
public:
    // Feeds one byte; true when it completed a header (type, value, good).
    bool feed(uint8_t b)
    {
        // Subpacket ends (ZDLE and ZCRCE..ZCRCW) outside headers: since_end
        // counts the bytes after the last one.
        since_end++;
        if (dle_) {
            dle_ = false;
            if (b >= 0x68 && b <= 0x6B)
                since_end = 0;
        } else if (b == 0x18) {
            dle_ = true;
        }
        if (state_ == 0) {   // hunting for ZPAD
            if ((b & 0x7F) == '*')
                state_ = 1;
            return false;
        }
        if (state_ == 1) {   // ZPAD seen: ZDLE awaited
            if ((b & 0x7F) == 0x18)
                state_ = 2;
            else if ((b & 0x7F) != '*')
                state_ = 0;
            return false;
        }
        if (state_ == 2) {   // the format byte
            if (b != 'A' && b != 'B' && b != 'C') {
                state_ = (b & 0x7F) == '*' ? 1 : 0;
                return false;
            }
            fmt_ = static_cast<char>(b);
            want_ = b == 'C' ? 9 : 7;
            n_ = 0, nibble_ = false, esc_ = false;
            header_since_end = since_end;
            state_ = 3;
            return false;
        }
        if (fmt_ == 'B') {
            const int d = b >= '0' && b <= '9' ? b - '0' : b >= 'a' && b <= 'f' ? b - 'a' + 10 : -1;
            if (d < 0) {
                state_ = 0;
                return false;
            }
            if (!nibble_) {
                bytes_[n_] = static_cast<uint8_t>(d << 4);
                nibble_ = true;
                return false;
            }
            bytes_[n_++] |= static_cast<uint8_t>(d);
            nibble_ = false;
        } else {
            if (b == 0x11 || b == 0x13 || b == 0x91 || b == 0x93)
                return false;
            if (!esc_ && b == 0x18) {
                esc_ = true;
                return false;
            }
            if (esc_) {
                esc_ = false;
                if (b == 0x6C)
                    b = 0x7F;
                else if (b == 0x6D)
                    b = 0xFF;
                else if ((b & 0x60) == 0x40)
                    b ^= 0x40;
                else {
                    state_ = 0;
                    return false;
                }
            }
            bytes_[n_++] = b;
        }
        if (n_ < want_)
            return false;
        state_ = 0;
        type = bytes_[0];
        value = bytes_[1] | bytes_[2] << 8 | bytes_[3] << 16 | static_cast<uint32_t>(bytes_[4]) << 24;
        good = check();
        return true;
    }
    int type = 0;
    uint32_t value = 0;
    bool good = false;
    uint64_t since_end = 0;
    uint64_t header_since_end = 0;   // since_end when the header began

private:
    // A header's check bytes over its type and value leave CRC-16's zero or
    // CRC-32's residue.
    bool check() const
    {
        if (fmt_ == 'C')
            return xfer_crc32_run(0xFFFFFFFFu, bytes_, 9) == XFER_CRC32_RESIDUE;
        return xfer_crc16_of(bytes_, 7) == 0;
    }
    int state_ = 0, n_ = 0, want_ = 0;
    char fmt_ = 0;
    bool nibble_ = false, esc_ = false, dle_ = false;
    uint8_t bytes_[9] = {};
};

// One direction of the line: bytes read from `from`, held (at most `depth`
// of them), written to `to`.
struct Way {
    int from = -1, to = -1;
    size_t depth = 0;
    std::vector<char> buf;
    size_t at = 0, len = 0;   // held bytes: buf[at, len)
    double line_free = 0;      // paced: when the line has sent what went before
    bool blocked = false;      // the reader's pty took less than was due
    uint64_t carried = 0;
    uint64_t taken = 0;        // bytes read from the writer
    int dir = 0;
    HeaderScan scan;
    const Way *other = nullptr;
    Noise noise;
    double latency = 0;        // seconds each byte is held at least
    std::deque<std::pair<uint64_t, double>> stamps;   // --latency: (taken after a read, its time)

    // --latency: when the first byte not handed over may go (0: any time).
    double head_ready()
    {
        while (!stamps.empty() && stamps.front().first <= carried)
            stamps.pop_front();
        return stamps.empty() ? 0.0 : stamps.front().second + latency;
    }
    // --latency: the held bytes whose time has come.
    size_t ready(double now)
    {
        if (latency <= 0)
            return held();
        uint64_t end = carried;
        for (const auto &s : stamps) {
            if (s.second + latency > now)
                break;
            end = s.first;
        }
        return static_cast<size_t>(end - carried);
    }

    size_t held() const { return len - at; }
    size_t room() const { return depth == kUnbounded ? kReadChunk : std::min(depth - held(), kReadChunk); }

    // Reads what the writer has, as much as the line holds room for.
    void take(double now, bool paced)
    {
        size_t want = room();
        if (want == 0)
            return;
        if (at == len)
            at = len = 0;
        if (buf.size() - len < want) {
            if (at > 0) {
                std::memmove(buf.data(), buf.data() + at, len - at);
                len -= at;
                at = 0;
            }
            if (buf.size() - len < want)
                buf.resize(std::max(buf.size() * 2, len + want));
        }
        ssize_t r = read(from, buf.data() + len, want);
        if (r <= 0)
            return;
        if (paced && held() == 0)
            line_free = std::max(line_free, now);
        noise.apply(buf.data() + len, static_cast<size_t>(r), taken, dir);
        taken += static_cast<uint64_t>(r);
        if (latency > 0)
            stamps.emplace_back(taken, now);
        len += static_cast<size_t>(r);
    }

    // Writes up to `limit` held bytes to the reader; the count written.
    size_t give(size_t limit, double *first, double *last)
    {
        size_t done = 0;
        while (done < limit && at < len) {
            ssize_t w = write(to, buf.data() + at, std::min(limit - done, len - at));
            if (w <= 0)
                break;
            if (g_log)
                log_headers(buf.data() + at, static_cast<size_t>(w), carried + done);
            at += static_cast<size_t>(w);
            done += static_cast<size_t>(w);
        }
        if (done > 0) {
            double t = now_s();
            if (first && *first == 0)
                *first = t;
            *last = t;
        }
        carried += done;
        if (at == len)
            at = len = 0;
        return done;
    }

    void log_headers(const char *p, size_t n, uint64_t offset)
    {
        const Way &ab = dir == 0 ? *this : *other;
        for (size_t i = 0; i < n; ++i) {
            if (!scan.feed(static_cast<uint8_t>(p[i])))
                continue;
            const uint64_t given = dir == 0 ? offset + i + 1 : ab.carried;
            std::fprintf(g_log, "%.6f hdr %s %llu %d %u%s a>b %llu %llu end %llu\n", now_s() - g_t0, kDir[dir],
                         static_cast<unsigned long long>(offset + i), scan.type, scan.value, scan.good ? "" : " bad",
                         static_cast<unsigned long long>(ab.taken), static_cast<unsigned long long>(given),
                         static_cast<unsigned long long>(scan.header_since_end));
        }
    }
};

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "pty_relay: %s\n"
                 "usage: pty_relay [RATE] [--rate BYTES_PER_S | --baud N] [--depth N|unbounded]\n"
                 "                 [--ber X] [--ber-back X] [--seed N] [--latency MS] [--log FILE]\n",
                 why);
    std::exit(2);
}

double number(const char *opt, const char *text)
{
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(v >= 0) || std::isinf(v))
        usage((std::string("bad value for ") + opt + ": " + text).c_str());
    return v;
}

} // namespace

int main(int argc, char **argv)
{
    double rate = 0, ber[2] = {0, 0}, latency = 0;
    size_t depth = 65536;
    uint64_t seed = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage((a + " needs a value").c_str());
            return argv[++i];
        };
        if (a == "--rate")
            rate = number("--rate", value());
        else if (a == "--baud")
            rate = number("--baud", value()) / 10.0;
        else if (a == "--ber")
            ber[0] = number("--ber", value());
        else if (a == "--ber-back")
            ber[1] = number("--ber-back", value());
        else if (a == "--latency")
            latency = number("--latency", value()) / 1000.0;
        else if (a == "--seed")
            seed = static_cast<uint64_t>(number("--seed", value()));
        else if (a == "--log") {
            const char *path = value();
            g_log = std::fopen(path, "w");
            if (!g_log)
                usage((std::string("cannot write ") + path).c_str());
        }
        else if (a == "--depth") {
            std::string v = value();
            if (v == "unbounded")
                depth = kUnbounded;
            else {
                double d = number("--depth", v.c_str());
                if (d < 1)
                    usage("--depth must be at least 1");
                depth = static_cast<size_t>(d);
            }
        } else if (i == 1 && !a.empty() && a[0] != '-')
            rate = number("RATE", a.c_str());
        else
            usage(("unknown argument " + a).c_str());
    }
    if (ber[0] > 1 || ber[1] > 1)
        usage("a bit error rate is at most 1");
    const bool paced = rate > 0;
    if (latency > 0 && !paced)
        usage("--latency needs a rate");

    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;   // no SA_RESTART: the wait ends at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    char a[128], b[128];
    int ma = open_pty(a, sizeof a), mb = open_pty(b, sizeof b);
    if (ma < 0 || mb < 0) {
        std::perror("pty");
        return 1;
    }
    // Keep each slave open here too, so that a program closing its end
    // between two runs does not hang the line up under the other.
    int sa_fd = open(a, O_RDWR | O_NOCTTY), sb_fd = open(b, O_RDWR | O_NOCTTY);
    std::printf("%s\n%s\n", a, b);
    std::fflush(stdout);

    Way ways[2];
    ways[0].from = ma, ways[0].to = mb;
    ways[1].from = mb, ways[1].to = ma;
    g_t0 = now_s();
    for (int w = 0; w < 2; ++w) {
        ways[w].dir = w;
        ways[w].other = &ways[1 - w];
        ways[w].depth = depth;
        ways[w].latency = latency;
        ways[w].buf.resize(depth == kUnbounded ? 2 * kReadChunk : std::min(depth, kReadChunk) * 2);
        // Distinct, fixed streams for the two directions of one seed.
        ways[w].noise.init(ber[w], seed * 2 + static_cast<uint64_t>(w));
    }
    const double per_byte = paced ? 1.0 / rate : 0.0;
    double first_ab = 0, last_any = 0;
    auto give = [&](int w, size_t limit) { return ways[w].give(limit, w == 0 ? &first_ab : nullptr, &last_any); };
    const double granule = paced ? std::clamp(16.0 * per_byte, 100e-6, 1e-3) : 0.0;

    while (!g_stop) {
        double now = paced ? now_s() : 0.0;
        double wake = -1;   // paced: the earliest time a byte falls due
        struct pollfd p[5];
        int owner[5];       // direction of each entry, 2 for standard input
        int n = 0;
        for (int w = 0; w < 2; ++w) {
            Way &way = ways[w];
            if (way.room() > 0)
                p[n] = {way.from, POLLIN, 0}, owner[n++] = w;
            if (way.held() == 0)
                continue;
            if (!paced || way.blocked) {
                p[n] = {way.to, POLLOUT, 0}, owner[n++] = w;
                continue;
            }
            double due = std::max(std::max(way.line_free, way.head_ready()) + per_byte, now + granule);
            if (wake < 0 || due < wake)
                wake = due;
        }
        p[n] = {0, POLLIN, 0}, owner[n++] = 2;
        struct timespec ts, *tsp = nullptr;
        if (wake >= 0) {
            double d = std::max(0.0, wake - now);
            ts.tv_sec = static_cast<time_t>(d);
            ts.tv_nsec = static_cast<long>((d - static_cast<double>(ts.tv_sec)) * 1e9);
            tsp = &ts;
        }
        if (ppoll(p, static_cast<nfds_t>(n), tsp, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (p[n - 1].revents)
            break;   // the script is done with the line
        if (paced)
            now = now_s();
        for (int i = 0; i < n - 1; ++i) {
            Way &way = ways[owner[i]];
            if ((p[i].revents & POLLOUT) && way.blocked) {
                // The reader takes bytes again: the line goes on from here.
                way.blocked = false;
                way.line_free = std::max(way.line_free, now - per_byte);
            }
            if (p[i].events == POLLIN && p[i].revents) {
                way.take(now, paced);
                if (!paced)
                    give(owner[i], SIZE_MAX);   // straight on, as fast as the reader takes it
            } else if (!paced && p[i].revents) {
                give(owner[i], SIZE_MAX);
            }
        }
        if (!paced)
            continue;
        for (int w = 0; w < 2; ++w) {
            Way &way = ways[w];
            if (way.held() == 0 || way.blocked)
                continue;
            // A byte still held for its latency starts the line again
            // when it may go, with no credit for the time before.
            way.line_free = std::max(way.line_free, way.head_ready());
            double span = now - way.line_free;
            if (span < per_byte)
                continue;
            size_t due = static_cast<size_t>(std::min(span * rate, 1e9));
            size_t want = std::min(due, way.ready(now));
            size_t done = give(w, want);
            way.line_free += static_cast<double>(done) * per_byte;
            if (done < want) {
                // The reader's pty is full: the line stops until it takes
                // more, and the time it stood still is not made up later.
                way.blocked = true;
                way.line_free = now;
            }
        }
    }
    std::printf("carried %llu %llu flipped %llu %llu\n", static_cast<unsigned long long>(ways[0].carried),
                static_cast<unsigned long long>(ways[1].carried),
                static_cast<unsigned long long>(ways[0].noise.flipped),
                static_cast<unsigned long long>(ways[1].noise.flipped));
    std::printf("span %.6f %.6f\n", first_ab, last_any);
    std::fflush(stdout);
    if (g_log)
        std::fclose(g_log);
    close(sa_fd);
    close(sb_fd);
    return 0;
}
