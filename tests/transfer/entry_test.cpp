// The transfer entry points: TransferFiles' three operations, the defaults
// of SetXferParameters, vornxfer_gclose and the data buffer allocator.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "files/xfer_files.h"
#include "support/leak_check.h"
#include "support/tempdir.h"
#include "transfer/xfer_transfer.h"
#include "xfer_protocols.h"

namespace {

using vorn_test::TempDir;

// Puts the nine defaults back whatever a test did to them.
class DefaultsGuard {
public:
    DefaultsGuard() {
        for (int i = 0; i < PARAM_COUNT; ++i) saved_[i] = xfer_defaults[i];
    }
    ~DefaultsGuard() {
        for (int i = 0; i < PARAM_COUNT; ++i) SetXferParameters(static_cast<uint32_t>(i), saved_[i]);
    }

private:
    int32_t saved_[PARAM_COUNT];
};

// A caller's record with arbitrary content, as callers hand it in.
std::unique_ptr<Ftpcb> dirty_record(uint8_t fill = 0xA5) {
    auto r = std::make_unique<Ftpcb>();
    std::memset(r.get(), fill, sizeof(Ftpcb));
    return r;
}

char *name(const char *text) { return const_cast<char *>(text); }
char *name(const std::string &text) { return const_cast<char *>(text.c_str()); }

// Byte images, padding included (a struct copy need not carry padding).
std::vector<uint8_t> bytes_of(const Ftpcb &r) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
    return std::vector<uint8_t>(p, p + sizeof r);
}

std::unique_ptr<Ftpcb> copy_of(const Ftpcb &r) {
    auto c = std::make_unique<Ftpcb>();
    std::memcpy(c.get(), &r, sizeof r);
    return c;
}

// The code table every layer reads, against the protocols' own definitions:
// one wrong entry would change the engines, the tool and the tests alike.
TEST(ProtocolCodes, WhatEachCodeMeans) {
    struct Case { int32_t code; int32_t engine, block_len, batch, streaming, crc_request; };
    const Case cases[] = {
        {PROTO_XMODEM, XFER_ENGINE_XYMODEM, 128, 0, 0, 1},
        {PROTO_XMODEM_1K, XFER_ENGINE_XYMODEM, 1024, 0, 0, 1},
        {PROTO_XMODEM_1K2, XFER_ENGINE_XYMODEM, 1024, 0, 0, 1},
        {PROTO_YMODEM, XFER_ENGINE_XYMODEM, 1024, 1, 0, 1},
        {PROTO_XMODEM_1K_G, XFER_ENGINE_XYMODEM, 1024, 0, 1, 1},
        {PROTO_YMODEM_G, XFER_ENGINE_XYMODEM, 1024, 1, 1, 1},
        {PROTO_ZMODEM, XFER_ENGINE_ZMODEM, 0, 1, 0, 0},
        {PROTO_XMODEM_CHECKSUM, XFER_ENGINE_XYMODEM, 128, 0, 0, 0},
        {8, XFER_ENGINE_NONE, 0, 0, 0, 0},
        {-1, XFER_ENGINE_NONE, 0, 0, 0, 0},
        {INT32_MIN, XFER_ENGINE_NONE, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(xfer_protocol(c.code) != nullptr, c.engine != XFER_ENGINE_NONE);
        EXPECT_EQ(xfer_protocol_engine(c.code), c.engine);
        EXPECT_EQ(xfer_protocol_block_len(c.code), c.block_len);
        EXPECT_EQ(xfer_protocol_is_batch(c.code), c.batch);
        EXPECT_EQ(xfer_protocol_streams(c.code), c.streaming);
        EXPECT_EQ(xfer_protocol_asks_crc(c.code), c.crc_request);
    }
}

// Every Transfer test (TransferFiles calls) ends with no file or search left open.
class Transfer : public vorn_test::NoLeaks {};

TEST_F(Transfer, UnknownOperationsTouchNothing) {
    for (int32_t op : {3, 4, 100, -1, INT32_MIN}) {
        auto r = dirty_record();
        const auto before = bytes_of(*r);
        EXPECT_EQ(TransferFiles(op, 1, 0, 0, name("x"), r.get()), -1) << op;
        EXPECT_EQ(bytes_of(*r), before) << op;
    }
}

TEST_F(Transfer, InitCopiesTheDefaultsOfTheDirection) {
    struct Case { int32_t direction; int32_t state; uint32_t flags; };
    const Case cases[] = {{DIR_SEND, 40, 0}, {DIR_RECEIVE, 0, XF_RESUME}, {5, 0, XF_RESUME},
                          {-3, 0, XF_RESUME}};
    TempDir dir;  // a receive directory must exist
    for (const Case &c : cases) {
        SCOPED_TRACE(c.direction);
        auto r = dirty_record();
        const std::string path = c.direction == DIR_SEND ? "C:\\IN\\*.TXT" : dir.file("*.TXT");
        ASSERT_EQ(TransferFiles(OP_INIT, 7, c.direction, 99, name(path), r.get()), 0);
        EXPECT_EQ(std::string(r->filename), path);
        EXPECT_EQ(r->port, 7);
        EXPECT_EQ(r->state, c.state);
        EXPECT_EQ(r->flags, c.flags);
        EXPECT_EQ(r->retry_limit, 4);
        EXPECT_EQ(r->rx_timeout, 180);
        EXPECT_EQ(r->tx_timeout, 90);
        EXPECT_EQ(r->max_block, 1024);
        EXPECT_EQ(r->status, XFER_RUNNING);
        EXPECT_EQ(r->file_handle, -1);
        EXPECT_EQ(r->file_time, 0u);
        EXPECT_EQ(r->file_date, 0u);
        EXPECT_EQ(r->find.find_handle, -1);
        ASSERT_NE(r->buffer, nullptr);
        for (int i = 0; i < 1024; ++i) ASSERT_EQ(r->buffer[i], 0) << i;  // zero-filled
        EXPECT_EQ(r->block_no, static_cast<int32_t>(0xA5A5A5A5u));   // left to the first step

        EXPECT_EQ(TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get()), 0);
        EXPECT_EQ(r->buffer, nullptr);
        EXPECT_EQ(TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get()), 0);  // nothing freed twice
    }
}

