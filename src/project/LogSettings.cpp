/*
 * Reads and writes the log dialog's settings as keyword lines in a text file in the program
 * directory, keeps the dialog's controls enabled to match its choices, and turns those choices
 * into the run's log target. ReadLogSettings applies the lines between "[ConfigLog]" and
 * "[EndCfg]" and then calls updateEnabled. WriteLogSettings writes them back with CR LF ends and
 * the customer name in GBK. LogTarget picks either a system-named file under the log directory or
 * the customer's file.
 */
#include "project/LogSettings.h"

#include <charconv>

#include "base/Files.h"
#include "base/GbkText.h"

namespace tarvel {
namespace {

// Lines of a text file that may end in CR LF or LF.
std::vector<std::string> TextLines(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t pos = 0;
  // A trailing newline adds no empty last line, because the loop stops when pos reaches the end;
  // an empty file gives no lines, and "A\r\nB" gives {"A","B"}.
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = eol + 1;
  }
  return lines;
}

// Turns a clock reading such as "09:05:03" into "09_05_03" for use in a file name.
std::string ReplaceSeparators(std::string s) {
  for (char& c : s)
    if (c == '-' || c == '/' || c == ':') c = '_';
  return s;
}

}  // namespace

bool LogSettingsDialog::setControl(std::string_view control, std::string_view value) {
  int n = -1;
  // n stays -1 when the value does not start with digits, so both radio branches reject it; the
  // check box takes only an exact "0" or "1".
  std::from_chars(value.data(), value.data() + value.size(), n);
  if (control == CheckBoxLog.name && (value == "0" || value == "1")) {
    CheckBoxLog.checked = value == "1";
    CheckBoxLogClick();
  } else if (control == RadioGrpCreat.name && (n == 0 || n == 1)) {
    RadioGrpCreat.itemIndex = n;
    // The click handler resets RadioGrpMod to 0, so a RadioGrpMod value set before RadioGrpCreat
    // is lost and the order of the calls matters.
    RadioGrpCreatClick();
  } else if (control == RadioGrpMod.name && n >= 0 && n <= 2) {
    RadioGrpMod.itemIndex = n;
  } else if (control == EditLogName.name) {
    EditLogName.text = value;
  } else {
    return false;
  }
  return true;
}

void LogSettingsDialog::updateEnabled() {
  const bool on = CheckBoxLog.checked;
  RadioGrpCreat.enabled = on;
  const bool customer = on && RadioGrpCreat.itemIndex == 1;
  RadioGrpMod.enabled = customer;
  SpeedButtonOP.enabled = customer;
  EditLogName.enabled = customer;
}

void LogSettingsDialog::CheckBoxLogClick() {
  RadioGrpCreat.enabled = RadioGrpMod.enabled = SpeedButtonOP.enabled = EditLogName.enabled = CheckBoxLog.checked;
}

void LogSettingsDialog::RadioGrpCreatClick() {
  const bool customer = RadioGrpCreat.itemIndex == 1;
  RadioGrpMod.enabled = SpeedButtonOP.enabled = EditLogName.enabled = customer;
  // Every change of naming mode puts the customer file mode back to the first choice.
  RadioGrpMod.itemIndex = 0;
}

void LogSettingsDialog::SpeedButtonOPClick() {
  FileDialog d;
  d.name = "OpenDialogLog";
  d.filter = "All Log Files(*.Log,*.Txt)|*.log;*.Txt";
  d.defaultExt = "log";
  if (auto answer = dialogs_.fileDialog(d)) EditLogName.text = answer->path;
}

void LogSettingsDialog::OkClick() {
  accepted = false;
  // An empty name is refused only with customer naming; accepted stays false, so the dialog stays
  // open.
  if (RadioGrpCreat.itemIndex == 1 && EditLogName.text.empty()) {
    dialogs_.plain("请输入有效的Log文件名称！");
    return;
  }
  accepted = true;
}

