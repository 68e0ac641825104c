#include "ops/UnitEvents.h"

#include <algorithm>

namespace tarvel {

std::string_view OperationName(UnitOperation operation) {
  switch (operation) {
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
  return "";
}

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

std::string_view EventTypeName(UnitEvent::Type type) {
  switch (type) {
    case UnitEvent::Type::Found: return "found";
    case UnitEvent::Type::Lost: return "lost";
    case UnitEvent::Type::Started: return "started";
    case UnitEvent::Type::Phase: return "phase";
    case UnitEvent::Type::Progress: return "progress";
    case UnitEvent::Type::Finished: return "finished";
    case UnitEvent::Type::Part: return "part";
  }
  return "";
}

int UnitEventHub::subscribe(Subscriber s) {
  subscribers_.emplace_back(next_, std::move(s));
  return next_++;
}

void UnitEventHub::unsubscribe(int id) {
  std::erase_if(subscribers_, [id](const auto& p) { return p.first == id; });
}

void UnitEventHub::publish(const UnitEvent& e) const {
  // A subscriber may subscribe or unsubscribe others while it runs: call a copy.
  const auto subscribers = subscribers_;
  for (const auto& [id, s] : subscribers) s(e);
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
    default:
      return false;
  }
}

}  // namespace tarvel
