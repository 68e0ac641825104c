/*
 * Tests LogSettingsDialog, which keeps the log choices in GenLogX.cfg in the program directory and
 * turns them into a LogTarget. A target holds a path, how the file is opened, a header line, a
 * minimum line count and whether to create the directory. LogFileWriter then writes a run's lines
 * to that target. FormShow sets the enables from the choices however the controls were left.
 */
#include "project/LogSettings.h"

#include <gtest/gtest.h>

#include "base/GbkText.h"
#include "base/InfoLog.h"
#include "base/LogFileWriter.h"
#include "base/ScriptedDialogService.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Numbered lines stamped by a fixed clock, so their text is known in advance.
InfoLog LogOf(int lines) {
  InfoLog log([] { return std::string("12:00:00"); });
  for (int i = 0; i < lines; ++i) log.MainMessage("第" + std::to_string(i) + "行");
  return log;
}

TEST(ConfigLog, SettingsFileRoundTripAndRules) {
  TempDir dir;
  ScriptedDialogService dialogs;
  LogSettingsDialog form(dialogs, dir.path());
  EXPECT_FALSE(form.ReadLogSettings());  // no file: defaults, and nothing to say
  EXPECT_TRUE(form.CheckBoxLog.checked);
  EXPECT_EQ(form.RadioGrpCreat.itemIndex, 0);

  form.setControl("RadioGrpCreat", "1");
  form.setControl("RadioGrpMod", "2");
  form.setControl("EditLogName", (dir / "客户.log").string());
  form.OkClick();
  // OK accepts a customer file that has a name.
  EXPECT_TRUE(form.accepted);
  form.WriteLogSettings();  // as the dialog closes
  // Stored as the section, enabled, customer, mode 2 and the file name in GBK, then the end
  // marker.
  EXPECT_EQ(ReadText(dir / "GenLogX.cfg"),
            "[ConfigLog]\r\nEnLog\r\nCustomer\r\nCusDef2\r\nSpcFile=" + Utf8ToGbk((dir / "客户.log").string()) +
                "\r\n[EndCfg]\r\n");

  LogSettingsDialog again(dialogs, dir.path());
  again.ReadLogSettings();
  EXPECT_EQ(again.RadioGrpCreat.itemIndex, 1);
  EXPECT_EQ(again.RadioGrpMod.itemIndex, 2);
  EXPECT_EQ(again.EditLogName.text, (dir / "客户.log").string());
  // Reading a customer choice back enables the name edit.
  EXPECT_TRUE(again.EditLogName.enabled);

  WriteText(dir / "GenLogX.cfg", "[Other]\nDnLog\nCustomer\n");
  LogSettingsDialog ignored(dialogs, dir.path());
  ignored.ReadLogSettings();
  EXPECT_TRUE(ignored.CheckBoxLog.checked) << "a file not starting with [ConfigLog] changes nothing";
  EXPECT_EQ(ignored.RadioGrpCreat.itemIndex, 0);

  LogSettingsDialog empty(dialogs, dir.path());
  empty.setControl("RadioGrpCreat", "1");
  empty.setControl("EditLogName", "");
  // An empty name leaves accepted false and shows a box.
  empty.OkClick();
  EXPECT_FALSE(empty.accepted);
  EXPECT_EQ(dialogs.boxTexts().back(), "请输入有效的Log文件名称！");
}

// A name from outside the program never costs the settings: what GBK cannot hold becomes '?'.
TEST(ConfigLog, TextsThatAreNotGbkAreReadWithQuestionMarks) {
  TempDir dir;
  ScriptedDialogService dialogs;
  // A hand-edited name: 0x81 starts a two-byte character that the line ends before.
  WriteText(dir / "GenLogX.cfg", "[ConfigLog]\r\nCustomer\r\nSpcFile=/tmp/a\x81\r\n[EndCfg]\r\n");
  LogSettingsDialog form(dialogs, dir.path());
  form.ReadLogSettings();
  EXPECT_EQ(form.RadioGrpCreat.itemIndex, 1);
  // The lead byte with no second byte becomes '?'.
  EXPECT_EQ(form.EditLogName.text, "/tmp/a?");
}

TEST(ConfigLog, DialogEnablesFollowTheChoices) {
  TempDir dir;
  ScriptedDialogService dialogs;
  LogSettingsDialog form(dialogs, dir.path());
  form.setControl("RadioGrpCreat", "1");
  EXPECT_TRUE(form.EditLogName.enabled);
  form.setControl("RadioGrpMod", "2");
  form.setControl("RadioGrpCreat", "0");
  EXPECT_FALSE(form.EditLogName.enabled);
  // Choosing the system name again resets the mode to 0 and disables the name edit.
  EXPECT_EQ(form.RadioGrpMod.itemIndex, 0);
  form.setControl("CheckBoxLog", "0");
  // With logging off the file choice is disabled too.
  EXPECT_FALSE(form.RadioGrpCreat.enabled);
  dialogs.answerFile("/x/y.log");
  form.SpeedButtonOPClick();
  // The open button fills the name edit from the picked file.
  EXPECT_EQ(form.EditLogName.text, "/x/y.log");
}

