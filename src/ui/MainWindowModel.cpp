/*
 * Holds the main window's controls as plain data and drives them from a Station: button and menu
 * handlers registered by control name turn into station calls, and the station calls back into
 * this model, set as its view, to show ports, files, chips and counts. Front ends reach the
 * controls through FindControl, SetControl, Click and KeyDown, which check Usable and then run the
 * command registered under the control's name. A 10 ms and a 100 ms timer carry the unattended
 * mode started from the command line: search until the units are found or the search stays quiet,
 * load the project, download, then finish with an exit status. The log file gets lines through the
 * log's recorder and is flushed each second, after results and parts, and on close.
 */
#include "ui/MainWindowModel.h"

#include <algorithm>
#include <utility>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/Files.h"
#include "base/Format.h"
#include "base/Numbers.h"
#include "base/Sha256.h"
#include "chips/ChipDialog.h"
#include "chips/FamilyProfile.h"
#include "chips/OptionDialogKf32.h"
#include "chips/OptionBytes.h"
#include "image/IntelHex.h"
#include "image/LoadSummary.h"
#include "image/RawBinary.h"
#include "image/SRecord.h"
#include "link/CommPort.h"

namespace tarvel {
namespace {

constexpr const char* kNoChipSelected = "请先选择芯片型号！";
constexpr const char* kOtpFilter =
    "All Binary Files (*.Bin)|*.bin|All Object Files(*.S19,*.HEX)|*.S19;*.HEX|All Hex/Binary Files "
    "(*.HEX,*.S1*,*.Bin)|*.Hex;*.S1*;*.Bin";
constexpr const char* kSaveFilter =
    "All Binary Files(*.BIN)|*.BIN|Intel Hex Files(*.HEX)|*.HEX|Motorola S-record Files(*.mot)|*.S19";

// A file dialog for opening, known by its name and filter; every other field keeps FileDialog's
// defaults.
FileDialog OpenDialog(std::string name, std::string filter) {
  FileDialog d;
  d.name = std::move(name);
  d.filter = std::move(filter);
  return d;
}

// The save dialog shared by the flash and EEP saves; SaveFile1Click passes the chosen filter index
// on to saveFlash, so the order of kSaveFilter's entries is what that index counts.
FileDialog SaveDialog1() {
  FileDialog d;
  d.save = true;
  d.name = "SaveDialog1";
  d.filter = kSaveFilter;
  d.defaultExt = "bin";
  return d;
}

// Gauge tops and the information panel's height for N units.
struct GaugeLayout {
  // How many gauges show: 1, 4, 8 or 10.
  int shown;
  // The top of each shown gauge; entries past shown are unused.
  std::array<int, kMaxUnits> tops;
  // The information panel shrinks as more gauges take room above it.
  int memoHeight;
};

// Rounds the unit count up to the next layout: 1 or fewer units (0 included) give one gauge, 2 to
// 4 give four, 5 to 8 eight, anything more ten. E.g. 3 units show four gauges at tops 408 to 466
// and set the panel's height to 376.
GaugeLayout LayoutFor(int units) {
  if (units <= 1) return {1, {466}, 436};
  if (units <= 4) return {4, {408, 427, 446, 466}, 376};
  if (units <= 8) return {8, {331, 350, 369, 389, 408, 427, 446, 466}, 300};
  return {10, {292, 312, 331, 350, 369, 389, 408, 427, 446, 466}, 262};
}

// Counts the code points of UTF-8 text by counting every byte that is not a continuation byte
// (10xxxxxx); e.g. "é" is two bytes but counts once, so an edit's maxLength limits characters, not
// bytes.
size_t Utf8Length(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// "SIGTERM", or the number of a signal without a name.
std::string SignalName(int signal) {
  // sigabbrev_np gives the abbreviation without its SIG prefix, or null for a number without a
  // name.
  if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return std::to_string(signal);
}

// Saves of earlier versions named their temporary files ".TARGET.XXXXXX"; only those of the files the
// program itself keeps in these directories are known to be temporaries.
bool EarlierSettingsTemporary(std::string_view target) {
  // Exact matches only: the log settings, serial-number and result files.
  return target == kLogSettingsFile || target == kSerialNumberFile || target == kResultFile;
}
bool EarlierLogTemporary(std::string_view target) {
  // Log files match by pattern: GenZPN_, then anything, ending in .log.
  return target.starts_with("GenZPN_") && target.ends_with(".log");
}

// The count text beside a gauge and at the start of the totals, e.g. "OK 12  NG 3".
std::string CountText(int64_t ok, int64_t ng) { return Format("OK %d  NG %d", ok, ng); }

// Good parts in per cent with one decimal, rounded; never 100.0 with a failed part among them, nor 0.0
// with a good one.
std::string YieldText(int64_t ok, int64_t ng) {
  const int64_t parts = ok + ng;
  // No parts yet shows a dash instead of dividing by zero.
  if (parts == 0) return "—";
  // Rounds ok/parts to tenths of a per cent, half up, by adding half the divisor: e.g. ok 2, ng 1
  // gives (4000 + 3) / 6 = 667, shown as 66.7 %.
  int64_t tenths = (ok * 2000 + parts) / (2 * parts);
  // E.g. ok 9999, ng 1 rounds to 1000 tenths; the cap shows 99.9 % instead.
  if (ng > 0) tenths = std::min<int64_t>(tenths, 999);
  // E.g. ok 1, ng 9999 rounds to 0 tenths; the floor shows 0.1 % instead.
  if (ok > 0) tenths = std::max<int64_t>(tenths, 1);
  return Format("%d.%d %%", tenths / 10, tenths % 10);
}

// Parses the whole string as a decimal: empty text, trailing characters or overflow give -1, and a
// negative number parses as itself, so callers reject i < 0 for both.
int ParseIndex(std::string_view value) {
  int n = -1;
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size()) return -1;
  return n;
}

}  // namespace

// Builds and owns a Station made from the parts the window is given.
MainWindowModel::MainWindowModel(EventLoop& loop, DialogService& dialogs, std::filesystem::path programDir, InfoLog::Clock clock,
                         UnitOperations::PortFactory ports)
    : MainWindowModel(std::make_unique<Station>(loop, dialogs, std::move(programDir), std::move(clock), std::move(ports))) {}

// Uses a station owned elsewhere, which must outlive this model.
MainWindowModel::MainWindowModel(Station& s) : MainWindowModel(nullptr, s) {}

// std::move only casts here: *own is read before the delegated constructor's ownStation_ takes the
// pointer, so station refers to the object this model now owns.
MainWindowModel::MainWindowModel(std::unique_ptr<Station>&& own) : MainWindowModel(std::move(own), *own) {}

// The shorthand members are initialised from the station's, so the handlers below work on the
// station's loop, dialogs, chip, image, log and operations.
MainWindowModel::MainWindowModel(std::unique_ptr<Station>&& own, Station& s)
    : ownStation_(std::move(own)),
      station(s),
      Loop(s.Loop),
      Dialogs(s.Dialogs),
      ProgramDir(s.ProgramDir),
      Chip(s.Chip),
      Image(s.Image),
      Log(s.Log),
      Random(s.Random),
      Ops(s.Ops),
      SerialNumbers(s.SerialNumbers),
      PortPlaces(s.PortPlaces),
      ObjectFileLoaded(s.ObjectFileLoaded),
      ObjectFileName(s.ObjectFileName),
      LogCfgForm(s.Dialogs, s.ProgramDir) {
  // Ops gets the gauge of each channel by the same index.
  for (int i = 0; i < kChannelCount; ++i) Ops.attachGauge(i, &Gauges[static_cast<size_t>(i)]);
  // The station calls back into this model as its view until the destructor sets it to nullptr.
  station.setView(this);
  AboutForm.LabelAT.text = "Tarvel200IMOT iMOTION Programmer";

  // What the window hides or disables until a family or a setting shows it.
  for (Control* c : std::initializer_list<Control*>{&SpdBtnLdPrj, &SpdBtnWrtOPB, &ReadChipData, &CheckBoxOpt, &ChkBoxCCX,
                                                    &BtnOptionCfg, &BitBtnLdBSL, &TabSheetCP, &ProductEdit,
                                                    &LoadEepDataFile1, &SaveEepDatatoFile1, &WriteOptionByte1,
                                                    &WriteEepDataMemory1, &ReadEEPMemory1, &ReadOptionByte1})
    c->visible = false;
  for (Control* c : std::initializer_list<Control*>{&SNEdit1, &GainEdit, &AddrEdit, &SNOrderChk, &ChkBoxPCSN,
                                                    &SpinEditNum, &SpinEditIn, &SpinEditOut})
    c->enabled = false;
  // The chip name is filled only by chip selection (chipChanged); SetControl refuses read-only
  // edits, so a front end cannot type it.
  MCUNameEdit.readOnly = true;
  lbFlashSize.text = "";

  // Where each control sits.
  for (Control* c : std::initializer_list<Control*>{&MCUNameEdit, &DevButton, &lbFlashSize, &RadioGpVolt, &RadioGrpSpdF,
                                                    &ChkBoxEEP, &ChkBoxBlkEr, &CheckBoxOpt, &ChkBoxCCX, &BtnOptionCfg,
                                                    &BitBtnLdBSL})
    c->parent = &GroupBoxChip;
  for (PageControl* page : PageControlSet.pages) page->parent = &GroupBoxCfg;
  for (Control* c : std::initializer_list<Control*>{&SpinEditEST, &SpinEditPGTM1, &SpinEditPGTM2}) c->parent = &TabSheetCP;
  for (Control* c : std::initializer_list<Control*>{&CheckBoxSN, &SNEdit1, &GainEdit, &AddrEdit, &SNOrderChk, &ChkBoxPCSN,
                                                    &ChkBoxSNDP, &ButtonCfgSN, &LabelDEVA, &EditDevAdr, &PanelPOLY})
    c->parent = &TabSheet1;
  SpdBtnISNH.parent = SpdBtnUsrID.parent = &PanelPOLY;
  for (Control* c : std::initializer_list<Control*>{&CheckBoxCtrl, &SpinEditNum, &ChkBoxRunSHT, &SpinEditRTM, &RadioGrpBKF,
                                                    &ChkBoxAuto, &SpinEditIn, &SpinEditOut})
    c->parent = &TabSheet2;
  for (Control* c : std::initializer_list<Control*>{&ChkBoxVDD, &CheckBoxRun, &SpinEditVddTim, &SpinEditPWDTim, &RadioGrpRST})
    c->parent = &TabSheet3;
  ComboBoxCOM.parent = BitBtnFindDev.parent = &GroupBoxCom;
  for (Control* c : std::initializer_list<Control*>{&Execute1, &LoadMoreFilenotClearBuffder1, &LoadEepDataFile1, &SaveFile1,
                                                    &SaveEepDatatoFile1, &SavetoProjectFile1, &LoadFromProjectFile1,
                                                    &ConfigLogFile1, &ShowOptionData1, &Exit1})
    c->parent = &FileMenu;
  for (Control* c : std::initializer_list<Control*>{&Download1, &AutoProgram1, &BlankCheck1, &EraseChip1, &Programming1,
                                                    &Verification1, &WriteOptionByte1, &WriteEepDataMemory1,
                                                    &DoFirmwareUpgrade1})
    c->parent = &CommandMenu;
  for (Control* c : std::initializer_list<Control*>{&ReadMainMemory1, &ReadEEPMemory1, &ReadOptionByte1, &ReadChipCheckSum1,
                                                    &ReadChipInformation1, &ReadSpecificAddress1})
    c->parent = &ReadCommand;
  About1.parent = &HelpMenu;
  ClearInformation1.parent = CopyInformation1.parent = &InfoMemo;

  // Laid out for the unit count as it stands now; FormShow lays the gauges out again after the
  // station has started.
  LayoutGauges(Ops.unitCount);
  registerCommands();
  // Timer1 runs for the model's whole life and acts only once an unattended download has started.
  Timer1 = Loop.addTimer(std::chrono::milliseconds(10), [this] { Timer1Timer(); });
  Timer2 = Loop.addTimer(std::chrono::milliseconds(100), [this] { Timer2Timer(); });
  // Timer2 waits for FormShow, which enables it to run the start-up search.
  Loop.setTimerEnabled(Timer2, false);

  // The log file gets every line as it comes (held until start-up has chosen the file).
  Log.setRecorder([this](std::string_view line) { LogFile.add(line); });
  // Besides this per-second flush, results and parts get an early flush below.
  LogFlushTimer = Loop.addTimer(std::chrono::seconds(1), [this] { FlushLog(); });
  logEvents_ = Ops.events.subscribe([this](const UnitEvent& e) {
    // Only results and programmed parts ask for an early flush; other events wait for the
    // one-second timer.
    if (!e.is<UnitEvent::Finished>() && !e.is<UnitEvent::Part>()) return;
    // The result's line is written after its event: flush once the handler has written it.
    if (logFlushPosted_) return;
    // One posted flush covers every such event that comes before it runs.
    logFlushPosted_ = true;
    // The weak pointer expires with alive_, so a flush posted just before the model is destroyed
    // does nothing instead of reaching a dead model.
    Loop.post([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.expired()) return;
      logFlushPosted_ = false;
      FlushLog();
    });
  });
  // The counters beside the gauges and their totals follow the station's counts.
  stationEvents_ = station.events.subscribe([this](const StationEvent& e) { onStationEvent(e); });
}

