// The DLL's exports as the transfer library imports them: the eight
// classic operations by ordinal, and by ordinal only; our additions at
// their ordinals and by undecorated name.
#include <gtest/gtest.h>

#include "winapi.h"

TEST(Vorndl32Dll, ClassicOperationsByOrdinalOnly)
{
    HMODULE h = LoadLibraryA("VORNDL32.DLL");
    ASSERT_NE(h, nullptr);
    for (int ord : {6, 8, 9, 14, 23, 24, 25, 26})
        EXPECT_NE(GetProcAddress(h, MAKEINTRESOURCEA(ord)), nullptr) << "ordinal " << ord;
    for (const char *name : {"port_purge", "port_read", "port_getstatus", "port_write", "port_lookup",
                             "timer_running", "timer_start", "timer_elapsed", "port_read@12"})
        EXPECT_EQ(GetProcAddress(h, name), nullptr) << name;
    FreeLibrary(h);
}

TEST(Vorndl32Dll, AdditionsByOrdinalAndName)
{
    HMODULE h = LoadLibraryA("VORNDL32.DLL");
    ASSERT_NE(h, nullptr);
    const char *names[] = {"port_open_device", "port_open_stdio", "port_open_simline", "port_close",
                           "port_error_text", "port_list_devices", "clock_set_virtual",
                           "clock_is_virtual", "clock_now_us", "clock_sleep", "clock_add_agent",
                           "clock_remove_agent", "clock_run_agents", "port_wait"};
    int ord = 27;
    for (const char *name : names) {
        auto by_name = GetProcAddress(h, name);
        EXPECT_NE(by_name, nullptr) << name;
        EXPECT_EQ(by_name, GetProcAddress(h, MAKEINTRESOURCEA(ord))) << name << " at " << ord;
        ++ord;
    }
    FreeLibrary(h);
}