// However the controls were left, the dialog opens with them as its choices say.
TEST(ConfigLog, DialogOpensWithTheEnablesOfItsChoices) {
  struct Case {
    const char* settings;  // GenLogX.cfg; empty: none
    bool toggleLog;        // the log switched off and on again, which enables every control
    bool createEnabled, customerEnabled;
  };
  // With no file the system name is chosen, so only the creation choice is enabled. DnLog disables
  // it and the customer controls, and a customer choice with the log on enables them all.
  const Case cases[] = {
      {"", false, true, false},
      {"", true, true, false},
      {"[ConfigLog]\r\nEnLog\r\nCustomer\r\nCusDef1\r\nSpcFile=a.log\r\n[EndCfg]\r\n", true, true, true},
      {"[ConfigLog]\r\nDnLog\r\nCustomer\r\nCusDef1\r\nSpcFile=a.log\r\n[EndCfg]\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.toggleLog ? " toggled" : ""));
    TempDir dir;
    ScriptedDialogService dialogs;
    // An empty settings string means no file, so the defaults apply.
    if (*c.settings) WriteText(dir / "GenLogX.cfg", c.settings);
    LogSettingsDialog form(dialogs, dir.path());
    form.ReadLogSettings();
    if (c.toggleLog) {
      // Switching the log off and back on leaves its value as read but enables every control, the
      // state FormShow must correct.
      const std::string on = form.CheckBoxLog.checked ? "1" : "0";
      form.setControl("CheckBoxLog", on == "1" ? "0" : "1");
      form.setControl("CheckBoxLog", on);
    }
    form.FormShow();
    // The log check box stays enabled in every case, even with logging off.
    EXPECT_TRUE(form.CheckBoxLog.enabled);
    EXPECT_EQ(form.RadioGrpCreat.enabled, c.createEnabled);
    const Control* customerControls[] = {&form.RadioGrpMod, &form.EditLogName, &form.SpeedButtonOP};
    for (const Control* customer : customerControls)
      EXPECT_EQ(customer->enabled, c.customerEnabled) << customer->name;
  }
}

// The settings choose the run's log file: a system-named file of its own, or the customer's file
// replaced (modes 0 and 1) or appended to (mode 2, a new file beginning with "Dunmor Log File!").
TEST(ConfigLog, TheSettingsChooseTheRunsLogFile) {
  TempDir dir;
  ScriptedDialogService dialogs;
  LogSettingsDialog form(dialogs, dir.path());
  const std::time_t now = 1765440000;  // fixed instant
  // With no settings file, the target is the system log named from the time.
  auto sys = form.LogTarget(now);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->path, form.SystemLogPath(now));
  EXPECT_EQ(sys->path.parent_path(), dir.path() / "GenZPNxLogS");
  const std::string name = sys->path.filename().string();
  EXPECT_EQ(name.substr(0, 7), "GenZPN_");
  EXPECT_EQ(name.find_first_not_of("GenZPN_0123456789"), name.size() - 4) << name;
  // The system log is a new file, and its directory is created if missing.
  EXPECT_EQ(sys->mode, LogFileMode::New);
  EXPECT_EQ(sys->minLines, 7u) << "six lines or fewer: no log";
  EXPECT_TRUE(sys->makeDirectory);

  const auto custom = dir / "line3.log";
  form.setControl("RadioGrpCreat", "1");
  form.setControl("EditLogName", custom.string());
  struct Case {
    int mode;
    LogFileMode file;
    std::string header;
  };
  // Modes 0 and 1 both replace the customer file; only mode 2 appends, with a header line for a
  // new file.
  for (const Case& c : {Case{0, LogFileMode::Replace, ""}, Case{1, LogFileMode::Replace, ""},
                        Case{2, LogFileMode::Append, "Dunmor Log File!\r\n"}}) {
    form.setControl("RadioGrpMod", std::to_string(c.mode));
    const auto t = form.LogTarget(now);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->path, custom);
    EXPECT_EQ(t->mode, c.file) << c.mode;
    EXPECT_EQ(t->header, c.header) << c.mode;
    // A customer file takes any number of lines, and its directory is not created.
    EXPECT_EQ(t->minLines, 0u);
    EXPECT_FALSE(t->makeDirectory);
  }
  form.setControl("EditLogName", "");
  EXPECT_FALSE(form.LogTarget(now)) << "no name, no file";
  form.setControl("EditLogName", custom.string());
  form.setControl("CheckBoxLog", "0");
  EXPECT_FALSE(form.LogTarget(now)) << "a log switched off is not written";
}

// Runs started in the same second keep their own logs: the later ones get numbered names.
TEST(ConfigLog, LogsOfTheSameSecondGetNumberedNames) {
  TempDir dir;
  ScriptedDialogService dialogs;
  LogSettingsDialog form(dialogs, dir.path());
  const std::time_t now = 1765440000;
  // Three logs of seven, eight and nine lines, each written as a run ending at the same instant.
  const InfoLog lines[] = {LogOf(7), LogOf(8), LogOf(9)};
  for (const InfoLog& log : lines) {
    LogFileWriter w;
    // A fresh target and writer for each run, as separate runs would have.
    w.start(*form.LogTarget(now));
    for (const std::string_view l : log.lines()) w.add(l);
    w.close();
    // takeError reports no failure for any run.
    EXPECT_FALSE(w.takeError());
  }
  const auto first = form.SystemLogPath(now);
  const std::string stem = (first.parent_path() / first.stem()).string();
  // Each log kept its own content: the first under the plain name, the later ones under _2 and _3.
  EXPECT_EQ(ReadText(first), Utf8ToGbk(LogOf(7).Text("\r\n")));
  EXPECT_EQ(ReadText(stem + "_2.log"), Utf8ToGbk(LogOf(8).Text("\r\n")));
  EXPECT_EQ(ReadText(stem + "_3.log"), Utf8ToGbk(LogOf(9).Text("\r\n")));
  // There are only three files, so no run overwrote another.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first.parent_path()), {}), 3);
}

}  // namespace
}  // namespace tarvel
