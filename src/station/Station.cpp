#include "station/Station.h"

#include <algorithm>
#include <ctime>
#include <span>

#include "base/Files.h"
#include "base/Format.h"
#include "base/Sha256.h"
#include "chips/ChipDialog.h"
#include "chips/FamilyProfile.h"
#include "chips/OptionDialogKf32.h"
#include "image/IntelHex.h"
#include "image/LoadSummary.h"
#include "image/RawBinary.h"
#include "image/SRecord.h"
#include "link/CommPort.h"
#include "link/DeviceWatch.h"
#include "records/PostgresRecordStore.h"
#include "records/RecordKeeper.h"
#include "records/RecordSettings.h"
#include "records/RecordWriter.h"

namespace tarvel {
namespace {

// What the window's chip name shows before any chip is chosen: no chip name is this.
constexpr const char* kNoChipShown = "\x01";

constexpr const char* kNoChipSelected = "请先选择芯片型号！";
constexpr const char* kChooseChip = "请选择并确认芯片型号！";
constexpr const char* kLoadFile = "请加载目标文件！";
constexpr const char* kConnectUnit = "请连接好设备！";
constexpr const char* kNoDevice = "No Device is Connected!";
constexpr const char* kBusyText = "the units are busy; nothing was started (wait for the running job to end)";

// The search's own timer: how long it waits for answers once the requests are out, and how long after
// the upgrades it started before it searches again; at most this many searches follow upgrades.
constexpr std::chrono::milliseconds kSearchTick{100};
constexpr int kAnswerTicks = 15;
constexpr int kPauseTicks = 5;
constexpr int kSearchRoundsAfterUpgrades = 3;

bool NeedsFile(UnitCommand command) {
  return command != UnitCommand::BlankCheck && command != UnitCommand::Erase && command != UnitCommand::WriteOption;
}

Outcome Refused(const Refusal& r) { return Outcome::Refused(r.reason, r.box, r.text); }

}  // namespace

Station::Station(EventLoop& loop, DialogService& dialogs, std::filesystem::path programDir, InfoLog::Clock clock,
                 UnitOperations::PortFactory ports)
    : Loop(loop),
      Dialogs(dialogs),
      ProgramDir(std::move(programDir)),
      Log(std::move(clock)),
      Ops(loop, Log, dialogs, Chip, *Image, Random,
          ports ? std::move(ports) : UnitOperations::PortFactory([](EventLoop& l) { return MakeUnitPort(l); })) {
  PortPlaces.programDir = ProgramDir;
  Caller = ProcessUserName();
  Ops.onInfoPanel = [this](const std::string& text) {
    if (view_) view_->infoPanel(text);
  };
  Ops.searchPorts = [this] {
    listPorts();
    // A search assigns the channels afresh.
    for (size_t i = 0; i < places_.size(); ++i)
      places_[i] = i < ports_.size() && static_cast<int>(i) < Ops.unitCount ? PlaceOfPort(PortPlaces, ports_[i]) : UnitPlace{};
    plugSearches_.fill(0);
    return ports_;
  };
  Ops.serialStore = &SerialNumbers;
  Ops.onSerialChanged = [this](uint32_t serial) {
    if (view_) view_->serialShown(serial);
  };
  Ops.onFlashRowsChanged = [this](uint32_t address) {
    if (view_) view_->flashRowsChanged(address);
  };
  Ops.onFlashRead = [this] {
    ObjectFileLoaded = true;
    if (view_) view_->showFlash();
  };
  Ops.onEepRead = [this] { refreshEepView(); };
  Ops.onOptionRead = [this](int ch, std::span<const uint8_t> payload) { ReportOptionBytes(Chip, ch, payload, Log); };
  Ops.onFirmwareUpgradeNeeded = [this](int ch) {
    if (Ops.firmware.valid) {
      Ops.StartFirmwareUpgrade(ch);
      return;
    }
    // Without a usable firmware file the unit cannot be brought up to date; say so rather than drop it.
    Ops.ChannelMessage(ch, "This unit needs a firmware upgrade, but there is no valid firmware file.");
  };
  unitSubscription_ = Ops.events.subscribe([this](const UnitEvent& e) { onUnitEvent(e); });
  // Before any timer of a front end, so that the units' watchdogs run first in every round.
  tickTimer_ = Loop.addTimer(std::chrono::milliseconds(10), [this] { Ops.Tick(); });
  searchTimer_ = Loop.addTimer(kSearchTick, [this] { followSearch(); });
  Loop.setTimerEnabled(searchTimer_, false);
}

Station::~Station() {
  deviceWatch_.reset();
  *alive_ = false;
  Loop.removeTimer(searchTimer_);
  Loop.removeTimer(tickTimer_);
  Ops.events.unsubscribe(unitSubscription_);
  Ops.CloseAllPorts();
  // Records still queued are written; their results have nobody left to be told.
  recordKeeper_.reset();
  recordWriter_.reset();
}

// ---- start-up ---------------------------------------------------------------------------------------------

void Station::start() {
  // The chip side: default parameters, images all 0xFF, no chip shown.
  Chip = StartupChipSettings();
  shownChip_ = kNoChipShown;
  Image->FillForStartup();
  Ops.unitCount = 1;
  for (int i = 0; i < kChannelCount; ++i) {
    ProgrammerChannel& c = Ops.channel(i);
    c.state = OperationState::Idle;
    c.busy = c.connected = false;
    c.okCount = c.ngCount = 0;
  }
  Ops.foundCount = Ops.downloadCount = 0;
  listPorts();
  Chip.VendorIndex = 0;

  std::error_code ec;
  std::filesystem::remove(ProgramDir / kResultFile, ec);
}

std::string Station::readFirmwareFile() {
  const std::filesystem::path firmware = ProgramDir / kFirmwareFile;
  FirmwareFileValid = false;
  Ops.firmware = {};
  Ops.firmwareVersion.clear();
  if (!std::filesystem::exists(firmware)) {
    Log.MainMessage("File of \"" + firmware.string() + "\" not Found!");
    return "文件\"" + firmware.string() + "\"没有找到，请确认！";
  }
  try {
    Ops.firmware = ReadFirmwareFile(firmware);
  } catch (const std::exception& e) {
    Ops.firmware.reason = e.what();
  }
  FirmwareFileValid = Ops.firmware.valid;
  if (FirmwareFileValid)
    Ops.firmwareVersion = Ops.firmware.version;
  else
    Log.MainMessage("Firmware file \"" + firmware.string() + "\" is not valid: " + Ops.firmware.reason);
  return {};
}

// ---- the chip ---------------------------------------------------------------------------------------------

void Station::selectChip(const ChipDescriptor& chip) {
  SelectChip(Chip, Image->OptionData, chip);  // also keeps the chip's full flash size for the used-size scan
  chipConfirmed();
  clearFailureMarks();
}

void Station::chipConfirmed() {
  // A new name clears the views and runs the family set-up, once; the image is no longer the chip's.
  if (Chip.ChipName == shownChip_) return;
  shownChip_ = Chip.ChipName;
  if (view_) view_->chipChanged();
  if (!Chip.ChipSelected) return;
  ObjectFileLoaded = false;
  Log.MainMessage(Format("Chip \"%s\" has been selected!", Chip.ChipName));
}

// ---- files ------------------------------------------------------------------------------------------------

uint8_t Station::blankFill() const {
  const WindowSettings w = view_ ? view_->captureSettings() : WindowSettings{};
  return w.blankFillIndex == 0 ? 0x00 : 0xFF;
}

LoadContext Station::loadContext() {
  return LoadContext{Chip, *Image, Dialogs, Log, [this] {
                       if (view_) view_->askBinOffset();
                     }};
}

Outcome Station::loadFile(const std::filesystem::path& path, LoadInto into) {
  const bool boot = into == LoadInto::Boot;
  if (!boot && !Chip.ChipSelected) return Outcome::Refused(RefusalReason::NoChip, BoxKind::Information, kNoChipSelected);
  const bool clearing = into == LoadInto::Clearing;
  const bool main = clearing || into == LoadInto::More;
  // Refuse before anything changes, so that the log never says a file was loaded that was not. Only the
  // clearing load of a sectioned-firmware family reads any file; the others go by the extension.
  const bool sectioned = clearing && ProfileOf(Chip).loadsSectionedFirmware;
  if (main && !sectioned && !HasObjectFileExtension(path))
    return Outcome::Refused(RefusalReason::BadInput, BoxKind::Error, NoObjectFileReaderText(path));
  if (const auto why = WhyUnreadable(path, kObjectFileKind))
    return Outcome::Refused(RefusalReason::BadInput, BoxKind::Error, *why);
  std::string sha256;
  if (!boot) {
    try {
      sha256 = Sha256Hex(ReadRegularFile(path, kObjectFileKind));
    } catch (const FileError& e) {
      return Outcome::Refused(RefusalReason::BadInput, BoxKind::Error, e.what());
    }
  }
  LoadContext ctx = loadContext();
  lastLoad_ = LoadOutcome{};
  switch (into) {
    case LoadInto::Clearing:
    case LoadInto::More:
      Log.MainMessage(Format("File \"%s\" has been loaded!", path.string()));
      LoadedProject.clear();
      LoadedProjectSha256.clear();
      clearFailureMarks();
      if (clearing) {
        Image->BlankValue = blankFill();
        Image->Clear(Image->BlankValue);
        // Statistics of an earlier file must not show up in this file's summary.
        Image->ResetLoadStatistics();
        ObjectFileName = path.filename().string();
        LoadedFiles.clear();
        BadLinesKept = 0;
        if (view_) view_->fileOpened(ObjectFileName, path.string());
      }
      ObjectFileLoaded = true;
      lastLoad_ = sectioned ? LoadImotionFirmware(path, ctx) : LoadObjectFile(path, ctx);
      applyLoad(lastLoad_);
      break;
    case LoadInto::Eep: {
      Image->BlankValue = blankFill();
      Image->EepImage.fill(Image->BlankValue);
      Log.MainMessage(Format("EEP Data file of \"%s\" hasn been loaded.", path.string()));
      lastLoad_ = LoadEepDataFile(path, ctx);
      applyLoad(lastLoad_);
      break;
    }
    case LoadInto::Boot:
      Log.MainMessage(Format("File \"%s\" has been loaded!", path.string()));
      LoadBootData(path, ctx);
      break;
  }
  if (lastLoad_.stopped) {
    // Nothing may be programmed from part of a file.
    Log.MainMessage(Format("The load of \"%s\" was stopped: no object file is loaded.", path.string()));
    dropImage();
    return Outcome::Refused(RefusalReason::Cancelled, BoxKind::Information, "");
  }
  if (!boot) {
    LoadedFiles.push_back({path.filename().string(), sha256});
    BadLinesKept += lastLoad_.badLinesKept;
  }
  return Outcome::Started();
}

void Station::dropImage() {
  Image->BlankValue = blankFill();
  Image->Clear(Image->BlankValue);
  Image->ResetLoadStatistics();
  ObjectFileLoaded = false;
  ObjectFileName.clear();
  LoadedFiles.clear();
  BadLinesKept = 0;
  LoadedProject.clear();
  LoadedProjectSha256.clear();
  if (view_) {
    view_->fileOpened("", "");
    view_->showFlash();
    view_->showEep(false);
  }
}

void Station::saveFlash(const std::filesystem::path& path, int filterIndex) {
  const std::span<const uint8_t> flash(Image->FlashImage);
  switch (filterIndex) {
    case 2:
      WriteHexFile(path, flash, Chip.FlashStart, Chip.FlashStart, Chip.FlashEnd);
      break;
    case 3:
      WriteSRecordFile(path, flash, Chip.FlashStart, Chip.FlashStart, Chip.FlashEnd);
      break;
    default:
      WriteBinaryFile(path, flash, 0, static_cast<int64_t>(Chip.FlashEnd) - Chip.FlashStart);
      break;
  }
}

void Station::saveEep(const std::filesystem::path& path) {
  WriteBinaryFile(path, Image->EepImage, 0, static_cast<int64_t>(Chip.EepSize) - 1);
}

void Station::applyLoad(const LoadOutcome& outcome) {
  if (view_) view_->loadApplied(outcome);
  if (outcome.refreshFlashView) {
    ObjectFileLoaded = true;
    if (view_) view_->showFlash();
  }
  if (outcome.refreshEepView) refreshEepView();
  if (outcome.showKf32Config) {
    if (view_) view_->showKf32Config();
    DecodeKf32Config(Chip, Image->OptionData, Log);
  }
  if (outcome.refreshOptionView && view_) view_->showOption();
}

void Station::refreshEepView() {
  Image->UpdateEepChecksums(Chip.EepSize);
  Log.Line();
  Log.MainMessage(Format("EEP Data CRC/ACC CheckSum = 0x%0.4x/0x%0.4x", Image->EepCrc16, Image->EepAcc16));
  const uint8_t blank = blankFill();
  const auto eep = std::span<const uint8_t>(Image->EepImage).first(std::min<size_t>(Chip.EepSize, kEepImageSize));
  const bool holdsData = std::any_of(eep.begin(), eep.end(), [blank](uint8_t b) { return b != blank; });
  if (view_) view_->showEep(holdsData);
}

Outcome Station::loadProject(const std::filesystem::path& path, int* result) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  Log.MainMessage(Format(kProjectLoadLogFormat, path.string()) + date);
  ProjectLoad load = LoadProject(path);
  for (const std::string& note : load.Notes) Log.MainMessage(note);
  Log.MainMessage(load.Text);
  if (view_) view_->projectOpened(load.Text);
  if (result) *result = load.Result;
  if (load.Result != kProjectOk) return Outcome::Refused(RefusalReason::BadInput, BoxKind::Plain, load.Text);
  clearFailureMarks();

