// The DLL's exports as the transfer library imports them: the eight
// classic operations by ordinal, and by ordinal only.
#include <gtest/gtest.h>

#include "winapi.h"

TEST(Vorndl32Dll, ClassicOperationsByOrdinalOnly)
{
    HMODULE h = LoadLibraryA("VORNDL32.DLL");
    ASSERT_NE(h, nullptr);
    for (int ord : {6, 8, 9, 14, 23, 24, 25, 26})
        EXPECT_NE(GetProcAddress(h, MAKEINTRESOURCEA(ord)), nullptr) << "ordinal " << ord;
    for (const char *name : {"port_read", "port_write", "port_purge", "timer_start"})
        EXPECT_EQ(GetProcAddress(h, name), nullptr) << name;
    // Our additions by undecorated name.
    for (const char *name : {"port_open_simline", "clock_sleep", "clock_now_us"})
        EXPECT_NE(GetProcAddress(h, name), nullptr) << name;
    FreeLibrary(h);
}
