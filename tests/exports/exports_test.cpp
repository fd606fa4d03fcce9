// Every export of VORNXF32.DLL is reachable by its ordinal, under its
// undecorated name, and both lead to the same function.  The DLLs and the
// tool carry a version resource.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "winapi.h"

namespace {

// The test looks up each row by ordinal and by name and compares the two addresses, so two swapped
// ordinals are caught even though every lookup succeeds.
struct Export {
    const char *name;
    int ordinal;
};

// The ordinals run from 2 to 37 without a gap or a repeat. An export is covered only once it has a
// row here.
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
    {"vornxfer_sendlist", 37},
};

FARPROC by_ordinal(HMODULE module, int ordinal)
{
    // GetProcAddress takes an ordinal in the low word of its name argument, with the rest zero.
    // Ordinal 27 is passed as the pointer value 0x1B, which is never read as a string.
    return GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
}

TEST(Exports, TransferLibraryByOrdinalAndName)
{
    HMODULE module = LoadLibraryA("VORNXF32.DLL");
    ASSERT_NE(module, nullptr);
    for (const Export &e : transfer_exports) {
        FARPROC a = by_ordinal(module, e.ordinal);
        FARPROC b = GetProcAddress(module, e.name);
        // Two failed lookups would compare equal, so one side has to be checked for null first.
        EXPECT_NE(a, nullptr) << e.name << " @" << e.ordinal;
        EXPECT_EQ(a, b) << e.name << " @" << e.ordinal;
    }
    // Ordinal 1 has to stay unassigned; the table starts at 2.
    EXPECT_EQ(by_ordinal(module, 1), nullptr);
    FreeLibrary(module);
}

// ---- Version resources --------------------------------------------------

// The version block of a module loaded as data: its fixed part and the
// values of its string table, read as Explorer's Properties page reads them.
struct VersionBlock {
    // Points into the loaded module's resource and owns nothing, so it is valid only until
    // FreeLibrary.
    const uint8_t *base = nullptr;
    size_t size = 0;

    const uint32_t *fixed() const {
        // The fixed part is 52 bytes, 13 words of 32 bits. Requiring all of them inside the block
        // lets callers index the result up to 12.
        for (size_t at = 0; at + 52 <= size; at += 4) {
            uint32_t word;
            std::memcpy(&word, base + at, 4);
            if (word == 0xFEEF04BDu) return reinterpret_cast<const uint32_t *>(base + at);
        }
        return nullptr;
    }
    // The value of a String entry: its UTF-16 key, then on a 4-byte
    // boundary its UTF-16 value.
    std::string value(const char *key) const {
        std::u16string wide(key, key + std::strlen(key));
        // The terminating zero is part of the match, so a longer key that merely begins with this
        // one is passed over. "FileVersion" gives 12 units, 24 bytes.
        size_t bytes = (wide.size() + 1) * 2;
        for (size_t at = 0; at + bytes <= size; at += 2) {
            if (std::memcmp(base + at, wide.c_str(), bytes) != 0) continue;
            // Rounds up to the next multiple of 4, counted from the start of the block: a 24-byte
            // key at 102 ends at 126, and its value is read from 128.
            size_t v = (at + bytes + 3) & ~static_cast<size_t>(3);
            std::string out;
            for (; v + 2 <= size; v += 2) {
                uint16_t c;
                std::memcpy(&c, base + v, 2);
                if (c == 0) return out;
                out += static_cast<char>(c);
            }
        }
        // Differs from every value the test expects, so an absent key fails the comparison with a
        // readable text.
        return "(missing)";
    }
};

TEST(Exports, DllsAndToolCarryTheirVersion)
{
    const struct {
        const char *file;
        uint32_t file_type;  // VFT_DLL 2, VFT_APP 1
    } binaries[] = {{"VORNXF32.DLL", 2}, {"VORNDL32.DLL", 2}, {"vornxfer.exe", 1}};
    // Major goes in the high word and minor in the low one: 2.5 would be 0x00020005. The patch
    // number fills the high word of the second value.
    const uint32_t version_ms = (VORN_VERSION_MAJOR << 16) | VORN_VERSION_MINOR;
    const uint32_t version_ls = static_cast<uint32_t>(VORN_VERSION_PATCH) << 16;
    for (const auto &b : binaries) {
        SCOPED_TRACE(b.file);
        // Mapping as data runs no code of the module, so the tool's executable can be inspected
        // the same way as the DLLs.
        HMODULE module = LoadLibraryExA(b.file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr);
        HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16) /* RT_VERSION */);
        ASSERT_NE(found, nullptr) << "no version resource";
        VersionBlock v{static_cast<const uint8_t *>(LockResource(LoadResource(module, found))),
                       SizeofResource(module, found)};
        const uint32_t *fixed = v.fixed();
        ASSERT_NE(fixed, nullptr);
        // Word 0 is the signature and word 1 the structure's version, so the file version starts
        // at word 2.
        EXPECT_EQ(fixed[2], version_ms) << "FILEVERSION";
        EXPECT_EQ(fixed[3], version_ls) << "FILEVERSION";
        EXPECT_EQ(fixed[4], version_ms) << "PRODUCTVERSION";
        EXPECT_EQ(fixed[9], b.file_type) << "FILETYPE";
        EXPECT_EQ(v.value("OriginalFilename"), b.file);
        EXPECT_EQ(v.value("FileVersion"), VORN_VERSION_TEXT);
        EXPECT_EQ(v.value("ProductName"), "VORNXF32");
        FreeLibrary(module);
    }
}

} // namespace
