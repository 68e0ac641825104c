/*
 * Drives the HC8AT option dialog through OptionHost: a dialog is built over a chip's settings and
 * option bytes, run with scripted control values and a button, and then the option bytes and
 * controls are inspected. The tests cover the defaults shown and written back, the vector code and
 * its complement at bytes 62 and 63, single settings stored as whole bytes, where the two
 * passwords go, rejection of a password that is not a number with nothing stored, the
 * ten-character limit, Cancel, and the layout of the 384-byte report. Reading a page back uses a
 * second dialog and FormShow, so only the stored bytes carry state between the two.
 */
#include <gtest/gtest.h>

#include "base/Errors.h"
#include "chips/OptionDialogHc8at.h"
#include "support/OptionHost.h"

namespace tarvel {
namespace {

using testing::OptionHost;

TEST(Hc8atOptionPage, ASelectedChipShowsTheDefaultsAndOkWritesThemBack) {
  OptionHost h("HC8AT3541-T32");
  OptionDialogHc8at form(h.chip, h.option());
  h.run(form, {});
  for (const char* list : {"ComBoxRSTS", "ComBoxRSTTM", "ComBoxBORV", "ComBoxWDTE"}) EXPECT_EQ(form.itemOf(list), 0) << list;
  EXPECT_EQ(form.ComBoxRVCFG.itemIndex, 0);
  EXPECT_EQ(form.EditPSWN.text, "0x00000000");
  EXPECT_EQ(form.EditPSWO.text, "0x00000000");
  // The compared page is option bytes 32 to 95, so the expected offsets subtract 32.
  std::vector<uint8_t> page(64, 0x00);
  page[48 - 32] = 0x01;
  page[63 - 32] = 0xFF;
  EXPECT_EQ(h.bytes(32, 64), page);
  EXPECT_TRUE(form.OptionChanged);
}

TEST(Hc8atOptionPage, EveryVectorWritesItsCodeAndTheComplement) {
  struct Case {
    int item;
    uint8_t code, complement;
  };
  // Each complement is the code with every bit flipped. For example, 0x90 ^ 0xFF = 0x6F, and item
  // 0 pairs 0x00 with 0xFF.
  const Case cases[] = {{0, 0x00, 0xFF}, {1, 0x90, 0x6F}, {2, 0x98, 0x67}, {3, 0x9C, 0x63}, {4, 0x9E, 0x61}, {5, 0x9F, 0x60}};
  for (const Case& c : cases) {
    OptionHost h("HC8AT3541-Q20");
    OptionDialogHc8at form(h.chip, h.option());
    h.run(form, {{"ComBoxRVCFG", std::to_string(c.item)}});
    EXPECT_EQ(h.bytes(62, 2), (std::vector<uint8_t>{c.code, c.complement})) << c.item;
    // A second dialog over the same bytes must decode the pair back to the item that was chosen.
    OptionDialogHc8at again(h.chip, h.option());
    again.FormShow();
    EXPECT_EQ(again.ComBoxRVCFG.itemIndex, c.item);
  }
}

// 0x91 is not in the table and 0x00 is not its complement, yet the dialog shows item 5. Pressing
// OK then rewrites the pair as 0x9F and 0x60.
TEST(Hc8atOptionPage, ACodeOutsideTheTableShowsTheLastVector) {
  OptionHost h("HC8AT3541-T32");
  h.option()[62] = 0x91;
  h.option()[63] = 0x00;
  OptionDialogHc8at form(h.chip, h.option());
  h.run(form, {});
  EXPECT_EQ(form.ComBoxRVCFG.itemIndex, 5);
  EXPECT_EQ(h.bytes(62, 2), (std::vector<uint8_t>{0x9F, 0x60}));
}

// Items are chosen by their text, not by index. The written byte replaces the stored one whole:
// for ComBoxBORV, a stored 0x0D shows item 5, and choosing "7" writes 0x07 with none of the old
// bits kept.
TEST(Hc8atOptionPage, EachSettingIsStoredAsAWholeByte) {
  struct Case {
    const char* list;
    size_t at;
    uint8_t stored;  // before the dialog
    int shown;
    const char* item;
    uint8_t written;
  };
  const Case cases[] = {
      {"ComBoxRSTS", 49, 0xFE, 0, "1", 0x01},
      {"ComBoxRSTTM", 56, 0xF6, 2, "3：16ms", 0x03},
      {"ComBoxBORV", 57, 0x0D, 5, "7", 0x07},
      {"ComBoxWDTE", 58, 0x81, 1, "0", 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    OptionHost h("HC8AT3541-T32");
    h.option()[c.at] = c.stored;
    OptionDialogHc8at shown(h.chip, h.option());
    shown.FormShow();
    EXPECT_EQ(shown.itemOf(c.list), c.shown);
    OptionDialogHc8at form(h.chip, h.option());
    h.run(form, {{c.list, c.item}});
    EXPECT_EQ(h.option()[c.at], c.written);
  }
}

// The new password is stored little-endian at bytes 32 to 35, so 0x12345678 becomes 78 56 34 12.
// The old password is given in decimal as 305419896, which is 0x12345678, showing that decimal
// input is accepted. The second run changes only the new password, and OldPassword keeps its
// value.
TEST(Hc8atOptionPage, TheNewPasswordGoesIntoThePageAndTheOldOneIntoTheSettings) {
  OptionHost h("HC8AT3541-T32");
  OptionDialogHc8at form(h.chip, h.option());
  h.run(form, {{"EditPSWN", "0x12345678"}, {"EditPSWO", "305419896"}});
  EXPECT_EQ(h.bytes(32, 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(h.chip.OldPassword, 0x12345678u);

  h.run(form, {{"EditPSWN", "0xA1B2C3D4"}});
  EXPECT_EQ(h.bytes(32, 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(h.chip.OldPassword, 0x12345678u);
  OptionDialogHc8at shown(h.chip, h.option());
  shown.FormShow();
  EXPECT_EQ(shown.EditPSWN.text, "0xA1B2C3D4");
  EXPECT_EQ(shown.EditPSWO.text, "0x12345678");
}

// The list changes are made in the same run as the bad password. Bytes 0 to 127 and OldPassword
// must still be unchanged after the error, so every conversion has to succeed before anything is
// written.
TEST(Hc8atOptionPage, APasswordThatIsNotANumberStoresNothing) {
  struct Case {
    const char* newPassword;
    const char* oldPassword;
    const char* message;
  };
  const Case cases[] = {
      {"", "0x00000001", "'' is not a valid integer value"},
      {"0x00000002", "0xZZ", "'0xZZ' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    OptionHost h("HC8AT3541-T32");
    const std::vector<uint8_t> before = h.bytes(0, 128);
    OptionDialogHc8at form(h.chip, h.option());
    try {
      h.run(form, {{"ComBoxRVCFG", "3"}, {"ComBoxBORV", "4"}, {"EditPSWN", c.newPassword}, {"EditPSWO", c.oldPassword}});
      ADD_FAILURE() << "no error";
    } catch (const ConversionError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(h.bytes(0, 128), before);
    EXPECT_EQ(h.chip.OldPassword, 0u);
  }
}

// Ten characters fit "0x" plus eight hex digits. A rejected eleventh character leaves the earlier
// text in place.
TEST(Hc8atOptionPage, PasswordFieldsTakeAtMostTenCharacters) {
  OptionHost h("HC8AT3541-T32");
  OptionDialogHc8at form(h.chip, h.option());
  EXPECT_TRUE(form.setControl("EditPSWN", "0x12345678"));
  EXPECT_FALSE(form.setControl("EditPSWN", "0x123456789"));
  EXPECT_FALSE(form.setControl("EditPSWO", "12345678901"));
  EXPECT_EQ(form.EditPSWN.text, "0x12345678");
}

// After Cancel, OptionChanged is still set, while byte 62 keeps the 0x00 default from the chip
// selection.
TEST(Hc8atOptionPage, ShowSetsOptionChangedEvenWhenCancelled) {
  OptionHost h("HC8AT3541-T32");
  OptionDialogHc8at form(h.chip, h.option());
  h.run(form, {{"ComBoxRVCFG", "2"}}, Button::Cancel);
  EXPECT_TRUE(form.OptionChanged);
  EXPECT_EQ(h.option()[62], 0x00);
}

// 384 bytes make 24 rows of 16, plus the heading line, for 25 lines. Chip index 1 is printed as
// "Chip 2", and row 11 starts at 10 * 16 = 0xA0.
TEST(Hc8atOptionPage, ReportPrintsTwentyFourRowsInGroupsOfFour) {
  OptionHost h;
  std::vector<uint8_t> reply(384);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i);
  ReportHc8atOptionPage(1, reply, h.log);
  const auto& l = h.log.lines();
  ASSERT_EQ(l.size(), 25u);
  EXPECT_EQ(l[0], "> 10:00:00 Read Chip 2 Option Byte : ");
  EXPECT_EQ(l[1], "  0x0000: 00 01 02 03   04 05 06 07   08 09 0A 0B   0C 0D 0E 0F   ");
  EXPECT_EQ(l[11], "  0x00A0: A0 A1 A2 A3   A4 A5 A6 A7   A8 A9 AA AB   AC AD AE AF   ");
  EXPECT_EQ(l[24], "  0x0170: 70 71 72 73   74 75 76 77   78 79 7A 7B   7C 7D 7E 7F   ");
}

}  // namespace
}  // namespace tarvel
