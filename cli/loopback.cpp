// loopback: files sent over the simulated line and compared with what
// arrived.
#include <algorithm>
#include <filesystem>

#include "commands.h"

namespace fs = std::filesystem;

namespace vornxfer {
namespace {

// The receiving end of the loopback line.  It runs as an agent of the
// port library's clock beside the sending end's blocking transfer, on the
// same thread: each end sleeps its own sleeps, as on two machines, and on
// the virtual clock a loopback takes no real time and runs the same way
// every time.
struct LoopReceiver {
    int32_t port = 0;
    int32_t protocol = 0;
    std::vector<char> name;
    Ftpcb record{};
    Session *session = nullptr;
    int32_t status = XFER_RUNNING;
    std::string last_name;
    int32_t last_bytes = 0;
    int32_t last_declines = 0;  // crc_requests: moves with every file declined
};

std::string record_name(const Ftpcb &record)
{
    size_t len = 0;
    while (len < sizeof record.filename && record.filename[len] != '\0')
        len++;
    return std::string(record.filename, len);
}

void receiver_end(LoopReceiver &rx, int32_t status)
{
    TransferFiles(OP_CLEANUP, rx.port, DIR_RECEIVE, rx.protocol, rx.name.data(), &rx.record);
    rx.status = status;
    // A receiver that gave up closes its end: the sender then sees the
    // line go down (its line check is on) instead of waiting out its
    // retries.
    if (status != XFER_OK)
        port_close(rx.port);
}

int32_t VORN_API receiver_step(void *context)
{
    LoopReceiver &rx = *static_cast<LoopReceiver *>(context);
    PortStatus st{};
    if (port_getstatus(rx.port, &st) != 0 || (st.line_status & LINE_OK) == 0) {
        receiver_end(rx, XFER_STOPPED);
        return 0;
    }
    int32_t status = TransferFiles(OP_STEP, rx.port, DIR_RECEIVE, rx.protocol, rx.name.data(), &rx.record);
    std::string name = record_name(rx.record);
    bool renamed = name != rx.last_name;
    if (renamed || rx.record.byte_count != rx.last_bytes || rx.record.crc_requests != rx.last_declines) {
        try {
            rx.session->report(renamed ? 1 : 0, 0, rx.record);
        } catch (...) {
            // Only the tool's bookkeeping failed; the transfer goes on.
        }
        rx.last_name = name;
        rx.last_bytes = rx.record.byte_count;
        rx.last_declines = rx.record.crc_requests;
    }
    if (status != XFER_RUNNING) {
        receiver_end(rx, status);
        return 0;
    }
    return 1;
}

// One pattern over the simulated line, sender and receiver each in their
// own transfer.
int loop_one(const Context &c, const Options &o, const std::vector<std::string> &patterns,
             const std::vector<std::string> &sent, const std::string &target, const std::string &dir,
             int &mismatches)
{
    SimLineConfig cfg{};
    cfg.baud = static_cast<uint32_t>(o.baud > 0 ? o.baud : 0);
    cfg.bit_error_rate = o.ber;
    cfg.seed = o.seed;
    int32_t r = port_open_simline(kLoopSender, kLoopReceiver, &cfg);
    if (r != 0)
        return c.fail({"cannot open the simulated line: " + port_reason(r), VX_EXIT_PORT});

    Session rx_session(DIR_RECEIVE, target, nullptr);
    LoopReceiver rx;
    rx.port = kLoopReceiver;
    rx.protocol = o.code;
    rx.name.assign(target.begin(), target.end());
    rx.name.push_back('\0');
    rx.session = &rx_session;
    // The agent must not outlive rx, whichever way this function is left.
    struct AgentGuard {
        int32_t id = 0;
        ~AgentGuard()
        {
            if (id > 0)
                clock_remove_agent(id);
        }
    } agent;
    r = TransferFiles(OP_INIT, rx.port, DIR_RECEIVE, rx.protocol, rx.name.data(), &rx.record);
    if (r != XFER_OK) {
        rx.status = r;
    } else {
        agent.id = clock_add_agent(receiver_step, &rx);
        if (agent.id <= 0)
            receiver_end(rx, XFER_NO_MEMORY);
    }

    const std::string &pattern = patterns.front();
    Session tx(DIR_SEND, pattern, c.line(o));
    tx.expect_files(sent.size());
    // Ctrl-C cancels as on a real line: the sending end tells the other to
    // cancel and lets go of the line.
    InterruptWatch interrupts(kLoopSender);
    int32_t tx_status = rx.status == XFER_RUNNING
                            ? run_transfer(kLoopSender, DIR_SEND, o.code, pattern, tx, patterns, o.window_bytes)
                            : XFER_STOPPED;
    const bool interrupted = interrupts.stop();
    if (interrupted)
        tx_status = XFER_CANCELED;
    if (tx_status != XFER_OK)
        port_close(kLoopSender);
    // The receiver may still be taking the sender's last bytes.  Its own
    // time-outs end it; past them it is given up.
    if (rx.status == XFER_RUNNING) {
        int32_t ticks = o.rx_ticks();
        int32_t retries = o.retry_limit();
        uint32_t limit_ms = static_cast<uint32_t>((retries + 2) * (ticks * 1000 / TICKS_PER_SECOND + 1000));
        clock_run_agents(limit_ms);
        if (rx.status == XFER_RUNNING) {
            clock_remove_agent(agent.id);
            agent.id = 0;
            receiver_end(rx, XFER_FAILED);
        }
    }
    int32_t rx_status = rx.status;
    port_close(kLoopSender);
    port_close(kLoopReceiver);
    rx_session.finish(rx_status);

    // One status for both ends.  A file error is a local decision of the
    // end that made it and the real cause; the other end then only sees a
    // cancel or the line going down.
    int32_t status = tx_status;
    if (rx_status == XFER_FILE_ERROR || tx_status == XFER_OK ||
        (tx_status == XFER_STOPPED && rx_status != XFER_OK))
        status = rx_status;
    if (tx_status == XFER_FILE_ERROR || interrupted)
        status = tx_status;
    if (rx_status != XFER_OK && rx_status != status)
        c.err << "vornxfer: receiving end: " << status_text(rx_status) << '\n';
    Ends ends{&rx_session, rx_status == XFER_FILE_ERROR && tx_status != XFER_FILE_ERROR ? DIR_RECEIVE : DIR_SEND};
    finish_transfer(c, o, "looped back", DIR_SEND, status, tx, interrupted, ends);
    if (status != XFER_OK)
        return status;

    // Every file sent against what arrived.  A batch receiver names each
    // file as the sender announced it (or stores it under a new name, and
    // says which it was); XMODEM carries one file and no name.  The sender
    // cannot see a file the receiver declined at once (it has it whole
    // already): the files are those the patterns gave.
    const auto &got = rx_session.files();
    auto announced = [](const FileSeen &file) {
        return file.sent_name.empty() ? base_name(file.path) : file.sent_name;
    };
    auto arrival = [&](const std::string &source) {
        std::string name = base_name(source);
        std::string found;
        for (const FileSeen &file : got) {
            if (!file.path.empty() && (!is_batch(o.code) || announced(file) == name))
                found = file.path;
        }
        return found.empty() ? (is_batch(o.code) ? with_separator(dir) + name : target) : found;
    };
    for (const std::string &source : sent) {
        std::string received = arrival(source);
        // XMODEM makes no file for an empty one: nothing is its copy.
        std::error_code ec;
        if (pad_block(o.code) > 0 && fs::file_size(source, ec) == 0 && !ec && !fs::exists(received, ec)) {
            if (!o.quiet)
                c.out << "  ok  " << printable(base_name(source)) << " -> (none: empty)\n";
            continue;
        }
        auto diff = compare_files(source, received, pad_block(o.code));
        if (diff) {
            mismatches++;
            c.err << "vornxfer: " << printable(base_name(source)) << ": " << printable(*diff) << '\n';
        } else if (!o.quiet) {
            c.out << "  ok  " << printable(base_name(source)) << " -> " << printable(received) << '\n';
        }
    }
    size_t extra = 0;
    for (const FileSeen &file : got) {
        bool expected = !is_batch(o.code) ||
                        std::any_of(sent.begin(), sent.end(),
                                    [&](const std::string &source) { return base_name(source) == announced(file); });
        extra += !file.path.empty() && !expected ? 1 : 0;
    }
    if (extra > 0) {
        mismatches += static_cast<int>(extra);
        c.err << "vornxfer: " << extra << " more file(s) arrived than were sent\n";
    }
    return XFER_OK;
}

} // namespace

int cmd_loopback(const Context &c, Options &o)
{
    if (auto f = check_common(o))
        return c.fail(*f);
    if (o.paths.size() < 2)
        return c.fail({"loopback needs a PATTERN to send and a DIR to receive into", VX_EXIT_USAGE});
    if (o.baud < -1)
        return c.fail({"--baud must be 0 (unlimited) or a number of bits per second", VX_EXIT_USAGE});
    if (!(o.ber >= 0.0 && o.ber <= 0.5))
        return c.fail({"--ber must be between 0 and 0.5", VX_EXIT_USAGE});
    std::string dir = local_path(o.paths.back());
    if (auto f = check_directory(dir))
        return c.fail(*f);

    // Every pattern is checked before the first goes out.  A batch takes
    // them all at once, as send does; XMODEM sends one file a transfer.
    struct Job {
        std::vector<std::string> patterns;
        std::string target;
        std::vector<std::string> files;
    };
    std::vector<Job> jobs;
    std::vector<std::string> patterns;
    for (size_t i = 0; i + 1 < o.paths.size(); i++)
        patterns.push_back(local_path(o.paths[i]));
    if (is_batch(o.code)) {
        jobs.push_back(Job{patterns, with_separator(dir), {}});
        if (auto f = check_batch(patterns, o.code, jobs.back().files))
            return c.fail(*f);
    } else {
        for (const std::string &pattern : patterns) {
            Job job{{pattern}, "", {}};
            if (auto f = check_sources(pattern, o.code, job.files))
                return c.fail(*f);
            job.target = with_separator(dir) + base_name(job.files[0]);
            jobs.push_back(std::move(job));
        }
    }
    for (const Job &job : jobs) {
        for (const std::string &file : job.files) {
            std::error_code ec;
            if (fs::equivalent(fs::path(file).parent_path().empty() ? fs::path(".") : fs::path(file).parent_path(),
                               dir, ec))
                return c.fail({"'" + dir + "' holds the files being sent; receive into another directory",
                               VX_EXIT_USAGE});
        }
        if (auto f = check_path_length(job.target))
            return c.fail(*f);
    }

    apply_parameters(o);
    int mismatches = 0;
    size_t files = 0;
    for (const Job &job : jobs) {
        int status = loop_one(c, o, job.patterns, job.files, job.target, dir, mismatches);
        if (status != XFER_OK)
            return status;
        files += job.files.size();
    }
    if (mismatches > 0) {
        c.err << "vornxfer: loopback: " << mismatches << " of " << files << " files differ\n";
        return VX_EXIT_DATA;
    }
    if (!o.quiet)
        c.out << "loopback: " << files << (files == 1 ? " file" : " files") << " received intact\n";
    return VX_EXIT_OK;
}

} // namespace vornxfer
