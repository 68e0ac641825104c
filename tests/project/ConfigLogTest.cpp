/*
 * Tests TLogCfgForm, the log settings dialog: its settings file GenLogX.cfg in the program
 * directory, how its controls enable one another, and writing a run's InfoLog at exit. The log
 * goes either to a file named from the time under GenZPNxLogS, written only when it has more than
 * six lines, or to a customer file that is replaced or appended to. Texts are stored as GBK, and
 * characters GBK cannot hold become '?'. A scripted dialog service records message boxes and
 * answers file pickers.
 */
#include "project/ConfigLog.h"

#include <gtest/gtest.h>

#include "base/GbkText.h"
#include "base/ScriptedDialogService.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Expected file content: each line converted to GBK and ended with CRLF.
std::string GbkLines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += Utf8ToGbk(l) + "\r\n";
  return out;
}

// A log of numbered lines stamped by a fixed clock, so each line reads "> 12:00:00 第i行".
InfoLog LogOf(int lines) {
  InfoLog log([] { return std::string("12:00:00"); });
  for (int i = 0; i < lines; ++i) log.MainMessage("第" + std::to_string(i) + "行");
  return log;
}

TEST(ConfigLog, SettingsFileRoundTripAndRules) {
  TempDir dir;
  ScriptedDialogService dialogs;
  TLogCfgForm form(dialogs, dir.path());
  form.ReadLogSettings();  // no file: defaults
  EXPECT_TRUE(form.CheckBoxLog.checked);
  EXPECT_EQ(form.RadioGrpCreat.itemIndex, 0);

  form.setControl("RadioGrpCreat", "1");
  form.setControl("RadioGrpMod", "2");
  form.setControl("EditLogName", (dir / "客户.log").string());
  // OK checks the choices, and accepted records that they passed.
  form.OkClick();
  EXPECT_TRUE(form.accepted);
  form.WriteLogSettings();  // as the dialog closes
  // The file holds the enabled log, the customer file, mode 2 and the file name in GBK, between
  // the section and end markers.
  EXPECT_EQ(ReadText(dir / "GenLogX.cfg"),
            "[ConfigLog]\r\nEnLog\r\nCustomer\r\nCusDef2\r\nSpcFile=" + Utf8ToGbk((dir / "客户.log").string()) +
                "\r\n[EndCfg]\r\n");

  TLogCfgForm again(dialogs, dir.path());
  again.ReadLogSettings();
  EXPECT_EQ(again.RadioGrpCreat.itemIndex, 1);
  EXPECT_EQ(again.RadioGrpMod.itemIndex, 2);
  EXPECT_EQ(again.EditLogName.text, (dir / "客户.log").string());
  // The name edit is enabled because the customer file was read back as the choice.
  EXPECT_TRUE(again.EditLogName.enabled);

  WriteText(dir / "GenLogX.cfg", "[Other]\nDnLog\nCustomer\n");
  TLogCfgForm ignored(dialogs, dir.path());
  ignored.ReadLogSettings();
  EXPECT_TRUE(ignored.CheckBoxLog.checked) << "a file not starting with [ConfigLog] changes nothing";
  EXPECT_EQ(ignored.RadioGrpCreat.itemIndex, 0);

  TLogCfgForm empty(dialogs, dir.path());
  empty.setControl("RadioGrpCreat", "1");
  // A customer file with no name is refused at OK.
  empty.setControl("EditLogName", "");
  empty.OkClick();
  EXPECT_FALSE(empty.accepted);
  EXPECT_EQ(dialogs.boxTexts().back(), "请输入有效的Log文件名称！");
}

// Texts from outside the program never cost the settings or the log: what GBK cannot hold becomes '?'.
TEST(ConfigLog, TextsThatAreNotGbkAreReadAndWrittenWithQuestionMarks) {
  TempDir dir;
  ScriptedDialogService dialogs;
  // A hand-edited name: 0x81 starts a two-byte character that the line ends before.
  WriteText(dir / "GenLogX.cfg", "[ConfigLog]\r\nCustomer\r\nSpcFile=/tmp/a\x81\r\n[EndCfg]\r\n");
  TLogCfgForm form(dialogs, dir.path());
  form.ReadLogSettings();
  EXPECT_EQ(form.RadioGrpCreat.itemIndex, 1);
  // The broken trailing byte reads as '?' instead of failing the whole file.
  EXPECT_EQ(form.EditLogName.text, "/tmp/a?");

  InfoLog log([] { return std::string("12:00:00"); });
  log.MainMessage("File \"/tmp/✓.hex\" has been loaded!");  // U+2713 has no GBK code
  log.MainMessage("第2行");
  form.setControl("EditLogName", (dir / "exit.log").string());
  // Writes to the customer file chosen by the settings just read; no header line appears because
  // that comes only in append mode.
  form.WriteLog(log, 1765440000);
  // A character outside GBK is not reported as an error.
  EXPECT_TRUE(dialogs.boxes().empty());
  EXPECT_EQ(ReadText(dir / "exit.log"), GbkLines({"> 12:00:00 File \"/tmp/?.hex\" has been loaded!", "> 12:00:00 第2行"}));
}