// Undoes the constructor so that no timer, subscription or view callback reaches the model once it
// is gone; the ports close before the log file, and the recorder, which captures this, is removed
// last.
MainWindowModel::~MainWindowModel() {
  Loop.removeTimer(Timer1);
  Loop.removeTimer(Timer2);
  Loop.removeTimer(LogFlushTimer);
  Ops.events.unsubscribe(logEvents_);
  station.events.unsubscribe(stationEvents_);
  station.setView(nullptr);
  Ops.CloseAllPorts();
  // A window dropped without closing still leaves what its log holds; nobody is left to tell of errors.
  LogFile.close();
  Log.setRecorder(nullptr);
}

void MainWindowModel::Timer1Timer() {
  // (The units' watchdogs tick on the station's own 10 ms timer, which runs first.)
  // The unattended download: once no unit is downloading any more, it has ended, whatever the outcome.
  // It succeeded when every configured unit has the project; with "OFF" the result file says so (only
  // then) and the program ends.
  if (UnattendedDownloadStarted && !UnattendedFinished && !Ops.AnyBusy()) {
    // Channels past kChannelCount are not counted, even when unitCount is larger.
    const int units = std::min(Ops.unitCount, kChannelCount);
    // E.g. 4 units with 3 downloads ends with status 1; a run with no configured unit is never a
    // success.
    const bool success = units > 0 && Ops.downloadCount >= units;
    Log.MainMessage(Format("Download finished: %d of %d units have the project.", Ops.downloadCount, units));
    // finishUnattended sets UnattendedFinished, so this runs once per run.
    finishUnattended(success ? 0 : 1);
  }
}

