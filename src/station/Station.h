// The station: what a gang-programming station is for the life of the process, whichever front end drives
// it. It owns the units and their operations, the chip settings, the loaded image and where it came from,
// the project, the serial-number allocation, the part counts, the production records and the event feed,
// and it is the one place that decides whether a command may start: every command returns an Outcome
// (started on these units, or refused and why) instead of showing a box.
//
// Front ends translate. The window model (ui/) sits on the station as its view: it renders what the
// station tells it and turns refusals into the window's boxes; tarvelctl (cli/) turns outcomes into
// lines and exit statuses, the station service (service/) into HTTP answers. Questions a command must ask
// while it runs (a line error in a file, a verify difference) go to the DialogService the front end
// supplies: the window asks its operator, tarvelctl answers from its options, the service's commands
// take the defaults.
//
// Runs on the loop thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/DialogService.h"
#include "base/EventLoop.h"
#include "base/InfoLog.h"
#include "base/RandomSource.h"
#include "chips/Catalogue.h"
#include "chips/ChipSettings.h"
#include "chips/ObjectLoad.h"
#include "chips/OptionBytes.h"
#include "image/MemoryImage.h"
#include "link/PortDiscovery.h"
#include "ops/SerialNumberStore.h"
#include "ops/UnitOperations.h"
#include "project/ProjectFile.h"
#include "station/Outcome.h"
#include "station/PartCounts.h"
#include "station/StationEvents.h"
#include "station/UnitPlaces.h"
#include "station/UnitView.h"

namespace tarvel {

class RecordWriter;
class RecordKeeper;
class DeviceWatch;
struct RecordSettings;

inline constexpr const char* kResultFile = "ResDW.Txt";
inline constexpr const char* kFirmwareFile = "TarvelIMOT.FWR";

// What a front end that shows the station (the window model) is told as the station changes, and what only
// it can give: the settings its controls hold, and the answer to the BIN offset question. Every call comes
// on the loop thread, at the point of the command where the window showed it before (so the panel's lines
// keep their order).
class StationView {
 public:
  virtual ~StationView() = default;
  // The programming settings as the window's controls hold them; settings a project brings, to show there.
  virtual WindowSettings captureSettings() const = 0;
  virtual void applySettings(const WindowSettings& settings) = 0;
  // The chip's name changed (a chip selected, a project loaded): show it, clear the views, apply the
  // family's set-up to the controls. The station has written the "selected" line already.
  virtual void chipChanged() {}
  // The data views show the images afresh.
  virtual void showFlash() {}
  virtual void showEep(bool eepHoldsData) { (void)eepHoldsData; }
  virtual void showOption() {}
  virtual void showKf32Config() {}
  virtual void flashRowsChanged(uint32_t address) { (void)address; }
  // A clearing load or a project gives the image its file: its name (the product name) and the path the
  // status bar shows.
  virtual void fileOpened(const std::string& name, const std::string& shown) { (void)name, (void)shown; }
  // A project was read (its text: loaded, or why not) or saved (the text saying where).
  virtual void projectOpened(const std::string& text) { (void)text; }
  virtual void projectSaved(const std::string& text) { (void)text; }
  // What a load or a project load sets in the controls: the check boxes and the status bar's checksums
  // (the views follow through the calls above).
  virtual void loadApplied(const LoadOutcome& outcome) { (void)outcome; }
  // The ports the search lists (the port list control).
  virtual void portsListed(const PortSearchResult& ports) { (void)ports; }
  virtual void infoPanel(const std::string& text) { (void)text; }
  // The next free serial number, as the window shows it.
  virtual void serialShown(uint32_t serial) { (void)serial; }
  // "Program Option Byte" as the option dialog left it.
  virtual void optionChecked(bool checked) { (void)checked; }
  // Asks for the address a BIN file goes to (sets Chip.BinOffset).
  virtual void askBinOffset() {}
};

// Which units a unit command goes to.
enum class StartOn {
  IdleUnits,     // the window's way: every connected unit that is idle now, possibly none
  WholeStation,  // refused while any unit works, or when no unit is connected
};

// Where a load puts the file.
enum class LoadInto { Clearing, More, Eep, Boot };

class Station {
 public:
  Station(EventLoop& loop, DialogService& dialogs, std::filesystem::path programDir,
          InfoLog::Clock clock = LocalTimeText, UnitOperations::PortFactory ports = {});
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // ---- what the station is ----
  EventLoop& Loop;
  DialogService& Dialogs;  // the decision policy of the front end
  std::filesystem::path ProgramDir;
  ChipSettings Chip;
  std::unique_ptr<MemoryImage> Image = std::make_unique<MemoryImage>();
  InfoLog Log;
  RandomSource Random;
  UnitOperations Ops;  // the ten channels and everything run on the units
  // The station's own serial numbers; a line's records database holds the line's instead (openRecords).
  SerialNumberStore SerialNumbers{ProgramDir};
  // Where the port search looks (tests point it at a fake sysfs tree).
  PortSearchPlaces PortPlaces;
  // The image and where it came from: the object file, or the project (its name and SHA-256).
  bool ObjectFileLoaded = false;
  std::string ObjectFileName;
  std::string LoadedProject, LoadedProjectSha256;
  // The object files the image was loaded from (a clearing load, then any loads into it), each with its
  // SHA-256, and the bad record lines the loads read past: what every record says was programmed.
  struct LoadedFile {
    std::string name, sha256;
  };
  std::vector<LoadedFile> LoadedFiles;
  int BadLinesKept = 0;
  bool FirmwareFileValid = false;
  bool OptionChanged = false;  // set by the family option dialogs
  // Who the front end acts for, as the records name who started a job: the user this program runs as,
  // unless a front end says otherwise while it starts a job for someone (the station service: its
  // token's name).
  std::string Caller;
  // Who started the job a unit (0-based) runs or last ran: the download that set a unit off on its own
  // included; "" before anything was started on it.
  const std::string& startedBy(int unit) const { return startedBy_[static_cast<size_t>(unit)]; }

