// vornxfer ports: each serial device with what tells it from the others
// (USB vendor:product, serial number, product name, /dev/serial/by-id
// link; on Windows the friendly name).
#include "commands.h"

#include <sstream>

namespace vornxfer {

namespace {

std::vector<std::string> split(const std::string &line, char by)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, by))
        parts.push_back(part);
    return parts;
}

} // namespace

int cmd_ports(const Context &c, const std::string &system_root)
{
    port_set_system_root(system_root.empty() ? nullptr : system_root.c_str());
    std::vector<char> text(65536);
    const int32_t n = port_describe_devices(text.data(), static_cast<int32_t>(text.size()));
    port_set_system_root(nullptr);
    if (n <= 0 && system_root.empty()) {
        // No description to be had (no sysfs): the names alone.
        if (port_list_devices(text.data(), static_cast<int32_t>(text.size())) > 0) {
            c.out << text.data();
            return VX_EXIT_OK;
        }
    }
    if (n <= 0) {
        c.err << "vornxfer: no serial devices found\n";
        return VX_EXIT_OK;
    }
    std::vector<std::vector<std::string>> rows;
    size_t width = 0;
    for (const std::string &line : split(text.data(), '\n')) {
        std::vector<std::string> f = split(line, '\t');
        f.resize(5);
        for (std::string &field : f)
            field = printable(field);
        width = std::max(width, f[0].size());
        rows.push_back(f);
    }
    std::string out;
    for (const auto &f : rows) {
        std::string row = f[0];
        std::string facts;
        for (const std::string &fact : {f[1], f[3], f[2].empty() ? std::string() : "serial " + f[2]})
            if (!fact.empty())
                facts += (facts.empty() ? "" : "  ") + fact;
        if (!facts.empty())
            row += std::string(width - f[0].size() + 2, ' ') + facts;
        out += row + "\n";
        if (!f[4].empty())
            out += "    " + f[4] + "\n";
    }
    c.out << out;
    return VX_EXIT_OK;
}

} // namespace vornxfer
