// Loading and saving through the main window's commands, as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "chips/FamilyProfile.h"
#include "image/Checksums.h"
#include "base/ManualEventLoop.h"
#include "support/FakePorts.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

using testing::PatternBytes;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using testing::WriteText;

// One window per test, with a fixed clock text so log lines compare whole, scripted dialogs and a
// temporary directory. dir is declared before w because members are built in declaration order and
// w's initializer reads dir.path().
struct Window {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  TempDir dir;
  MainWindowModel w{loop, dialogs, dir.path(), [] { return std::string("10:00:00"); }, testing::FakePorts()};

  // An unknown chip records a failure and leaves the window without a chip, so later load commands
  // show only the prompt to choose a chip.
  explicit Window(const std::string& chip) {
    auto e = FindChipByName(chip);
    EXPECT_TRUE(e) << chip;
    if (e) w.ConfirmChip(e->chip);
  }
  std::filesystem::path file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto p = dir / name;
    WriteBytes(p, bytes);
    return p;
  }
  std::filesystem::path text(const std::string& name, const std::string& content) {
    const auto p = dir / name;
    WriteText(p, content);
    return p;
  }
  // Answers are queued before the click because the command asks for them while it runs: the file
  // first, then the EditOfsAddr field of the offset form when an offset is given. clearing chooses
  // Open, which empties the image first, over Load More.
  void load(const std::filesystem::path& p, std::optional<std::string> offset = std::nullopt,
            bool clearing = true) {
    dialogs.answerFile(p.string());
    if (offset) dialogs.answerModal({{{"EditOfsAddr", *offset}}, Button::OK});
    if (clearing)
      w.SpdBtnOpenClick();
    else
      w.SpdBtnLoadMoreClick();
  }
  std::vector<std::string> linesFrom(size_t first) const {
    const auto& l = w.Log.lines();
    return std::vector<std::string>(l.begin() + static_cast<std::ptrdiff_t>(first), l.end());
  }
};

// One Intel HEX data record holding 01 02 03 04 at 0x0010, plus the end record. The bytes sum to
// 10, the 0x0000000A the summaries show.
const std::string kHexAt10 = ":0400100001020304E2\r\n:00000001FF\r\n";

TEST(ObjectLoading, ExtensionPicksTheReader) {
  struct Case {
    const char* name;
    bool loads;
    bool refused;  // no reader takes the extension
  };
  const Case cases[] = {
      {"a.hex", true, false},  {"a.HEX", true, false},  {"a.s19", false, false}, {"a.S10", false, false},
      {"a.mot", false, false}, {"a.srec", false, true}, {"a.txt", false, true},  {"noext", false, true},
  };
  for (const Case& c : cases) {
    Window win("SC92F848x");
    win.load(win.text(c.name, kHexAt10));
    // .s19, .S10 and .mot go to the S-record reader, which finds no S-record in HEX text. Nothing
    // lands at 0x10, yet the file still counts as loaded; only refused names leave
    // ObjectFileLoaded false.
    EXPECT_EQ(win.w.Image->FlashImage[0x10] == 1, c.loads) << c.name;
    EXPECT_EQ(win.w.ObjectFileLoaded, !c.refused) << c.name;
  }
  // One S1 record with the same four bytes at 0x0010.
  const std::string srec = "S107001001020304DE\r\n";
  for (const char* name : {"b.s19", "b.S10", "b.S15", "b.mot", "b.MOT", "b.s1x", "b.S20"}) {
    Window win("SC92F848x");
    win.load(win.text(name, srec));
    // Only .s10 to .s19 and .mot are S-record names, so .s1x and .S20 load nothing.
    const bool expected = std::string(name) != "b.s1x" && std::string(name) != "b.S20";
    EXPECT_EQ(win.w.Image->FlashImage[0x10] == 1, expected) << name;
  }
}

