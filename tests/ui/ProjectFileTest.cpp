// Whole set-ups saved to a project file and loaded again through the window's commands.
#include <gtest/gtest.h>

#include <array>

#include "base/Format.h"
#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "support/FakePorts.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

// Win is a started window model with a manual event loop, scripted dialogs and its own temporary
// directory. The clock lambda fixes every log timestamp at 05:00:00, so whole log lines can be
// compared. The members are constructed in declaration order, so loop, dialogs and dir exist
// before w takes them.
struct Win {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  testing::TempDir dir;
  MainWindowModel w{loop, dialogs, dir.path(), [] { return std::string("05:00:00"); }, testing::FakePorts()};
  // Start-up runs once here, so every Win a test uses is already past FormShow.
  Win() { w.FormShow(); }
  // Matches a whole log line exactly, not a substring, so the timestamp prefix must be part of
  // `line`.
  bool has(const std::string& line) const {
    const auto& l = w.Log.lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
};

// The first window lives only inside the block and is gone before the second is built. The project
// file is therefore the only thing that carries the set-up across.
TEST(ProjectFile, ASetUpComesBackWhole) {
  testing::TempDir files;
  const auto project = files / "line.pmw";
  std::vector<uint8_t> image(32768);
  // i * 13 is truncated to a byte: byte 20 is 260 mod 256 = 4. The pattern is not blank fill, so a
  // lost or shifted byte shows up in the comparison below. 32768 bytes fills the 32 KB flash the
  // size text reports.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  std::array<std::string, 2> checksumsAfterFileLoad;
  {
    Win a;
    a.w.ConfirmChip(FindChipByName("SC95F750x")->chip);
    testing::WriteBytes(files / "fw.bin", image);
    a.dialogs.answerFile((files / "fw.bin").string());
    a.w.SpdBtnOpenClick();
    // The status bar is read right after the file load, so the loaded project can later be
    // compared with it.
    checksumsAfterFileLoad = {a.w.StatusBar1[0].text, a.w.StatusBar1[1].text};
    // Auto is checked before SpinEditIn is set, because SetControl refuses a disabled spin edit.
    a.w.SetControl("ChkBoxAuto", "1");
    a.w.SetControl("SpinEditIn", "600");
    a.w.SetControl("RadioGpVolt", "1");
    a.w.SetControl("CheckBoxSN", "1");
    a.w.SetControl("SNEdit1", "0x00001234");
    a.w.SetControl("ChkBoxVDD", "0");
    // The scripted file answer must be queued before the save command asks for a path.
    a.dialogs.answerFile(project.string());
    a.w.SavetoProjectFile1Click();
    EXPECT_EQ(a.dialogs.boxTexts().back(), "Created Project File : " + project.string());
    EXPECT_EQ(a.dialogs.fileDialogs().back().defaultExt, "pmw");
  }
  Win b;
  b.dialogs.answerFile(project.string());
  b.w.LoadFromProjectFile1Click();
  EXPECT_EQ(b.dialogs.boxTexts().back(), "Project File Open Success!");
  EXPECT_TRUE(b.has("> 05:00:00 Project File Open Success!"));
  EXPECT_TRUE(b.w.ObjectFileLoaded);
  EXPECT_TRUE(b.w.Chip.ChipSelected);
  EXPECT_EQ(b.w.MCUNameEdit.text, "SC95F750x");
  // Only the family set-up writes this size text, so it shows that loading ran that set-up, not
  // just that the chip name was stored.
  EXPECT_EQ(b.w.lbFlashSize.text, "32 KB,EEP=6144B.") << "the family set-up ran for the project's chip";
  EXPECT_TRUE(std::equal(image.begin(), image.end(), b.w.Image->FlashImage.begin()));
  EXPECT_TRUE(b.w.ChkBoxAuto.checked);
  EXPECT_TRUE(b.w.SpinEditIn.enabled);
  EXPECT_EQ(b.w.SpinEditIn.value, 600);
  EXPECT_EQ(b.w.RadioGpVolt.itemIndex, 1);
  EXPECT_FALSE(b.w.ChkBoxVDD.checked);
  EXPECT_TRUE(b.w.CheckBoxSN.checked);
  EXPECT_EQ(b.w.SNEdit1.text, "0x00001234");
  // The product edit keeps only the image's file name, without the temporary directory.
  EXPECT_EQ(b.w.ProductEdit.text, "fw.bin");
  // The status bar reads as it did after loading the file itself.
  EXPECT_EQ(b.w.StatusBar1[0].text, checksumsAfterFileLoad[0]);
  EXPECT_EQ(b.w.StatusBar1[1].text, checksumsAfterFileLoad[1]);
  EXPECT_EQ(b.w.StatusBar1[1].text, Format("芯片校验和：0x%0.8x", b.w.Image->FlashSum));
  EXPECT_EQ(b.w.Ops.settings.AutoDetect, 15) << "what the units get next";
  EXPECT_EQ(b.w.Chip.ImageOffset, 0u);
  // 1023 + 6144 = 7167, and 6144 is the EEP size that the size text reports.
  EXPECT_EQ(b.w.Chip.EepEnd, 1023u + 6144);
}

// Save is refused first without a chip, then without a loaded file; each refusal ends in its own
// box.
TEST(ProjectFile, RefusalsAndBadFiles) {
  Win w;
  w.w.SavetoProjectFile1Click();
  EXPECT_EQ(w.dialogs.boxTexts().back(), "未选择芯片型号！");
  w.w.ConfirmChip(FindChipByName("SC95F750x")->chip);
  w.w.SavetoProjectFile1Click();
  EXPECT_EQ(w.dialogs.boxTexts().back(), "未加载目标文件！");
  // The text has no project format, so the load has to be rejected.
  testing::WriteText(w.dir / "bad.pmw", "Dunmo? not a project");
  w.dialogs.answerFile((w.dir / "bad.pmw").string());
  w.w.LoadFromProjectFile1Click();
  EXPECT_EQ(w.dialogs.boxTexts().back(), "Not Valid Dunmor Project File!");
  EXPECT_FALSE(w.w.ObjectFileLoaded) << "a failed load changes nothing";
  // The chip confirmed before the failed load is still shown.
  EXPECT_EQ(w.w.MCUNameEdit.text, "SC95F750x");
}

}  // namespace
}  // namespace tarvel