  const ProjectData& data = load.Data;
  ObjectFileLoaded = true;
  LoadedProject = path.filename().string();
  LoadedFiles.clear();
  BadLinesKept = 0;
  try {
    LoadedProjectSha256 = Sha256Hex(ReadRegularFile(path, kProjectFileKind));
  } catch (const FileError&) {
    LoadedProjectSha256.clear();  // gone since it was read: the records name the project without it
  }
  // The chip of the project as its family derives it, then everything the project stored over it; the
  // family set-up once, for the chip as the project has it; then the project's settings in the window.
  if (auto entry = FindStoredChip(data.ChipName, data.VendorIndex))
    SelectChip(Chip, Image->OptionData, entry->chip);
  ApplyProjectData(data, Chip, *Image);
  const ProjectWindowValues values = RestoreFromConfigBlock(data.ConfigurationBlock, Chip, *Image);
  Chip.ImageOffset = Chip.FlashStart;
  Chip.ChipFlashSizeKB = Chip.FlashSizeKB;
  chipConfirmed();
  WriteLoadSummary(Log, *Image, SummaryWindowsOf(Chip));
  ObjectFileLoaded = true;
  if (view_) view_->showFlash();
  if (Chip.EepSize > 0) refreshEepView();
  ObjectFileName = data.ObjectFileName;
  if (view_) view_->fileOpened(ObjectFileName, ObjectFileName);

