// What identifies each serial device, read from sysfs: a tty under
// /sys/class/tty with a device behind it (ttyS nodes only when the kernel
// found a UART), the USB device above it (idVendor, idProduct, serial,
// product), else its driver, and the /dev/serial/by-id link that names it.
// Nothing is opened: opening a tty raises DTR and RTS, which resets some
// boards.
#include "../internal.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace vorndl {

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The first line of a sysfs attribute, without its newline; empty when
// there is none.
std::string attribute(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return "";
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    // One field of a line: a tab or newline of a device's own string must
    // not split it.
    for (char &c : line)
        if ((unsigned char)c < 0x20)
            c = ' ';
    return line;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string resolved(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string last_component(const std::string &path)
{
    const size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct Identity {
    std::string usb, serial, description;
};

// The USB device is the nearest directory above the tty's device that has
// an idVendor (an interface, and for usb-serial a port, lie between).
Identity identify(const std::string &tty_dir, const std::string &sys)
{
    Identity id;
    std::string dev = resolved(tty_dir + "/device");
    if (dev.empty())
        return id;
    // The driver of the hardware: newer kernels put a serial-base "port"
    // and "ctrl" between the tty and its UART's own driver.
    std::string driver;
    for (std::string up = dev; driver.empty() && up.size() > sys.size(); up = up.substr(0, up.find_last_of('/'))) {
        const std::string d = resolved(up + "/driver");
        if (!d.empty() && d.find("/bus/serial-base/") == std::string::npos)
            driver = last_component(d);
    }
    for (std::string up = dev; up.size() > sys.size() && up.compare(0, sys.size(), sys) == 0;
         up = up.substr(0, up.find_last_of('/'))) {
        if (exists(up + "/idVendor")) {
            const std::string vendor = attribute(up + "/idVendor");
            const std::string product = attribute(up + "/idProduct");
            if (!vendor.empty())
                id.usb = vendor + ":" + product;
            id.serial = attribute(up + "/serial");
            id.description = attribute(up + "/product");
            const std::string maker = attribute(up + "/manufacturer");
            if (!maker.empty() && id.description.compare(0, maker.size(), maker) != 0)
                id.description = id.description.empty() ? maker : maker + " " + id.description;
            break;
        }
    }
    if (id.description.empty())
        id.description = driver;
    return id;
}

} // namespace

void backend_describe_devices(std::vector<std::string> &lines)
{
    const std::string root = system_root();
    const std::string sys = resolved(root + "/sys");
    const std::string tty_class = root + "/sys/class/tty";

    // by-id links, by the tty they name.
    std::vector<std::pair<std::string, std::string>> by_id;
    const std::string by_id_dir = root + "/dev/serial/by-id";
    for (const std::string &link : entries(by_id_dir)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((by_id_dir + "/" + link).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        by_id.emplace_back(last_component(target), "/dev/serial/by-id/" + link);
    }

    for (const std::string &name : entries(tty_class)) {
        const std::string dir = tty_class + "/" + name;
        if (!exists(dir + "/device"))
            continue;   // virtual consoles, ptmx and the like have no device
        // A ttyS node exists for every possible UART; type 0 is none.
        if (name.compare(0, 4, "ttyS") == 0 && exists(dir + "/type") &&
            std::atoi(attribute(dir + "/type").c_str()) == 0)
            continue;
        const Identity id = identify(dir, sys.empty() ? root + "/sys" : sys);
        std::string link;
        for (const auto &b : by_id)
            if (b.first == name) {
                link = b.second;
                break;
            }
        lines.push_back("/dev/" + name + "\t" + id.usb + "\t" + id.serial + "\t" + id.description +
                        "\t" + link + "\n");
    }
}

} // namespace vorndl