TEST(ObjectLoading, SummaryLinesAndStatusBar) {
  Window win("SC95F750x");  // 32 KB flash, EEP 6144 bytes at 0x400
  const size_t before = win.w.Log.size();
  win.load(win.text("fw.hex", kHexAt10));
  EXPECT_EQ(win.w.Image->FlashImage[0x14], 0x00) << "a main load clears with the blank fill of the chip (00)";
  // The flash window 0x0000..0x7FFF is 32 KB and the EEP window 0x0400..0x1BFF is 6144 bytes. Both
  // ACC32 sums are 1+2+3+4 = 0x0A, since the rest of the flash was cleared to 00.
  const std::vector<std::string> expected = {
      "> 10:00:00 File \"" + (win.dir / "fw.hex").string() + "\" has been loaded!",
      "",
      "> 10:00:00 目标文件首地址 = 0x0010.",
      "> 10:00:00 目标文件尾地址 = 0x0013.",
      "> 10:00:00 目标文件 ACC32 CheckSum = 0x0000000A",
      "",
      "> 10:00:00 目标Flash首地址 = 0x0000.",
      "> 10:00:00 目标Flash尾地址 = 0x7FFF.",
      "",
      "> 10:00:00 Chip Main Flash ACC32 CheckSum = 0x0000000A",
      "> 10:00:00 Main Flash CRC/ACC CheckSum = 0x" +
          std::string(Format("%0.4x", ImageCrc16(win.w.Image->FlashImage, 0, 0x7FFF))) + "/0x000A",
      "",
      "> 10:00:00 目标EEP Data首地址 = 0x0400.",
      "> 10:00:00 目标EEP Data尾地址 = 0x1BFF.",
      "",
      "",
      "> 10:00:00 EEP Data CRC/ACC CheckSum = 0x0000/0x0000",
  };
  EXPECT_EQ(win.linesFrom(before), expected);
  EXPECT_EQ(win.w.StatusBar1[0].text, "文件校验和：0x0000000A");
  EXPECT_EQ(win.w.StatusBar1[1].text, "芯片校验和：0x0000000A");
  EXPECT_EQ(win.w.StatusBar1[2].text, (win.dir / "fw.hex").string());
  EXPECT_EQ(win.w.ProductEdit.text, "fw.hex");
  // The file holds no EEP data, so the EEP box stays unchecked.
  EXPECT_FALSE(win.w.ChkBoxEEP.checked);
  EXPECT_TRUE(win.dialogs.boxes().empty());
}

TEST(ObjectLoading, BinaryGoesExactlyWhereTheUserSaid) {
  Window win("SC92F848x");  // 16 KB, FlashStart 0
  const auto data = PatternBytes(100);
  win.load(win.file("a.bin", data), "0x1238");
  EXPECT_EQ(win.w.Chip.BinOffset, 0x1238u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), win.w.Image->FlashImage.begin() + 0x1238));
  // 100 bytes from 0x1238 end at 0x1238 + 99 = 0x129B.
  EXPECT_EQ(win.w.Image->LowestLoadedAddress, 0x1238u);
  EXPECT_EQ(win.w.Image->HighestLoadedAddress, 0x1238u + 99);
  // The offset form is the only modal form a binary load shows.
  EXPECT_EQ(win.dialogs.modalForms(), std::vector<std::string>{"TFormOfsAddr"});

  // The size check: a file that fills the chip exactly is fine, one byte more is warned about.
  Window full("SC92F848x");
  full.load(full.file("full.bin", PatternBytes(16384)));
  EXPECT_TRUE(full.dialogs.boxes().empty());
  // 16385 bytes put exactly one byte at 0x4000, past the 16 KB flash end 0x3FFF.
  full.load(full.file("over.bin", PatternBytes(16385)));
  EXPECT_EQ(
      full.dialogs.boxTexts(),
      std::vector<std::string>{"Data Out of chip address!\n1 byte at 0x00004000 lies beyond the end of the "
                               "chip's flash (0x00003FFF) and will not be programmed."});
  // The image reaches past the chip, so the extra byte is still held there.
  EXPECT_EQ(full.w.Image->FlashImage[16384], PatternBytes(16385)[16384]) << "the data stays loaded";

  // An address below the flash start, or a conversion error in the dialog.
  Window low("LE5010AI");  // flash at 0x18000000
  low.load(low.file("low.bin", PatternBytes(32)), "0x17FFFFF0");
  // 0x17FFFFF0 is 16 bytes below the flash start, so file bytes 0..15 fall outside the image and
  // byte 16 lands at flash offset 0.
  EXPECT_EQ(low.w.Image->FlashImage[0], PatternBytes(32)[16]) << "bytes below the window are dropped";
  Window bad("SC92F848x");
  // The bad offset text throws out of the click itself instead of showing a box.
  EXPECT_THROW(bad.load(bad.file("x.bin", PatternBytes(4)), "0xZZ"), ConversionError);
}