  // The run time is not in a project: the window shows the one the units got last.
  WindowSettings base = view_ ? view_->captureSettings() : WindowSettings{};
  base.runTime = Ops.settings.RunTime / 10 * 10;
  const ProjectSettings project = SettingsAfterLoad(Chip, values, data, std::move(base));
  Chip.BlankValueIsZero = project.blankValueIsZero;
  if (view_) view_->applySettings(project.window);
  // The same checksum form as after loading the file itself.
  LoadOutcome shown;
  shown.status = ChecksumTexts(*Image);
  if (view_) view_->loadApplied(shown);
  // What the units get next: the project's settings, as if the window had just captured them.
  ApplyWindowSettings(view_ ? view_->captureSettings() : project.window, Chip, *Image, Ops.settings);
  return Outcome::Started();
}

std::optional<Refusal> Station::projectSaveRefusal() const {
  if (!Chip.ChipSelected) return Refusal{RefusalReason::NoChip, BoxKind::Information, "未选择芯片型号！"};
  if (!ObjectFileLoaded) return Refusal{RefusalReason::NoFile, BoxKind::Information, "未加载目标文件！"};
  return std::nullopt;
}

Outcome Station::saveProject(const std::filesystem::path& path) {
  if (const auto refusal = projectSaveRefusal()) return Refused(*refusal);
  const WindowSettings settings = view_ ? view_->captureSettings() : WindowSettings{};
  ApplyWindowSettings(settings, Chip, *Image, Ops.settings);
  ProjectSetup setup;
  setup.ObjectFileName = ObjectFileName;
  setup.BlankFillIndex = static_cast<uint8_t>(settings.blankFillIndex);
  setup.UnitCount = Ops.unitCount;
  const ProjectData data = CollectProjectData(Chip, *Image, Ops.settings, setup, Random);
  for (const std::string& note : SaveProject(path, data, Random)) Log.MainMessage(note);
  const std::string text = std::string(kProjectCreatedText) + path.string();
  if (view_) view_->projectSaved(text);
  Log.MainMessage(text);
  return Outcome::Started();
}

