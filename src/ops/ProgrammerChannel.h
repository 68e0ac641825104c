// One programmer unit on one serial port: the link buffers, the operation bookkeeping and the counts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Controls.h"
#include "link/FrameLayer.h"
#include "link/SerialPort.h"
#include "link/WireTrace.h"
#include "ops/UnitEvents.h"

namespace tarvel {

inline constexpr uint16_t kFirstReplyTicks = 500;   // 5 s to the first reply
inline constexpr uint16_t kEraseReplyTicks = 2000;  // 20 s for an erase
inline constexpr uint16_t kSearchTicks = 300;
inline constexpr uint16_t kConnectedTicks = 500;

inline constexpr const char* kTimeoutMessage = "命令执行操作超时！";
// A unit unplugged in the middle of an operation.
inline constexpr const char* kUnitGoneMessage = "设备连接已断开，操作失败！";
// Bytes keep coming, but no reply the operation takes (kResultNoReply).
inline constexpr const char* kNoReplyMessage = "unit sends data but no complete reply";
// A well-framed reply that is not the kind of answer the request gets.
inline constexpr const char* kReplyMismatchMessage = "reply does not fit the request";
// A reply came while nothing was asked of the unit, or a completion record of no run while it ran the
// host's command (kResultUnasked).
inline constexpr const char* kUnaskedReplyMessage = "unit sent a reply nobody asked for";
inline constexpr const char* kStrayRecordMessage = "unit reports a part it was not seen to program";

// Received bytes reload the watchdog, so a unit that never stops sending would keep an operation alive
// for ever. A second countdown is reloaded only by a reply the operation takes, with the watchdog's
// allowance (the first-reply time-out at the start of a step, 10 s after a reply) plus this grace: bytes
// trailing a reply in a chunk of their own (its frame trailer) must not turn a unit that fell silent into
// one that babbles, so silence keeps the watchdog's message.
inline constexpr uint16_t kReplyGraceTicks = 100;  // 1 s
// And every step has a time limit: three times its first-reply time-out plus 1 s per KiB it moves or
// checks. A 4 KiB block takes well under a second on any chip a unit programs (the wire alone needs 45 ms),
// so only a unit that drips its replies reaches it: 31 s for a 16 KiB program, about 17 min for 1 MiB,
// 76 s for an erase of 16 KiB (which the first-reply time-out ends far sooner).
inline constexpr uint32_t kStepLimitFirstReplies = 3;
inline constexpr uint32_t kStepLimitTicksPerKiB = 100;

// Completion records closer together than this are not parts: inserting a chip and removing it take at
// least 300 ms of stable time each, before any programming.
inline constexpr uint64_t kPartRecordGapTicks = 5;  // 50 ms
inline constexpr size_t kHeldPartRecords = 8;        // close records in a row that may still be parts

// An operation's success stands once its unit has been quiet this long after its last reply: a second
// answer or a late failure status that follows the last reply fails it instead. Bytes still arriving
// (a frame on its way) extend the wait, up to kQuietLimitMs.
inline constexpr int kQuietMs = 50;
inline constexpr int kQuietLimitMs = 1000;
// Things a unit sends that nothing explains (replies nobody asked for, completion records of no run) are
// counted always, and told on the panel and as an event at most this often.
inline constexpr uint64_t kStrayTellTicks = 100;  // 1 s

struct ProgrammerChannel {
  explicit ProgrammerChannel(int i) : index(i) {}
  ProgrammerChannel(const ProgrammerChannel&) = delete;
  ProgrammerChannel& operator=(const ProgrammerChannel&) = delete;