// Records the exit status: 0 when every unit has the project, 1 when some unit has not, 2 when the
// project is missing or unloadable or the result file could not be written. Only with OFF
// (NoRestartMode) and a window not yet closed does it write the result file on success and close
// the window.
void MainWindowModel::finishUnattended(int status) {
  UnattendedFinished = true;
  ExitStatus = status;
  if (!NoRestartMode || Closed) return;
  if (status == 0) {
    try {
      WriteFileAtomically(ProgramDir / kResultFile, std::string_view("Download Success\r\n"));
    } catch (const std::exception& e) {
      Log.MainMessage(e.what());
      // A result file that cannot be written turns a success into status 2, and no file then
      // claims success.
      ExitStatus = 2;
    }
  }
  // The window closes on failure as well, so the run always ends.
  Close();
}

void MainWindowModel::Timer2Timer() {
  // The first tick after FormShow runs the search from this timer, not from FormShow itself.
  if (SearchPending) {
    SearchPending = false;
    SearchQuietTicks = 0;
    BitBtnFindDevClick();
  }
  // Units that never answer are left out of an unattended download once the search has been quiet for a
  // while; without that, one dead unit would hold the whole line. (The station searches again by itself
  // after the upgrades a search started.)
  if (station.searching() || Ops.AnyUpgrading())
    SearchQuietTicks = 0;
  else
    ++SearchQuietTicks;
  // Only unattended runs give up waiting; an attended window keeps the timer running until every
  // unit is found or CancelStartupSearch stops it.
  const bool givenUp = UnattendedMode && SearchQuietTicks >= kUnattendedSearchTicks;
  // The timer stops once as many units are found as are configured, or once waiting is given up;
  // an unattended run then goes on to its download.
  if (Ops.foundCount >= Ops.unitCount || givenUp) {
    Loop.setTimerEnabled(Timer2, false);
    if (UnattendedMode) startUnattendedDownload();
  }
}

void MainWindowModel::startUnattendedDownload() {
  // A missing project ends the run with status 2 before any load is tried.
  if (!std::filesystem::exists(ProjectPath)) {
    const std::string text = Format("File of %s is not found!", ProjectPath);
    Log.MainMessage(text);
    Dialogs.plain(text);
    finishUnattended(2);
    return;
  }
  int loaded = -1;
  try {
    loaded = LoadProjectFile(ProjectPath);
  } catch (const std::exception& e) {
    // The run must end, whatever kept the project from loading (a FIFO, a file too large ...).
    Log.MainMessage(e.what());
    Dialogs.error(e.what());
  }
  // A refused load returns the station's code (see LoadProjectFile); anything but kProjectOk,
  // thrown or refused, ends the run with status 2.
  if (loaded != kProjectOk) {
    finishUnattended(2);
    return;
  }
  const int units = std::min(Ops.unitCount, kChannelCount);
  // Each configured unit that is not connected is named in its channel's messages with the port
  // listed at its index, or an empty name when the list is shorter.
  for (int i = 0; i < units; ++i) {
    if (Ops.channel(i).connected) continue;
    const std::string port = i < static_cast<int>(ComboBoxCOM.items.size()) ? ComboBoxCOM.items[static_cast<size_t>(i)] : "";
    Ops.ChannelMessage(i, Format("No unit answered on %s: it does not get the project.", port));
  }
  if (Ops.foundCount == 0 && units > 0) Log.MainMessage("No Device has been Connected!");
  // Set before the run so that Timer1 ends it once the units go idle; when nothing starts,
  // finishUnattended below ends it at once and Timer1 stays quiet.
  UnattendedDownloadStarted = true;
  int started = 0;
  // Only units connected and idle count as units the download can start on.
  for (int i = 0; i < units; ++i) started += Ops.channel(i).connected && !Ops.channel(i).busy ? 1 : 0;
  // As the download button does it: every unit found, each with its serial numbers when the project
  // numbers parts.
  if (started > 0) {
    const Outcome outcome = station.run(UnitCommand::Download);
    ShowRefusal(outcome);
    // A refused download counts as none started, so the run ends with status 1.
    if (outcome.refused()) started = 0;
  }
  if (started == 0) {
    Log.MainMessage(Format("Download finished: %d of %d units have the project.", 0, units));
    finishUnattended(1);
  }
}

void MainWindowModel::DoFirmwareUpgrade1Click() { ShowRefusal(station.upgrade()); }

void MainWindowModel::BitBtnFindDevClick() { station.search(); }

void MainWindowModel::CancelStartupSearch() {
  SearchPending = false;
  // In unattended mode Timer2 keeps running, so the quiet-tick limit can still start the download.
  if (!UnattendedMode) Loop.setTimerEnabled(Timer2, false);
}

void MainWindowModel::ShowRefusal(const Outcome& outcome) {
  // Accepted outcomes and refusals without text show nothing.
  if (!outcome.refused() || outcome.refusal().text.empty()) return;
  Dialogs.box(outcome.refusal().box, outcome.refusal().text);
}

void MainWindowModel::ButtonCfgSNClick() {
  // Needs both a chip and a loaded object file. After OK, written 0 refreshes the flash view and 1
  // the EEP view when the chip has EEP; other values refresh nothing.
  if (!Chip.ChipSelected || !ObjectFileLoaded) {
    Dialogs.warning("请先选择芯片并加载数据文件！");
    return;
  }
  SerialNumberDialog form(Dialogs, Chip, *Image);
  if (Dialogs.showModal(form) != Button::OK) return;
  if (form.written == 0) ShowFlashView();
  if (form.written == 1 && Chip.EepSize > 0) ShowEepView();
}

// The address text comes from the button: 0x00 for SpdBtnISNH, 0x08 for SpdBtnUsrID (see
// registerCommands).
void MainWindowModel::SpdBtnHolyClick(const std::string& address) {
  UserDataDialog form(Dialogs, *Image, address);
  if (Dialogs.showModal(form) == Button::OK && form.written) ShowOptionView();
}

void MainWindowModel::SavetoProjectFile1Click() {
  // The station may refuse before any dialog opens; cancelling the dialog saves nothing.
  if (const auto refusal = station.projectSaveRefusal()) {
    Dialogs.box(refusal->box, refusal->text);
    return;
  }
  FileDialog dialog;
  dialog.save = true;
  dialog.name = "SaveDialogPrj";
  dialog.title = "Save to Tarvel200xx Project File";
  dialog.filter = "Tarvelxx Project File(*.pmw)|*.pmw|All FIles(*.*)|*.*";
  dialog.defaultExt = "pmw";
  const auto answer = Dialogs.fileDialog(dialog);
  if (!answer) return;
  station.saveProject(answer->path);
}

void MainWindowModel::LoadFromProjectFile1Click() {
  FileDialog dialog;
  dialog.name = "OpenDialogPrj";
  dialog.title = "Open Tarvel200xx Project File";
  dialog.filter = "Tarvelxx Project Files(*.pmw)|*.pmw|All FIles(*.*)|*.*";
  dialog.defaultExt = "pmw";
  const auto answer = Dialogs.fileDialog(dialog);
  if (!answer) return;
  LoadProjectFile(answer->path);
}