void Station::showOptionData() {
  const int listed = ProfileOf(Chip).listedOptionRows;
  if (!Chip.ChipSelected || listed == 0) return;
  Log.Line();
  Log.Line("> Chip Option Data as Below: ");
  const int rows = listed == FamilyProfile::kPageRows ? Chip.PageSize / 16 : listed;
  for (int r = 0; r < rows; ++r) {
    std::string line = Format("  0x%0.2x :", r * 16);
    for (int i = 0; i < 16; ++i) line += Format(" %0.2x", Image->OptionData[static_cast<size_t>(r * 16 + i)]);
    Log.Line(line);
  }
}

OptionDialogResult Station::editOptionBytes(bool optionChecked) {
  const OptionDialogResult r = OpenOptionDialog(Chip, *Image, Dialogs, optionChecked);
  OptionChanged = r.optionChanged;
  if (r.refreshKf32View && view_) view_->showKf32Config();
  Log.Line();
  if (view_) view_->optionChecked(OptionChanged);
  if (r.setsOptionEnabled) Ops.settings.OptionEnabled = OptionChanged;
  if (ProfileOf(Chip).showsReadProtection)
    Log.MainMessage(Image->OptionData[1] == 0x96 ? "芯片没有设置加密（可读）！" : "芯片已设置加密（不可读）！");
  Log.MainMessage(Format("Config Data Set is : 0x%0.2x%0.2x.", Chip.ConfigByte1, Chip.ConfigByte0));
  if (r.refreshOptionView && view_) view_->showOption();
  return r;
}

std::string Station::imageChecksumsText() const {
  std::string text = Format("flash CRC/ACC 0x%0.4x/0x%0.4x", Image->FlashCrc16, Image->FlashAcc16);
  if (Chip.EepSize > 0) text += Format("; EEP CRC/ACC 0x%0.4x/0x%0.4x", Image->EepCrc16, Image->EepAcc16);
  return text + Format("; ACC32 0x%0.8x", Image->FlashSum);
}

// ---- the units ----------------------------------------------------------------------------------------

PortSearchResult Station::listPorts() {
  PortSearchResult r;
  try {
    r = SearchPorts(PortPlaces);
    ports_ = r.ports;
    std::error_code ec;
    portsFromSettings_ = std::filesystem::exists(ProgramDir / kConnectionSettingsFile, ec);
    Ops.unitCount = r.unitCount;
    if (view_) view_->portsListed(r);
  } catch (const std::exception& e) {
    // A settings file that cannot be read or holds a bad TOTDEV abandons the search; start-up goes on
    // with no units rather than stopping half way.
    ports_.clear();
    Ops.unitCount = 0;
    r = PortSearchResult{};
    r.shownText = kNoPortText;
    if (view_) view_->portsListed(r);
    Dialogs.error(e.what());
  }
  return r;
}