TEST(ObjectLoading, FamilyPostLoadSteps) {
  {  // KF8: the configuration bytes follow the flash contents
    Window win("KF8F4110SD");  // 16 KB
    // 18 configuration bytes follow the 16 KB of flash. Bytes 14 and 15 become the two config
    // bytes, logged together as 0x1234, and byte 17 goes to option byte 3.
    std::vector<uint8_t> data(16384 + 18, 0x00);
    data[16384 + 14] = 0x34;
    data[16384 + 15] = 0x12;
    data[16384 + 16] = 0x56;
    data[16384 + 17] = 0x78;
    win.load(win.file("kf8.bin", data));
    EXPECT_EQ(win.w.Chip.ConfigByte0, 0x34);
    EXPECT_EQ(win.w.Chip.ConfigByte1, 0x12);
    EXPECT_EQ(win.w.Image->OptionData[3], 0x78);
    const auto& lines = win.w.Log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "> 10:00:00 Load Chip Config Data is : 0x1234."), lines.end());
  }
  {  // LE: only the used part is downloaded
    Window win("LE5010AI");
    // 0x4F00 bytes is 19.75 KB, so the used size rounds up to 20 KB and the end becomes 0x18000000
    // + 0x4FFF.
    win.load(win.file("le.bin", PatternBytes(0x4F00)));
    EXPECT_EQ(win.w.Chip.FlashSizeKB, 20);
    EXPECT_EQ(win.w.Chip.FlashEnd, 0x18004FFFu);
  }
  {  // HC8AT3541: option bytes are always programmed
    Window win("HC8AT3541-T32");
    win.load(win.text("h.hex", kHexAt10));
    EXPECT_TRUE(win.w.CheckBoxOpt.checked);
  }
  {  // KF32: the configuration area of the file shows in the three-block view
    Window win("KF32A156MQW");
    // The first record sets the upper address to 0x0C00, so the data records land at 0x0C001000
    // (AA 55, option byte 0) and 0x0C001400 (12 34, option byte 32).
    win.load(win.text("o.hex", ":020000040C00EE\r\n:02100000AA55EF\r\n:021400001234A4\r\n"));
    EXPECT_EQ(win.w.Image->OptionData[0], 0xAA);
    EXPECT_EQ(win.w.Image->OptionData[32], 0x12) << "block 1 (0x0C001400) is copied to positions 32..";
    EXPECT_EQ(win.w.CfgDataView.layout(), DataView::Layout::Kf32Blocks);
    // Row 2 of the view starts the second block, at its own address.
    EXPECT_EQ(win.w.CfgDataView.Row(2)[0], "0x0C001400");
    EXPECT_EQ(win.w.CfgDataView.Row(2)[1], "12");
    EXPECT_TRUE(win.w.TabSheetCfg.visible);
  }
}

// A 32-bit little-endian ELF with one loadable segment of 4 bytes at physical address `paddr`.
std::vector<uint8_t> TinyElf(uint32_t paddr) {
  // A 52-byte ELF32 header, one 32-byte program header at offset 52 and four data bytes at 84.
  // Bytes 4..6 mark 32-bit, little-endian, version 1.
  std::vector<uint8_t> f(52 + 32 + 4, 0);
  auto u16 = [&](size_t at, uint16_t v) { f[at] = static_cast<uint8_t>(v); f[at + 1] = static_cast<uint8_t>(v >> 8); };
  auto u32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i)); };
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
  u32(28, 52);  // e_phoff
  u16(42, 32);  // e_phentsize
  u16(44, 1);   // e_phnum
  u32(52, 1);   // PT_LOAD
  u32(56, 84);  // p_offset
  // p_paddr, the address this test expects the loader to place the data by.
  u32(64, paddr);
  u32(68, 4);  // p_filesz
  u32(72, 4);  // p_memsz
  f[84] = 'A', f[85] = 'B', f[86] = 'C', f[87] = 'D';
  return f;
}

