// vornxfer_GetTestFtpcb: the fixed pattern a caller in another language
// compares with its own declaration of the record.  Numbers rise by 5 in
// offset order (crc16 repeats elapsed), single bytes take the letters of
// "TEST" in turn, strings are written with their NUL.  Padding and the bytes
// after each NUL keep whatever the caller had there.
#include "transfer/xfer_transfer.h"

#include <cstring>

namespace {

// Nineteen characters and a NUL: each field that takes this text must have room for 20 bytes.
const char kLongText[] = "TESTTESTTESTTEST012";

// Copies the text with its NUL and nothing more. The field's size isn't checked, so the caller
// must pick a text that fits.
void put_text(char *field, const char *text) {
    std::memcpy(field, text, std::strlen(text) + 1);
}

// Stores a small number as if it were an address, whatever type the field points to. Such a
// pointer serves only for comparison and must never be followed or freed.
template <typename T>
void put_pointer(T *&field, uintptr_t value) {
    field = reinterpret_cast<T *>(value);
}

// Writes the low byte first at a byte offset, so neither the host's byte order nor the alignment
// matters: 450 (0x01C2) is stored as C2 01.
void put16(void *base, size_t offset, uint16_t value) {
    uint8_t *p = static_cast<uint8_t *>(base) + offset;
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
}

void put32(void *base, size_t offset, uint32_t value) {
    uint8_t *p = static_cast<uint8_t *>(base) + offset;
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Unlike put_text() this writes no NUL, so the byte after the letters keeps its value.
void put_letters(void *base, size_t offset, const char *letters) {
    std::memcpy(static_cast<uint8_t *>(base) + offset, letters, std::strlen(letters));
}

// The port status block in the layout callers declare it (192 bytes with
// fixed-width fields only, so the offsets hold on every target).
void fill_port_status(PortStatus *status) {
    // A run is count neighbouring fields of width bytes each, starting at offset; first is the
    // number in the first of them.
    struct Run { uint16_t offset; uint8_t width; uint8_t count; uint16_t first; };
    // Each run's first number continues the one before: {0x0c, 2, 5, 460} writes 460 to 480 at
    // 0x0c to 0x14, and the next run starts with 485. Changing a count therefore shifts the first
    // number of all later runs. The offsets the runs skip are single-byte fields, filled below, or
    // bytes left alone.
    static const Run kRuns[] = {
        {0x00, 4, 1, 445}, {0x04, 2, 1, 450}, {0x08, 4, 1, 455},
        {0x0c, 2, 5, 460}, {0x18, 4, 6, 485}, {0x34, 4, 1, 515},
        {0x38, 2, 1, 520}, {0x3c, 4, 10, 525}, {0x68, 4, 12, 575},
        {0xa0, 4, 5, 635},
    };
    for (const Run &run : kRuns) {
        for (unsigned i = 0; i < run.count; ++i) {
            const size_t offset = run.offset + i * run.width;
            const uint16_t value = static_cast<uint16_t>(run.first + 5 * i);
            // Any width but 2 is written as four bytes, so the table may hold only 2 and 4.
            if (run.width == 2) put16(status, offset, value);
            else put32(status, offset, value);
        }
    }
    // The letters sit in gaps between the runs: the two here fill 0x16 and 0x17, just before the
    // run at 0x18. Each group starts again at T.
    put_letters(status, 0x16, "TE");
    put_letters(status, 0x30, "T");
    put_letters(status, 0x64, "TE");
    put_letters(status, 0x98, "TETEST");
    put_letters(status, 0xb4, "TETEST");
}

}  // namespace

// Writes through r without a null check and always returns 0. The numbers are part of what callers
// compare, so a field added in the middle would shift all that follow.
extern "C" int32_t VORN_API vornxfer_GetTestFtpcb(Ftpcb *r) {
    put_text(r->filename, "TstFile.Tst");

    r->port = 5;
    r->state = 10;
    put_pointer(r->buffer, 15);
    r->max_block = 20;
    r->retry_limit = 25;
    r->rx_timeout = 30;
    r->tx_timeout = 35;
    r->block_no = 40;
    r->block_len = 45;
    r->byte_count = 50;
    r->start_offset = 55;
    r->status = 60;
    r->port_error = 65;
    r->total_errors = 70;
    r->error_count = 75;
    r->file_handle = 80;
    r->final_status = 85;
    r->error_run = 90;
    r->substate = 95;
    r->block_pos = 100;
    r->retry_count = 105;
    r->crc_requests = 110;
    r->g_requests = 115;
    r->timeout_count = 120;
    r->flags = 125;

    // Callers declare each timer as six 16-bit words: 130 .. 215.
    Timer *timers[] = {&r->rx_timer, &r->tx_timer, &r->run_timer};
    // Carried on across the three timers, not restarted: rx_timer gets 130 to 155, tx_timer 160 to
    // 185 and run_timer 190 to 215.
    uint16_t value = 130;
    for (Timer *timer : timers)
        for (size_t word = 0; word < sizeof(Timer) / 2; ++word, value += 5)
            put16(timer, word * 2, value);

    r->elapsed = 220;
    r->rx_block = 'T';
    r->rx_block_inv = 'E';
    r->checksum = 'S';
    r->sum = 'T';
    r->crc16 = 220;

    r->zm_reserved = 225;
    r->zfile_conv = 230;
    r->zfile_manage = 235;
    r->zfile_trans = 240;
    r->wr_end = 'T';
    r->wr_end_pending = 'E';
    r->wr_crc = 245;
    r->wr_len = 250;
    r->wr_pos = 255;
    put_pointer(r->wr_data, 260);
    r->wr_wire[0] = 'T';
    r->wr_wire[1] = 'E';
    r->wr_wire_left = 265;
    r->wr_wire_pos = 270;
    put_text(r->tx_hdr, kLongText);
    r->wr_prefix_len = 275;
    r->wr_prefix_pos = 280;
    put_pointer(r->wr_prefix, 285);
    r->wr_suffix_len = 290;
    r->wr_suffix_pos = 295;
    put_pointer(r->wr_suffix, 300);
    r->wr_stage_len = 305;
    r->wr_stage_pos = 310;
    put_text(r->wr_stage, kLongText);
    r->rd_crc = 315;
    r->rd_end = 320;
    r->last_rx_type = 325;
    r->rd_state = 330;
    r->rd_saved_state = 335;
    r->rd_cans = 340;
    r->rd_format = 345;
    r->rd_limit = 350;
    put_pointer(r->rd_dest, 355);
    r->rd_len = 360;
    put_text(r->rx_hdr, kLongText);
    r->rd_crc_left = 365;

    r->tx_limit = 370;
    r->tx_count = 375;
    // The cast is needed only because put_text() takes char; the bytes stored are the same as in
    // the other text fields.
    put_text(reinterpret_cast<char *>(r->tx_buf), kLongText);
    r->rx_count = 380;
    r->rx_index = 385;
    put_text(reinterpret_cast<char *>(r->rx_buf), kLongText);

    r->file_time = 390;
    r->file_date = 395;
    r->file_size = 400;
    put_pointer(r->search_name, 405);

    // The embedded search record continues the count from search_name's 405, and its numbers end
    // at 440.
    FindRecord &f = r->find;
    f.find_handle = 410;
    f.attr_mask = 415;
    f.started = 420;
    f.search_attrib = 'T';
    f.found_time = 425;
    f.found_date = 430;
    f.found_size = 435;
    put_text(f.found_name, "Test.Tst");
    f.reserved = 'T';
    f.prefix_len = 440;
    put_text(f.search_path, kLongText);

    // Goes on from prefix_len's 440: the first number in the status block is 445, the last 655.
    fill_port_status(&r->port_status);
    return 0;
}
