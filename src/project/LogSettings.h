// Log settings (LogSettingsDialog, kept in "GenLogX.cfg") and the run's log file they choose. The file is chosen
// and opened at start-up and written as the run goes (LogFileWriter), so a change in the dialog applies
// from the next run.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Controls.h"
#include "base/DialogService.h"
#include "base/LogFileWriter.h"

namespace tarvel {

inline constexpr const char* kLogSettingsFile = "GenLogX.cfg";
inline constexpr const char* kLogDirectory = "GenZPNxLogS";
inline constexpr const char* kLogFileErrorText = "Write Log File error!";
// What a customer log file in append mode begins with when the run creates it.
inline constexpr const char* kCustomerLogHeader = "Dunmor Log File!";
// A system-named log is written only for a run whose panel got more than six lines.
inline constexpr size_t kSystemLogMinLines = 7;

class LogSettingsDialog : public ModalDialog {
 public:
  LogSettingsDialog(DialogService& dialogs, std::filesystem::path programDir)
      : dialogs_(dialogs), programDir_(std::move(programDir)) {}

  std::string_view formName() const override { return "TLogCfgForm"; }
  // The dialog opens with its controls enabled as its choices are: the customer file's only with the
  // customer naming, and nothing but the switch with the log off.
  void FormShow() override { updateEnabled(); }
  bool setControl(std::string_view control, std::string_view value) override;
  void OkClick() override;  // refuses an empty customer file name ("请输入有效的Log文件名称！")
  std::string caption = "Config Log File.";
  std::vector<Control*> controls() override {
    return {&CheckBoxLog, &RadioGrpCreat, &RadioGrpMod, &EditLogName, &SpeedButtonOP};
  }
  std::string dialogCaption() const override { return caption; }
  bool clickControl(std::string_view control) override {
    if (control != SpeedButtonOP.name) return false;
    SpeedButtonOPClick();
    return true;
  }
  bool okAccepted() const override { return accepted; }

  void CheckBoxLogClick();
  void RadioGrpCreatClick();
  void SpeedButtonOPClick();

  // Settings file in the program directory. A file that cannot be read leaves the settings as they are;
  // returns why it could not ("Cannot open file \"...\": ...").
  std::optional<std::string> ReadLogSettings();
  void WriteLogSettings();  // when the dialog closes
  // The run's log file as the settings choose it, for a run started at `runStart`: a system-named file
  // of its own, or the customer's file replaced (modes 0 and 1) or appended to (mode 2; a new file
  // starts with "Dunmor Log File!"). Nothing when the log is switched off or the customer gave no name.
  std::optional<LogFileWriter::Target> LogTarget(std::time_t runStart) const;
  // Why the run's log could not be written (the first failure); empty while it could.
  std::string lastWriteError;
  // The file a system-named log gets at `now`; when that name is taken, the first free one of
  // "..._2.log", "..._3.log" ...
  std::filesystem::path SystemLogPath(std::time_t now) const;

  // True after OkClick accepted the settings (the dialog may close).
  bool accepted = false;

  CheckBox CheckBoxLog{"CheckBoxLog", "生成Logog文件", true};
  RadioGroup RadioGrpCreat{"RadioGrpCreat", "Log文件生成方式", {"系统自动生成Logo文件", "客户指定Log文件"}, 0};
  RadioGroup RadioGrpMod{"RadioGrpMod", "客户Log文件配置", {"生成新的文件", "覆盖原文件", "追加到原文件尾部"}, 0};
  EditControl EditLogName{"EditLogName", "", "GenMGx2021.log"};
  ButtonControl SpeedButtonOP{"SpeedButtonOP", "浏览"};

 private:
  void updateEnabled();

  DialogService& dialogs_;
  std::filesystem::path programDir_;
};

}  // namespace tarvel