bool Station::busy() const { return Ops.AnyBusy() || searching(); }

int Station::connectedUnits() const {
  int n = 0;
  for (int i = 0; i < std::min(Ops.unitCount, kChannelCount); ++i) n += Ops.channel(i).connected ? 1 : 0;
  return n;
}

std::string Station::noUnitReason() const {
  std::string failures;
  for (int i = 0; i < std::min(Ops.unitCount, kChannelCount); ++i)
    if (const std::string& f = Ops.channel(i).openFailure; !f.empty()) failures += (failures.empty() ? "" : " ") + f;
  return failures.empty() ? "run find first" : "the search could not open the ports: " + failures;
}

std::string Station::noUnitText() const { return "no unit is connected; nothing was started (" + noUnitReason() + ")"; }

Outcome Station::search(StartOn on) {
  if (on == StartOn::WholeStation && busy()) return Outcome::Refused(RefusalReason::Busy, BoxKind::Information, kBusyText);
  searchRounds_ = 0;
  if (WatchDevices) startDeviceWatch();
  startSearch();
  std::vector<int> units;
  for (int i = 0; i < std::min(Ops.unitCount, kChannelCount); ++i) units.push_back(i);
  return Outcome::Started(std::move(units));
}

void Station::startSearch() {
  Ops.SearchDevices();
  searchPhase_ = Ops.searching() ? SearchPhase::Requests : SearchPhase::Idle;
  Loop.setTimerEnabled(searchTimer_, searchPhase_ != SearchPhase::Idle);
}

// The search as a whole: its requests go out, the units answer within a moment, units with older firmware
// are upgraded, and once the upgrades are over (the units restart with their new firmware) the search runs
// again. A unit whose upgrade failed keeps its flag, and no search follows.
void Station::followSearch(bool tick) {
  auto allConnected = [this] {
    for (int i = 0; i < std::min(Ops.unitCount, kChannelCount); ++i)
      if (!Ops.channel(i).connected) return false;
    return true;
  };
  switch (searchPhase_) {
    case SearchPhase::Idle:
      break;
    case SearchPhase::Requests:
      if (Ops.searching()) break;
      searchPhase_ = SearchPhase::Answers;
      searchTicks_ = kAnswerTicks;
      [[fallthrough]];
    case SearchPhase::Answers:
      // A unit of the generic model is connected by its upgrade, not counted.
      if (!allConnected() && (!tick || searchTicks_-- > 0)) break;
      if (!Ops.upgradeStarted) {
        searchPhase_ = SearchPhase::Idle;
        break;
      }
      searchPhase_ = SearchPhase::Upgrades;
      [[fallthrough]];
    case SearchPhase::Upgrades:
      if (Ops.AnyBusy()) break;
      Ops.upgradeStarted = false;
      if (Ops.AnyUpgrading()) {
        searchPhase_ = SearchPhase::Idle;
        break;
      }
      searchPhase_ = searchRounds_ < kSearchRoundsAfterUpgrades ? SearchPhase::Pause : SearchPhase::Idle;
      searchTicks_ = kPauseTicks;
      break;
    case SearchPhase::Pause:
      if (!tick || --searchTicks_ > 0) break;
      ++searchRounds_;
      startSearch();
      return;
  }
  if (searchPhase_ == SearchPhase::Idle) Loop.setTimerEnabled(searchTimer_, false);
}

std::optional<Refusal> Station::commandRefusal(UnitCommand command, StartOn on) const {
  // A command for the whole station waits for the running job; one for the idle units goes to those.
  const bool whole = on == StartOn::WholeStation;
  if (whole && busy()) return Refusal{RefusalReason::Busy, BoxKind::Information, kBusyText};
  if (!records_.failure.empty())
    return Refusal{RefusalReason::RecordsFailing, BoxKind::Error,
                   "Production records cannot be stored:\n" + records_.failure + "\nNo unit is started until they can."};
  if (whole && connectedUnits() == 0) return Refusal{RefusalReason::NoUnit, BoxKind::Information, noUnitText()};
  if (!Chip.ChipSelected) return Refusal{RefusalReason::NoChip, BoxKind::Information, kChooseChip};
  if (NeedsFile(command) && !ObjectFileLoaded) return Refusal{RefusalReason::NoFile, BoxKind::Information, kLoadFile};
  return std::nullopt;
}

