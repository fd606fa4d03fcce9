// The interrupt watcher of the commands that run on a device or standard
// I/O.
#include <atomic>
#include <csignal>
#include <thread>

#include "cli_internal.h"
#include "commands.h"

namespace vornxfer {
namespace {

// Ctrl-C or SIGTERM (on Windows the console's Ctrl-C and Ctrl-Break) while
// a transfer runs on a device or standard I/O: the other side is told to
// cancel, the line is closed (which gives a terminal its settings back),
// and the tool ends with XFER_CANCELED, all within a fraction of a second.
// The handler only sets a flag; a watcher thread does the rest, through the
// port library, which takes calls from any thread.  Closing the port makes
// the transfer's next step find the line down, so it ends at once.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void on_interrupt(int)
{
    g_interrupted = 1;
    interrupt_wake_give();
}

// What the blocking loop of the library sends when a user cancels: CAN ten
// times, more than every protocol needs to give up.
constexpr uint8_t kCancelBytes[10] = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18};

} // namespace

struct InterruptWatch::State {
    explicit State(int32_t port) : port(port) {}

    // Sleeps until the handler or stop() gives the wake-up: a quiet
    // transfer wakes the process for nothing.
    void watch()
    {
        while (!done) {
            if (g_interrupted != 0) {
                port_purge(port, PURGE_BOTH);
                port_write(port, static_cast<int32_t>(sizeof kCancelBytes), kCancelBytes);
                port_close(port);  // sends what is queued, then lets go
                fired = true;
                return;
            }
            interrupt_wake_wait();
        }
    }

    int32_t port;
    std::atomic<bool> done{false};
    std::atomic<bool> fired{false};
    void (*old_int)(int) = SIG_DFL;
    void (*old_term)(int) = SIG_DFL;
    std::thread thread;
};

InterruptWatch::InterruptWatch(int32_t port) : state_(std::make_unique<State>(port))
{
    g_interrupted = 0;
    interrupt_wake_open();
    state_->old_int = std::signal(SIGINT, on_interrupt);
    state_->old_term = std::signal(SIGTERM, on_interrupt);
    state_->thread = std::thread([s = state_.get()] { s->watch(); });
}

InterruptWatch::~InterruptWatch()
{
    stop();
    std::signal(SIGINT, state_->old_int == SIG_ERR ? SIG_DFL : state_->old_int);
    std::signal(SIGTERM, state_->old_term == SIG_ERR ? SIG_DFL : state_->old_term);
}

bool InterruptWatch::stop()
{
    state_->done = true;
    if (state_->thread.joinable()) {
        interrupt_wake_give();
        state_->thread.join();
        interrupt_wake_close();
    }
    return state_->fired;
}

} // namespace vornxfer