TEST(SetXferParameters, IndexesAndWhenTheyTakeEffect) {
    DefaultsGuard guard;
    EXPECT_EQ(SetXferParameters(9, 1), -1);
    EXPECT_EQ(SetXferParameters(0xFFFFFFFFu, 1), -1);  // -1 taken unsigned
    EXPECT_EQ(SetXferParameters(PARAM_LINE_CHECK, 1), 0);
    EXPECT_EQ(xfer_defaults[PARAM_LINE_CHECK], 1);

    auto early = dirty_record();
    ASSERT_EQ(TransferFiles(OP_INIT, 1, DIR_RECEIVE, 0, name("a"), early.get()), 0);
    EXPECT_EQ(SetXferParameters(PARAM_RECV_FLAGS, 0x00400000), 0);
    auto late = dirty_record();
    ASSERT_EQ(TransferFiles(OP_INIT, 1, DIR_RECEIVE, 0, name("a"), late.get()), 0);
    EXPECT_EQ(early->flags, XF_RESUME);
    EXPECT_EQ(late->flags, XF_OVERWRITE);

    // Every index reaches its field of its direction, values stored unchecked
    // (but for the send fallback bits of flags, which only a step sets).
    for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(SetXferParameters(i, static_cast<int32_t>(1000 + i) * -1), 0);
    auto recv = dirty_record();
    auto send = dirty_record();
    ASSERT_EQ(TransferFiles(OP_INIT, 1, DIR_RECEIVE, 0, name("a"), recv.get()), 0);
    ASSERT_EQ(TransferFiles(OP_INIT, 1, DIR_SEND, 0, name("a"), send.get()), 0);
    EXPECT_EQ(recv->flags, static_cast<uint32_t>(-1000) & ~XF_SEND_AS_MASK);
    EXPECT_EQ(recv->retry_limit, -1001);
    EXPECT_EQ(recv->rx_timeout, -1002);
    EXPECT_EQ(recv->tx_timeout, -1003);
    EXPECT_EQ(send->flags, static_cast<uint32_t>(-1004) & ~XF_SEND_AS_MASK);
    EXPECT_EQ(send->retry_limit, -1005);
    EXPECT_EQ(send->rx_timeout, -1006);
    EXPECT_EQ(send->tx_timeout, -1007);
    for (Ftpcb *r : {early.get(), late.get(), recv.get(), send.get()})
        TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r);
}