// A SoC project file without data areas whose first option entry sets address 0x1234 to 0xA5.
std::vector<uint8_t> TinySocProject() {
  std::vector<uint8_t> f(745 + 117 + 4 + 117 + 4, 0);
  const std::string sig = "[SOC_Project]";
  // The signature is stored one character per two bytes, with the second byte zero.
  for (size_t i = 0; i < sig.size(); ++i) f[2 * i] = static_cast<uint8_t>(sig[i]);
  f[32 + 48] = 0xA5;  // option value 1
  f[32 + 68] = 0x34;  // option address 1 = 0x1234
  f[32 + 69] = 0x12;
  return f;
}

TEST(ObjectLoading, ElfSocProjectAndSectionedFirmware) {
  {
    Window win("SC92F848x");
    // Loaded first so that the clearing ELF load has something to clear.
    win.load(win.text("first.hex", kHexAt10));
    win.load(win.file("app.elf", TinyElf(0x200)));
    EXPECT_EQ(win.w.Image->FlashImage[0x200], 'A');
    EXPECT_EQ(win.w.Image->FlashImage[0x10], 0x00) << "the clearing load emptied the image";
    EXPECT_EQ(win.w.Image->LowestLoadedAddress, 0x200u) << "no statistics of the earlier file";
    EXPECT_EQ(win.w.Image->FileByteSum, 0u);
  }
  {
    Window win("SC92F848x");
    win.load(win.file("p.socprj", TinySocProject()));
    // For this chip, option address 0x1234 lands at option byte 0x34.
    EXPECT_EQ(win.w.Image->OptionData[0x34], 0xA5);
    EXPECT_TRUE(win.w.CheckBoxOpt.checked) << "option bytes from the project are programmed";
  }
  {
    Window win("IMD111T-6F040");
    // Any extension: a vendor 8 main load always reads a sectioned firmware file.
    win.load(win.text("fw.hex",
                      "%:Parameters Data Section Begin\r\nA0 1 2 3 3 AA BB CC\r\nA0 4 5 6 3 DD EE FF\r\n"
                      "%:Parameters Data Section End\r\n"));
    const ChipSettings& c = win.w.Chip;
    // The parameter lines reshape the chip: a flash end of 0x3FF means 1 KB.
    EXPECT_EQ(c.FlashEnd, 0x3FFu);
    EXPECT_EQ(c.FlashSizeKB, 1);
    EXPECT_EQ(c.FlashUnits, 4);
    EXPECT_EQ(c.EraseKey, 3);
    EXPECT_EQ(c.ProgTiming2, 3);
    EXPECT_EQ(c.ProgTiming1, 0);
    EXPECT_EQ(win.w.Image->FlashImage[0], 0xF5);
    EXPECT_EQ(win.w.Image->FlashImage[16], 0xA0);
    EXPECT_EQ(win.w.Image->FlashImage[32 + 5], 0xDD);
    const auto& lines = win.w.Log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "> 10:00:00 目标Flash尾地址 = 0x03FF."), lines.end());
    EXPECT_TRUE(win.w.ObjectFileLoaded);
    // Loading more into the image goes by extension again.
    win.dialogs.answerFile(win.text("more.hex", ":01020000EE0F\r\n").string());
    // The record ":01020000EE0F" puts the single byte 0xEE at 0x0200.
    win.w.SpdBtnLoadMoreClick();
    EXPECT_EQ(win.w.Image->FlashImage[0x200], 0xEE);
  }
}

TEST(ObjectLoading, NothingWithoutAChip) {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  TempDir dir;
  MainWindowModel w(loop, dialogs, dir.path(), LocalTimeText, testing::FakePorts());
  // Without a confirmed chip the command stops at the prompt, before any file dialog.
  w.SpdBtnOpenClick();
  EXPECT_EQ(dialogs.boxTexts(), std::vector<std::string>{"请先选择芯片型号！"});
  EXPECT_TRUE(dialogs.fileDialogs().empty());
}

// Everything a load may change, to show that a refused load changed none of it.
struct LoadState {
  std::vector<std::string> log;
  std::vector<uint8_t> flash, eep;
  uint32_t lowest, highest, fileSum;
  uint16_t bootDataSize;
  bool loaded;
  std::string fileName, product, status0, status1, status2;
  int flashRows;
  // The defaulted comparison covers every field, so any change a refused load made fails the
  // check.
  bool operator==(const LoadState&) const = default;
};