std::optional<std::string> LogSettingsDialog::ReadLogSettings() {
  const std::filesystem::path path = programDir_ / kLogSettingsFile;
  std::error_code ec;
  // A missing settings file is not an error: the controls keep their current values.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  std::vector<std::string> lines;
  try {
    lines = TextLines(ReadRegularFile(path, kSettingsFileKind));
  } catch (const FileError& e) {
    return e.what();
  }
  // A file without the header line is ignored, and no reason is returned.
  if (lines.empty() || lines[0] != "[ConfigLog]") return std::nullopt;
  // Unknown lines are skipped, and a later line overrides an earlier one with the same meaning.
  for (size_t i = 1; i < lines.size() && lines[i] != "[EndCfg]"; ++i) {
    const std::string& l = lines[i];
    if (l == "EnLog") CheckBoxLog.checked = true;
    else if (l == "DnLog") CheckBoxLog.checked = false;
    else if (l == "System") RadioGrpCreat.itemIndex = 0;
    else if (l == "Customer") RadioGrpCreat.itemIndex = 1;
    else if (l == "CusDef0") RadioGrpMod.itemIndex = 0;
    else if (l == "CusDef1") RadioGrpMod.itemIndex = 1;
    else if (l == "CusDef2") RadioGrpMod.itemIndex = 2;
    // A name that is not GBK (the file edited by hand) still reads, with '?' for what cannot: one bad
    // byte here must not stop the program from starting.
    else if (l.compare(0, 8, "SpcFile=") == 0) EditLogName.text = GbkToUtf8Replacing(l.substr(8));
  }
  updateEnabled();
  return std::nullopt;
}

void LogSettingsDialog::WriteLogSettings() {
  std::string text = "[ConfigLog]\r\n";
  text += CheckBoxLog.checked ? "EnLog\r\n" : "DnLog\r\n";
  // The mode and the file name are written only with customer naming, so they are dropped when the
  // system naming is saved.
  if (RadioGrpCreat.itemIndex == 1) {
    text += "Customer\r\n";
    text += "CusDef" + std::to_string(RadioGrpMod.itemIndex) + "\r\n";
    text += "SpcFile=" + Utf8ToGbk(EditLogName.text) + "\r\n";
  }
  text += "[EndCfg]\r\n";
  WriteFileAtomically(programDir_ / kLogSettingsFile, text);
}

std::filesystem::path LogSettingsDialog::SystemLogPath(std::time_t now) const {
  std::tm local{};
  localtime_r(&now, &local);
  char date[32], time[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  // Separators in the date and the time become underscores, so a time of 09:05:03 ends the name in
  // "_09_05_03.log".
  return programDir_ / kLogDirectory / ("GenZPN_" + ReplaceSeparators(date) + "_" + ReplaceSeparators(time) + ".log");
}

std::optional<LogFileWriter::Target> LogSettingsDialog::LogTarget(std::time_t runStart) const {
  // A user who switched the log off gets none.
  if (!CheckBoxLog.checked) return std::nullopt;
  LogFileWriter::Target t;
  if (RadioGrpCreat.itemIndex == 0) {
    // Two runs started in the same second get two logs: the second one a numbered name.
    t.path = SystemLogPath(runStart);
    t.mode = LogFileMode::New;
    t.minLines = kSystemLogMinLines;
    t.makeDirectory = true;
    return t;
  }
  // With customer naming but no name, the run writes no log.
  if (EditLogName.text.empty()) return std::nullopt;
  t.path = EditLogName.text;
  // Modes 0 and 1 both replace the file; only mode 2 appends and carries the header.
  if (RadioGrpMod.itemIndex == 2) {
    t.mode = LogFileMode::Append;
    t.header = std::string(kCustomerLogHeader) + "\r\n";
  } else {
    t.mode = LogFileMode::Replace;
  }
  return t;
}

}  // namespace tarvel
