// Names of the engine states, built from the constants so that they cannot
// drift, and the one setter through which both engines change state.
#include <cstdio>

#include "zmodem/zm_engine.h"
#include "zmodem/zmodem.h"

using namespace zm;

namespace {

struct Name {
    int32_t value;
    const char *name;
};

#define ZM_NAME(constant) {constant, #constant}

constexpr Name kStates[] = {
    ZM_NAME(ZM_RECV_START),     ZM_NAME(ZM_RECV_FILE),      ZM_NAME(ZM_RECV_CHECK),     ZM_NAME(ZM_RECV_INIT),
    ZM_NAME(ZM_RECV_WRITE),     ZM_NAME(ZM_RECV_READ),      ZM_NAME(ZM_SEND_START),
    ZM_NAME(ZM_SEND_INVITE),    ZM_NAME(ZM_SEND_DATA),      ZM_NAME(ZM_SEND_FILE_INFO),
    ZM_NAME(ZM_SEND_HEADER),    ZM_NAME(ZM_SEND_READ_FILE), ZM_NAME(ZM_SEND_FILE_CRC), ZM_NAME(ZM_SEND_END),
    ZM_NAME(ZM_SEND_RQINIT),    ZM_NAME(ZM_SEND_READ_FRAME), ZM_NAME(ZM_SEND_SUBPACKET),
    ZM_NAME(ZM_SEND_ZDATA),     ZM_NAME(ZM_SEND_REPROCESS),
};

#undef ZM_NAME

}  // namespace

extern "C" {

ZmTraceFn zm_trace_hook = nullptr;

const char *zm_state_name(int32_t state) {
    for (const Name &n : kStates)
        if (n.value == state) return n.name;
    return "?";
}

// A ready-made hook: one line per change on standard error, with what a
// recovery turns on: the time (ticks of run_timer), the last header heard
// and said with their positions, the file position, the try counters and
// the error run; for the sender also the last end code and the frames
// whose answer is still to come.
void zm_trace_stderr(const Ftpcb *r, int32_t from, int32_t to) {
    const bool sender = (r->flags & XF_ZM_SENDER) != 0;
    std::fprintf(stderr, "zmodem %s port %d t=%d: %s -> %s  rx %s %u  tx %s %u  at %u  tries %d/%d  error_run %d",
                 sender ? "send" : "receive", static_cast<int>(r->port),
                 static_cast<int>(timer_elapsed(&r->run_timer)), zm_state_name(from), zm_state_name(to),
                 zm_header_name(static_cast<uint8_t>(r->rx_hdr[0])), header_value(r->rx_hdr),
                 zm_header_name(last_sent_type(r)), header_value(r->tx_hdr), pos(r->byte_count),
                 static_cast<int>(r->retry_count), static_cast<int>(r->zm_reserved), static_cast<int>(r->error_run));
    if (sender)
        std::fprintf(stderr, "  end %c  unanswered %d", r->wr_end >= 'h' && r->wr_end <= 'k' ? r->wr_end : '-',
                     static_cast<uint8_t>(r->tx_hdr[19]));
    std::fputc('\n', stderr);
}

}  // extern "C"

namespace zm {

void set_state(Ftpcb *r, int32_t state) {
    if (r->state == state) return;
    if (zm_trace_hook) zm_trace_hook(r, r->state, state);
    r->state = state;
}

}  // namespace zm
