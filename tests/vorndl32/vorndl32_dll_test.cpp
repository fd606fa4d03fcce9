// The DLL's exports: every operation at its ordinal and by its undecorated
// name, both leading to the same function (the transfer library imports
// the eight classic ones by ordinal; programs that look them up by name
// find them too).  Decorated names are not exported.
#include <gtest/gtest.h>

#include "winapi.h"

namespace {

struct Export {
    const char *name;
    int ordinal;
};

const Export port_exports[] = {
    {"port_purge", 6},         {"port_read", 8},          {"port_getstatus", 9},
    {"port_write", 14},        {"port_lookup", 23},       {"timer_running", 24},
    {"timer_start", 25},       {"timer_elapsed", 26},     {"port_open_device", 27},
    {"port_open_stdio", 28},   {"port_open_simline", 29}, {"port_close", 30},
    {"port_error_text", 31},   {"port_list_devices", 32}, {"clock_set_virtual", 33},
    {"clock_is_virtual", 34},  {"clock_now_us", 35},      {"clock_sleep", 36},
    {"clock_add_agent", 37},   {"clock_remove_agent", 38}, {"clock_run_agents", 39},
    {"port_wait", 40},
};

TEST(Vorndl32Dll, EveryOperationByOrdinalAndName)
{
    HMODULE h = LoadLibraryA("VORNDL32.DLL");
    ASSERT_NE(h, nullptr);
    for (const Export &e : port_exports) {
        FARPROC by_ordinal = GetProcAddress(h, MAKEINTRESOURCEA(e.ordinal));
        EXPECT_NE(by_ordinal, nullptr) << e.name << " @" << e.ordinal;
        EXPECT_EQ(GetProcAddress(h, e.name), by_ordinal) << e.name << " @" << e.ordinal;
    }
    for (const char *name : {"port_read@12", "_port_read@12", "port_wait@12"})
        EXPECT_EQ(GetProcAddress(h, name), nullptr) << name;
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(7)), nullptr) << "no export between the classic ordinals";
    FreeLibrary(h);
}

}  // namespace
