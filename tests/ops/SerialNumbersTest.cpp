/*
 * Tests serial-number handling from the window down to the store file. DataFieldBytes turns the
 * data field into bytes. The window model writes a number into the loaded flash image in either
 * byte order and advances it by the gain. The fixed-data dialog writes bytes into flash, EEP or
 * option data, and SerialNumberStore hands out blocks of numbers kept in a file. Win builds a
 * model on a manual event loop, scripted dialogs and a temporary directory, then selects a chip
 * and loads a hex file, so every window test starts with a chip and an image.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "ops/SerialNumberDialogs.h"
#include "ops/SerialNumberStore.h"
#include "support/FakePorts.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

TEST(SerialNumbers, DataFieldBytes) {
  // In hex mode each run of non-blank characters is one number kept to its low byte, so the lone
  // digit 5 gives 0x05.
  EXPECT_EQ(SerialDataBytes("12 34 5", true), (std::vector<uint8_t>{0x12, 0x34, 0x05}));
  // Worked: "1G2" reads as 0x102 and keeps 0x02, and "FFF" reads as 0xFFF and keeps 0xFF; leading,
  // trailing and doubled spaces add no bytes.
  EXPECT_EQ(SerialDataBytes("  1G2  FFF ", true), (std::vector<uint8_t>{0x02, 0xFF})) << "G counts as 0, values mod 256";
  // In text mode the characters' own bytes are sent rather than parsed as hex.
  EXPECT_EQ(SerialDataBytes("AB", false), (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(SerialDataBytes("芯", false), (std::vector<uint8_t>{0xD0, 0xBE})) << "text goes to the chip as GBK";
  EXPECT_TRUE(SerialDataBytes("", true).empty());
}

// w is built from loop, dialogs and the directory, and members are built in declaration order, so
// those three must be declared before it.
struct Win {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  testing::TempDir dir;
  // The clock always returns 07:00:00, so log lines can be compared as fixed text.
  MainWindowModel w{loop, dialogs, dir.path(), [] { return std::string("07:00:00"); }, testing::FakePorts()};
  Win() {
    w.FormShow();
    w.ConfirmChip(FindChipByName("SC95F750x")->chip);  // 32 KiB, EEP at 0x400
    // One Intel HEX data record: four bytes at address 0 followed by its checksum byte.
    testing::WriteText(dir / "fw.hex", ":040000001122334452\r\n");
    // The answer is queued before the click because the open button asks the dialog service for a
    // file name.
    dialogs.answerFile((dir / "fw.hex").string());
    w.SpdBtnOpenClick();
    // Drops what the dialog service recorded during setup, so later box checks see only what each
    // test causes.
    dialogs.clearRecord();
  }
};

TEST(SerialNumbers, WrittenIntoTheImageAndAdvanced) {
  // Each byte order runs on a fresh window.
  for (bool big : {true, false}) {
    Win s;
    s.w.SetControl("CheckBoxSN", "1");
    s.w.SetControl("ChkBoxPCSN", "1");
    s.w.SetControl("SNOrderChk", big ? "1" : "0");
    s.w.SetControl("SNEdit1", "0x12345678");
    s.w.SetControl("AddrEdit", "0x0000FFF0");
    s.w.SetControl("GainEdit", "0x10");
    // Control values reach Ops.settings only through this capture and apply, so it must come
    // before the serial is written.
    ApplyWindowSettings(s.w.CaptureSettings(), s.w.Chip, *s.w.Image, s.w.Ops.settings);
    s.w.Ops.WriteSerialIntoImage();
    const auto& f = s.w.Image->FlashImage;
    // The four bytes at 0xFFF0, the address typed into AddrEdit.
    const std::vector<uint8_t> got(f.begin() + 0xFFF0, f.begin() + 0xFFF4);
    EXPECT_EQ(got, big ? (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}) : (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
    // Only the prefix is compared because the checksum value follows it.
    EXPECT_EQ(s.w.Log.lines().back().substr(0, 44), "> 07:00:00 Main Flash SN CRC/ACC CheckSum = ");
    s.w.Ops.AdvanceSerial();
    s.w.Ops.AdvanceSerial();
    // Gain 0x10 is the step: two advances give 0x12345678 + 0x20 = 0x12345698, still shown in 0x
    // form.
    EXPECT_EQ(s.w.SNEdit1.text, "0x12345698");
    s.w.SetControl("ChkBoxSNDP", "1");
    s.w.Ops.AdvanceSerial();
    // With ChkBoxSNDP on, the next advance is shown in decimal: 0x123456A8 is 305419944.
    EXPECT_EQ(s.w.SNEdit1.text, "305419944");
  }
}

TEST(SerialNumbers, FixedDataDialogs) {
  Win s;
  // The answer fills the next modal dialog and presses OK, writing the hex data "a5 5a" at flash
  // address 0x100.
  s.dialogs.answerModal({{{"RadioGroupFM", "1"}, {"EditDataSN", "a5 5a"}, {"AddrEditSN", "0x100"}}, Button::OK});
  s.w.ButtonCfgSNClick();
  EXPECT_EQ(s.w.Image->FlashImage[0x100], 0xA5);
  EXPECT_EQ(s.w.Image->FlashImage[0x101], 0x5A);
  // The EEP area takes the EEP start as its address and writes into the EEP image.
  s.dialogs.answerModal({{{"RadioGrpSN", "1"}, {"EditDataSN", "ID"}}, Button::OK});
  s.w.ButtonCfgSNClick();
  EXPECT_EQ(s.w.Image->EepImage[0], 'I');
  EXPECT_EQ(s.w.Image->EepImage[1], 'D');
  // An empty data field is refused with a message box instead of a write.
  s.dialogs.answerModal({{{"EditDataSN", ""}}, Button::OK});
  s.w.ButtonCfgSNClick();
  EXPECT_EQ(s.dialogs.boxTexts().back(), "请输入有效的序列号数据!");

  s.dialogs.answerModal({{{"RadioGroupFM", "1"}, {"EditDataSN", "01 02"}}, Button::OK});
  // The same dialog answers, reached through this entry, land in OptionData at the offset passed
  // in, 8 here.
  s.w.SpdBtnHolyClick("0x08");
  EXPECT_EQ(s.w.Image->OptionData[8], 0x01);
  EXPECT_EQ(s.w.Image->OptionData[9], 0x02);

  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  testing::TempDir dir;
  // A model with neither a chip nor a loaded file.
  MainWindowModel fresh(loop, dialogs, dir.path(), LocalTimeText, testing::FakePorts());
  // Without a chip and data the click ends in a box asking for both first.
  fresh.ButtonCfgSNClick();
  EXPECT_EQ(dialogs.boxTexts().back(), "请先选择芯片并加载数据文件！");
}

// A block begins at the next free number or at the floor, whichever is higher; what it took is the next
// free number from then on, in the file's own lines. A block that would run past 0xFFFFFFFF takes nothing.
TEST(SerialNumberFile, ABlockBeginsAtTheNextFreeNumberOrTheFloor) {
  struct Case {
    const char* what;
    std::string before;  // the file as it was ("" for none)
    uint64_t floor, count;
    SerialBlock block;
    std::string after;
  };
  // The Other line belongs to another key and must come through every rewrite unchanged; x is the
  // key every case takes from.
  const std::string other = "Other@0x00000010=77\r\n", x = "X@0x00003FF0=";
  // Worked: a stored 250 above floor 100 with count 4 gives 250 to 253 and stores 254, and its
  // LF-only line is written back with CRLF. Past the end, 4294967290 + 6 = 4294967296 exceeds
  // 0xFFFFFFFF, so nothing is taken and the file stays as it was; 0xFFFFFFF0 + 15 = 0xFFFFFFFF
  // still fits.
  const Case cases[] = {
      {"no file yet", "", 100, 4, {100, true}, x + "104\r\n"},
      {"stored above the floor", other + x + "250\n", 100, 4, {250, true}, other + x + "254\r\n"},
      {"floor above the stored", x + "50\r\n", 100, 4, {100, true}, x + "104\r\n"},
      {"count 0 raises only", x + "50\r\n", 60, 0, {60, true}, x + "60\r\n"},
      {"count 0 never lowers", x + "50\r\n", 10, 0, {50, true}, x + "50\r\n"},
      {"up to the last number", "", 0xFFFFFFF0, 15, {0xFFFFFFF0, true}, x + "4294967295\r\n"},
      {"past the last number", x + "4294967290\r\n", 7, 6, {4294967290, false}, x + "4294967290\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // An empty before means no file, so the store starts from the floor.
    if (!c.before.empty()) testing::WriteText(dir / kSerialNumberFile, c.before);
    SerialNumberStore store(dir.path());
    const SerialBlock got = store.take("X@0x00003FF0", c.floor, c.count);
    EXPECT_EQ(got.first, c.block.first);
    EXPECT_EQ(got.taken, c.block.taken);
    EXPECT_EQ(testing::ReadText(dir / kSerialNumberFile), c.after);
  }
}

// Programs on one program directory take blocks at once: each under the directory's lock, none of them
// overlapping, and together they leave no gap.
TEST(SerialNumberFile, TakersAtOnceNeverOverlap) {
  testing::TempDir dir;
  // Six takers of forty takes each contend for the same key.
  constexpr int kTakers = 6, kTakes = 40;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> blocks(kTakers);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t)
    takers.emplace_back([&, t] {
      SerialNumberStore store(dir.path());  // each its own, as separate programs have
      for (int k = 0; k < kTakes; ++k) {
        // Counts cycle from 1 to 5, so blocks of different sizes interleave.
        const uint64_t count = 1 + (t + k) % 5;
        blocks[static_cast<size_t>(t)].emplace_back(store.take("X@0x00000000", 1000, count).first, count);
      }
    });
  for (std::thread& t : takers) t.join();
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  // Sorted by first number, every block must start where the one before it ended, beginning at the
  // floor 1000 because no file existed.
  uint64_t next = 1000;
  for (const auto& [first, count] : all) {
    EXPECT_EQ(first, next) << "a block overlaps another or leaves a gap";
    next = first + count;
  }
  // The stored next number equals the end of the last block, so nothing was taken outside the
  // recorded blocks.
  EXPECT_EQ(SerialNumberStore(dir.path()).next("X@0x00000000"), next);
}

}  // namespace
}  // namespace tarvel