// Returns kProjectOk on success, or on refusal whatever code the station wrote into result; the
// view switches to its first page only after a load that was not refused.
int MainWindowModel::LoadProjectFile(const std::filesystem::path& path) {
  int result = kProjectOk;
  const Outcome outcome = station.loadProject(path, &result);
  if (outcome.refused()) return result;
  ViewPageCtrl.activePage = 0;
  return kProjectOk;
}

void MainWindowModel::StartOfflineProgrm1Click() { station.offline(); }

// Copies the settings out of the controls; ApplySettings reads back the same fields, so a field
// added to one belongs in the other.
WindowSettings MainWindowModel::CaptureSettings() const {
  WindowSettings w;
  w.voltIndex = RadioGpVolt.itemIndex;
  w.speedIndex = RadioGrpSpdF.itemIndex;
  w.ccx = ChkBoxCCX.checked;
  w.runAndShut = ChkBoxRunSHT.checked;
  w.blankError = ChkBoxBlkEr.checked;
  w.eepEnabled = ChkBoxEEP.checked;
  w.optionEnabled = CheckBoxOpt.checked;
  w.autoDetect = ChkBoxAuto.checked;
  w.powerOffAfter = ChkBoxVDD.checked;
  w.runAfter = CheckBoxRun.checked;
  w.resetIndex = RadioGrpRST.itemIndex;
  w.vddTime = SpinEditVddTim.value;
  w.resetTime = SpinEditPWDTim.value;
  w.insertTime = SpinEditIn.value;
  w.removeTime = SpinEditOut.value;
  w.runTime = SpinEditRTM.value;
  w.deviceAddress = EditDevAdr.text;
  w.serialEnabled = CheckBoxSN.checked;
  w.bigEndian = SNOrderChk.checked;
  w.countLimited = CheckBoxCtrl.checked;
  w.hostSerial = ChkBoxPCSN.checked;
  w.maxCount = SpinEditNum.value;
  w.serialText = SNEdit1.text;
  w.gainText = GainEdit.text;
  w.addressText = AddrEdit.text;
  w.decimalSerial = ChkBoxSNDP.checked;
  w.blankFillIndex = RadioGrpBKF.itemIndex;
  return w;
}

void MainWindowModel::ApplySettings(const WindowSettings& w) {
  RadioGpVolt.itemIndex = w.voltIndex;
  RadioGrpSpdF.itemIndex = w.speedIndex;
  ChkBoxCCX.checked = w.ccx;
  ChkBoxRunSHT.checked = w.runAndShut;
  ChkBoxBlkEr.checked = w.blankError;
  ChkBoxEEP.checked = w.eepEnabled;
  CheckBoxOpt.checked = w.optionEnabled;
  ChkBoxAuto.checked = w.autoDetect;
  ChkBoxVDD.checked = w.powerOffAfter;
  CheckBoxRun.checked = w.runAfter;
  RadioGrpRST.itemIndex = w.resetIndex;
  // Spin values from stored settings are clamped into each spin edit's range rather than refused.
  SpinEditVddTim.value = SpinEditVddTim.clamp(w.vddTime);
  SpinEditPWDTim.value = SpinEditPWDTim.clamp(w.resetTime);
  SpinEditIn.value = SpinEditIn.clamp(w.insertTime);
  SpinEditOut.value = SpinEditOut.clamp(w.removeTime);
  SpinEditRTM.value = SpinEditRTM.clamp(w.runTime);
  EditDevAdr.text = w.deviceAddress;
  CheckBoxSN.checked = w.serialEnabled;
  SNOrderChk.checked = w.bigEndian;
  CheckBoxCtrl.checked = w.countLimited;
  ChkBoxPCSN.checked = w.hostSerial;
  SpinEditNum.value = SpinEditNum.clamp(w.maxCount);
  SNEdit1.text = w.serialText;
  GainEdit.text = w.gainText;
  AddrEdit.text = w.addressText;
  ChkBoxSNDP.checked = w.decimalSerial;
  RadioGrpBKF.itemIndex = w.blankFillIndex;
  // The enabled states depend on the check boxes just set, so they are recomputed last.
  followCheckBoxes();
}

void MainWindowModel::followCheckBoxes() {
  // Auto detect enables the insert and remove times, the count limit enables the maximum count,
  // and serial numbers enable their five fields.
  SpinEditIn.enabled = SpinEditOut.enabled = ChkBoxAuto.checked;
  SpinEditNum.enabled = CheckBoxCtrl.checked;
  for (Control* c : std::initializer_list<Control*>{&AddrEdit, &SNEdit1, &GainEdit, &SNOrderChk, &ChkBoxPCSN})
    c->enabled = CheckBoxSN.checked;
}

bool MainWindowModel::RunReadCommand(ChipRead command) {
  // The EEP read keeps the page on show; every other read switches to the first view page.
  if (command != ChipRead::EepMemory) ViewPageCtrl.activePage = 0;
  if (command == ChipRead::SpecificAddress) {
    // The refusal is checked before the address dialog, so a refused read never asks for a range.
    if (const auto refusal = station.readRefusal(command)) {
      Dialogs.box(refusal->box, refusal->text);
      return false;
    }
    ReadAddressDialog form(LastReadRange, Chip.FamilyCode);
    Dialogs.showModal(form);  // the read is sent whatever button closed the dialog
  }
  // Every read passes LastReadRange; for reads other than a specific address it is whatever the
  // last range was.
  const Outcome outcome = station.read(command, LastReadRange.start, static_cast<uint16_t>(LastReadRange.length));
  ShowRefusal(outcome);
  return !outcome.refused();
}

void MainWindowModel::ReportOptionRead(int channel, std::span<const uint8_t> payload) {
  ReportOptionBytes(Chip, channel, payload, Log);
}

// Every unit command shows the first view page and reports a refusal in a box; the return says
// whether the station accepted it.
bool MainWindowModel::RunUnitCommand(UnitCommand command) {
  ViewPageCtrl.activePage = 0;
  const Outcome outcome = station.run(command);
  ShowRefusal(outcome);
  return !outcome.refused();
}

// ---- registry -----------------------------------------------------------------------------------------