Outcome Station::run(UnitCommand command, StartOn on) {
  if (!records_.failure.empty() && !(on == StartOn::WholeStation && busy())) {
    Log.MainMessage("Production records cannot be stored (" + records_.failure + "): no unit is started.");
    return Refused(*commandRefusal(command, on));
  }
  // A KF32 chip's configuration area decides its configuration bytes before a download.
  if (command == UnitCommand::Download && Chip.ChipSelected && ObjectFileLoaded)
    DecodeKf32Config(Chip, Image->OptionData, Log);
  // The window's commands set a line apart in the panel before they look at anything.
  const bool apart = command == UnitCommand::AutoProgram || command == UnitCommand::Download;
  if (apart && on == StartOn::IdleUnits) Log.Line();
  if (const auto refusal = commandRefusal(command, on)) return Refused(*refusal);
  if (apart && on == StartOn::WholeStation) Log.Line();
  FanOutContext context;
  context.chipSelected = Chip.ChipSelected;
  context.fileLoaded = ObjectFileLoaded;
  context.objectFileName = ObjectFileName;
  context.window = view_ ? view_->captureSettings() : WindowSettings{};
  std::vector<int> started;
  const int subscription = Ops.events.subscribe([&](const UnitEvent& e) {
    if (e.is<UnitEvent::Started>()) started.push_back(e.unit);
  });
  std::string why;
  const bool ran = Ops.FanOut(command, context, &why);
  Ops.events.unsubscribe(subscription);
  if (!ran) return Outcome::Refused(RefusalReason::SerialNumbers, BoxKind::Error, why);
  // A download starts its operation in its first step.
  if (command == UnitCommand::Download && started.empty())
    for (int i = 0; i < std::min(Ops.unitCount, kChannelCount); ++i)
      if (Ops.channel(i).busy) started.push_back(i);
  return Outcome::Started(std::move(started));
}

std::optional<Refusal> Station::readRefusal(ChipRead /*command*/) const {
  if (!Chip.ChipSelected) return Refusal{RefusalReason::NoChip, BoxKind::Information, kChooseChip};
  if (!Ops.channel(0).connected) return Refusal{RefusalReason::NoUnit, BoxKind::Information, kConnectUnit};
  return std::nullopt;
}

Outcome Station::read(ChipRead command, uint32_t rangeStart, uint16_t rangeLength) {
  if (!Chip.ChipSelected) return Outcome::Refused(RefusalReason::NoChip, BoxKind::Information, kChooseChip);
  FanOutContext context;
  context.chipSelected = Chip.ChipSelected;
  context.fileLoaded = ObjectFileLoaded;
  context.objectFileName = ObjectFileName;
  context.window = view_ ? view_->captureSettings() : WindowSettings{};
  // Every read but the chip information captures the window's settings once the chip check passed, even
  // when no unit is there to read from.
  if (!Ops.StartRead(command, context, rangeStart, rangeLength))
    return Outcome::Refused(RefusalReason::NoUnit, BoxKind::Information, kConnectUnit);
  return Outcome::Started({0});
}

Outcome Station::offline(StartOn on) {
  if (on == StartOn::WholeStation) {
    if (busy()) return Outcome::Refused(RefusalReason::Busy, BoxKind::Information, kBusyText);
    // Units programming on their own make parts, and their records could not be kept.
    if (!records_.failure.empty())
      return Outcome::Refused(RefusalReason::RecordsFailing, BoxKind::Error,
                              "Production records cannot be stored:\n" + records_.failure + "\nNo unit is started until they can.");
    if (connectedUnits() == 0) return Outcome::Refused(RefusalReason::NoUnit, BoxKind::Information, noUnitText());
  }
  std::vector<int> units;
  for (int i = 0; i < std::min(Ops.unitCount, kChannelCount); ++i)
    if (Ops.channel(i).connected) units.push_back(i);
  ports_.clear();
  if (view_) view_->portsListed(PortSearchResult{{}, static_cast<uint8_t>(Ops.unitCount), {}, {}});
  for (int u : units) startedBy_[static_cast<size_t>(u)] = Caller;
  Ops.StartOffline();
  return Outcome::Started(std::move(units));
}

Outcome Station::upgrade() {
  const std::filesystem::path file = ProgramDir / kFirmwareFile;
  if (!std::filesystem::exists(file)) {
    Ops.firmware.valid = FirmwareFileValid = false;
    return Outcome::Refused(RefusalReason::NoFirmwareFile, BoxKind::Plain, "文件\"" + file.string() + "\"没有找到，请确认！");
  }
  if (!Ops.firmware.valid) return Outcome::Refused(RefusalReason::NoFirmwareFile, BoxKind::Plain, kNoDevice);
  if (Ops.foundCount == 0) return Outcome::Refused(RefusalReason::NoUnit, BoxKind::Plain, kNoDevice);
  // Every unit found, wherever it sits: a unit missing from the search leaves a gap in the channels.
  std::vector<int> units;
  for (int i = 0; i < Ops.unitCount && i < kChannelCount; ++i) {
    if (!Ops.channel(i).connected) continue;
    Ops.channel(i).link.ResetReceive();
    Ops.StartFirmwareUpgrade(i);
    units.push_back(i);
  }
  // The menu's upgrades are not the search's: no search follows them.
  Ops.upgradeStarted = false;
  return Outcome::Started(std::move(units));
}

// ---- units plugged in and out ----------------------------------------------------------------------------

namespace {

// A unit's port appears a moment before udev has finished with it (permissions, by-id names); and a
// unit just plugged in needs a moment before it answers.
constexpr int kPlugSettleMs = 200;
// While a search runs, a unit plugged in waits for it to end.
constexpr int kPlugRetryMs = 300;

}  // namespace

