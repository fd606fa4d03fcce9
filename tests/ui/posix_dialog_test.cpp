// POSIX only: the dialog template the headless window system builds the
// progress dialog from, and what becomes of a frame whose dialog cannot be
// built.
#include "dialog_table.h"
#include "ui_fixture.h"

using namespace ui_test;

namespace {

TEST(PosixDialogTemplate, MatchesTheResourceTable) {
    const VORN_DLGTEMPLATE *t = xfer_dialog_template();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->style, kDialogStyle);
    EXPECT_EQ(t->cx, kDialogCx);
    EXPECT_EQ(t->cy, kDialogCy);
    EXPECT_EQ(t->point_size, kDialogPoints);
    EXPECT_STREQ(t->face_name, kDialogFace);
    ASSERT_EQ(t->item_count, static_cast<int>(std::size(kControls)));
    for (int i = 0; i < t->item_count; ++i) {
        const VORN_DLGITEM &got = t->items[i];
        const ExpectedControl &want = kControls[i];
        SCOPED_TRACE(::testing::Message() << "control " << i << " " << want.text);
        EXPECT_STREQ(got.class_name, want.class_name);
        EXPECT_EQ(got.id, want.id);
        EXPECT_STREQ(got.text, want.text);
        EXPECT_EQ(got.x, want.x);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.cx, want.cx);
        EXPECT_EQ(got.cy, want.cy);
        EXPECT_EQ(got.style, want.style);
    }
}

// A template item of a class nobody registered makes CreateDialogParamA fail.
const VORN_DLGITEM kBrokenItems[] = {{"no-such-class", 7, "", 0, 0, 10, 10, 0x50000000}};
const VORN_DLGTEMPLATE kBroken = {0x40000040, 160, 151, 8, "MS Sans Serif", 1, kBrokenItems};

using PosixDialogTest = LineTest;

// The frame is made before the dialog and holds the record in word 0; with
// no dialog nothing would ever destroy it.  It goes at once, without
// requesting a stop of the transfer that is just starting.
TEST_F(PosixDialogTest, FrameWhoseDialogCannotBeCreatedIsDestroyed) {
    Ftpcb record{};
    record.port = kPort;
    ASSERT_TRUE(VornRegisterDialogTemplate(xfer_module(), "VornXferDialog", &kBroken));
    EXPECT_EQ(VornXferCreateDialog(&record), 0);
    VornRegisterDialogTemplate(xfer_module(), "VornXferDialog", xfer_dialog_template());
    EXPECT_EQ(dialog_of(), nullptr);
    EXPECT_EQ(FindWindowA("VornXferWClass", nullptr), nullptr);
    EXPECT_EQ(control() & PORT_STOP_REQUESTED, 0u);
    EXPECT_EQ(VornXferUpdateDialog(&record), 0);
    EXPECT_EQ(VornXferDestroyDialog(&record), 0);

    // The same in a blocking transfer: it runs without a window.
    FileTransferDialog(kPort, 1);
    VornRegisterDialogTemplate(xfer_module(), "VornXferDialog", &kBroken);
    Script s;
    s.steps = {running([](Ftpcb &r) { r.byte_count = 128; }), running([](Ftpcb &r) { r.byte_count = 256; })};
    EXPECT_EQ(run_script(s, UI_TEST_DIR "CAT.BIN"), XFER_OK);
    VornRegisterDialogTemplate(xfer_module(), "VornXferDialog", xfer_dialog_template());
    EXPECT_EQ(s.reports.size(), 2u);
    EXPECT_EQ(FindWindowA("VornXferWClass", nullptr), nullptr);

    // And with the template back the window works again.
    ASSERT_EQ(VornXferCreateDialog(&record), 0);
    EXPECT_NE(dialog_of(), nullptr);
    EXPECT_EQ(VornXferDestroyDialog(&record), 0);
}

}  // namespace
