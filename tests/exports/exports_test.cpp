// Every export of VORNXF32.DLL is reachable by its ordinal, under its
// undecorated name, and both lead to the same function.
#include <gtest/gtest.h>

#include "winapi.h"

namespace {

struct Export {
    const char *name;
    int ordinal;
};

const Export transfer_exports[] = {
    {"vornxfer_getfiles", 2},     {"vornxfer_sendfiles", 3},    {"vornxfer_files", 4},
    {"vornxfer_sfiles", 5},       {"TransferFiles", 6},         {"SetXferParameters", 7},
    {"vornxfer_gclose", 8},       {"FileTransferDialog", 9},    {"VornXferCreateDialog", 10},
    {"VornXferDestroyDialog", 11}, {"VornXferUpdateDialog", 12}, {"dos_close", 13},
    {"dos_commit", 14},           {"dos_create", 15},           {"dos_createdir", 16},
    {"dos_delete", 17},           {"dos_deletedir", 18},        {"dos_getdate", 19},
    {"dos_getdir", 20},           {"dos_getfdate", 21},         {"dos_getfileattribute", 22},
    {"dos_getfiledatetime", 23},  {"dos_getfirstfile", 24},     {"dos_getnextfile", 25},
    {"dos_gettime", 26},          {"dos_open", 27},             {"dos_read", 28},
    {"dos_rename", 29},           {"dos_seek", 30},             {"dos_setfdate", 31},
    {"dos_setfileattribute", 32}, {"dos_setfiledatetime", 33},  {"dos_write", 34},
    {"vornxfer_GetTestFtpcb", 35}, {"dos_lasterror", 36},
};

FARPROC by_ordinal(HMODULE module, int ordinal)
{
    return GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
}

TEST(Exports, TransferLibraryByOrdinalAndName)
{
    HMODULE module = LoadLibraryA("VORNXF32.DLL");
    ASSERT_NE(module, nullptr);
    for (const Export &e : transfer_exports) {
        FARPROC a = by_ordinal(module, e.ordinal);
        FARPROC b = GetProcAddress(module, e.name);
        EXPECT_NE(a, nullptr) << e.name << " @" << e.ordinal;
        EXPECT_EQ(a, b) << e.name << " @" << e.ordinal;
    }
    EXPECT_EQ(by_ordinal(module, 1), nullptr);
    FreeLibrary(module);
}

} // namespace