std::vector<Control*> MainWindowModel::Controls() {
  // Rebuilt on each call: every named control, then each gauge, each unit's counts and the totals
  // label. FindControl searches this list in order, so a name listed twice resolves to its first
  // entry.
  std::vector<Control*> all = {
      &SpdBtnExit, &SpdBtnOpen, &SpdBtnLoadMore, &SpdBtnDownLoad, &SpdBtnLdPrj, &AutoSpdBtn, &SpdBtnBlankChk,
      &SpdBtnErase, &SpdBtnProg, &SpdBtnVerify, &SpdBtnWrtOPB, &ReadChipData, &ChipSett, &TabSheetFlash, &TabSheetEEP,
      &TabSheetCfg, &ViewPageCtrl, &LoadFileOTP, &GroupBoxChip, &MCUNameEdit, &DevButton, &lbFlashSize, &RadioGpVolt,
      &RadioGrpSpdF, &ChkBoxEEP, &ChkBoxBlkEr, &CheckBoxOpt, &ChkBoxCCX, &BtnOptionCfg, &BitBtnLdBSL, &GroupBoxCfg,
      &TabSheetCP, &TabSheet1, &TabSheet2, &TabSheet3, &PageControlSet, &SpinEditEST, &SpinEditPGTM1, &SpinEditPGTM2,
      &CheckBoxSN, &SNEdit1, &GainEdit, &AddrEdit, &SNOrderChk, &ChkBoxPCSN, &ChkBoxSNDP, &ButtonCfgSN, &LabelDEVA,
      &EditDevAdr, &PanelPOLY, &SpdBtnISNH, &SpdBtnUsrID, &CheckBoxCtrl, &SpinEditNum, &ChkBoxRunSHT, &SpinEditRTM,
      &RadioGrpBKF, &ChkBoxAuto, &SpinEditIn, &SpinEditOut, &ChkBoxVDD, &CheckBoxRun, &SpinEditVddTim, &SpinEditPWDTim,
      &RadioGrpRST, &GroupBoxCom, &ComboBoxCOM, &BitBtnFindDev, &InfoPanel, &InfoMemo, &ClearInformation1,
      &CopyInformation1, &ProductEdit, &FileMenu, &Execute1, &LoadMoreFilenotClearBuffder1, &LoadEepDataFile1,
      &SaveFile1, &SaveEepDatatoFile1, &SavetoProjectFile1, &LoadFromProjectFile1, &ConfigLogFile1, &ShowOptionData1,
      &Exit1, &CommandMenu, &Download1, &AutoProgram1, &BlankCheck1, &EraseChip1, &Programming1, &Verification1,
      &WriteOptionByte1, &WriteEepDataMemory1, &DoFirmwareUpgrade1, &ReadCommand, &ReadMainMemory1, &ReadEEPMemory1,
      &ReadOptionByte1, &ReadChipCheckSum1, &ReadChipInformation1, &ReadSpecificAddress1, &StartOfflineProgrm1,
      &HelpMenu, &About1,
  };
  for (GaugeControl& g : Gauges) all.push_back(&g);
  for (UnitCountControl& c : UnitCounts) all.push_back(&c);
  all.push_back(&LabelTotals);
  return all;
}

// Linear search by exact name; nullptr for an unknown name.
Control* MainWindowModel::FindControl(std::string_view name) {
  for (Control* c : Controls())
    if (c->name == name) return c;
  return nullptr;
}

// Applies changes given as data, such as a family's setup: an unknown control throws logic_error,
// while a property the control's type lacks (Checked on a label) is skipped. Unlike SetControl it
// ignores whether the control is usable, clamps spin values without refusing them, and runs no
// command.
void MainWindowModel::ApplyChanges(const std::vector<ControlChange>& changes) {
  for (const ControlChange& ch : changes) {
    Control* c = FindControl(ch.control);
    if (!c) throw std::logic_error("no control " + ch.control);
    using P = ControlChange::Property;
    switch (ch.property) {
      case P::Visible: c->visible = ch.number != 0; break;
      case P::Enabled: c->enabled = ch.number != 0; break;
      case P::Caption: c->caption = ch.text; break;
      case P::Checked:
        if (auto* b = dynamic_cast<CheckBox*>(c)) b->checked = ch.number != 0;
        break;
      case P::ItemIndex:
        if (auto* r = dynamic_cast<RadioGroup*>(c)) r->itemIndex = static_cast<int>(ch.number);
        break;
      case P::Text:
        if (auto* e = dynamic_cast<EditControl*>(c)) e->text = ch.text;
        if (auto* l = dynamic_cast<LabelControl*>(c)) l->text = ch.text;
        break;
      case P::Value:
        if (auto* s = dynamic_cast<SpinEdit*>(c)) s->value = s->clamp(ch.number);
        break;
      case P::ActivePage:
        if (auto* g = dynamic_cast<PageGroup*>(c)) g->activePage = static_cast<int>(ch.number);
        break;
    }
  }
}

// Sets one control from a text value: the value's form depends on the first type the control
// matches, in the order below, and any unknown name, unusable control or bad value throws
// invalid_argument before the control changes.
void MainWindowModel::SetControl(std::string_view name, std::string_view value) {
  Control* c = FindControl(name);
  const std::string n(name);
  if (!c) throw std::invalid_argument("no control named " + n);
  if (!Usable(*c)) throw std::invalid_argument(n + " cannot be used now (hidden or disabled)");
  auto bad = [&]() { throw std::invalid_argument(n + " does not take \"" + std::string(value) + "\""); };
  if (auto* b = dynamic_cast<CheckBox*>(c)) {
    // Check boxes take exactly 0 or 1.
    if (value != "0" && value != "1") bad();
    b->checked = value == "1";
  } else if (auto* r = dynamic_cast<RadioGroup*>(c)) {
    const int i = ParseIndex(value);
    // Radio groups, combo boxes and page groups take a decimal index into their items; e.g. with
    // three items "2" picks the last, while "3" or "-1" throws.
    if (i < 0 || static_cast<size_t>(i) >= r->items.size()) bad();
    r->itemIndex = i;
  } else if (auto* s = dynamic_cast<SpinEdit*>(c)) {
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size()) bad();
    // A number out of the spin edit's range is clamped, not refused; only text that is not a whole
    // number throws.
    s->value = s->clamp(v);
  } else if (auto* e = dynamic_cast<EditControl*>(c)) {
    if (e->readOnly) throw std::invalid_argument(n + " is read-only");
    // Length is counted in UTF-8 code points; a maxLength of 0 or less means no limit.
    if (e->maxLength > 0 && Utf8Length(value) > static_cast<size_t>(e->maxLength))
      throw std::invalid_argument(n + " takes at most " + std::to_string(e->maxLength) + " characters");
    e->text = value;
  } else if (auto* cb = dynamic_cast<ComboBoxControl*>(c)) {
    const int i = ParseIndex(value);
    if (i < 0 || static_cast<size_t>(i) >= cb->items.size()) bad();
    cb->itemIndex = i;
    // The combo's text follows the chosen item.
    cb->text = cb->items[static_cast<size_t>(i)];
  } else if (auto* g = dynamic_cast<PageGroup*>(c)) {
    const int i = ParseIndex(value);
    // A hidden page cannot be made active.
    if (i < 0 || static_cast<size_t>(i) >= g->pages.size() || !g->pages[static_cast<size_t>(i)]->visible) bad();
    g->activePage = i;
  } else {
    throw std::invalid_argument(n + " has no value to set");
  }
  // After the value is set, the command registered under the same name runs as a click would: e.g.
  // setting ChkBoxAuto to 1 then enables the insert and remove times.
  if (auto it = commands_.find(name); it != commands_.end()) it->second();
}

// Registering a name again replaces its handler.
void MainWindowModel::RegisterCommand(const std::string& control, std::function<void()> handler) {
  commands_[control] = std::move(handler);
}

// Returns false, running nothing, for an unknown control, one without a command, or one not usable
// now.
bool MainWindowModel::Click(std::string_view control) {
  Control* c = FindControl(control);
  auto it = commands_.find(control);
  if (!c || it == commands_.end() || !Usable(*c)) return false;
  it->second();
  return true;
}

bool MainWindowModel::KeyDown(std::string_view key) {
  // Space and Enter run the auto-program button, under the same checks as a click.
  if (key == "Space" || key == "Enter") return Click(AutoSpdBtn.name);
  // Otherwise the first menu item whose shortcut equals the key is clicked; an unknown key does
  // nothing and returns false.
  for (Control* c : Controls())
    if (auto* m = dynamic_cast<MenuItem*>(c); m && !m->shortcut.empty() && m->shortcut == key) return Click(m->name);
  return false;
}