  void setView(StationView* view) { view_ = view; }

  // ---- start-up and closing ----
  // The station's part of the window's start-up: images 0xFF and the chip's defaults, channels reset, the
  // port list, the result file removed.
  void start();
  // Reads the units' firmware file. Returns the text of the box that says it is missing ("" when it is
  // there); a file that is there but not valid is told in the panel.
  std::string readFirmwareFile();
  // Ends every operation still running as failed, with `why` as its message (a signal, the program
  // closing): each started part gets its result, its record and its panel line before the ports close.
  void interruptRunning(const std::string& why) { Ops.InterruptRunning(why); }
  void closePorts() { Ops.CloseAllPorts(); }

  // ---- the chip and the files ----
  // The chip dialog's OK for any catalogue entry.
  void selectChip(const ChipDescriptor& chip);
  // After the chip dialog set Chip itself: the name shown follows.
  void chipConfirmed();
  // Loads an object file as the load commands do. Refused (with the box's text) when no chip is selected
  // or the file has no reader or cannot be read. A read the user stopped (or a file whose header is wrong)
  // leaves no half image: the images go back to blank, no file is loaded, and the outcome is refused as
  // Cancelled (its text was shown already, the window shows nothing more). The outcome of the last load
  // (bad lines kept, data left out) is lastLoad().
  Outcome loadFile(const std::filesystem::path& path, LoadInto into);
  const LoadOutcome& lastLoad() const { return lastLoad_; }
  // Saves the flash window (filter 1 BIN, 2 HEX, 3 S-record, as the save dialog numbers them) or the EEP.
  void saveFlash(const std::filesystem::path& path, int filterIndex);
  void saveEep(const std::filesystem::path& path);
  // Loads a project: the chip, the images, the window's settings. Refused with the load's text when the
  // file is not a valid project (the result code in `result`). Throws FileError when it cannot be read.
  Outcome loadProject(const std::filesystem::path& path, int* result = nullptr);
  // Saves the whole set-up (throws FileError when it cannot be written). Refused without a chip or an
  // image; projectSaveRefusal() says so before a path is asked for.
  std::optional<Refusal> projectSaveRefusal() const;
  Outcome saveProject(const std::filesystem::path& path);
  // The option data in the panel ("Show Option Data").
  void showOptionData();
  // The family's option dialog (through the DialogService) and what it changed.
  OptionDialogResult editOptionBytes(bool optionChecked);
  // The EEP image's checksums and their line; the EEP view follows.
  void refreshEepView();
  // The image's checksums as the panel shows them: flash CRC/ACC, EEP CRC/ACC, ACC32.
  std::string imageChecksumsText() const;
  uint8_t blankFill() const;

  // ---- the units ----
  // Lists the ports (ConfigKqn.ini or the units' USB serial ports), which sets unitCount.
  PortSearchResult listPorts();
  // Searches the units; upgrades the ones with older firmware and searches again after them.
  Outcome search(StartOn on = StartOn::IdleUnits);
  // A search, its answers, the upgrades it started and the search after them, still running.
  bool searching() const { return searchPhase_ != SearchPhase::Idle; }
  // A unit command of the button bar and the Command menu.
  Outcome run(UnitCommand command, StartOn on = StartOn::IdleUnits);
  // A read on unit 1 (its range for SpecificAddress). The refusal alone, for the range dialog's sake.
  std::optional<Refusal> readRefusal(ChipRead command) const;
  Outcome read(ChipRead command, uint32_t rangeStart = 0, uint16_t rangeLength = 0);
  Outcome offline(StartOn on = StartOn::IdleUnits);
  Outcome upgrade();
  // Anything running on the units, a search among it.
  bool busy() const;
  int connectedUnits() const;
  // Why no unit is connected: the ports the last search could not open and why (busy, missing, no
  // permission), or "run find first".
  std::string noUnitReason() const;
  std::string noUnitText() const;  // the refusal's text
  // What the events told of unit `i` (0..9).
  const UnitView& unit(int i) const { return units_[static_cast<size_t>(i)]; }
  const std::vector<std::string>& ports() const { return ports_; }

