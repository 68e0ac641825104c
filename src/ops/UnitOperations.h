// Everything the host runs on its programmer units: the ten channels, device discovery, the operations
// (download, the programming sequence, off-line start), reply dispatch, the units' own progress reports,
// and the 10 ms tick with its watchdogs. Runs on the loop thread only.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/DialogService.h"
#include "base/EventLoop.h"
#include "base/InfoLog.h"
#include "base/RandomSource.h"
#include "chips/ChipSettings.h"
#include "chips/FamilyProfile.h"
#include "image/MemoryImage.h"
#include "ops/FirmwareFile.h"
#include "ops/ProgrammerChannel.h"
#include "ops/SerialNumberStore.h"
#include "ops/SettingsHeader.h"
#include "ops/UnitEvents.h"

namespace tarvel {

inline constexpr int kChannelCount = 10;

// The user commands that fan out to every idle, connected unit.
enum class UnitCommand { Download, AutoProgram, BlankCheck, Erase, Program, Verify, WriteOption, WriteEep };

// The reads of the chip in the first unit's socket.
enum class ChipRead { MainMemory, EepMemory, OptionSetting, CheckSum, ChipInformation, SpecificAddress };

// What a fan-out needs to know of the window at that moment.
// A reply's payload as it came: the bytes between its header and its check word, and what its length field
// says they are.
struct ReplyPayload {
  std::span<const uint8_t> bytes;
  size_t claimed = 0;
  bool wellFormed() const { return claimed == bytes.size(); }
};

struct FanOutContext {
  bool chipSelected = false;
  bool fileLoaded = false;
  std::string objectFileName;
  WindowSettings window;
};

class UnitOperations {
 public:
  using PortFactory = std::function<std::unique_ptr<SerialPort>(EventLoop&)>;

  UnitOperations(EventLoop& loop, InfoLog& log, DialogService& dialogs, ChipSettings& chip, MemoryImage& image,
                 RandomSource& random, PortFactory portFactory);
  ~UnitOperations();
  UnitOperations(const UnitOperations&) = delete;
  UnitOperations& operator=(const UnitOperations&) = delete;

  ProgrammerChannel& channel(int i) { return *channels_[static_cast<size_t>(i)]; }
  const ProgrammerChannel& channel(int i) const { return *channels_[static_cast<size_t>(i)]; }
  void attachGauge(int i, GaugeState* gauge) { channel(i).gauge = gauge; }
  // Every frame sent and received on every channel goes into `trace` from now on (nullptr: none). The
  // trace must outlive the operations or be taken back first.
  void setTrace(WireTrace* trace);

  // ---- state shared with the window ----
  int unitCount = 1;
  int foundCount = 0;
  int downloadCount = 0;
  bool noRestart = false;       // unattended download with "OFF": the units stay in host mode
  std::string firmwareVersion;  // of the firmware file; empty without one
  OperationSettings settings;   // captured by the last ApplyWindowSettings
  bool fileLoaded = false;      // as of the last fan-out
  std::string objectFileName;

  // Every unit's events (found, lost, started, phase, progress, finished, part).
  UnitEventHub events;
  // The clock of the events' time stamps (tests may fix it).
  std::function<EventClock::time_point()> eventClock = [] { return EventClock::now(); };

  // ---- hooks the window fills in ----
  std::function<void(const std::string&)> onInfoPanel;
  // The port search of the window (fills its port list, sets unitCount); returns the ports in order.
  std::function<std::vector<std::string>()> searchPorts;
  // A unit needs new firmware (older version or the generic model).
  std::function<void(int channel)> onFirmwareUpgradeNeeded;
  // A read finished: the main-flash image, or the EEP image, holds the chip's data now.
  std::function<void()> onFlashRead;
  std::function<void()> onEepRead;
  // The option bytes read from unit `channel` (the reply payload), for the family's report.
  std::function<void(int channel, std::span<const uint8_t> payload)> onOptionRead;
  // AdvanceSerial changed the serial number (the window shows it).
  std::function<void(uint32_t serial)> onSerialChanged;
  // Rows of the main-flash view changed at this address (serial number written).
  std::function<void(uint32_t address)> onFlashRowsChanged;