// Copies are taken rather than references, so the snapshot keeps the earlier values after the next
// command.
LoadState StateOf(const MainWindowModel& w) {
  const MemoryImage& m = *w.Image;
  return {std::vector<std::string>(w.Log.lines().begin(), w.Log.lines().end()),
          std::vector<uint8_t>(m.FlashImage.begin(), m.FlashImage.end()),
          std::vector<uint8_t>(m.EepImage.begin(), m.EepImage.end()),
          m.LowestLoadedAddress,
          m.HighestLoadedAddress,
          m.FileByteSum,
          m.BootDataSize,
          w.ObjectFileLoaded,
          w.ObjectFileName,
          w.ProductEdit.text,
          w.StatusBar1[0].text,
          w.StatusBar1[1].text,
          w.StatusBar1[2].text,
          w.HexViewer.rowCount()};
}

// A load that cannot load says so in an error box, before anything is written to the log or the images.
TEST(ObjectLoading, AFileThatCannotBeLoadedChangesNothing) {
  enum class Command { Open, LoadMore, Eep, Boot };
  struct Case {
    const char* what;
    const char* chip;
    Command command;
    std::string name;  // in the window's directory; "/..." as it stands
    std::string box;   // after the quoted path
    bool unlessRoot = false;
  };
  const std::string noReader =
      "\": the file name must end in .hex, .s10 to .s19, .mot, .elf, .socprj or .bin (any letter case).";
  const Case cases[] = {
      {"no reader for .txt", "SC92F848x", Command::Open, "a.txt", noReader},
      {"no extension", "SC92F848x", Command::Open, "noext", noReader},
      {"no reader for .srec, load more", "SC92F848x", Command::LoadMore, "a.srec", noReader},
      {"vendor 8 loading more goes by the extension", "IMD111T-6F040", Command::LoadMore, "more.ldf",
       noReader},
      {"missing", "SC92F848x", Command::Open, "missing.hex", "\": No such file or directory"},
      {"missing, load more", "SC92F848x", Command::LoadMore, "missing.s19", "\": No such file or directory"},
      {"missing, vendor 8", "IMD111T-6F040", Command::Open, "missing.ldf", "\": No such file or directory"},
      {"a directory", "SC92F848x", Command::Open, "dir.hex", "\": Is a directory"},
      {"a FIFO, never opened", "SC92F848x", Command::Open, "fifo.hex", "\": not a regular file (a FIFO)"},
      {"a device, vendor 8", "IMD111T-6F040", Command::Open, "/dev/null",
       "\": not a regular file (a character device)"},
      {"not readable", "SC92F848x", Command::Open, "locked.bin", "\": Permission denied", true},
      {"EEP data file missing", "SC95F750x", Command::Eep, "missing.bin", "\": No such file or directory"},
      {"EEP data file a FIFO", "SC95F750x", Command::Eep, "fifo.hex", "\": not a regular file (a FIFO)"},
      {"boot-loader data a directory", "LE5010AI", Command::Boot, "dir.hex", "\": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.unlessRoot && ::geteuid() == 0) continue;  // root reads whatever the mode says
    Window win(c.chip);
    // Every file is prepared for every case, though each case uses one. more.ldf also serves as
    // the first load for chips whose profile loads sectioned firmware; the others first load a
    // 64-byte binary.
    win.text("a.txt", kHexAt10), win.text("noext", kHexAt10), win.text("a.srec", "S107001001020304DE\r\n");
    win.text("more.ldf", "%:Parameters Data Section Begin\r\nA0 1 2 3 3 AA BB CC\r\n");
    std::filesystem::create_directory(win.dir / "dir.hex");
    ASSERT_EQ(::mkfifo((win.dir / "fifo.hex").c_str(), 0600), 0);
    // With mode none the open fails with Permission denied, except for root, whose cases are
    // skipped.
    std::filesystem::permissions(win.file("locked.bin", PatternBytes(4)), std::filesystem::perms::none);
    // Something loaded first, so that there is something to keep.
    win.load(ProfileOf(win.w.Chip).loadsSectionedFirmware ? win.dir / "more.ldf" : win.file("first.bin", PatternBytes(64)));
    ASSERT_TRUE(win.w.ObjectFileLoaded);
    // Clears the first load's boxes and forms so the checks below see only the failing command's.
    win.dialogs.clearRecord();
    const LoadState before = StateOf(win.w);

    // A name starting with / (here /dev/null) is used as written.
    const std::string path = c.name[0] == '/' ? c.name : (win.dir / c.name).string();
    win.dialogs.answerFile(path);
    switch (c.command) {
      case Command::Open:
        win.w.SpdBtnOpenClick();
        break;
      case Command::LoadMore:
        win.w.SpdBtnLoadMoreClick();
        break;
      case Command::Eep:
        win.w.LoadEepDataFile1Click();
        break;
      case Command::Boot:
        win.w.BitBtnLdBSLClick();
        break;
    }
    // A name no reader takes gives "Cannot load"; a file that cannot be opened gives "Cannot open
    // file".
    const std::string prefix = c.box == noReader ? "Cannot load \"" : "Cannot open file \"";
    EXPECT_EQ(win.dialogs.boxTexts(), std::vector<std::string>{prefix + path + c.box});
    ASSERT_EQ(win.dialogs.boxes().size(), 1u);
    EXPECT_EQ(win.dialogs.boxes()[0].kind, BoxKind::Error);
    // The refusal comes before the offset form, even for locked.bin.
    EXPECT_EQ(win.dialogs.modalForms(), std::vector<std::string>{}) << "no BIN offset dialog";
    const LoadState after = StateOf(win.w);
    EXPECT_EQ(after.log, before.log);
    EXPECT_TRUE(after == before);
  }
}

// Data the chip will not get (past the end of its flash, past the image, past the 1 MiB a binary load
// reads) is told once per file in a warning box; the load and its summary go on as before.
TEST(ObjectLoading, DataBeyondTheChipIsToldInOneWarning) {
  const std::string beyond16k =
      " beyond the end of the chip's flash (0x00003FFF) and will not be programmed.";
  // Four data bytes at 0x3FF8 and 16 at 0x3FFC (12 of them past 0x3FFF), in each format.
  const std::string hex =
      ":043FF80001020304BB\r\n:103FFC00000102030405060708090A0B0C0D0E0F3D\r\n:00000001FF\r\n";
  // The same two records as S1 lines.
  const std::string srec = "S1073FF801020304B7\r\nS1133FFC000102030405060708090A0B0C0D0E0F39\r\n";
  struct Case {
    const char* what;
    const char* chip;
    std::string name;
    std::vector<uint8_t> content;
    std::optional<std::string> offset;
    std::string box;  // "" for none
  };
  const auto bytes = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  // Worked ranges: 100 bytes at 0x3FF0 span 0x3FF0..0x4053, so 16 fit and 84 do not. In the 1 MiB
  // case every byte from 0x4000 to the file's end at 0x100009 counts, 1032202 bytes. On the LE
  // chip the window starts 16 bytes low, so the read ends at 0x180FFFEF and the 21 bytes after it
  // are cut. HEX, S-record and ELF boxes have no first line.
  const Case cases[] = {
      {"BIN that fills the chip", "SC92F848x", "a.bin", PatternBytes(16384), "0", ""},
      {"BIN one byte more", "SC92F848x", "a.bin", PatternBytes(16385), "0",
       "Data Out of chip address!\n1 byte at 0x00004000 lies" + beyond16k},
      {"BIN placed near the end", "SC92F848x", "a.bin", PatternBytes(100), "0x3FF0",
       "Data Out of chip address!\n84 bytes at 0x00004000..0x00004053 lie" + beyond16k},
      {"BIN over the 1 MiB a binary load reads", "SC92F848x", "a.bin", PatternBytes(0x100000 + 10), "0",
       "Data Out of chip address!\n1032202 bytes at 0x00004000..0x00100009 lie" + beyond16k},
      {"BIN cut by the 1 MiB cap inside a 1 MiB chip", "LE5010AIE", "a.bin", PatternBytes(0x100000 + 21),
       "0x17FFFFF0",
       "Data Out of chip address!\n21 bytes at 0x180FFFF0..0x18100004 lie past the first 1 MiB of the "
       "file, the most a binary load reads, and will not be programmed."},
      {"HEX", "SC92F848x", "a.hex", bytes(hex), std::nullopt,
       "12 bytes at 0x00004000..0x0000400B lie" + beyond16k},
      {"S-record", "SC92F848x", "a.s19", bytes(srec), std::nullopt,
       "12 bytes at 0x00004000..0x0000400B lie" + beyond16k},
      {"ELF", "SC92F848x", "a.elf", TinyElf(0x3FFE), std::nullopt,
       "2 bytes at 0x00004000..0x00004001 lie" + beyond16k},
      {"KF8: the configuration block behind the flash is the file's", "KF8F4110SD", "a.bin",
       PatternBytes(16384 + 18), "0", ""},
      {"KF8: one byte more", "KF8F4110SD", "a.bin", PatternBytes(16384 + 19), "0",
       "Data Out of chip address!\n1 byte at 0x00004012 lies" + beyond16k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window win(c.chip);
    const size_t before = win.w.Log.size();
    win.load(win.file(c.name, c.content), c.offset);
    if (c.box.empty()) {
      EXPECT_TRUE(win.dialogs.boxes().empty()) << win.dialogs.boxTexts()[0];
    } else {
      EXPECT_EQ(win.dialogs.boxTexts(), std::vector<std::string>{c.box});
      EXPECT_EQ(win.dialogs.boxes().back().kind, BoxKind::Warning);
    }
    // The load goes on as before: its summary follows, with the file's own range.
    const std::vector<std::string> lines = win.linesFrom(before);
    EXPECT_NE(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& l) { return l.find("目标文件尾地址") != std::string::npos; }),
        lines.end());
  }
  Window win("SC92F848x");
  win.load(win.text("a.hex", hex));
  // The second record's first four bytes, 00 01 02 03, fit at 0x3FFC..0x3FFF.
  EXPECT_EQ(win.w.Image->FlashImage[0x3FFF], 0x03) << "what fits stays loaded";
  // The highest address is the file's, 0x400B, not the chip's end.
  EXPECT_EQ(win.w.Image->HighestLoadedAddress, 0x400Bu);
  // The sum counts every file byte, including the 12 that do not fit: 1+2+3+4, plus 0+1+...+15 =
  // 120.
  EXPECT_EQ(win.w.Image->FileByteSum, 1u + 2 + 3 + 4 + 120);

  // The used-size scan of LE chips shrinks the flash end to what was used; more data may still go behind it.
  Window le("LE5010AI");
  le.load(le.file("a.bin", PatternBytes(0x4F00)), "0x18000000");
  EXPECT_EQ(le.w.Chip.FlashEnd, 0x18004FFFu);
  // Load More at 0x18008000, past the shrunk end, gives no warning. The end grows to cover the new
  // data: 16 bytes from 0x18008000, rounded up to the next KB, end at 0x180083FF.
  le.load(le.file("b.bin", PatternBytes(16)), "0x18008000", false);
  EXPECT_TRUE(le.dialogs.boxes().empty()) << le.dialogs.boxTexts()[0];
  EXPECT_EQ(le.w.Chip.FlashEnd, 0x180083FFu);
  // 16 bytes from 0x1807FFF8 put 8 bytes past the flash end 0x1807FFFF.
  le.load(le.file("c.bin", PatternBytes(16)), "0x1807FFF8", false);
  EXPECT_EQ(
      le.dialogs.boxTexts(),
      std::vector<std::string>{"Data Out of chip address!\n8 bytes at 0x18080000..0x18080007 lie beyond the "
                               "end of the chip's flash (0x1807FFFF) and will not be programmed."});
}

