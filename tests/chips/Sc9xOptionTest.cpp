/*
 * Checks that the two option dialogs store each list's item as a weighted sum into option bytes 1
 * to 3 and copy bytes 2 and 3 into the chip's two config bytes. Each test builds an OptionHost for
 * a chip and a dialog over the host's chip and option image. It runs the dialog with control
 * settings and a button, then reads back the image bytes, the shown items and OptionChanged. The
 * same weights decode the default bytes into the items shown when the dialog opens.
 */
#include <gtest/gtest.h>

#include <map>

#include "chips/OptionDialogSc92.h"
#include "chips/OptionDialogSc95.h"
#include "chips/OptionBytes.h"
#include "support/OptionHost.h"

namespace tarvel {
namespace {

using testing::OptionHost;

// The twelve lists in the order Shown and AllZero walk them; ROP's choice is read from its own
// member, every other list's through itemOf.
const char* const kLists[] = {"ComBoxROP",  "ComBoxLVRS", "ComBoxDLVR", "ComBoxDRST", "ComBoxSCLK", "ComBoxEXTL",
                              "ComBoxWDTE", "ComBoxLDSZ", "ComBoxIAP",  "ComBoxJTAG", "ComBoxOPBL", "ComBoxVREF"};

// Collects each list's item index by name, so a whole expected selection compares in one
// EXPECT_EQ.
std::map<std::string, int> Shown(const OptionDialogSc9x& f) {
  std::map<std::string, int> m;
  for (const char* name : kLists) m[name] = name == std::string("ComBoxROP") ? f.ComBoxROP.itemIndex : f.itemOf(name);
  return m;
}

// Sets every list to item 0; a test appends its own pair after these, so that pair is set after
// the zero for the same list.
std::vector<std::pair<std::string, std::string>> AllZero() {
  std::vector<std::pair<std::string, std::string>> c;
  for (const char* name : kLists) c.emplace_back(name, "0");
  return c;
}

TEST(Sc9xOptionBytes, ShowDecodesTheSelectionDefaultsAndOkKeepsThem) {
  struct Case {
    const char* chip;
    std::vector<uint8_t> defaults;
    std::map<std::string, int> shown;
  };
  // Traced for the first case: byte 2 0x08 is DRST's weight, so DRST shows 1, and byte 3 0x32 =
  // 0x20 (OPBL 1) + 0x10 (JTAG 1) + 0x02 (LDSZ 2). In the second, 0x89 = 0x80 (WDTE 1) + 0x08
  // (DRST 1) + 0x01 (LVRS 1).
  const Case cases[] = {
      {"SC92F742x", {0x5A, 0x96, 0x08, 0x32},
       {{"ComBoxROP", 0}, {"ComBoxLVRS", 0}, {"ComBoxDLVR", 0}, {"ComBoxDRST", 1}, {"ComBoxSCLK", 0}, {"ComBoxEXTL", 0},
        {"ComBoxWDTE", 0}, {"ComBoxLDSZ", 2}, {"ComBoxIAP", 0}, {"ComBoxJTAG", 1}, {"ComBoxOPBL", 1}, {"ComBoxVREF", 0}}},
      {"SC95F750x", {0x5A, 0x96, 0x89, 0x10},
       {{"ComBoxROP", 0}, {"ComBoxLVRS", 1}, {"ComBoxDLVR", 0}, {"ComBoxDRST", 1}, {"ComBoxSCLK", 0}, {"ComBoxEXTL", 0},
        {"ComBoxWDTE", 1}, {"ComBoxLDSZ", 0}, {"ComBoxIAP", 0}, {"ComBoxJTAG", 1}, {"ComBoxOPBL", 0}, {"ComBoxVREF", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    OptionHost h(c.chip);
    // The host must start each chip with these bytes, so the rest of the case measures the dialog
    // alone.
    ASSERT_EQ(h.bytes(0, 4), c.defaults);
    OptionDialogSc95 form(h.chip, h.option());
    EXPECT_EQ(h.run(form, {}), Button::OK);
    EXPECT_EQ(Shown(form), c.shown);
    // OK with nothing changed writes the same four bytes back.
    EXPECT_EQ(h.bytes(0, 4), c.defaults);
    EXPECT_EQ(h.chip.ConfigByte0, c.defaults[2]);
    EXPECT_EQ(h.chip.ConfigByte1, c.defaults[3]);
    EXPECT_TRUE(form.OptionChanged);  // byte 2 is not zero
  }
}

TEST(Sc9xOptionBytes, EachListStoresItsItemInItsBits) {
  struct Case {
    const char* list;
    const char* item;
    uint8_t byte1, byte2, byte3;
  };
  // Item times weight gives the byte: SCLK 2 gives 0x20 (weight 0x10), IAP 2 gives 0x08 (weight
  // 4), VREF 3 gives 0xC0 (weight 0x40). Only ROP touches byte 1: item 1 makes it 0xFF, otherwise
  // it stays 0x96.
  const Case cases[] = {
      {"ComBoxROP", "1", 0xFF, 0x00, 0x00},  {"ComBoxLVRS", "3", 0x96, 0x03, 0x00}, {"ComBoxDLVR", "1", 0x96, 0x04, 0x00},
      {"ComBoxDRST", "1", 0x96, 0x08, 0x00}, {"ComBoxSCLK", "2", 0x96, 0x20, 0x00}, {"ComBoxEXTL", "1", 0x96, 0x40, 0x00},
      {"ComBoxWDTE", "1", 0x96, 0x80, 0x00}, {"ComBoxLDSZ", "3", 0x96, 0x00, 0x03}, {"ComBoxIAP", "2", 0x96, 0x00, 0x08},
      {"ComBoxJTAG", "1", 0x96, 0x00, 0x10}, {"ComBoxOPBL", "1", 0x96, 0x00, 0x20}, {"ComBoxVREF", "3", 0x96, 0x00, 0xC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    OptionHost h("SC95F750x");
    // Byte 0 is cleared first, yet 0x5A is expected there after OK, so OK rewrites it.
    h.option()[0] = 0x00;
    OptionDialogSc95 form(h.chip, h.option());
    auto controls = AllZero();
    controls.emplace_back(c.list, c.item);
    h.run(form, controls);
    EXPECT_EQ(h.bytes(0, 4), (std::vector<uint8_t>{0x5A, c.byte1, c.byte2, c.byte3}));
    EXPECT_EQ(h.chip.ConfigByte0, c.byte2);
    EXPECT_EQ(h.chip.ConfigByte1, c.byte3);
  }
}

TEST(Sc9xOptionBytes, OptionChangedWhenProtectedOrAnyProgrammedByteIsSet) {
  struct Case {
    const char* what;
    size_t at;  // a byte set to 1 before the dialog (0: none)
    const char* protection;
    bool changed;
  };
  // Only the first 512 bytes count: a 1 at index 511 marks the option changed, one at 512 does
  // not. Index 0 means no byte is set, so byte 0 itself is never tried.
  const Case cases[] = {
      {"readable, all zero", 0, "0", false},
      {"protected", 0, "1", true},
      {"last programmed byte", 511, "0", true},
      {"beyond the programmed bytes", 512, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OptionHost h("SC92F742x");
    std::fill(h.option().begin(), h.option().end(), 0);
    if (c.at) h.option()[c.at] = 1;
    OptionDialogSc92 form(h.chip, h.option());
    auto controls = AllZero();
    controls.emplace_back("ComBoxROP", c.protection);
    h.run(form, controls);
    EXPECT_EQ(form.OptionChanged, c.changed);
  }
}

TEST(Sc9xOptionBytes, AnyByteButTheReadableCodeShowsProtection) {
  OptionHost h("SC95F750x");
  // Any byte 1 other than 0x96 must show ROP item 1; 0x00 is tried here.
  h.option()[1] = 0x00;
  OptionDialogSc95 form(h.chip, h.option());
  h.run(form, {}, Button::Cancel);
  EXPECT_EQ(form.ComBoxROP.itemIndex, 1);
  EXPECT_EQ(h.option()[1], 0x00);  // Cancel stores nothing
}

// The units take the bytes as sums of item x weight, so the empty last items store their index too:
// ROP's third protects the chip, LDSZ's fifth adds 4 to byte 3 (the lowest IAP bit, carrying upwards).
TEST(Sc9xOptionBytes, TheEmptyLastItemsOfRopAndLdszCanBeChosen) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    uint8_t byte1, byte3;
  };
  const Case cases[] = {
      {{{"ComBoxROP", "2"}}, 0xFF, 0x00},
      {{{"ComBoxLDSZ", "4"}}, 0x96, 0x04},
      {{{"ComBoxLDSZ", "4"}, {"ComBoxIAP", "1"}}, 0x96, 0x08},
      {{{"ComBoxLDSZ", "4"}, {"ComBoxIAP", "3"}, {"ComBoxVREF", "1"}}, 0x96, 0x50},
  };
  for (const char* chip : {"SC95F750x", "SC92F742x"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(chip) + " " + c.set.back().first + "=" + c.set.back().second);
      OptionHost h(chip);
      auto form = MakeOptionDialog(h.chip, *h.image);
      auto controls = AllZero();
      controls.insert(controls.end(), c.set.begin(), c.set.end());
      h.run(*form, controls);
      // The factory returns the base type; the cast relies on it giving a dialog of this series
      // for both chips.
      const auto& shown = static_cast<OptionDialogSc9x&>(*form);
      EXPECT_EQ(shown.ComBoxROP.itemIndex, c.set[0].first == "ComBoxROP" ? 2 : 0);
      EXPECT_EQ(shown.itemOf("ComBoxLDSZ"), c.set[0].first == "ComBoxLDSZ" ? 4 : 0);
      EXPECT_EQ(h.bytes(0, 4), (std::vector<uint8_t>{0x5A, c.byte1, 0x00, c.byte3}));
      EXPECT_EQ(h.chip.ConfigByte1, c.byte3);
    }
  }
  // No other list of the dialog takes an item it does not have.
  OptionHost h("SC95F750x");
  OptionDialogSc95 form(h.chip, h.option());
  // ROP has items 0 to 2, LDSZ 0 to 4 and IAP 0 to 3, so one past the last of each is refused.
  EXPECT_FALSE(form.setControl("ComBoxROP", "3"));
  EXPECT_FALSE(form.setControl("ComBoxLDSZ", "5"));
  EXPECT_FALSE(form.setControl("ComBoxIAP", "4"));
}

TEST(Sc9xOptionBytes, TheSeriesDifferOnlyInTheirItemTexts) {
  OptionHost h("SC92F742x");
  OptionDialogSc95 sc95(h.chip, h.option());
  OptionDialogSc92 sc92(h.chip, h.option());
  // Both dialogs are built over the same host, so any difference comes from the dialog type
  // itself.
  EXPECT_EQ(sc95.caption, sc92.caption);
  ASSERT_EQ(sc95.Lists.size(), sc92.Lists.size());
  for (size_t i = 0; i < sc95.Lists.size(); ++i) {
    const bool differs = sc95.Lists[i].items != sc92.Lists[i].items;
    const std::string& name = sc95.Lists[i].name;
    EXPECT_EQ(differs, name == "ComBoxDRST" || name == "ComBoxLDSZ" || name == "ComBoxIAP") << name;
  }
  EXPECT_EQ(sc92.list("ComBoxIAP")->items[0], "00: 全部ROM不允许IAP操作");
  EXPECT_EQ(sc95.list("ComBoxDRST")->items[1], "1 ：P5.2当正常的I/O 管脚使用");
}

TEST(Sc9xOptionBytes, ReportPrintsTheFourBytesOnOneLine) {
  OptionHost h;
  const std::vector<uint8_t> reply{0x5A, 0x96, 0x08, 0x32, 0xEE};
  // Chip index 2 prints as chip 3, and only four reply bytes appear, each followed by a space; the
  // fifth, 0xEE, is dropped.
  ReportSc9xOptionBytes(2, reply, h.log);
  EXPECT_EQ(h.log.lines(), (std::vector<std::string>{"> 10:00:00 Read Chip 3 Option Byte : 0x5A 0x96 0x08 0x32 "}));
}

}  // namespace
}  // namespace tarvel