  // ---- device discovery ----
  // Closes every port, runs the port search and opens the listed ports; the discovery requests go out
  // 100 ms apart afterwards, and replies are handled as they arrive. A port that cannot be opened gets a
  // line on its channel saying why and stays closed; the search goes on with the next port.
  void SearchDevices();
  // A unit plugged in (again) on channel `ch`: its port is opened and searched alone, as the search
  // does; the channel counts among the first unitCount from now on. A port that cannot be opened gets
  // its line, as in the search.
  void SearchOnePort(int ch, const std::string& port);
  // The unit's port went away (it hung up, or the system removed the device): the port closes at once, an
  // operation running there fails (kResultUnitGone) and a connected unit is reported lost.
  void PortGone(int ch);

  // ---- operations ----
  // Captures the settings (all but Program), reserves the serial numbers of the run and starts the
  // command on every connected, idle unit among the first unitCount. False when the serial numbers cannot
  // be reserved (`refusal` says why) or the chip or file the command needs is missing (the station
  // checks those first and says so).
  bool FanOut(UnitCommand command, const FanOutContext& context, std::string* refusal = nullptr);
  // The download of one unit (also used by the unattended download).
  void StartDownload(int ch);
  void StartOffline();
  // A read on unit 1: captures the settings where the read does (once a chip is selected, even when unit
  // 1 is not connected) and starts it. False without a chip or a connected unit 1.
  bool StartRead(ChipRead command, const FanOutContext& context, uint32_t rangeStart = 0, uint16_t rangeLength = 0);

  // ---- firmware upgrade ----
  FirmwareFileResult firmware;  // the firmware the units can be upgraded to
  // Sends the firmware to one unit (from the menu, or for a unit the search found outdated); nothing
  // happens without a valid firmware file.
  void StartFirmwareUpgrade(int ch);
  // Any unit among the first unitCount still being upgraded.
  bool AnyUpgrading() const;
  // Set by every upgrade start; the window clears it when it searches again after them.
  bool upgradeStarted = false;

  // ---- serial numbers ----
  // Where the next free number of each numbering is kept (the program directory, or the line's database);
  // without one numbers are not remembered between runs. Taking numbers from a database waits for its
  // answer, a few seconds at most.
  SerialNumbering* serialStore = nullptr;
  void WriteSerialIntoImage();
  void AdvanceSerial();

  // ---- events ----
  void Tick();  // every 10 ms
  // Any unit busy among the first unitCount (or a discovery still sending its requests).
  bool AnyBusy() const;
  bool searching() const { return pendingRequests_ > 0; }

  // Ticks of the 10 ms timer since start-up: the time of the watchdogs and of the units' records.
  uint64_t ticks() const { return ticks_; }

  void ChannelMessage(int ch, const std::string& text) { log_.ChannelMessage(text, ch); }
  void BeginChannelOperation(int ch, uint16_t timeout, uint16_t total, bool blockMode);
  // Ends the channel's operation: gauge, state, and its result (status 0 on success; `message` is the
  // panel's text of the result, which the caller writes). A success stands only once the unit has been
  // quiet for `quietMs` after its last reply (see kQuietMs): until then the channel stays busy, and
  // `confirmed` runs when it stands (never, when the unit speaks up and fails it).
  void FinishChannelOperation(int ch, bool failed, int status = 0, std::string message = {}, std::string detail = {},
                              std::function<void()> confirmed = {});
  // The quiet period after a success, in ms (0: the success stands at once, as a test may want).
  int quietMs = kQuietMs;
  // Ends the operation with a reply's code and writes the code's message.
  void ReportResult(uint8_t code, int ch, std::string detail = {});
  // Ends every operation still running with kResultInterrupted and `message` (its panel line too), so that
  // each started operation has its result before the ports close.
  void InterruptRunning(const std::string& message);
  // Counts the parts still held to see whether a flood follows (kPartRecordGapTicks): at the end of a run,
  // when nothing more can follow.
  void CountHeldParts();
  void CloseAllPorts();

 private:
  void openChannel(int ch, const std::string& portName);
  void closeChannel(int ch);
  void onFrame(int ch, std::span<const uint8_t> frame);
  void dispatchReply(int ch, std::span<const uint8_t> frame);
  void discoveryReply(int ch, std::span<const uint8_t> frame);
  void progressRecord(int ch, std::span<const uint8_t> packet);
  void after(int milliseconds, std::function<void()> task);
  // A user operation starts on a channel (before its first phase).
  void beginOperation(int ch, UnitOperation operation);
  // A block of `bytes` done in a multi-block phase: counts the bytes and reports the progress.
  void blockDone(int ch, uint64_t bytes, uint64_t done, uint64_t total);
  // An event of unit `ch`, of the given kind, stamped now.
  void publish(int ch, UnitEvent::Kind kind);
  void setGauge(int ch, int64_t progress, int64_t maximum);
  void setColour(int ch, GaugeColour colour);
  // The settings header of unit `ch`'s next command.
  OperationHeader header(int ch, uint16_t parameter = 0);
  // Serial numbers of a fan-out: the first number (after those given out before), reserved for every
  // unit of the run before anything is sent. False (`why` says why) when it cannot be reserved.
  bool reserveSerialNumbers(UnitCommand command, const FanOutContext& context, std::string& why);
  void countStandalonePart(int ch, bool good, PartRecord& part);
  uint32_t reservedNext_ = 0;
  std::optional<ProgrammerChannel::StandaloneNumbering> downloadNumbering_;  // of the download being started

