// Real serial lines: flow control, the words for a device that would not
// open, a send that nobody answered, and the note while a transfer waits
// for the other side to begin.
#include "commands.h"

namespace vornxfer {

std::optional<Failure> check_flow(const Options &o, int32_t &flow)
{
    flow = PORT_FLOW_NONE;
    if (o.flow.empty() || o.flow == "none")
        return std::nullopt;
    if (o.flow == "rtscts") {
        flow = PORT_FLOW_RTSCTS;
        return std::nullopt;
    }
    if (o.flow == "xonxoff") {
        // The driver takes XON and XOFF out of what arrives and stops when
        // it sees XOFF: only ZMODEM keeps both out of its data (it escapes
        // them); XMODEM and YMODEM blocks carry them raw.
        if (o.code != PROTO_ZMODEM)
            return Failure{std::string("--flow xonxoff needs zmodem: ") + protocol_name(o.code) +
                               " sends XON and XOFF bytes as data, which software flow control "
                               "takes off the line (use --flow rtscts or none)",
                           VX_EXIT_USAGE};
        flow = PORT_FLOW_XONXOFF;
        return std::nullopt;
    }
    return Failure{"--flow must be none, rtscts or xonxoff, not '" + o.flow + "'", VX_EXIT_USAGE};
}

std::string open_reason(int32_t code, int32_t baud)
{
    if (code == PORT_ERR_BAD_BAUD)
        return "the device does not take " + std::to_string(baud) + " baud";
    if (code == PORT_ERR_UNSUPPORTED)
        return "this port cannot do the flow control asked for";
    return port_reason(code);
}

std::string no_answer_reason(int32_t port, int32_t direction, int32_t status)
{
    if (direction != DIR_SEND || (status != XFER_FAILED && status != XFER_ABORTED))
        return "";
    PortStatus s{};
    if (port_getstatus(port, &s) != 0 || s.bytes_read != 0)
        return "";
    return "no receiver answered: nothing came back on the line (is the receiver started, "
           "on this device, at this rate?)";
}

void Session::note(const std::string &text)
{
    if (line_ == nullptr || !files_.empty())
        return;
    std::string shown = text;
    if (shown.size() < drawn_width_)
        shown.append(drawn_width_ - shown.size(), ' ');
    drawn_width_ = text.size();
    *line_ << '\r' << shown << std::flush;
    line_open_ = true;
}

} // namespace vornxfer
