// The loads tell a reader's issues in the boxes the user knows, and the answer steers the read.
#include "chips/ObjectLoad.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "chips/ChipDialog.h"
#include "image/RecordRouting.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

// One expected message box. It is compared field by field with the box that ScriptedDialogService
// recorded.
struct Box {
  BoxKind kind;
  std::string text;
  std::vector<Button> buttons;
};

// Pads the given start to 52 zero bytes, the size of a 32-bit ELF header, so only the leading
// bytes differ between cases.
std::string ElfHeader(std::string_view front) {
  std::string f(52, '\0');
  f.replace(0, front.size(), front);
  return f;
}

// Every case loads one file for SC92F848x and checks exactly which boxes are shown, in order.
TEST(ObjectLoading, ReaderIssuesBecomeTheirBoxes) {
  const auto entry = FindChipByName("SC92F848x");
  ASSERT_TRUE(entry);
  // The test asserts below that this address lies in none of the chip's windows, so the file cases
  // that use it stay valid.
  const uint32_t kNowhere = 0x03000000;
  const std::vector<Button> okAbort = {Button::OK, Button::Abort};
  const std::vector<Button> ok = {Button::OK};
  const std::string badLine2 = ":0100000011EE\nXYZ\n:0100010022DC\n";  // line 3 stores 0x22 at address 1
  // The message counts the bytes of both HEX data lines together, which gives 2, and it is shown
  // only once.
  const std::string outside2 =
      "Data Out of chip address!\n2 bytes at 0x03000000..0x03000001 lie in none of the chip's memories and will not be "
      "programmed.";
  struct Case {
    const char* what;
    const char* name;
    std::string content;
    bool eep;  // the EEP data file load rather than the main load
    std::vector<Button> answers;
    std::vector<Box> boxes;
    bool lineAfterRead;  // whether line 3 of badLine2 was read (main loads of it only)
  };
  const Case cases[] = {
      {"HEX bad line, OK reads on", "a.hex", badLine2, false, {}, {{BoxKind::Error, "Line 2 Data Error : 1.", okAbort}},
       true},
      {"HEX bad line, Abort stops", "a.hex", badLine2, false, {Button::Abort},
       {{BoxKind::Error, "Line 2 Data Error : 1.", okAbort}}, false},
      // Data in none of the chip's memories is told once for the file, however many lines hold it.
      {"HEX data in no window", "a.hex", ":020000040300F7\n:0100000000FF\n:0100010000FE\n", false, {},
       {{BoxKind::Warning, outside2, ok}}, false},
      {"S-record data in no window", "a.s19", "S30703000000AABB90\n", false, {}, {{BoxKind::Warning, outside2, ok}},
       false},
      {"S-record bad type", "a.mot", "S40300\n", false, {}, {{BoxKind::Error, "Line 1 Data Error : 2.", okAbort}},
       false},
      {"EEP data file checksum", "e.hex", ":0100000011EF\n", true, {},
       {{BoxKind::Error, "Line 1 Data Error : 4.", okAbort}}, false},
      {"ELF name", "a.elf", ElfHeader("\x7F" "ELG"), false, {}, {{BoxKind::Plain, "File Error,Code=3!", ok}}, false},
      {"ELF 64-bit", "a.elf", ElfHeader("\x7F" "ELF\x02\x01"), false, {},
       {{BoxKind::Plain, "File Error,Code=4! Only 32-bit little-endian ELF files can be loaded.", ok}}, false},
      {"SoC project signature", "a.socprj", std::string(800, 'x'), false, {},
       {{BoxKind::Plain, "文件格式不对，请确认！", ok}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChipSettings settings = StartupChipSettings();
    auto image = std::make_unique<MemoryImage>();
    image->FillForStartup();
    SelectChip(settings, image->OptionData, entry->chip);
    // Recorded after the start-up fill and the selection, so the Abort case can show that byte 1
    // was never written.
    const uint8_t blank = image->FlashImage[1];
    ASSERT_EQ(WindowOf(WindowsOf(settings), kNowhere), RecordWindow::None);
    ScriptedDialogService dialogs;
    for (Button b : c.answers) dialogs.answerBox(b);
    InfoLog log;
    LoadContext ctx{settings, *image, dialogs, log, {}};
    testing::TempDir dir;
    const auto path = dir.Write(c.name, c.content);
    if (c.eep)
      LoadEepDataFile(path, ctx);
    else
      LoadObjectFile(path, ctx);

    // The box count is checked first, with all box texts printed, so a count mismatch shows
    // everything that was shown.
    ASSERT_EQ(dialogs.boxes().size(), c.boxes.size()) << ::testing::PrintToString(dialogs.boxTexts());
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      const MessageBox& shown = dialogs.boxes()[i];
      EXPECT_EQ(shown.kind, c.boxes[i].kind) << i;
      EXPECT_EQ(shown.text, c.boxes[i].text) << i;
      EXPECT_EQ(shown.buttons, c.boxes[i].buttons) << i;
      EXPECT_EQ(shown.caption, "") << i;
    }
    if (c.content == badLine2) {
      ASSERT_EQ(settings.FlashStart, 0u);
      EXPECT_EQ(image->FlashImage[0], 0x11);
      EXPECT_EQ(image->FlashImage[1], c.lineAfterRead ? 0x22 : blank);
    }
  }
}

// What a load met comes back with it, so that nothing is programmed from a file the user did not get whole
// without knowing it.
TEST(ObjectLoading, ALoadSaysWhatItKeptStoppedAndLeftOut) {
  // LoadOutcome reports the bad lines read past, whether the read was stopped, and how many bytes
  // were not stored.
  const auto entry = FindChipByName("SC92F848x");
  ASSERT_TRUE(entry);
  struct Case {
    const char* what;
    const char* name;
    std::string content;
    std::vector<Button> answers;
    int kept;
    bool stopped;
    uint64_t leftOut;
  };
  // ":0100000011EE" is valid: 01 + 00 + 00 + 00 + 11 = 0x12, and its two's complement is 0xEE. The
  // same line ending in EF has a bad checksum, so the second case counts two kept bad lines.
  const Case cases[] = {
      {"a good file", "a.hex", ":0100000011EE\n", {}, 0, false, 0},
      {"two bad lines read past", "a.hex", "XYZ\n:0100000011EF\n:0100000011EE\n", {}, 2, false, 0},
      {"a bad line stops the read", "a.hex", "XYZ\n:0100000011EE\n", {Button::Abort}, 0, true, 0},
      {"data in no window", "a.s19", "S30703000000AABB90\n", {}, 0, false, 2},
      {"past the chip's flash", "a.bin", std::string(16384 + 3, 'x'), {}, 0, false, 3},
      {"an ELF file without its header", "a.elf", "\x7F" "ELG", {}, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChipSettings settings = StartupChipSettings();
    auto image = std::make_unique<MemoryImage>();
    image->FillForStartup();
    SelectChip(settings, image->OptionData, entry->chip);
    ScriptedDialogService dialogs;
    for (Button b : c.answers) dialogs.answerBox(b);
    InfoLog log;
    LoadContext ctx{settings, *image, dialogs, log, {}};
    testing::TempDir dir;
    const LoadOutcome out = LoadObjectFile(dir.Write(c.name, c.content), ctx);
    EXPECT_EQ(out.badLinesKept, c.kept);
    EXPECT_EQ(out.stopped, c.stopped);
    EXPECT_EQ(out.bytesLeftOut, c.leftOut);
  }
}

}  // namespace
}  // namespace tarvel
