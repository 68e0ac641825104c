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

struct Box {
  BoxKind kind;
  std::string text;
  std::vector<Button> buttons;
};

std::string ElfHeader(std::string_view front) {
  std::string f(52, '\0');
  f.replace(0, front.size(), front);
  return f;
}

TEST(ObjectLoading, ReaderIssuesBecomeTheirBoxes) {
  const auto entry = FindChipByName("SC92F848x");
  ASSERT_TRUE(entry);
  const uint32_t kNowhere = 0x03000000;
  const std::vector<Button> okAbort = {Button::OK, Button::Abort};
  const std::vector<Button> ok = {Button::OK};
  const std::string badLine2 = ":0100000011EE\nXYZ\n:0100010022DC\n";  // line 3 stores 0x22 at address 1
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
      {"HEX data in no window", "a.hex", ":020000040300F7\n:0100000000FF\n", false, {},
       {{BoxKind::Plain, "Unsupport Address=0x03000000.", ok}, {BoxKind::Error, "Line 2 Data Error : 21.", okAbort}},
       false},
      // The address box offers OK alone: an Abort meant for it is not pressed there, nor does it stop the read.
      {"S-record data in no window, Abort queued", "a.s19", "S30703000000AABB90\n", false,
       {Button::Abort, Button::OK},
       {{BoxKind::Plain, "Unsupport Address=0x03000000.", ok}, {BoxKind::Error, "Line 1 Data Error : 21.", okAbort}},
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

}  // namespace
}  // namespace tarvel