  const int index;  // 0..9; the user sees index + 1
  WireTrace* trace = nullptr;  // every frame sent and received goes into it, when set
  bool connected = false;
  std::string openFailure;  // why the last search could not open the port ("" when it could)
  OperationState state = OperationState::Idle;
  bool busy = false;
  bool autoSequence = false;
  bool gaugeAdvance = false;
  uint16_t countdown = 0;
  uint16_t replyCountdown = 0;  // ticks left for a reply the operation takes
  uint32_t stepTicksLeft = 0;   // ticks left before the step's time limit
  uint32_t stepLimitTicks = 0;  // the step's time limit
  uint16_t position = 0;     // KiB transferred
  uint16_t endPosition = 0;  // KiB at which the transfer is complete
  int32_t okCount = 0;
  int32_t ngCount = 0;
  // The pace of the unit's completion records (in ticks of the 10 ms timer): records too close to the
  // one before are not parts (kPartRecordGapTicks).
  struct RecordPace {
    std::optional<uint64_t> lastRecord;      // any progress record
    std::optional<uint64_t> lastCompletion;  // counted or not
    bool flood = false;  // a completion record was not counted, and records kept coming since
    bool told = false;   // the panel has said so (once per run)
    uint64_t ignored = 0;
    // Completion records that came too soon after the one before, kept until what follows tells: a few
    // in a row are parts whose records were held up on their way (a port, a busy loop) and are counted
    // once the unit's records space out again; more than kHeldPartRecords in a row are a flood.
    std::array<uint8_t, kHeldPartRecords> held{};  // their result codes
    size_t heldCount = 0;
  };
  RecordPace pace;
  // The unit's own run on the chip in its socket, as its progress records tell it: the stage it reached
  // (0: no run open). A run opens with the interface stage, goes through the stages in their order, and
  // ends with its completion record; only such an end is a part. Every request the host sends closes it:
  // the unit is under the host's control then.
  uint8_t runStage = 0;

  // One reply per request: whether a request waits for its reply, and whether the reply of a request
  // that nobody waits for (a restart, the end of an upgrade) may still come and is to be dropped.
  bool awaitingReply = false;
  bool replyToDrop = false;
  uint64_t chunksReceived = 0;  // chunks of bytes the port delivered: the quiet period watches them
  // What the unit sent that nothing explains, and when the panel last said so (kStrayTellTicks).
  uint64_t unaskedReplies = 0;
  uint64_t strayRecords = 0;
  std::optional<uint64_t> strayToldTick;
  // A success waiting for the quiet period (kQuietMs) before it is published.
  struct PendingSuccess {
    UnitResult result;
    std::function<void()> confirmed;  // what the success does once it stands (commit a read, restart ...)
    uint64_t chunksSeen = 0;
    int waitedMs = 0;
    uint64_t generation = 0;
  };
  std::optional<PendingSuccess> pendingSuccess;
  uint64_t settleGeneration = 0;
  bool upgrading = false;  // a firmware upgrade runs on this unit

  // The user operation running (while busy) or run last, what it has moved so far, and how the last
  // one ended.
  UnitOperation operation = UnitOperation::None;
  EventClock::time_point operationStarted{};
  uint64_t operationBytes = 0;
  uint32_t operationReplies = 0;  // replies the running operation has taken
  std::optional<uint32_t> operationSerial;  // the serial number the running operation writes
  UnitResult lastResult;
  // The flash checksums of the image this unit receives, when its serial number makes it differ from
  // the window's image (its settings header carries these).
  std::optional<std::pair<uint16_t, uint16_t>> flashChecksums;  // CRC, ACC
  // The numbering of a unit that programs on its own since its download: its first number, the step,
  // and the parts it has done well (a unit gives the next number only to the next good part).
  struct StandaloneNumbering {
    std::string key;
    uint64_t start = 0;  // the first number of unit 1
    uint64_t first = 0;
    uint64_t step = 0;
    uint64_t end = 0;       // past the last number reserved for the units
    bool lineWide = false;  // reserved from the line's numbers: nothing past `end` may be given out
    bool toldBeyond = false;
    uint32_t goodParts = 0;
  };
  std::optional<StandaloneNumbering> numbering;

  // Four KiB more transferred; true while blocks remain. Counted wide: a transfer that ends at the top of
  // the 16-bit KiB count (a flash size from a project file) ends there instead of starting over at 0.
  bool stepTransfer() {
    const uint32_t next = uint32_t{position} + 4;
    position = static_cast<uint16_t>(std::min<uint32_t>(next, 0xFFFF));
    return next < endPosition;
  }

  GaugeState* gauge = nullptr;
  ChannelLink link{countdown};
  std::unique_ptr<SerialPort> port;
};

}  // namespace tarvel