// Buttons and their menu items share one handler, so a click on either runs the same code.
void MainWindowModel::registerCommands() {
  auto on = [this](std::initializer_list<const char*> names, std::function<void()> f) {
    for (const char* name : names) RegisterCommand(name, f);
  };
  on({"SpdBtnExit", "Exit1"}, [this] { Close(); });
  on({"SpdBtnOpen", "Execute1"}, [this] { SpdBtnOpenClick(); });
  on({"SpdBtnLoadMore", "LoadMoreFilenotClearBuffder1"}, [this] { SpdBtnLoadMoreClick(); });
  on({"LoadEepDataFile1", "LoadFileOTP"}, [this] { LoadEepDataFile1Click(); });
  on({"BitBtnLdBSL"}, [this] { BitBtnLdBSLClick(); });
  on({"SaveFile1"}, [this] { SaveFile1Click(); });
  on({"SaveEepDatatoFile1"}, [this] { SaveEepDatatoFile1Click(); });
  on({"ConfigLogFile1"}, [this] { ConfigLogFile1Click(); });
  on({"ShowOptionData1"}, [this] { ShowOptionData1Click(); });
  on({"BtnOptionCfg"}, [this] { BtnOptionCfgClick(); });
  on({"About1"}, [this] { About1Click(); });
  on({"DevButton"}, [this] { DevButtonClick(); });
  on({"ClearInformation1"}, [this] { ClearInformation1Click(); });
  // The menu command has no selection to pass, so it leaves the clipboard as it was.
  on({"CopyInformation1"}, [this] { CopyInformation1Click({}); });
  on({"ChkBoxAuto"}, [this] { ChkBoxAutoClick(); });
  on({"CheckBoxCtrl"}, [this] { CheckBoxCtrlClick(); });
  on({"ChkBoxSNDP"}, [this] { ChkBoxSNDPClick(); });
  on({"CheckBoxSN"}, [this] { CheckBoxSNClick(); });
  on({"BitBtnFindDev"}, [this] { BitBtnFindDevClick(); });
  on({"ButtonCfgSN"}, [this] { ButtonCfgSNClick(); });
  on({"SpdBtnISNH"}, [this] { SpdBtnHolyClick("0x00"); });
  on({"SpdBtnUsrID"}, [this] { SpdBtnHolyClick("0x08"); });
  on({"StartOfflineProgrm1"}, [this] { StartOfflineProgrm1Click(); });
  on({"DoFirmwareUpgrade1"}, [this] { DoFirmwareUpgrade1Click(); });
  on({"SavetoProjectFile1"}, [this] { SavetoProjectFile1Click(); });
  on({"LoadFromProjectFile1", "SpdBtnLdPrj"}, [this] { LoadFromProjectFile1Click(); });
  on({"SpdBtnDownLoad", "Download1"}, [this] { RunUnitCommand(UnitCommand::Download); });
  on({"AutoSpdBtn", "AutoProgram1"}, [this] { RunUnitCommand(UnitCommand::AutoProgram); });
  on({"SpdBtnBlankChk", "BlankCheck1"}, [this] { RunUnitCommand(UnitCommand::BlankCheck); });
  on({"SpdBtnErase", "EraseChip1"}, [this] { RunUnitCommand(UnitCommand::Erase); });
  on({"SpdBtnProg", "Programming1"}, [this] { RunUnitCommand(UnitCommand::Program); });
  on({"SpdBtnVerify", "Verification1"}, [this] { RunUnitCommand(UnitCommand::Verify); });
  on({"SpdBtnWrtOPB", "WriteOptionByte1"}, [this] { RunUnitCommand(UnitCommand::WriteOption); });
  on({"WriteEepDataMemory1"}, [this] { RunUnitCommand(UnitCommand::WriteEep); });
  on({"ReadMainMemory1", "ReadChipData"}, [this] { RunReadCommand(ChipRead::MainMemory); });
  on({"ReadEEPMemory1"}, [this] { RunReadCommand(ChipRead::EepMemory); });
  on({"ReadOptionByte1"}, [this] { RunReadCommand(ChipRead::OptionSetting); });
  on({"ReadChipCheckSum1"}, [this] { RunReadCommand(ChipRead::CheckSum); });
  on({"ReadChipInformation1"}, [this] { RunReadCommand(ChipRead::ChipInformation); });
  on({"ReadSpecificAddress1"}, [this] { RunReadCommand(ChipRead::SpecificAddress); });
}

// ---- life cycle ---------------------------------------------------------------------------------------

void MainWindowModel::FormShow(const std::vector<std::string>& commandLine) {
  // The settings pages open on the third page (index 2).
  PageControlSet.activePage = 2;
  Log.Line();
  // One unit until the station has started; the gauges are laid out again after station.start().
  Ops.unitCount = 1;
  // Log settings are read before the log starts, since they choose its file; unreadable ones fall
  // back to the defaults with a message.
  if (const auto why = LogCfgForm.ReadLogSettings())
    Log.MainMessage(*why + ". The default log settings apply.");
  startLog();
  // Stale temporaries are removed only after the log has started, so each removal is recorded.
  removeStaleTemporaries();

  // The chip side (default parameters, images all 0xFF), the channels and the port list are the
  // station's; no chip shown.
  HexViewer.Clear();
  EEPDataView.Clear();
  CfgDataView.Clear();
  MCUNameEdit.text = kMcuNameStartText;
  TabSheetEEP.visible = false;
  PanelPOLY.visible = false;
  // Default times before any settings apply: 100 for VDD and reset, 510 for insert and remove.
  SpinEditVddTim.value = SpinEditPWDTim.value = 100;
  SpinEditIn.value = SpinEditOut.value = 510;
  station.start();
  LayoutGauges(Ops.unitCount);
  Log.MainMessage("Hello TarvelGenX User! ------ ");

  // A missing-firmware note goes to onMissingFirmwareNote when a front end set one, else to a
  // plain dialog.
  if (const std::string missing = station.readFirmwareFile(); !missing.empty()) {
    if (onMissingFirmwareNote)
      onMissingFirmwareNote(missing);
    else
      Dialogs.plain(missing);
  }

  // Any command-line argument turns on unattended mode: the first is the project path, and a
  // second that reads OFF in any case ends the program after the download (NoRestartMode).
  if (!commandLine.empty()) {
    // The count restarts so that Timer1 counts only this run's downloads.
    Ops.downloadCount = 0;
    UnattendedMode = true;
    ProjectPath = commandLine[0];
    if (commandLine.size() > 1) {
      std::string word = commandLine[1];
      for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      NoRestartMode = word == "OFF";
      Ops.noRestart = NoRestartMode;
    }
    // The manual command and file buttons are hidden during an unattended run.
    for (Control* c : std::initializer_list<Control*>{&SpdBtnWrtOPB, &AutoSpdBtn, &SpdBtnBlankChk, &SpdBtnErase,
                                                      &SpdBtnProg, &SpdBtnVerify, &SpdBtnOpen, &SpdBtnLoadMore})
      c->visible = false;
  }
  // The first tick of the 100 ms timer runs the device search.
  SearchPending = true;
  Loop.setTimerEnabled(Timer2, true);
  FlushLog();  // a log that cannot be written is told at start-up
}

void MainWindowModel::startLog() {
  // Runs once: FormShow and Close both call it, so a window closed without being shown still
  // chooses a log target; no target disables the file and the log is told its lines are not kept.
  if (logStarted_) return;
  logStarted_ = true;
  if (auto target = LogCfgForm.LogTarget(std::time(nullptr)))
    LogFile.start(std::move(*target));
  else
    LogFile.disable();
  Log.setKeptInFile(LogFile.active());
}