  // Starters and result handlers.
  void startBlankCheck(int ch, bool automatic);
  void startErase(int ch, const char* message);
  void startProgramFlash(int ch);
  void startProgramEep(int ch);
  void startVerifyFlash(int ch);
  void startVerifyEep(int ch);
  void startWriteOption(int ch);
  void onDownload(int ch, uint8_t status);
  void onBlankCheck(int ch, uint8_t status);
  void onErase(int ch, uint8_t status);
  void onProgram(int ch, uint8_t status, bool eep);
  void onVerify(int ch, uint8_t status, bool eep, const ReplyPayload& reply);
  void onWriteOption(int ch, uint8_t status);
  void onRead(int ch, uint8_t status, const ReplyPayload& reply);
  // The chip information report of the Read menu, from the reply's payload.
  void showChipInfo(std::span<const uint8_t> data, ChipInfoLayout layout, size_t rows);
  // A step starts: the watchdog, the reply countdown and the step's time limit (`kib` it moves or checks).
  void armWatchdogs(int ch, uint16_t timeout, uint32_t kib);
  // True when a reply is the data the request asked for: `least` to `most` bytes of `what` (at `address`,
  // when it has one), its length field telling the truth. Otherwise the operation fails as a reply that
  // does not fit its request, and the panel line and the result's detail say what was expected and what
  // came.
  bool replyFits(int ch, const ReplyPayload& reply, size_t least, size_t most, const char* what,
                 std::optional<uint32_t> address = std::nullopt);
  void replyMismatch(int ch, const std::string& detail);
  // A reply while nothing was asked: counted and told; it fails the operation whose success it would
  // otherwise stand on.
  void unaskedReply(int ch, const ReplyPayload& reply);
  // Tells (spaced by kStrayTellTicks) what a unit sent that nothing explains: a panel line (`line`, then
  // `detail`) and a stray event.
  void tellStray(int ch, const char* what, const std::string& line, const std::string& detail, uint64_t count);
  bool strayTellDue(int ch) const;
  // The quiet period of a success: publishes it once the unit has been quiet long enough.
  void settle(int ch, uint64_t generation);
  void publishFinished(int ch, UnitResult result);
  // Whether a completion record of unit `ch` comes sooner than kPartRecordGapTicks after the one before
  // it (counted or not); notes its time.
  bool completionTooSoon(int ch);
  // Holds the part a completion record ends until what follows tells (kPartRecordGapTicks): it counts, or
  // it is part of a flood; says once per run when it is.
  void holdPart(int ch, uint8_t sub);
  void countPart(int ch, uint8_t sub);
  void countHeldParts(int ch);
  void onFirmwareBlock(int ch, uint8_t status);
  // The flash image as unit `ch` programs it: with the host writing serial numbers, each unit's chip
  // gets its own number (the start number + channel x gain), not the one the image holds for unit 1.
  uint8_t flashByteFor(int ch, uint64_t offset) const;
  bool sendFlashProgramBlock(int ch, uint16_t position);
  void nextDownloadStage(int ch);
  void downloadDone(int ch);
  void afterFlashProgrammed(int ch);
  void afterVerified(int ch, bool eep);

  EventLoop& loop_;
  InfoLog& log_;
  DialogService& dialogs_;
  ChipSettings& chip_;
  MemoryImage& image_;
  RandomSource& random_;
  PortFactory portFactory_;
  std::array<std::unique_ptr<ProgrammerChannel>, kChannelCount> channels_;
  int pendingRequests_ = 0;
  uint32_t serialOfRun_ = 0;  // the number written into the image for this run (unit 1's)
  bool serialInImage_ = false;
  uint32_t rangeStart_ = 0;
  uint16_t rangeLength_ = 0;
  // A flash or EEP read goes here first and into the image only when every block has come.
  std::vector<uint8_t> readBuffer_;
  uint64_t ticks_ = 0;
};

}  // namespace tarvel
