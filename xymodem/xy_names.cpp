// Names of the XMODEM/YMODEM state numbers, for messages, and the one
// setter of the engines' state with its trace.
#include <cstdio>

#include "xymodem/xy_common.h"
#include "xymodem/xymodem.h"

using namespace xy;

namespace {

struct Name {
    int32_t value;
    const char *name;
};

// The # operator turns the argument into its own spelling, so XY_NAME(XY_RX_LEAD) gives
// {XY_RX_LEAD, "XY_RX_LEAD"} and number and text cannot drift apart.
#define XY_NAME(constant) {constant, #constant}

// A state constant without an entry here shows up in traces as "unknown".
constexpr Name kStates[] = {
    XY_NAME(XY_RECV_START),  XY_NAME(XY_RECV_FILE),   XY_NAME(XY_RECV_REQUEST),
    XY_NAME(XY_RECV_BLOCK),  XY_NAME(XY_RECV_ACCEPT), XY_NAME(XY_RECV_ERROR),
    XY_NAME(XY_RECV_CANCEL), XY_NAME(XY_SEND_START),  XY_NAME(XY_SEND_FILE),
    XY_NAME(XY_SEND_REQUEST), XY_NAME(XY_SEND_DATA),  XY_NAME(XY_SEND_HEADER),
    XY_NAME(XY_SEND_HEAD),   XY_NAME(XY_SEND_READ),   XY_NAME(XY_SEND_ANSWER),
    XY_NAME(XY_SEND_EOT),    XY_NAME(XY_SEND_CANCEL),
};

// The substate field also carries plain counts: in XY_RECV_CANCEL it is the closing bytes left (3,
// 2, 1), which have no name here.
constexpr Name kSubstates[] = {
    XY_NAME(XY_RX_LEAD),      XY_NAME(XY_RX_NUMBER),       XY_NAME(XY_RX_COMPLEMENT),
    XY_NAME(XY_RX_DATA),      XY_NAME(XY_RX_CHECK1),       XY_NAME(XY_RX_CHECK2),
    XY_NAME(XY_ACC_ACK),      XY_NAME(XY_ACC_REQUEST),     XY_NAME(XY_ACC_WRITE),
    XY_NAME(XY_ACC_EOT),      XY_NAME(XY_ACC_BATCH_END),   XY_NAME(XY_ERR_QUIET),
    XY_NAME(XY_ERR_ANSWER),   XY_NAME(XY_TX_LEAD),         XY_NAME(XY_TX_NUMBER),
    XY_NAME(XY_TX_COMPLEMENT), XY_NAME(XY_TX_BLOCK_ANSWER), XY_NAME(XY_TX_EOT_ANSWER),
    XY_NAME(XY_TX_QUIET),
};

#undef XY_NAME

// The result is a string literal, never null, so it can go straight to %s and must not be freed.
template <size_t N>
const char *lookup(const Name (&names)[N], int32_t value) {
    for (const Name &n : names)
        if (n.value == value) return n.name;
    return "unknown";
}

}  // namespace

const char *xy_state_name(int32_t state) { return lookup(kStates, state); }

const char *xy_substate_name(int32_t substate) { return lookup(kSubstates, substate); }

// One hook serves all ports; null turns the trace off.
XyTraceFn xy_trace_hook = nullptr;

// A ready-made hook: one line per change on standard error.
void xy_trace_stderr(const Ftpcb *r, int32_t from, int32_t to) {
    std::fprintf(stderr, "xymodem %s port %d: %s -> %s\n", xfer_is_send_state(from) ? "send" : "receive",
                 static_cast<int>(r->port), xy_state_name(from), xy_state_name(to));
}

namespace xy {

void set_state(Ftpcb *r, int32_t state) {
    // A change of sub-state alone, as when due() goes from XY_ACC_ACK to XY_ACC_REQUEST, is not
    // reported.
    if (r->state == state) return;
    // The hook runs before the assignment, so it still finds the old state in the record.
    if (xy_trace_hook) xy_trace_hook(r, r->state, state);
    r->state = state;
}

}  // namespace xy