// A null name or one of 256 characters or more is refused before anything
// is allocated, without a write past filename, and leaves a record that the
// one OP_CLEANUP after it ends harmlessly.
TEST_F(Transfer, InitRefusesNamesThatDoNotFit) {
    std::vector<char> too_long(300, 'n');
    too_long.back() = '\0';
    std::vector<char> exactly_256(257, 'm');
    exactly_256.back() = '\0';
    for (char *bad : {static_cast<char *>(nullptr), too_long.data(), exactly_256.data()}) {
        auto r = dirty_record();
        EXPECT_EQ(TransferFiles(OP_INIT, 3, DIR_RECEIVE, 0, bad, r.get()), XFER_FILE_ERROR);
        EXPECT_EQ(r->buffer, nullptr);
        EXPECT_EQ(r->file_handle, -1);
        EXPECT_EQ(r->filename[0], '\0');
        for (int i = 1; i < 256; ++i) ASSERT_EQ(uint8_t(r->filename[i]), 0xA5) << i;
        EXPECT_EQ(r->port, static_cast<int32_t>(0xA5A5A5A5u));  // the field after filename
        EXPECT_EQ(TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get()), 0);
    }
    std::string longest(255, 'k');
    auto r = dirty_record();
    ASSERT_EQ(TransferFiles(OP_INIT, 3, DIR_SEND, 0, longest.data(), r.get()), 0);
    EXPECT_EQ(std::string(r->filename), longest);
    TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get());
}

// A receive whose directory prefix names no directory is refused before it
// starts, with the reason kept as the last file error; a send is not
// checked here, and a path without a prefix receives into the current
// directory.
TEST(TransferFiles, InitRefusesAReceiveDirectoryThatDoesNotExist) {
    TempDir dir;
    std::ofstream(dir.file("plain")) << "x";
    std::filesystem::create_directory(dir.file("sub"));
    const char sep = dir.file("x")[dir.path().size()];
    struct Case { std::string path; int32_t direction; int32_t result; int32_t reason; };
    const Case cases[] = {
        {dir.file("nodir") + sep + "x", DIR_RECEIVE, XFER_FILE_ERROR, 3},
        {dir.file("nodir") + sep, DIR_RECEIVE, XFER_FILE_ERROR, 3},
        {dir.file("plain") + sep, DIR_RECEIVE, XFER_FILE_ERROR, 267},
        {dir.file("nodir") + sep + "x", DIR_SEND, 0, 0},
        {dir.file("sub") + sep, DIR_RECEIVE, 0, 0},
        {dir.file("sub") + sep + "f.bin", DIR_RECEIVE, 0, 0},
        {"f.bin", DIR_RECEIVE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        auto r = dirty_record();
        EXPECT_EQ(TransferFiles(OP_INIT, 3, c.direction, 0, name(c.path), r.get()), c.result);
        EXPECT_EQ(dos_lasterror(), c.reason);
        if (c.result != 0) {
            EXPECT_EQ(r->buffer, nullptr);
            EXPECT_EQ(r->file_handle, -1);
        }
        EXPECT_EQ(TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get()), 0);
    }
}

// A step that no engine can take ends the transfer with XFER_FAILED and
// touches neither the port nor a file.
TEST_F(Transfer, StepsNoEngineKnowsFail) {
    struct Case { int32_t direction; int32_t protocol; };
    const Case cases[] = {{2, 0}, {-1, 3}, {DIR_SEND, 8}, {DIR_RECEIVE, -1}, {DIR_RECEIVE, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.direction << " " << c.protocol);
        auto r = dirty_record();
        ASSERT_EQ(TransferFiles(OP_INIT, 63, c.direction, c.protocol, name("x"), r.get()), 0);
        r->port_error = 12345;
        auto expected = copy_of(*r);
        expected->status = XFER_FAILED;
        EXPECT_EQ(TransferFiles(OP_STEP, 63, c.direction, c.protocol, name("x"), r.get()), XFER_FAILED);
        EXPECT_EQ(bytes_of(*r), bytes_of(*expected));
        EXPECT_EQ(TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get()), 0);
    }
}

// A step of the other direction finds a state its engine does not know and
// only ends the step: status 4, elapsed measured, nothing else changed.
TEST_F(Transfer, StepOfTheOtherDirectionOnlyEndsTheStep) {
    struct Case { int32_t init_direction; int32_t step_direction; };
    for (const Case &c : {Case{DIR_RECEIVE, DIR_SEND}, Case{DIR_SEND, DIR_RECEIVE}}) {
        SCOPED_TRACE(c.init_direction);
        auto r = dirty_record(0);
        ASSERT_EQ(TransferFiles(OP_INIT, 63, c.init_direction, PROTO_XMODEM, name("x"), r.get()), 0);
        r->status = 77;
        auto expected = copy_of(*r);
        EXPECT_EQ(TransferFiles(OP_STEP, 63, c.step_direction, PROTO_XMODEM, name("x"), r.get()),
                  XFER_RUNNING);
        expected->status = XFER_RUNNING;
        expected->elapsed = r->elapsed;
        EXPECT_EQ(bytes_of(*r), bytes_of(*expected));
        TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get());
    }
}