TEST(ObjectLoading, EepDataAndBootLoaderFiles) {
  Window abov("MC96F8316S");  // EEP file window 0..31
  // Four bytes at EEP address 0, with a valid checksum of 0x52.
  abov.dialogs.answerFile(abov.text("e.hex", ":040000001122334452\r\n").string());
  abov.w.LoadEepDataFile1Click();
  EXPECT_EQ(abov.w.Image->EepImage[0], 0x11);
  EXPECT_EQ(abov.w.Image->EepImage[3], 0x44);
  // 0xFFFFFFFF is the lowest address left unchanged, because EEP loads do not touch the main
  // load's statistics.
  EXPECT_EQ(abov.w.Image->LowestLoadedAddress, 0xFFFFFFFFu) << "EEP loads keep the main load's statistics";

  // A bad checksum in an EEP data file is a line error too; OK keeps the line.
  Window bad("MC96F8316S");
  // The same record with a wrong checksum byte.
  bad.dialogs.answerFile(bad.text("e.hex", ":0400000011223344A6\r\n").string());
  bad.w.LoadEepDataFile1Click();
  EXPECT_EQ(bad.dialogs.boxTexts(), std::vector<std::string>{"Line 1 Data Error : 4."});
  // Accepting the error box kept the line's data.
  EXPECT_EQ(bad.w.Image->EepImage[3], 0x44);

  Window sc("SC95F750x");  // EEP 6144 bytes
  // 70000 bytes against a 6144-byte EEP gives a single warning, yet the image keeps the data at
  // least up to byte 65535.
  sc.dialogs.answerFile(sc.file("big.bin", PatternBytes(70000)).string());
  sc.w.LoadEepDataFile1Click();
  EXPECT_EQ(sc.dialogs.boxes().size(), 1u);
  EXPECT_EQ(sc.dialogs.boxes()[0].kind, BoxKind::Warning);
  EXPECT_EQ(sc.w.Image->EepImage[65535], PatternBytes(70000)[65535]);
  EXPECT_TRUE(sc.w.ChkBoxEEP.checked);

  Window le("LE5010AI");
  const auto boot = PatternBytes(1000);
  le.dialogs.answerFile(le.file("boot.bin", boot).string());
  le.w.BitBtnLdBSLClick();
  const uint32_t crc = Crc32(boot);
  // The CRC32 of the 1000 bytes follows them little-endian at 1000..1003, giving 1004 bytes, and
  // byte 1004 stays 0.
  EXPECT_EQ(le.w.Image->BootDataSize, 1004);
  EXPECT_EQ(le.w.Image->EepImage[1000], static_cast<uint8_t>(crc));
  EXPECT_EQ(le.w.Image->EepImage[1003], static_cast<uint8_t>(crc >> 24));
  EXPECT_EQ(le.w.Image->EepImage[1004], 0x00);
  EXPECT_EQ(le.w.Log.lines().back(), Format("> 10:00:00 SBL File Total Size is :0x%0.4x, CRC32 is 0x%0.8x.", 1000, crc));
}