void Station::afterMs(int milliseconds, std::function<void()> task) {
  auto id = std::make_shared<EventLoop::TimerId>(0);
  std::weak_ptr<bool> alive = alive_;
  EventLoop& loop = Loop;
  *id = loop.addTimer(std::chrono::milliseconds(milliseconds), [&loop, id, alive, task = std::move(task)] {
    loop.removeTimer(*id);
    if (const auto a = alive.lock(); a && *a) task();
  });
}

void Station::startDeviceWatch() {
  if (deviceWatchTried_) return;
  deviceWatchTried_ = true;
  std::weak_ptr<bool> alive = alive_;
  try {
    deviceWatch_ = std::make_unique<DeviceWatch>([this, alive](const TtyEvent& e) {
      Loop.post([this, alive, e] {
        if (const auto a = alive.lock(); a && *a) deviceEvent(e);
      });
    });
  } catch (const std::exception& e) {
    Log.MainMessage(std::string("Units plugged in again are not seen: ") + e.what());
  }
}

void Station::deviceEvent(const TtyEvent& e) {
  const TtyDevice& d = e.device;
  if (!e.added) {
    const int ch = ChannelOfRemovedDevice(places_, d);
    if (ch < 0 || ch >= kChannelCount) return;
    ProgrammerChannel& c = Ops.channel(ch);
    if (!c.port->isOpen() && !c.connected) return;
    Log.MainMessage(Format("Device %d unplugged from %s.", ch + 1, d.node));
    Ops.PortGone(ch);
    return;
  }
  std::array<bool, kMaxUnits> connected{};
  for (int i = 0; i < kChannelCount; ++i) connected[static_cast<size_t>(i)] = Ops.channel(i).connected;
  const int ch = ChannelForDevice(places_, d, portsFromSettings_ ? &ports_ : nullptr, connected);
  if (ch < 0 || ch >= kChannelCount) return;
  // A search running opens every port itself; a unit busy on the channel has a port already.
  if (searching()) {
    afterMs(kPlugRetryMs, [this, e] { deviceEvent(e); });
    return;
  }
  if (Ops.channel(ch).connected || Ops.channel(ch).busy) return;
  // A port ConfigKqn.ini names is opened by the name it gives; others by their device node.
  UnitPlace& place = places_[static_cast<size_t>(ch)];
  if (ports_.size() <= static_cast<size_t>(ch)) ports_.resize(static_cast<size_t>(ch) + 1);
  if (!portsFromSettings_ || ports_[static_cast<size_t>(ch)].empty()) ports_[static_cast<size_t>(ch)] = d.node;
  place.port = ports_[static_cast<size_t>(ch)];
  place.node = d.node;
  if (!d.byId.empty()) place.byId = d.byId;
  if (!d.usbSerial.empty()) place.usbSerial = d.usbSerial;
  plugSearches_[static_cast<size_t>(ch)] = 1;
  Log.MainMessage(Format("Device %d plugged in at %s: searching it.", ch + 1, place.port));
  afterMs(kPlugSettleMs, [this, ch] {
    const UnitPlace& p = places_[static_cast<size_t>(ch)];
    if (!Ops.channel(ch).connected && !Ops.channel(ch).busy && !searching()) Ops.SearchOnePort(ch, p.port);
  });
}

// ---- parts ------------------------------------------------------------------------------------------------

void Station::onUnitEvent(const UnitEvent& e) {
  if (e.unit >= 0 && e.unit < kMaxUnits) units_[static_cast<size_t>(e.unit)].follow(e);
  // A job is the caller's from its start: a part operation, or the download the unit then programs
  // parts on its own with. Searches, upgrades and reads make no part and leave it as it was.
  if (const auto* s = e.get<UnitEvent::Started>();
      s && e.unit >= 0 && e.unit < kMaxUnits &&
      (IsPartOperation(s->operation) || s->operation == UnitOperation::Download))
    startedBy_[static_cast<size_t>(e.unit)] = Caller;
  // A unit plugged in and upgraded restarts with its new firmware: it is searched again, as the search
  // does after its upgrades, a few rounds at most.
  if (const auto* f = e.get<UnitEvent::Finished>();
      f && f->result.operation == UnitOperation::Upgrade && f->result.ok && e.unit >= 0 && e.unit < kMaxUnits &&
      searchPhase_ == SearchPhase::Idle && plugSearches_[static_cast<size_t>(e.unit)] > 0 &&
      plugSearches_[static_cast<size_t>(e.unit)] <= kSearchRoundsAfterUpgrades) {
    const int ch = e.unit;
    ++plugSearches_[static_cast<size_t>(ch)];
    afterMs(kPauseTicks * 100, [this, ch] {
      if (!Ops.channel(ch).busy && !searching()) Ops.SearchOnePort(ch, places_[static_cast<size_t>(ch)].port);
    });
  }
  // The search is over as soon as the last unit has answered, not at its next tick; looked at once the
  // answer is handled (an outdated unit's upgrade starts after its Found).
  if (e.is<UnitEvent::Found>() && searchPhase_ != SearchPhase::Idle)
    Loop.post([this] {
      if (searchPhase_ != SearchPhase::Idle) followSearch(false);
    });
  // A part counts as its result comes, unless the production records count it once it is committed.
  if (recordWriter_) return;
  if (const std::optional<bool> ok = PartOutcome(e)) countPart(e.unit, *ok);
}