void MainWindowModel::FlushLog() {
  // On a write error the text is kept for the log settings dialog, the log is told it no longer
  // keeps a file, and the user gets the error in the main messages and a plain dialog.
  LogFile.flush(true);
  const auto error = LogFile.takeError();
  if (!error) return;
  LogCfgForm.lastWriteError = *error;
  Log.setKeptInFile(false);
  Log.MainMessage(*error);
  Dialogs.plain(kLogFileErrorText);
}

void MainWindowModel::removeStaleTemporaries() {
  // Temporary files of saves that a killed run left behind; one changed in the last minute may be
  // another running program's.
  constexpr std::chrono::seconds kMinAge(60);
  // Each directory has its own test of which names count: the program directory only the program's
  // own kept files, the log directory only its log files.
  for (const auto& dir : {std::make_pair(ProgramDir, &EarlierSettingsTemporary),
                          std::make_pair(ProgramDir / kLogDirectory, &EarlierLogTemporary)})
    for (const std::filesystem::path& name : RemoveStaleTemporaries(dir.first, kMinAge, dir.second))
      Log.MainMessage(Format("Removed \"%s\", left behind by a save that did not finish.", name.string()));
}

void MainWindowModel::SearchPortList() { station.listPorts(); }

void MainWindowModel::portsListed(const PortSearchResult& r) {
  ComboBoxCOM.items = r.ports;
  // Selects the last port listed, or none (-1) when the list is empty.
  ComboBoxCOM.itemIndex = r.ports.empty() ? -1 : static_cast<int>(r.ports.size()) - 1;
  ComboBoxCOM.text = r.shownText;
}

void MainWindowModel::LayoutGauges(int units) {
  // E.g. 6 units show eight gauges with tops from 331 to 466, and the other two are hidden with
  // top -1.
  const GaugeLayout layout = LayoutFor(units);
  for (int i = 0; i < kMaxUnits; ++i) {
    GaugeControl& g = Gauges[static_cast<size_t>(i)];
    g.visible = i < layout.shown;
    g.top = i < layout.shown ? layout.tops[static_cast<size_t>(i)] : -1;
    // The counts sit beside their gauge.
    UnitCounts[static_cast<size_t>(i)].visible = g.visible;
    UnitCounts[static_cast<size_t>(i)].top = g.top;
  }
  InfoMemo.height = layout.memoHeight;
}

void MainWindowModel::Close() {
  // Runs once. Held parts are counted and running operations interrupted before the ports close,
  // and the log is flushed and closed after them, so their last lines reach the file; onClose
  // tells the front end last.
  if (Closed) return;
  Closed = true;
  Ops.CountHeldParts();
  station.interruptRunning("interrupted: the program closed");
  Ops.CloseAllPorts();  // the ports close before the log is finished
  startLog();           // a window closed without being shown still leaves its log
  FlushLog();
  LogFile.close();
  Log.setKeptInFile(false);
  if (onClose) onClose();
}

// Does nothing after Close. The running list is built before interruptRunning, so it names each
// channel busy when the signal came, numbered from C1, with its operation's name (or "operation"
// when none is set) and its phase when that has a name.
void MainWindowModel::CloseBySignal(int signal) {
  if (Closed) return;
  std::string running;
  for (int i = 0; i < kChannelCount; ++i) {
    const ProgrammerChannel& c = Ops.channel(i);
    if (!c.busy) continue;
    if (!running.empty()) running += ", ";
    running += Format("C%d %s", i + 1,
                      c.operation == UnitOperation::None ? "operation" : OperationName(c.operation));
    if (const std::string_view phase = PhaseName(c.state); !phase.empty()) running += Format(" (%s)", phase);
  }
  // Each operation cut short ends with its own line first; the run's last line names them all.
  station.interruptRunning(Format("interrupted by %s", SignalName(signal)));
  if (running.empty())
    Log.MainMessage(Format("Run ended by signal %s while no operation was running.", SignalName(signal)));
  else
    Log.MainMessage(Format("Run ended by signal %s while running: %s.", SignalName(signal), running));
  // Close does the rest; a second signal after closing does nothing.
  Close();
}

// ---- chip selection -----------------------------------------------------------------------------------

void MainWindowModel::DevButtonClick() {
  // Whatever button closed the dialog, the flash size is copied and the station is told the chip
  // was confirmed; only OK clears the units' failure marks.
  ChipDialog form(Chip, Image->OptionData);
  const Button answer = Dialogs.showModal(form);
  Chip.ChipFlashSizeKB = Chip.FlashSizeKB;
  station.chipConfirmed();
  if (answer == Button::OK) ClearFailureMarks();
}

void MainWindowModel::serialShown(uint32_t serial) {
  // Decimal when ChkBoxSNDP is checked, else eight hex digits: 255 shows as 255 or as 0x000000ff.
  SNEdit1.text = ChkBoxSNDP.checked ? Format("%u", serial) : Format("0x%0.8x", serial);
}

void MainWindowModel::ConfirmChip(const ChipDescriptor& chip) { station.selectChip(chip); }

void MainWindowModel::chipChanged() {
  // Goes through MCUNameEditChange as if the name had been edited, so the views clear and the
  // family's setup applies.
  MCUNameEdit.text = Chip.ChipName;
  MCUNameEditChange();
}

void MainWindowModel::MCUNameEditChange() {
  // Nothing happens until a chip is selected; FamilySetup's changes go through ApplyChanges, so a
  // name among them that is no control throws.
  if (!Chip.ChipSelected) return;
  HexViewer.Clear();
  EEPDataView.Clear();
  CfgDataView.Clear();
  ApplyChanges(FamilySetup(Chip));
}

void MainWindowModel::BtnOptionCfgClick() { station.editOptionBytes(CheckBoxOpt.checked); }

void MainWindowModel::ShowOptionData1Click() { station.showOptionData(); }

// ---- files --------------------------------------------------------------------------------------------

void MainWindowModel::fileOpened(const std::string& name, const std::string& shown) {
  ProductEdit.text = name;
  // The third status panel shows the file as the station describes it.
  StatusBar1[2].text = shown;
}

void MainWindowModel::loadApplied(const LoadOutcome& outcome) {
  // Only what the load decided changes: an absent check state or status leaves its controls as
  // they were.
  if (outcome.eepChecked) ChkBoxEEP.checked = *outcome.eepChecked;
  if (outcome.optionChecked) CheckBoxOpt.checked = *outcome.optionChecked;
  if (outcome.status) {
    StatusBar1[0].text = outcome.status->fileSum;
    StatusBar1[1].text = outcome.status->chipSum;
  }
}

void MainWindowModel::projectOpened(const std::string& text) {
  // Unattended runs load the project without a dialog; saves always show theirs.
  if (!UnattendedMode) Dialogs.plain(text);
}

void MainWindowModel::projectSaved(const std::string& text) { Dialogs.plain(text); }

void MainWindowModel::mainLoad(bool clearing) {
  // Open loads with LoadInto::Clearing and Load More with LoadInto::More; both need a chip first,
  // and the file filter is the chip family's.
  if (!Chip.ChipSelected) {
    Dialogs.information(kNoChipSelected);
    return;
  }
  FileDialog dialog = OpenDialog("OpenDialog1", ProfileOf(Chip).mainFileFilter);
  const auto answer = Dialogs.fileDialog(dialog);
  if (!answer) return;
  ShowRefusal(station.loadFile(answer->path, clearing ? LoadInto::Clearing : LoadInto::More));
}

