// What identifies each COM port: its friendly name ("USB Serial Port
// (COM3)"), and for a USB device the vendor:product ids of its hardware id
// and the serial number its instance id ends in, from the Ports device
// class of SetupAPI.  Ports the class does not know (a virtual one defined
// with DefineDosDevice, Wine's) are listed by name alone.
#include "../internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <windows.h>
#include <setupapi.h>

namespace vorndl {

namespace {

// GUID_DEVCLASS_PORTS, the Ports (COM & LPT) class.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

std::string property(HDEVINFO set, SP_DEVINFO_DATA &info, DWORD which)
{
    char buf[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &info, which, &type, (BYTE *)buf, sizeof buf - 1, nullptr))
        return "";
    return buf;   // REG_MULTI_SZ: its first string
}

std::string hex4_after(const std::string &id, const char *key)
{
    const size_t at = id.find(key);
    if (at == std::string::npos || id.size() < at + std::strlen(key) + 4)
        return "";
    std::string v = id.substr(at + std::strlen(key), 4);
    std::transform(v.begin(), v.end(), v.begin(), [](char c) { return (char)std::tolower((unsigned char)c); });
    return v;
}

std::string one_field(std::string s)
{
    for (char &c : s)
        if ((unsigned char)c < 0x20)
            c = ' ';
    return s;
}

} // namespace

void backend_describe_devices(std::vector<std::string> &lines)
{
    std::vector<std::string> known;
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set != INVALID_HANDLE_VALUE) {
        SP_DEVINFO_DATA info;
        info.cbSize = sizeof info;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            std::string port;
            HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
            if (key != INVALID_HANDLE_VALUE) {
                char name[64] = {};
                DWORD size = sizeof name - 1, type = 0;
                if (RegQueryValueExA(key, "PortName", nullptr, &type, (BYTE *)name, &size) == ERROR_SUCCESS &&
                    type == REG_SZ)
                    port = name;
                RegCloseKey(key);
            }
            if (port.compare(0, 3, "COM") != 0)
                continue;   // LPT ports share the class
            const std::string hardware = property(set, info, SPDRP_HARDWAREID);
            std::string usb, serial;
            const std::string vid = hex4_after(hardware, "VID_"), pid = hex4_after(hardware, "PID_");
            if (!vid.empty() && !pid.empty()) {
                usb = vid + ":" + pid;
                char instance[512] = {};
                if (SetupDiGetDeviceInstanceIdA(set, &info, instance, sizeof instance - 1, nullptr)) {
                    // USB\VID_0403&PID_6001\A50285BI: the last part is the
                    // serial number when the device has one (Windows makes
                    // up one with '&' in it when it has not).
                    const char *last = std::strrchr(instance, '\\');
                    if (last && !std::strchr(last + 1, '&'))
                        serial = last + 1;
                }
            }
            known.push_back(port);
            lines.push_back(port + "\t" + usb + "\t" + one_field(serial) + "\t" +
                            one_field(property(set, info, SPDRP_FRIENDLYNAME)) + "\t\n");
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    std::vector<std::string> names;
    backend_list_devices(names);
    for (const std::string &n : names)
        if (std::find(known.begin(), known.end(), n) == known.end())
            lines.push_back(n + "\t\t\t\t\n");
    // COM2 before COM10.
    auto number = [](const std::string &l) { return std::atoi(l.c_str() + 3); };
    std::sort(lines.begin(), lines.end(),
              [&](const std::string &a, const std::string &b) { return number(a) < number(b); });
}

} // namespace vorndl