std::string make_file(const TempDir &dir, const std::string &file) {
    const std::string path = dir.file(file);
    std::ofstream(path, std::ios::binary) << "content";
    return path;
}

// vornxfer_gclose stamps the file with the date that came with it, or
// leaves the date alone when none came; every close leaves -1.
TEST(Gclose, StampsTheAnnouncedDateOnly) {
    TempDir dir;
    const std::string path = make_file(dir, "g.txt");
    ASSERT_EQ(dos_setfiledatetime(path.c_str(), 0x2CCF, 0x63D6), 0);
    struct Case { uint32_t date; uint32_t time; int32_t want_date; int32_t want_time; };
    const Case cases[] = {
        {0, 0, 0x2CCF, 0x63D6},                    // no date came: untouched
        {0xFFFF0021u, 0xFFFF0000u, 0x0021, 0},     // only the low 16 bits count
        {0x2CD0, 0, 0x2CD0, 0},
    };
    for (const Case &c : cases) {
        Ftpcb r{};
        r.file_handle = dos_open(path.c_str(), DOS_OPEN_WRITE);
        ASSERT_NE(r.file_handle, -1);
        r.file_date = c.date;
        r.file_time = c.time;
        EXPECT_EQ(vornxfer_gclose(&r), 0);
        EXPECT_EQ(r.file_handle, -1);
        int32_t date = 0, time = 0;
        ASSERT_EQ(dos_getfiledatetime(path.c_str(), &date, &time), 0);
        EXPECT_EQ(date, c.want_date);
        EXPECT_EQ(time, c.want_time);
    }
    Ftpcb none{};
    none.file_handle = -1;
    EXPECT_EQ(vornxfer_gclose(&none), 0);
    EXPECT_EQ(none.file_handle, -1);

    // A close that fails: -1, and no file is open all the same.
    Ftpcb stale{};
    stale.file_handle = dos_open(path.c_str(), DOS_OPEN_READ);
    ASSERT_NE(stale.file_handle, -1);
    dos_close(stale.file_handle);
    EXPECT_EQ(vornxfer_gclose(&stale), -1);
    EXPECT_EQ(stale.file_handle, -1);
}

// OP_CLEANUP closes an open file without dating it and releases the search
// the record holds.
TEST_F(Transfer, CleanupClosesTheFileAndReleasesTheSearch) {
    TempDir dir;
    make_file(dir, "a.dat");
    make_file(dir, "b.dat");

    auto r = dirty_record();
    const std::string pattern = dir.file("*.dat");
    ASSERT_EQ(TransferFiles(OP_INIT, 1, DIR_SEND, 0, const_cast<char *>(pattern.c_str()), r.get()), 0);
    r->search_name = r->filename;
    ASSERT_EQ(xfer_findfile(0, r.get()), 0);  // a wildcard search stays open
    EXPECT_NE(r->find.find_handle, -1);
    ASSERT_EQ(dos_setfiledatetime(r->filename, 0x2CCF, 0x63D6), 0);
    r->file_handle = dos_open(r->filename, DOS_OPEN_WRITE);
    r->file_date = 0x0021;
    r->file_time = 0;
    ASSERT_NE(r->file_handle, -1);

    EXPECT_EQ(TransferFiles(OP_CLEANUP, 0, 0, 0, nullptr, r.get()), 0);
    EXPECT_EQ(r->file_handle, -1);
    EXPECT_EQ(r->find.find_handle, -1);
    EXPECT_EQ(r->buffer, nullptr);
    int32_t date = 0, time = 0;
    ASSERT_EQ(dos_getfiledatetime(r->filename, &date, &time), 0);
    EXPECT_EQ(date, 0x2CCF);  // no date applied at clean-up
}

TEST(Memory, ZeroFilledAndOnlyOurOwnIsFreed) {
    uint8_t *p = static_cast<uint8_t *>(xfer_alloc(4096));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    int foreign = 0;
    EXPECT_EQ(xfer_free(&foreign), -1);
    EXPECT_EQ(xfer_free(nullptr), -1);
    EXPECT_EQ(xfer_free(p), 0);
}

}  // namespace
