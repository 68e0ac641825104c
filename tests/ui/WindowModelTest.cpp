// The main window driven as a user drives it: start-up, chip selection and the family set-up, settings,
// keys, dialogs, views and closing.
#include <gtest/gtest.h>

#include "base/Errors.h"
#include "base/Format.h"
#include "base/GbkText.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "chips/ChipDialog.h"
#include "base/ManualEventLoop.h"
#include "support/FakePorts.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Session is like Win but clocks at 09:00:00 and adds helpers to select chips and inspect controls
// by name.
struct Session {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  TempDir dir;
  MainWindowModel w{loop, dialogs, dir.path(), [] { return std::string("09:00:00"); }, testing::FakePorts()};
  Session() { w.FormShow(); }
  // The chip dialog is driven the way a user drives it. The answers are queued before
  // DevButtonClick opens the modal. Only entries in the KF32xx sub-list set RadioGrpKFX to 1. An
  // ASSERT failure here returns only from select; the calling test goes on.
  void select(const std::string& name) {
    auto e = FindChipByName(name);
    ASSERT_TRUE(e) << name;
    dialogs.answerModal({{{"RadioGrpSelMF", std::to_string(e->chip.VendorIndex)},
                          {"RadioGrpKFX", e->list->subList == "KF32xx" ? "1" : "0"},
                          {"ListBoxCP", std::to_string(e->chip.ListIndex)}},
                         Button::OK});
    w.DevButtonClick();
  }
  // Both helpers look the control up by its name on every call.
  bool visible(const char* name) { return w.FindControl(name)->visible; }
  bool enabled(const char* name) { return w.FindControl(name)->enabled; }
  // Counts exact matches, so a test can prove that a line was logged exactly once.
  size_t count(const std::string& line) const {
    const auto& l = w.Log.lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
};

// The model is built directly rather than as a Session, so that FormShow can be given start-up
// arguments.
TEST(WindowModel, StartUp) {
  ScriptedDialogService dialogs;
  TempDir dir;
  // A result file left from before start-up; start-up has to delete it.
  WriteText(dir / "ResDW.Txt", "Download Success\r\n");
  ManualEventLoop loop;
  MainWindowModel w(loop, dialogs, dir.path(), [] { return std::string("09:00:00"); }, testing::FakePorts());
  // The arguments are a project path and "off". The test expects the first to become ProjectPath
  // and to turn on unattended mode, and the second to turn on no-restart mode.
  w.FormShow({"/p/line.pmw", "off"});
  EXPECT_FALSE(std::filesystem::exists(dir / "ResDW.Txt")) << "a stale result is never seen";
  const std::string fw = (dir / "TarvelIMOT.FWR").string();
  // Start-up logs an empty first line, the greeting, then the missing firmware file, all stamped
  // 09:00:00.
  EXPECT_EQ(w.Log.lines(), (std::vector<std::string>{"", "> 09:00:00 Hello TarvelGenX User! ------ ",
                                                     "> 09:00:00 File of \"" + fw + "\" not Found!"}));
  EXPECT_EQ(dialogs.boxTexts(), std::vector<std::string>{"文件\"" + fw + "\"没有找到，请确认！"});
  EXPECT_TRUE(w.UnattendedMode);
  EXPECT_TRUE(w.NoRestartMode) << "OFF in any letter case";
  EXPECT_EQ(w.ProjectPath, "/p/line.pmw");
  // In unattended mode the open and automatic buttons are hidden and download stays visible.
  EXPECT_FALSE(w.SpdBtnOpen.visible);
  EXPECT_FALSE(w.AutoSpdBtn.visible);
  EXPECT_TRUE(w.SpdBtnDownLoad.visible);
  EXPECT_TRUE(w.SearchPending);
  EXPECT_EQ(w.PageControlSet.activePage, 2);
  EXPECT_EQ(w.MCUNameEdit.text, "请选择目标MCU的型号...");
  EXPECT_FALSE(w.TabSheetEEP.visible);
  EXPECT_EQ(w.Image->OptionData[4095], 0xFF);
  EXPECT_EQ(w.Chip.SettingsTag, 0x53);

  // Without arguments the same start-up is interactive and keeps the open button visible.
  Session interactive;
  EXPECT_FALSE(interactive.w.UnattendedMode);
  EXPECT_TRUE(interactive.w.SpdBtnOpen.visible);
}

// Each case maps a unit count to the gauges shown, the first gauge's top and the memo height.
// Shown counts round up to 1, 4, 8 or 10: 9 units show 10 gauges, the first at 292 and the memo
// 262 high. The last shown gauge always sits at 466.
TEST(WindowModel, GaugeLayout) {
  Session s;
  struct Case {
    int units, shown, firstTop, memo;
  };
  for (const Case c : {Case{0, 1, 466, 436}, Case{1, 1, 466, 436}, Case{2, 4, 408, 376}, Case{4, 4, 408, 376},
                       Case{6, 8, 331, 300}, Case{8, 8, 331, 300}, Case{9, 10, 292, 262}, Case{10, 10, 292, 262}}) {
    s.w.LayoutGauges(c.units);
    int shown = 0;
    // A bool added to an int counts 1 per visible gauge.
    for (const GaugeControl& g : s.w.Gauges) shown += g.visible;
    EXPECT_EQ(shown, c.shown) << c.units;
    EXPECT_EQ(s.w.Gauges[0].top, c.firstTop) << c.units;
    EXPECT_EQ(s.w.Gauges[static_cast<size_t>(c.shown - 1)].top, 466) << c.units;
    EXPECT_EQ(s.w.InfoMemo.height, c.memo) << c.units;
  }
}

// The family set-up: which controls each family offers, its defaults and the size text.
TEST(WindowModel, FamilySetUpForEveryVendor) {
  // shown, hidden and disabled hold control names. items pairs a radio group or a page control
  // with its expected index.
  struct Case {
    const char* chip;
    const char* size;
    std::vector<const char*> shown, hidden, disabled;
    std::vector<std::pair<const char*, int>> items;  // radio group -> item index
  };
  // Each row is one chip of a different family, with its size text and what that family's set-up
  // shows, hides, disables and selects.
  const Case cases[] = {
      {"Z51F3220SKX", "32 KB, No EEP.", {"TabSheetCfg", "BtnOptionCfg", "CheckBoxOpt", "SpdBtnWrtOPB", "ReadOptionByte1"},
       {"ChkBoxCCX", "EditDevAdr", "TabSheetEEP", "ReadEEPMemory1", "TabSheetCP"}, {"ChkBoxEEP"},
       {{"RadioGpVolt", 0}, {"RadioGrpBKF", 0}}},
      {"SC95F750x", "32 KB,EEP=6144B.", {"TabSheetEEP", "LoadEepDataFile1", "SaveEepDatatoFile1", "TabSheetCP", "TabSheetCfg"},
       {"ChkBoxCCX", "BitBtnLdBSL", "ReadChipData"}, {}, {{"RadioGpVolt", 0}, {"RadioGrpBKF", 0}, {"PageControlSet", 0}}},
      {"IT8856FN", "128 KB, No EEP.", {"ChkBoxCCX", "LabelDEVA", "EditDevAdr"},
       {"TabSheetCfg", "BtnOptionCfg", "CheckBoxOpt", "SpdBtnWrtOPB", "WriteOptionByte1"}, {}, {{"RadioGrpBKF", 1}}},
      {"MC96F8316S", "16 KB, No EEP.", {"TabSheetCfg", "BtnOptionCfg"}, {"EditDevAdr"}, {}, {{"RadioGpVolt", 1}}},
      {"ANX7411xx", "128 KB, No EEP.", {"ReadChipData"},
       {"AutoSpdBtn", "SpdBtnErase", "SpdBtnProg", "SpdBtnVerify", "SpdBtnBlankChk", "TabSheetCfg", "BtnOptionCfg"}, {}, {}},
      {"KF8F4110SD", "16 KB, No EEP.", {"BtnOptionCfg"}, {"TabSheetCfg"}, {}, {{"RadioGpVolt", 1}}},
      {"KF32A156MQW", "512 KB,EEP=1024B.", {"TabSheetCfg", "TabSheetEEP"}, {}, {}, {{"RadioGpVolt", 1}}},
      {"HC8AT3541-T32", "32 KB, No EEP.", {"PanelPOLY", "TabSheetCfg"}, {"ButtonCfgSN", "ReadChipData"}, {},
       {{"RadioGpVolt", 1}}},
      {"LE5010AI", "512 KB, No EEP.", {"BitBtnLdBSL", "LabelDEVA", "EditDevAdr"},
       {"ChkBoxCCX", "AutoSpdBtn", "SpdBtnProg", "SpdBtnVerify", "SpdBtnErase", "SpdBtnBlankChk", "TabSheetCfg"},
       {"ReadCommand"}, {}},
      {"IMD111T-6F040", "256 KB, No EEP.", {"SpdBtnProg"},
       {"BitBtnLdBSL", "AutoSpdBtn", "SpdBtnVerify", "SpdBtnErase", "SpdBtnBlankChk", "ChkBoxBlkEr", "RadioGrpBKF",
        "CheckBoxOpt", "TabSheetCfg"},
       {"ReadCommand", "RadioGpVolt", "RadioGrpSpdF", "GroupBoxCfg"}, {{"PageControlSet", 3}, {"RadioGrpBKF", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    // A fresh Session per case, so no earlier family's set-up leaks into the next case.
    Session s;
    s.select(c.chip);
    EXPECT_EQ(s.w.lbFlashSize.text, c.size);
    EXPECT_EQ(s.count(std::string("> 09:00:00 Chip \"") + c.chip + "\" has been selected!"), 1u);
    for (const char* n : c.shown) EXPECT_TRUE(s.visible(n)) << n;
    for (const char* n : c.hidden) EXPECT_FALSE(s.visible(n)) << n;
    for (const char* n : c.disabled) EXPECT_FALSE(s.enabled(n)) << n;
    // The cast decides whether itemIndex or activePage is compared for the named control.
    for (const auto& [n, i] : c.items) {
      if (auto* r = dynamic_cast<RadioGroup*>(s.w.FindControl(n))) {
        EXPECT_EQ(r->itemIndex, i) << n;
      }
      if (auto* g = dynamic_cast<PageGroup*>(s.w.FindControl(n))) {
        EXPECT_EQ(g->activePage, i) << n;
      }
    }
  }
}

TEST(WindowModel, ChipSelectionDetails) {
  Session s;
  s.select("IMD111T-6F040");
  EXPECT_EQ(s.w.SpinEditVddTim.value, 20);
  // Confirming the chip already shown: the derivation still resets, the window is not set up again.
  s.w.Chip.ConfigByte0 = 0x12;
  s.select("IMD111T-6F040");
  EXPECT_EQ(s.w.Chip.ConfigByte0, 0);
  // Still one "selected" line after two confirmations proves the window was not set up a second
  // time.
  EXPECT_EQ(s.count("> 09:00:00 Chip \"IMD111T-6F040\" has been selected!"), 1u);
  // No: nothing changes.
  s.dialogs.answerModal({{}, Button::Cancel});
  s.w.DevButtonClick();
  EXPECT_EQ(s.w.Chip.ChipName, "IMD111T-6F040");
  // A project can switch to another family: what the iMOTION set-up took away comes back.
  s.select("SC92F848x");
  for (const char* n : {"GroupBoxCfg", "RadioGrpSpdF", "ReadCommand"}) EXPECT_TRUE(s.enabled(n)) << n;
  for (const char* n : {"RadioGrpBKF", "ChkBoxBlkEr", "AutoSpdBtn"}) EXPECT_TRUE(s.visible(n)) << n;
  EXPECT_EQ(s.w.SpinEditEST.value, 80);
  EXPECT_EQ(s.w.SpinEditPGTM1.value, 1) << "0 is below the spin edit's range";
}

// The chip dialog is tested on its own, over the start-up settings and a zeroed 4096-byte option
// buffer.
TEST(WindowModel, ChipDialogModel) {
  ChipSettings settings = StartupChipSettings();
  std::array<uint8_t, 4096> option{};
  ChipDialog form(settings, option);
  form.FormShow();
  EXPECT_FALSE(form.RadioGrpSelMF.visible);
  EXPECT_FALSE(form.RadioGrpKFX.visible);
  // With the start-up settings the list opens on two chips, with the first one selected.
  EXPECT_EQ(form.ListBoxCP.items, (std::vector<std::string>{"IMD111T-6F040", "IMD112T-6F040"}));
  EXPECT_EQ(form.ListBoxCP.itemIndex, 0);
  EXPECT_EQ(form.formWidth, 400);
  EXPECT_EQ(form.ListBoxCP.left, 8);
  // Vendor item 5 reveals the KFX group and a 119-entry list. KFX item 1 widens it to 134.
  EXPECT_TRUE(form.setControl("RadioGrpSelMF", "5"));
  EXPECT_TRUE(form.RadioGrpKFX.visible);
  EXPECT_EQ(form.ListBoxCP.items.size(), 119u);
  EXPECT_TRUE(form.setControl("RadioGrpKFX", "1"));
  EXPECT_EQ(form.ListBoxCP.items.size(), 134u);
  // A list box takes an item's text. A text that is not in the list is refused with false rather
  // than a throw.
  EXPECT_TRUE(form.setControl("ListBoxCP", "KF32A156MQW"));
  EXPECT_FALSE(form.setControl("ListBoxCP", "NOPE"));
  // OK writes the chosen chip into the settings passed to the dialog.
  form.OkClick();
  EXPECT_EQ(settings.ChipId, 0xE103);
  EXPECT_TRUE(settings.ChipSelected);
}

// SetControl behaves like a user's input. Names that are disabled, hidden, read-only, out of range
// or unknown throw invalid_argument, while a spin edit value is clamped.
TEST(WindowModel, SettingControlsAsAUser) {
  Session s;
  s.w.SetControl("ChkBoxAuto", "1");
  EXPECT_TRUE(s.w.SpinEditIn.enabled && s.w.SpinEditOut.enabled);
  s.w.SetControl("SpinEditIn", "5000");
  // 5000 is clamped to 1500, the top of the spin edit's range.
  EXPECT_EQ(s.w.SpinEditIn.value, 1500) << "a spin edit keeps its range";
  s.w.SetControl("ChkBoxAuto", "0");
  EXPECT_THROW(s.w.SetControl("SpinEditIn", "600"), std::invalid_argument) << "disabled";
  EXPECT_THROW(s.w.SetControl("SpinEditNum", "5"), std::invalid_argument);
  // The control check box is what enables the count spin edit.
  s.w.SetControl("CheckBoxCtrl", "1");
  s.w.SetControl("SpinEditNum", "500");
  EXPECT_EQ(s.w.SpinEditNum.value, 500);
  EXPECT_THROW(s.w.SetControl("CheckBoxOpt", "1"), std::invalid_argument) << "hidden until a family shows it";
  EXPECT_THROW(s.w.SetControl("SpinEditEST", "9"), std::invalid_argument) << "its page's tab is hidden";
  EXPECT_THROW(s.w.SetControl("MCUNameEdit", "X"), std::invalid_argument) << "read-only";
  EXPECT_THROW(s.w.SetControl("RadioGpVolt", "2"), std::invalid_argument);
  EXPECT_THROW(s.w.SetControl("NoSuchControl", "1"), std::invalid_argument);

  // The serial-number page.
  EXPECT_THROW(s.w.SetControl("SNEdit1", "0x12345678"), std::invalid_argument);
  s.w.SetControl("CheckBoxSN", "1");
  for (const char* n : {"SNEdit1", "GainEdit", "AddrEdit", "SNOrderChk", "ChkBoxPCSN"}) EXPECT_TRUE(s.enabled(n)) << n;
  s.w.SetControl("SNEdit1", "0x12345678");
  // "0x123456789" is 11 characters, one over the limit.
  EXPECT_THROW(s.w.SetControl("SNEdit1", "0x123456789"), std::invalid_argument) << "at most 10 characters";
  // The decimal check box rewrites the text: 0x12345678 is 305419896. Unchecking it turns the text
  // back to hexadecimal.
  s.w.SetControl("ChkBoxSNDP", "1");
  EXPECT_EQ(s.w.SNEdit1.text, "305419896");
  s.w.SetControl("ChkBoxSNDP", "0");
  EXPECT_EQ(s.w.SNEdit1.text, "0x12345678");
  // "12x" parses in neither base, so the conversion triggered by the check box throws
  // ConversionError.
  s.w.SetControl("SNEdit1", "12x");
  EXPECT_THROW(s.w.SetControl("ChkBoxSNDP", "1"), ConversionError);
}

// The settings as one record: applied, they are what a capture reads back; nothing else in the window
// changes (no handler runs: the serial text is not reformatted, nothing is logged) but the controls that
// follow a check box.
TEST(WindowModel, SettingsRecordAppliedAndCaptured) {
  // Starts from a captured record of a selected chip, so every field the test leaves alone has a
  // real value.
  Session s;
  s.select("SC95F750x");
  WindowSettings want = s.w.CaptureSettings();
  want.voltIndex = 0;
  want.speedIndex = 0;
  want.ccx = want.runAndShut = want.blankError = want.runAfter = true;
  want.powerOffAfter = false;
  want.resetIndex = 2;
  want.autoDetect = true;
  want.insertTime = 600;
  want.removeTime = 900;
  want.vddTime = 50;
  want.resetTime = 70;
  want.runTime = 1000;
  want.deviceAddress = "0x5A";
  want.serialEnabled = want.countLimited = want.hostSerial = true;
  want.bigEndian = false;
  want.maxCount = 77;
  want.decimalSerial = false;
  want.serialText = "4660";  // decimal text although the box says hexadecimal: kept as it is
  want.gainText = "0x02";
  want.addressText = "0x00001000";
  want.blankFillIndex = 0;
  // The log and chip name are copied now, to prove afterwards that applying the record ran no
  // handler.
  const std::vector<std::string> log(s.w.Log.lines().begin(), s.w.Log.lines().end());
  const std::string chip = s.w.MCUNameEdit.text;

  s.w.ApplySettings(want);
  EXPECT_EQ(s.w.CaptureSettings(), want);
  EXPECT_EQ(std::vector<std::string>(s.w.Log.lines().begin(), s.w.Log.lines().end()), log);
  EXPECT_EQ(s.w.MCUNameEdit.text, chip);
  // These controls follow autoDetect, countLimited and serialEnabled, all true in the record.
  for (const char* n : {"SpinEditIn", "SpinEditOut", "SpinEditNum", "SNEdit1", "GainEdit", "AddrEdit", "SNOrderChk"})
    EXPECT_TRUE(s.enabled(n)) << n;

  // Turning the three flags off has to disable their dependent controls again.
  want.autoDetect = want.countLimited = want.serialEnabled = false;
  s.w.ApplySettings(want);
  EXPECT_EQ(s.w.CaptureSettings(), want);
  for (const char* n : {"SpinEditIn", "SpinEditNum", "SNEdit1", "ChkBoxPCSN"}) EXPECT_FALSE(s.enabled(n)) << n;
}

TEST(WindowModel, KeysAndCommands) {
  Session s;
  // A key reports true when it reached a command, even when that command only refuses with a box.
  EXPECT_TRUE(s.w.KeyDown("Space"));  // the automatic sequence: no chip yet
  EXPECT_EQ(s.dialogs.boxTexts().back(), "请选择并确认芯片型号！");
  EXPECT_TRUE(s.w.KeyDown("F3"));  // "&Load Object File(Clear Buffer)": no chip yet
  EXPECT_EQ(s.dialogs.boxTexts().back(), "请先选择芯片型号！");
  // F11 belongs to a hidden menu item, so the key is not handled.
  EXPECT_FALSE(s.w.KeyDown("F11")) << "a hidden menu item does nothing";
  s.select("LE5010AI");
  // After LE5010AI, the family's disabled Read menu and hidden buttons make key and click return
  // false.
  EXPECT_FALSE(s.w.KeyDown("Ctrl+I")) << "the Read menu is disabled for this family";
  EXPECT_FALSE(s.w.Click("SpdBtnBlankChk")) << "hidden button";
  EXPECT_TRUE(s.w.KeyDown("F1"));
  EXPECT_EQ(s.dialogs.modalForms().back(), "TAboutForm");
  EXPECT_EQ(s.w.AboutForm.LabelAT.text, "Tarvel200IMOT iMOTION Programmer");

  // An empty selection leaves the clipboard as it was.
  s.w.CopyInformation1Click("");
  EXPECT_EQ(s.w.Clipboard, "") << "nothing selected, nothing copied";
  s.w.CopyInformation1Click("Hello");
  EXPECT_EQ(s.w.Clipboard, "Hello");
  EXPECT_TRUE(s.w.Click("ClearInformation1"));
  EXPECT_EQ(s.w.Log.size(), 0u);
  // Ctrl+X reaches the close command.
  EXPECT_TRUE(s.w.KeyDown("Ctrl+X"));
  EXPECT_TRUE(s.w.Closed);
}

// Each case gives the option rows a family prints. A family with rows adds them plus two more
// lines, the header being the second; a family with 0 rows adds nothing.
TEST(WindowModel, OptionDataCommands) {
  struct Case {
    const char* chip;
    size_t rows;
  };
  for (const Case c : {Case{"SC95F750x", 4}, Case{"Z51F3220SKX", 4}, Case{"MC96F8316S", 2}, Case{"ANX7411xx", 0},
                       Case{"IMD111T-6F040", 0}}) {
    Session s;
    s.select(c.chip);
    const size_t before = s.w.Log.size();
    s.w.ShowOptionData1Click();
    const auto& l = s.w.Log.lines();
    EXPECT_EQ(l.size() - before, c.rows ? c.rows + 2 : 0) << c.chip;
    if (c.rows) {
      EXPECT_EQ(l[before + 1], "> Chip Option Data as Below: ");
      EXPECT_EQ(l[before + 2].substr(0, 9), "  0x00 : ") << c.chip;
    }
  }
  Session s;
  s.select("SC95F750x");
  s.w.ShowOptionData1Click();
  // With 4 rows, the fourth line from the end is the first row, at offset 0x00.
  EXPECT_EQ(s.w.Log.lines()[s.w.Log.size() - 4], "  0x00 : 5A 96 89 10 00 00 00 00 00 00 00 00 00 00 00 00");
  s.w.BtnOptionCfgClick();
  const auto& l = s.w.Log.lines();
  EXPECT_EQ(l[l.size() - 2], "> 09:00:00 芯片没有设置加密（可读）！");
  EXPECT_EQ(l.back(), "> 09:00:00 Config Data Set is : 0x1089.") << "the dialog's OK takes the option bytes";
  EXPECT_EQ(s.w.CfgDataView.rowCount(), 8) << "PageSize 128 / 16";
  // The option dialog for this family lists 15 rows.
  Session h;
  h.select("HC8AT3541-Q32");
  h.w.BtnOptionCfgClick();
  EXPECT_EQ(h.w.CfgDataView.rowCount(), 15);
  // Row 3 starts at 3 * 16 = 48, and column 1 is the first byte after the address column.
  EXPECT_EQ(h.w.CfgDataView.Row(3)[1], "01") << "option byte 48";
}

TEST(WindowModel, DataViews) {
  Session s;
  // 32 KB / 16 bytes per row gives 2048 rows; the last starts at 2047 * 16 = 0x7FF0. The EEP's
  // 1024 bytes make 64 rows from 0x400.
  s.select("SC92L75xx");  // 32 KB, EEP 1024 at 0x400, blank fill 00
  const auto hex = s.dir / "v.hex";
  // One record putting four bytes, 41 7F 80 0A, at address 0.
  WriteText(hex, ":04000000417F800AB2\r\n");
  s.dialogs.answerFile(hex.string());
  s.w.SpdBtnOpenClick();
  EXPECT_EQ(s.w.HexViewer.rowCount(), 2048);
  const ViewRow r0 = s.w.HexViewer.Row(0);
  EXPECT_EQ(r0[0], "0x00000000");
  EXPECT_EQ(r0[1], "41");
  EXPECT_EQ(r0[4], "0A");
  // The text column renders 0x41 as A and keeps 0x7F. It shows 0x80, 0x0A and the 12 bytes of 00
  // blank fill as dots, 16 characters in all.
  EXPECT_EQ(r0[17], std::string("A\x7F..") + std::string(12, '.'));
  EXPECT_EQ(s.w.HexViewer.Row(2047)[0], "0x00007FF0");
  EXPECT_EQ(DataView::Header()[16], "  F");
  EXPECT_EQ(s.w.EEPDataView.rowCount(), 64);
  EXPECT_EQ(s.w.EEPDataView.Row(0)[0], "0x00000400");

  // The EEP check box follows whether the EEP image holds anything but the blank fill.
  s.w.SetControl("RadioGrpBKF", "1");
  s.w.Image->EepImage.fill(0xFF);
  s.w.ShowEepView();
  EXPECT_FALSE(s.w.ChkBoxEEP.checked);
  s.w.Image->EepImage[1023] = 0x00;
  s.w.ShowEepView();
  EXPECT_TRUE(s.w.ChkBoxEEP.checked);
  // substr(11) drops "> 09:00:00 ", which is 11 characters.
  EXPECT_EQ(s.w.Log.lines().back().substr(11), "EEP Data CRC/ACC CheckSum = " +
                                                    Format("0x%0.4x/0x%0.4x", s.w.Image->EepCrc16, s.w.Image->EepAcc16));

  int firstRow = -1;
  s.w.onViewRowsChanged = [&](const DataView&, int first, int) { firstRow = first; };
  // Flash address 0xFFF0 is in row 0xFFF, that is 0xFFF0 / 16.
  s.w.RefreshFlashRows(0xFFF0);
  EXPECT_EQ(firstRow, 0xFFF);
}

TEST(WindowModel, AddressDialogs) {
  // The read dialog's result goes into range only on OK.
  ReadRange range;
  ReadAddressDialog read(range, 0);
  read.FormShow();
  EXPECT_EQ(read.EditAddr.text, "0x00000000");
  EXPECT_EQ(read.SpinEditRD.value, 64);
  read.setControl("EditAddr", "0x1238");
  read.setControl("SpinEditRD", "1024");
  read.OkClick();
  // The start is aligned down to 16 bytes, and 1024 is capped at 256.
  EXPECT_EQ(range.start, 0x1230u);
  EXPECT_EQ(range.length, 256) << "256 at most when the family code is 0";
  // A second dialog opens on the previous start; with family code 0x20 it allows up to 1024.
  ReadAddressDialog again(range, 0x20);
  again.FormShow();
  EXPECT_EQ(again.EditAddr.text, "0x00001230");
  EXPECT_EQ(again.SpinEditRD.maxValue, 1024);
  // "nope" is not an address, so OK throws.
  again.setControl("EditAddr", "nope");
  EXPECT_THROW(again.OkClick(), ConversionError);
  EXPECT_EQ(range.start, 0x1230u) << "a conversion error changes nothing";

  Session s;
  s.select("LE5010AI");
  // LE5010AI's offset dialog opens on its flash start, 0x18000000.
  s.w.FormOfsAddr.FormShow();
  EXPECT_EQ(s.w.FormOfsAddr.EditOfsAddr.text, "0x18000000");
  s.w.FormOfsAddr.OkClick();
  EXPECT_EQ(s.w.Chip.BinOffset, 0u) << "the flash start itself is offset 0";
  // "$18000100" is read as hexadecimal: 0x18000100 minus the flash start 0x18000000 gives offset
  // 0x100.
  s.w.FormOfsAddr.setControl("EditOfsAddr", "$18000100");
  s.w.FormOfsAddr.OkClick();
  EXPECT_EQ(s.w.Chip.BinOffset, 0x100u);
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// Reading the port list from ConfigKqn.ini at start-up.
TEST(WindowModel, PortListAtStartUp) {
  {
    ScriptedDialogService dialogs;
    TempDir dir;
    // Keys match in any letter case (dev2), and a bare name gets /dev/ in front. The combo box
    // shows the last entry.
    WriteText(dir / "ConfigKqn.ini", "; units\r\n[Connection]\r\nTOTDEV=3\r\nDEV1=/dev/ttyUSB3\r\ndev2=ttyUSB1\r\nDEV3=/dev/pts/9\r\n");
    ManualEventLoop loop;
    MainWindowModel w(loop, dialogs, dir.path(), LocalTimeText, testing::FakePorts());
    w.FormShow();
    EXPECT_EQ(w.Ops.unitCount, 3);
    EXPECT_EQ(w.ComboBoxCOM.items, (std::vector<std::string>{"/dev/ttyUSB3", "/dev/ttyUSB1", "/dev/pts/9"}));
    EXPECT_EQ(w.ComboBoxCOM.text, "/dev/pts/9");
    // Three units show four gauges, indexes 0 to 3, as in the layout cases.
    EXPECT_TRUE(w.Gauges[3].visible);
    EXPECT_FALSE(w.Gauges[4].visible);
  }
  {
    ScriptedDialogService dialogs;
    TempDir dir;
    // TOTDEV is not a number: no units are counted and an error box is shown. sysfsRoot points at
    // a directory that does not exist, and start-up still reaches its later steps.
    WriteText(dir / "ConfigKqn.ini", "x\n[Connection]\nTOTDEV=two\nDEV1=/dev/ttyUSB0\n");
    ManualEventLoop loop;
    MainWindowModel w(loop, dialogs, dir.path(), LocalTimeText, testing::FakePorts());
    w.PortPlaces.sysfsRoot = dir / "nosys";
    w.FormShow();
    EXPECT_EQ(w.Ops.unitCount, 0);
    EXPECT_EQ(w.ComboBoxCOM.text, "无可用的串口");
    ASSERT_FALSE(dialogs.boxes().empty());
    EXPECT_EQ(dialogs.boxes()[0].kind, BoxKind::Error);
    EXPECT_NE(w.Log.lines().back().find("not Found!"), std::string::npos) << "start-up went on";
  }
}

}  // namespace
}  // namespace tarvel
