/*
 * Turns unit events into the words the streams print and decides which events end a part. The name
 * functions cover each enumerator.
 */
#include "ops/UnitEvents.h"

#include <algorithm>
#include <iterator>

namespace tarvel {

std::string_view OperationName(UnitOperation operation) {
  switch (operation) {
    // None has no action name, so it gives an empty string.
    case UnitOperation::None: return "";
    case UnitOperation::Download: return "download";
    case UnitOperation::AutoProgram: return "auto";
    case UnitOperation::BlankCheck: return "blank-check";
    case UnitOperation::Erase: return "erase";
    case UnitOperation::Program: return "program";
    case UnitOperation::Verify: return "verify";
    case UnitOperation::WriteOption: return "write-option";
    case UnitOperation::WriteEep: return "write-eep";
    case UnitOperation::ReadFlash: return "read-flash";
    case UnitOperation::ReadEep: return "read-eep";
    case UnitOperation::ReadOption: return "read-option";
    case UnitOperation::ReadChecksum: return "read-checksum";
    case UnitOperation::ReadInfo: return "read-info";
    case UnitOperation::ReadRange: return "read-range";
    case UnitOperation::Upgrade: return "upgrade";
  }
  // Reached only for a value outside the enumerators, e.g. one cast from a byte.
  return "";
}

// Phases are keyed by the host's state numbers, not by position. Idle and any unknown number give
// "".
std::string_view PhaseName(OperationState phase) {
  switch (phase) {
    case OperationState::DownloadConfig: return "download-config";
    case OperationState::DownloadFlash: return "download-flash";
    case OperationState::DownloadEep: return "download-eep";
    case OperationState::BlankCheck: return "blank-check";
    case OperationState::Erase: return "erase";
    case OperationState::ProgramFlash: return "program-flash";
    case OperationState::ProgramEep: return "program-eep";
    case OperationState::WriteOption: return "write-option";
    case OperationState::VerifyFlash: return "verify-flash";
    case OperationState::VerifyEep: return "verify-eep";
    case OperationState::ReadFlash: return "read-flash";
    case OperationState::ReadEep: return "read-eep";
    case OperationState::ReadChecksum: return "read-checksum";
    case OperationState::ReadOption: return "read-option";
    case OperationState::ReadChipInfo: return "read-info";
    case OperationState::ReadRange: return "read-range";
    case OperationState::FirmwareUpgrade: return "firmware";
    case OperationState::Idle: return "";
  }
  return "";
}

std::string_view EventTypeName(const UnitEvent& e) {
  // Must list names in the order of the Kind alternatives; the static_assert catches a count
  // mismatch but not a reordering.
  static constexpr std::string_view kNames[] = {"found",    "lost", "started", "phase",
                                                 "progress", "finished", "part", "stray"};
  static_assert(std::size(kNames) == std::variant_size_v<UnitEvent::Kind>);
  return kNames[e.kind.index()];
}

// A finished read, download or upgrade gives nullopt, a finished chip operation its ok flag, and a
// Part event always counts. Every other kind gives nullopt.
std::optional<bool> PartOutcome(const UnitEvent& e) {
  if (const auto* f = e.get<UnitEvent::Finished>(); f && IsPartOperation(f->result.operation)) return f->result.ok;
  if (const auto* p = e.get<UnitEvent::Part>()) return p->part.ok;
  return std::nullopt;
}

bool IsPartOperation(UnitOperation operation) {
  switch (operation) {
    case UnitOperation::AutoProgram:
    case UnitOperation::BlankCheck:
    case UnitOperation::Erase:
    case UnitOperation::Program:
    case UnitOperation::Verify:
    case UnitOperation::WriteOption:
    case UnitOperation::WriteEep:
      return true;
    // None, Download, the reads and Upgrade leave the chip as it was.
    default:
      return false;
  }
}

}  // namespace tarvel