void MainWindowModel::SpdBtnOpenClick() { mainLoad(true); }
void MainWindowModel::SpdBtnLoadMoreClick() { mainLoad(false); }

void MainWindowModel::LoadEepDataFile1Click() {
  if (!Chip.ChipSelected) {
    Dialogs.information(kNoChipSelected);
    return;
  }
  // The EEP load needs a chip; the boot load below does not ask for one.
  const auto answer = Dialogs.fileDialog(OpenDialog("OpenDialogOTP", kOtpFilter));
  if (!answer) return;
  ShowRefusal(station.loadFile(answer->path, LoadInto::Eep));
}

void MainWindowModel::BitBtnLdBSLClick() {
  const auto answer = Dialogs.fileDialog(OpenDialog("OpenDialogOTP", kOtpFilter));
  if (!answer) return;
  ShowRefusal(station.loadFile(answer->path, LoadInto::Boot));
}

void MainWindowModel::SaveFile1Click() {
  // Nothing to save until an object file is loaded; the EEP save below has no such check.
  if (!ObjectFileLoaded) return;
  const auto answer = Dialogs.fileDialog(SaveDialog1());
  if (!answer) return;
  // The filter index picks the format from SaveDialog1's filter list.
  station.saveFlash(answer->path, answer->filterIndex);
}

void MainWindowModel::SaveEepDatatoFile1Click() {
  const auto answer = Dialogs.fileDialog(SaveDialog1());
  if (!answer) return;
  station.saveEep(answer->path);
}

void MainWindowModel::ConfigLogFile1Click() {
  Dialogs.showModal(LogCfgForm);
  LogCfgForm.WriteLogSettings();  // however the dialog was closed
}

void MainWindowModel::About1Click() { Dialogs.showModal(AboutForm); }

// ---- small handlers -----------------------------------------------------------------------------------

void MainWindowModel::ClearInformation1Click() { Log.Clear(); }

// Only a non-empty selection replaces the clipboard.
void MainWindowModel::CopyInformation1Click(std::string_view selectedText) {
  if (!selectedText.empty()) Clipboard = selectedText;
}

void MainWindowModel::ChkBoxAutoClick() { followCheckBoxes(); }

void MainWindowModel::CheckBoxCtrlClick() { followCheckBoxes(); }

void MainWindowModel::ChkBoxSNDPClick() {
  // Reads the value StrToInt takes from the text and writes it again in the base the box now asks
  // for, as serialShown does.
  const uint32_t v = static_cast<uint32_t>(StrToInt(SNEdit1.text));
  SNEdit1.text = ChkBoxSNDP.checked ? Format("%u", v) : Format("0x%0.8x", v);
}

void MainWindowModel::CheckBoxSNClick() { followCheckBoxes(); }

// ---- views --------------------------------------------------------------------------------------------

void MainWindowModel::ShowFlashView() {
  // Marks an object file as loaded, which SaveFile1 and the serial-number dialog require, then
  // shows the flash.
  ObjectFileLoaded = true;
  showFlash();
}

void MainWindowModel::showFlash() {
  // Rows are ceil(bytes / 16), computed in 64 bits: FlashStart 0 and FlashEnd 0x7FFF give 32768
  // bytes and 2048 rows; an end below the start gives 0 rows.
  const int64_t bytes = static_cast<int64_t>(Chip.FlashEnd) - Chip.FlashStart + 1;
  HexViewer.ShowLinear(Image->FlashImage, Chip.FlashStart, 0, bytes > 0 ? static_cast<int>((bytes + 15) / 16) : 0);
}

void MainWindowModel::ShowEepView() { station.refreshEepView(); }

void MainWindowModel::showEep(bool eepHoldsData) {
  TabSheetEEP.visible = true;
  // EEP rows truncate: 256 bytes give 16 rows, 250 give 15.
  EEPDataView.ShowLinear(Image->EepImage, Chip.EepStart, 0, Chip.EepSize / 16);
  ChkBoxEEP.checked = eepHoldsData;
}

void MainWindowModel::ShowOptionView() {
  TabSheetCfg.visible = true;
  const int fixedRows = ProfileOf(Chip).optionViewRows;
  // A family's fixed row count wins; otherwise ceil(PageSize / 16), e.g. a page of 512 gives 32
  // rows.
  const int rows = fixedRows != 0 ? fixedRows : (Chip.PageSize + 15) / 16;
  CfgDataView.ShowLinear(Image->OptionData, 0, 0, rows);
}

void MainWindowModel::ShowKf32ConfigView() {
  TabSheetCfg.visible = true;
  // The option box is checked when either config byte is non-zero.
  CheckBoxOpt.checked = Chip.ConfigByte0 != 0 || Chip.ConfigByte1 != 0;
  auto& o = Image->OptionData;
  // Moves the 32-byte blocks at offsets 1024 and 2048 down to 32 and 64, right behind the first 32
  // bytes; this rewrites the image's option data, which must hold at least 2080 bytes.
  std::copy(o.begin() + 1024, o.begin() + 1056, o.begin() + 32);
  std::copy(o.begin() + 2048, o.begin() + 2080, o.begin() + 64);
  CfgDataView.ShowKf32Blocks(o);
}

void MainWindowModel::ShowFileSummary() {
  // The summary goes to the log; the first two status panels get the file's and the chip's sums.
  const StatusTexts status = WriteLoadSummary(Log, *Image, SummaryWindowsOf(Chip));
  StatusBar1[0].text = status.fileSum;
  StatusBar1[1].text = status.chipSum;
}

// ---- part counts --------------------------------------------------------------------------------------

void MainWindowModel::onStationEvent(const StationEvent& e) {
  // Only Counts events for a unit in 0..kMaxUnits-1 change the window; others are ignored.
  const auto* counts = e.get<StationEvent::Counts>();
  if (!counts || counts->unit < 0 || counts->unit >= kMaxUnits) return;
  UnitCountControl& shown = UnitCounts[static_cast<size_t>(counts->unit)];
  shown.ok = counts->count.ok;
  shown.ng = counts->count.ng;
  shown.failed = counts->count.marked;
  shown.text = CountText(shown.ok, shown.ng);
  // Totals come from the station's counts of all units, not from the shown controls: e.g. 2 OK and
  // 1 NG read "OK 2  NG 1  Yield 66.7 %".
  const PartCount totals = station.counts().totals();
  LabelTotals.text = CountText(totals.ok, totals.ng) + "  Yield " + YieldText(totals.ok, totals.ng);
  // The front end hears which unit's counts changed after the controls already show them.
  if (onCountsChanged) onCountsChanged(counts->unit);
}

GaugeColour MainWindowModel::GaugeColourShown(int unit) const {
  // A unit out of range shows blue; a unit's failure mark shows red whatever its gauge's colour.
  if (unit < 0 || unit >= kMaxUnits) return GaugeColour::Blue;
  const size_t i = static_cast<size_t>(unit);
  return UnitCounts[i].failed ? GaugeColour::Red : Gauges[i].colour;
}

void MainWindowModel::RefreshFlashRows(uint32_t address) {
  // The row counts from the start of flash: FlashStart 0x08000000 and address 0x08000025 give row
  // 2, and two rows from there are redrawn.
  const int row = static_cast<int>((address - Chip.FlashStart) / 16);
  if (onViewRowsChanged) onViewRowsChanged(HexViewer, row, 2);
}

}  // namespace tarvel
