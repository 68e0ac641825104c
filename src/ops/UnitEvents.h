// What happens on the programmer units, as events: a unit found or lost, an operation started, each
// phase it goes through and its progress, the operation's result, and each part a unit programmed on its
// own. Every front end learns results from these (gauges are drawn by the operations as the window
// defines them; tarvelctl's progress, summary, exit status and JSON stream, the records and the station
// service all subscribe). Nobody reads a result back from a gauge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/EventHub.h"

namespace tarvel {

// Which step the next reply of a channel belongs to. The numbers are the host's own.
enum class OperationState : uint8_t {
  DownloadConfig = 3,
  DownloadFlash = 5,
  DownloadEep = 6,
  BlankCheck = 16,
  Erase = 21,
  ProgramFlash = 25,
  ProgramEep = 26,
  WriteOption = 31,
  VerifyFlash = 32,
  VerifyEep = 35,
  ReadFlash = 37,
  ReadEep = 38,
  ReadChecksum = 42,
  ReadOption = 44,
  ReadChipInfo = 53,
  ReadRange = 58,
  FirmwareUpgrade = 160,
  Idle = 240,
};

// A user command as one unit runs it, from its start to its result.
enum class UnitOperation : uint8_t {
  None,
  Download,
  AutoProgram,
  BlankCheck,
  Erase,
  Program,
  Verify,
  WriteOption,
  WriteEep,
  ReadFlash,
  ReadEep,
  ReadOption,
  ReadChecksum,
  ReadInfo,
  ReadRange,
  Upgrade,
};

// Whether an operation works on the chip in a unit's socket, so that its result is a part (counted and
// recorded); downloads, firmware upgrades and reads leave the chip as it was.
bool IsPartOperation(UnitOperation operation);

// "download", "auto", "blank-check", ... (the names of tarvelctl's actions).
std::string_view OperationName(UnitOperation operation);
// "download-config", "program-flash", "verify-eep", "firmware", ... ("" for Idle).
std::string_view PhaseName(OperationState phase);

// Result codes the host gives where no unit spoke: outside the 8-bit codes units send.
inline constexpr int kResultTimeout = 0x100;    // "命令执行操作超时！"
inline constexpr int kResultUnitGone = 0x101;   // the unit's port hung up during the operation
// Bytes kept arriving, but none of them made a reply the operation takes (noise without a frame end,
// frames too long to be replies, progress records ...) for as long as the watchdog allows a reply.
inline constexpr int kResultNoReply = 0x102;
// The step ran past its time limit, longer than any chip needs (see kStepLimit* in ProgrammerChannel.h).
inline constexpr int kResultStepTooLong = 0x103;
// The host ended the operation before the unit did: a signal, the program closing, records that cannot be
// stored. The chip may be half programmed: it failed.
inline constexpr int kResultInterrupted = 0x104;
// A reply that does not fit its request: a status reply where data was asked for or the other way round,
// a length field that disagrees with the bytes, data of another size than the request gets.
inline constexpr int kResultReplyMismatch = 0x105;
// The unit sent what nobody asked for before the operation's result stood: a reply while nothing was asked
// of it (a second answer to one request, a reply of its own accord), or, while it answers the host, a
// completion record of a part of its own.
inline constexpr int kResultUnasked = 0x106;

using EventClock = std::chrono::system_clock;

// How an operation ended on one unit.
struct UnitResult {
  UnitOperation operation = UnitOperation::None;
  OperationState phase = OperationState::Idle;  // the step it ended in
  bool ok = false;
  int status = 0;         // 0 on success; the unit's code, or one of the kResult codes above
  std::string message;    // the panel's text of the result
  std::string detail;     // more about a failure (the first verify difference ...), may be empty
  EventClock::time_point started{}, ended{};
  uint64_t bytes = 0;     // data moved to or from the chip
  std::optional<uint32_t> serial;  // the serial number the part got, when the host wrote one
};

// A part a unit programmed on its own (its completion record).
struct PartRecord {
  bool ok = false;
  uint8_t code = 0;  // the unit's result code (6 is success)
  std::string message;  // the text of the code, as the host's own results have it
  int32_t okCount = 0, ngCount = 0;
  std::optional<uint32_t> serial;  // as the host reckons the unit numbered it
  EventClock::time_point time{};
};

// One thing that happened on a unit: what every event has (which unit, when, on which port) and one of
// the kinds below, each carrying exactly its own fields. A consumer asks for the kind it handles
// (`e.get<UnitEvent::Finished>()`); nobody can read a result from an event that has none.
struct UnitEvent {
  // The unit identified itself in a search: its identification text and version token.
  struct Found {
    std::string model, version;
  };
  // The unit's port hung up after it had been found, or its device was removed.
  struct Lost {
    std::string why;  // "unplugged"
  };
  // An operation begins on the unit.
  struct Started {
    UnitOperation operation = UnitOperation::None;
  };
  // The operation enters a phase (a step of its sequence).
  struct Phase {
    UnitOperation operation = UnitOperation::None;
    OperationState phase = OperationState::Idle;
  };
  // Bytes of the phase done so far, of `total`.
  struct Progress {
    UnitOperation operation = UnitOperation::None;
    OperationState phase = OperationState::Idle;
    uint64_t done = 0, total = 0;
  };
  // The operation ended, with its result.
  struct Finished {
    UnitResult result;
  };
  // The unit programmed a part on its own.
  struct Part {
    PartRecord part;
  };
  // The unit sent something nothing explains: a reply while nothing was asked (`what` "reply"), or a
  // completion record that ends no run the unit was seen to make ("record"). Never a part. `count` is how
  // many of that kind the unit has sent; events are spaced (kStrayTellTicks), the count is not.
  struct Stray {
    std::string what;
    std::string detail;
    uint64_t count = 0;
  };
  using Kind = std::variant<Found, Lost, Started, Phase, Progress, Finished, Part, Stray>;

  int unit = 0;  // channel index 0..9 (the user sees unit + 1)
  EventClock::time_point time{};
  std::string port;
  Kind kind;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
};

// "found", "lost", "started", "phase", "progress", "finished", "part", "stray": the event's type in every
// stream.
std::string_view EventTypeName(const UnitEvent& e);

// Whether the event ends a part (counted and recorded): a finished chip operation, or a part a unit
// programmed on its own; and if so, whether the part is good.
std::optional<bool> PartOutcome(const UnitEvent& e);

using UnitEventHub = EventHub<UnitEvent>;

}  // namespace tarvel