TEST(ConfigLog, DialogEnablesFollowTheChoices) {
  TempDir dir;
  ScriptedDialogService dialogs;
  TLogCfgForm form(dialogs, dir.path());
  form.setControl("RadioGrpCreat", "1");
  EXPECT_TRUE(form.EditLogName.enabled);
  form.setControl("RadioGrpMod", "2");
  // Going back to the system name disables the name edit and resets the mode to 0.
  form.setControl("RadioGrpCreat", "0");
  EXPECT_FALSE(form.EditLogName.enabled);
  EXPECT_EQ(form.RadioGrpMod.itemIndex, 0);
  form.setControl("CheckBoxLog", "0");
  // Switching the log off disables the choice of file as well.
  EXPECT_FALSE(form.RadioGrpCreat.enabled);
  dialogs.answerFile("/x/y.log");
  // The open button copies the picked file into the name edit.
  form.SpeedButtonOPClick();
  EXPECT_EQ(form.EditLogName.text, "/x/y.log");
}

TEST(ConfigLog, WritingTheLogAtExit) {
  TempDir dir;
  ScriptedDialogService dialogs;
  TLogCfgForm form(dialogs, dir.path());
  const std::time_t now = 1765440000;  // fixed instant
  form.WriteLog(LogOf(6), now);
  EXPECT_FALSE(std::filesystem::exists(form.SystemLogPath(now))) << "six lines or fewer: no log";
  // Seven lines, one past the limit, do make a system file.
  form.WriteLog(LogOf(7), now);
  const auto sys = form.SystemLogPath(now);
  ASSERT_TRUE(std::filesystem::exists(sys));
  EXPECT_EQ(sys.parent_path(), dir.path() / "GenZPNxLogS");
  const std::string name = sys.filename().string();
  EXPECT_EQ(name.substr(0, 7), "GenZPN_");
  // Everything before the last four characters is letters of GenZPN_, the underscore and digits.
  EXPECT_EQ(name.find_first_not_of("GenZPN_0123456789"), name.size() - 4) << name;
  EXPECT_EQ(ReadText(sys).substr(0, 2), "> ");
  EXPECT_NE(ReadText(sys).find("\r\n"), std::string::npos);

  // Customer file, append mode: a new file starts with its header line, an existing one just grows.
  const auto custom = dir / "line3.log";
  form.setControl("RadioGrpCreat", "1");
  form.setControl("EditLogName", custom.string());
  form.setControl("RadioGrpMod", "2");
  form.WriteLog(LogOf(1), now);
  form.WriteLog(LogOf(2), now);
  EXPECT_EQ(ReadText(custom), "Dunmor Log File!\r\n" + GbkLines({"> 12:00:00 第0行", "> 12:00:00 第0行",
                                                                  "> 12:00:00 第1行"}));
  form.setControl("RadioGrpMod", "1");
  // Mode 1 replaces the whole file, header included.
  form.WriteLog(LogOf(1), now);
  EXPECT_EQ(ReadText(custom), GbkLines({"> 12:00:00 第0行"}));

  // An unwritable customer file is reported, not lost silently; a disabled log writes nothing.
  form.setControl("EditLogName", (dir / "no" / "such" / "dir.log").string());
  form.WriteLog(LogOf(1), now);
  // A missing directory shows this box.
  EXPECT_EQ(dialogs.boxTexts().back(), "Write Log File error!");
  form.setControl("CheckBoxLog", "0");
  form.setControl("EditLogName", (dir / "off.log").string());
  form.WriteLog(LogOf(9), now);
  // With the log switched off nothing is written, even with nine lines.
  EXPECT_FALSE(std::filesystem::exists(dir / "off.log"));
}

// A run that ends in the same second as an earlier one keeps the earlier log and gets a name of its own.
TEST(ConfigLog, LogsOfTheSameSecondGetNumberedNames) {
  TempDir dir;
  ScriptedDialogService dialogs;
  TLogCfgForm form(dialogs, dir.path());
  const std::time_t now = 1765440000;
  // Three runs ending at the same instant: the first takes the plain name, the next ones _2 and
  // _3.
  for (int lines : {7, 8, 9}) form.WriteLog(LogOf(lines), now);
  const auto first = form.SystemLogPath(now);
  const std::string stem = (first.parent_path() / first.stem()).string();
  EXPECT_EQ(ReadText(first), Utf8ToGbk(LogOf(7).Text("\r\n")));
  EXPECT_EQ(ReadText(stem + "_2.log"), Utf8ToGbk(LogOf(8).Text("\r\n")));
  EXPECT_EQ(ReadText(stem + "_3.log"), Utf8ToGbk(LogOf(9).Text("\r\n")));
  // Exactly three files exist, so none overwrote another.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first.parent_path()), {}), 3);
  EXPECT_TRUE(dialogs.boxes().empty());
}

}  // namespace
}  // namespace tarvel