void Station::publish(StationEvent::Kind kind) {
  events.publish(StationEvent{Ops.eventClock(), std::move(kind)});
}

void Station::countPart(int unit, bool ok) {
  if (!counts_.count(unit, ok)) return;
  publish(StationEvent::Counts{unit, counts_.unit(unit)});
}

void Station::clearFailureMarks() {
  std::array<bool, kMaxUnits> marked{};
  for (int i = 0; i < kMaxUnits; ++i) marked[static_cast<size_t>(i)] = counts_.unit(i).marked;
  if (!counts_.clearMarks()) return;
  for (int i = 0; i < kMaxUnits; ++i)
    if (marked[static_cast<size_t>(i)]) publish(StationEvent::Counts{i, counts_.unit(i)});
}

// ---- production records ---------------------------------------------------------------------------------

void Station::openRecords(const RecordSettings& settings) {
  if (settings.url.empty()) return;
  records_.url = UrlWithoutPassword(settings.url);
  records_.readUrl = settings.url;
  recordWriter_ = std::make_unique<RecordWriter>(
      OpenRecordStore(settings.url, ProgramDir / kRecordsQueueFile), Loop,
      [this](const ProductionRecord& r, const std::string& error) {
        if (error.empty()) {
          ++records_.stored;
          countPart(r.unit - 1, r.ok);
          publish(StationEvent::RecordStored{r.unit - 1, r.id, r.ok});
          return;
        }
        ++records_.lost;
        Log.MainMessage(Format("C%d: production record %s NOT stored: %s", r.unit, r.id, error));
        const bool first = records_.failure.empty();
        if (first) records_.failure = error;
        publish(StationEvent::RecordLost{r.unit - 1, r.id, r.operation, error, first});
      });
  // A database that stops answering and answers again is told in the panel and as an event; the records
  // wait in the local queue meanwhile.
  const auto tellReach = [this](bool reachable, const std::string& why) {
    if (reachable)
      Log.MainMessage(Format("Production records: %s answers again; the waiting records are sent.", records_.url));
    else
      Log.MainMessage(Format("Production records: %s cannot be reached (%s); the records are kept in %s until it "
                             "answers.",
                             records_.url, why, (ProgramDir / kRecordsQueueFile).string()));
    publish(StationEvent::RecordsReach{reachable, records_.url, why});
  };
  // A line's stations share their serial numbers in the same database: each run takes its block there.
  if (IsPostgresUrl(settings.url)) {
    lineNumbers_ = OpenPostgresSerialNumbering(settings.url);
    Ops.serialStore = lineNumbers_.get();
  }
  if (const std::string why = recordWriter_->store().waitingBecause(); !why.empty()) tellReach(false, why);
  recordWriter_->store().setOnReachChanged([this, tellReach](bool reachable, const std::string& why) {
    Loop.post([this, tellReach, reachable, why] {
      if (recordWriter_) tellReach(reachable, why);
    });
  });
  recordKeeper_ = std::make_unique<RecordKeeper>(Ops.events, *recordWriter_, settings.station, [this](int unit) {
    RecordContext c;
    if (unit >= 0 && unit < kMaxUnits) c.startedBy = startedBy_[static_cast<size_t>(unit)];
    c.chip = Chip.ChipName;
    c.project = LoadedProject;
    c.projectSha256 = LoadedProjectSha256;
    c.imageChecksums = imageChecksumsText();
    for (const LoadedFile& f : LoadedFiles) {
      c.file += (c.file.empty() ? "" : " + ") + f.name;
      c.fileSha256 += (c.fileSha256.empty() ? "" : " ") + f.sha256;
    }
    c.badLines = BadLinesKept;
    return c;
  });
}

void Station::recordsFailed(const std::string& why) {
  Log.MainMessage("Production records cannot be stored: " + why);
  if (records_.failure.empty()) records_.failure = why;
}

RecordsState Station::records() const {
  RecordsState s = records_;
  s.waiting = recordWriter_ ? recordWriter_->store().waiting() : 0;
  if (recordWriter_ && s.waiting > 0) s.waitingBecause = recordWriter_->store().waitingBecause();
  return s;
}

void Station::finishRecords() {
  if (!recordWriter_) return;
  recordWriter_->finish();
  recordKeeper_.reset();
}

bool Station::drainRecords(std::chrono::seconds limit) {
  if (!recordWriter_ || recordWriter_->store().waiting() == 0) return true;
  return recordWriter_->store().drain(limit);
}

void Station::closeRecords() {
  Ops.serialStore = &SerialNumbers;
  lineNumbers_.reset();
  if (recordWriter_) recordWriter_->store().setOnReachChanged({});
  recordKeeper_.reset();
  recordWriter_.reset();
}

}  // namespace tarvel