  // ---- units plugged in and out ----
  // Set by the front ends: from the first search on, the system's device events are watched (udev). A
  // unit's port that appears is opened and searched on its unit's channel (the same by-id name or USB
  // serial number, or its place in ConfigKqn.ini), else on the next free one; its counts stay. One that
  // goes is closed at once, and its operation fails (257). A unit back during a job gets no work until
  // the next command.
  bool WatchDevices = false;
  // One device event, on the loop thread (the watch posts them here).
  void deviceEvent(const TtyEvent& e);
  const UnitPlace& place(int i) const { return places_[static_cast<size_t>(i)]; }

  // ---- parts ----
  // A part of unit `unit` (0-based) is done. Counted by the station itself as results come, or when
  // their records are committed; tests and front ends may count directly.
  void countPart(int unit, bool ok);
  // The next job starts (an object file, a project, a chip): the failure marks go, the counts stay.
  void clearFailureMarks();
  const PartCounts& counts() const { return counts_; }

  // ---- production records ----
  // Opens the store the settings name (nothing when recording is off). From then on a part counts when
  // its record is committed. Throws RecordError for a store that cannot be opened.
  void openRecords(const RecordSettings& settings);
  bool keepsRecords() const { return recordWriter_ != nullptr; }
  // A store that cannot take records: no unit is given work from now on.
  void recordsFailed(const std::string& why);
  const std::string& recordsFailure() const { return records_.failure; }
  RecordsState records() const;
  // Writes every queued record and tells their results; on closing. Then waits up to `limit` for a
  // database's local queue to empty; false when records are left waiting.
  void finishRecords();
  bool drainRecords(std::chrono::seconds limit);
  void closeRecords();

  // ---- events ----
  UnitEventHub& unitEvents() { return Ops.events; }
  StationEventHub events;

 private:
  enum class SearchPhase { Idle, Requests, Answers, Upgrades, Pause };

  std::optional<Refusal> commandRefusal(UnitCommand command, StartOn on) const;
  // Each tick of the search's timer (`tick`), and as a unit answers.
  void followSearch(bool tick = true);
  void startSearch();
  void onUnitEvent(const UnitEvent& e);
  void publish(StationEvent::Kind kind);
  LoadContext loadContext();
  // What a load changed, in the order the window shows it: check boxes and status bar, the flash view,
  // the EEP view with its checksum line, the KF32 configuration, the option view.
  void applyLoad(const LoadOutcome& outcome);

  StationView* view_ = nullptr;
  std::vector<std::string> ports_;
  PartCounts counts_;
  std::array<UnitView, kMaxUnits> units_{};
  int unitSubscription_ = 0;
  std::array<std::string, kMaxUnits> startedBy_{};

  SearchPhase searchPhase_ = SearchPhase::Idle;
  int searchRounds_ = 0;
  int searchTicks_ = 0;  // of the 100 ms search timer, left in the phase
  EventLoop::TimerId searchTimer_ = 0;
  EventLoop::TimerId tickTimer_ = 0;  // the units' watchdogs and timeouts, every 10 ms

  // Starts the device watch once (WatchDevices); says in the log when udev cannot be watched.
  void startDeviceWatch();
  std::unique_ptr<DeviceWatch> deviceWatch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // events posted by the watch check it
  bool deviceWatchTried_ = false;
  UnitPlaces places_{};
  bool portsFromSettings_ = false;  // the ports came from ConfigKqn.ini
  // Channels searched alone after being plugged in, and whether their firmware upgrade's search is due.
  std::array<int, kMaxUnits> plugSearches_{};
  void afterMs(int milliseconds, std::function<void()> task);

  std::string shownChip_;  // the chip name the station last showed as selected
  LoadOutcome lastLoad_;
  // Back to no file loaded: blank images, no file name, the views shown afresh.
  void dropImage();

  // The line's serial numbers, with the records in a line's database (SerialNumbers otherwise).
  std::unique_ptr<SerialNumbering> lineNumbers_;
  std::unique_ptr<RecordWriter> recordWriter_;
  std::unique_ptr<RecordKeeper> recordKeeper_;
  RecordsState records_;
};

}  // namespace tarvel