TEST(ObjectLoading, SavingTheFlashWindowAndTheEep) {
  Window win("SC95F750x");
  win.w.SaveFile1Click();  // nothing loaded: nothing happens
  EXPECT_TRUE(win.dialogs.fileDialogs().empty());
  win.load(win.text("fw.hex", kHexAt10));
  // Filter 1 saves the whole 32 KB flash window as binary (byte 0x13 holds the loaded 4); filter 2
  // saves Intel HEX and filter 3 S-records, as the first byte shows.
  for (int filter : {1, 2, 3}) {
    const auto out = win.dir / ("out" + std::to_string(filter));
    win.dialogs.answerFile(out.string(), filter);
    win.w.SaveFile1Click();
    const auto bytes = ReadBytes(out);
    if (filter == 1) {
      EXPECT_EQ(bytes.size(), 32768u);
      EXPECT_EQ(bytes[0x13], 4);
    } else {
      EXPECT_EQ(bytes[0], filter == 2 ? ':' : 'S');
    }
  }
  win.dialogs.answerFile((win.dir / "eep.bin").string(), 2);  // always binary
  win.w.SaveEepDatatoFile1Click();
  EXPECT_EQ(ReadBytes(win.dir / "eep.bin").size(), 6144u);
  // A chip with no EEP still writes the file, but leaves it empty.
  Window none("IMD111T-6F040");
  none.dialogs.answerFile((none.dir / "eep.bin").string());
  none.w.SaveEepDatatoFile1Click();
  EXPECT_TRUE(std::filesystem::exists(none.dir / "eep.bin"));
  EXPECT_EQ(std::filesystem::file_size(none.dir / "eep.bin"), 0u);
}

}  // namespace
}  // namespace tarvel
