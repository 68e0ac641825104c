// What is known of one unit from its events alone: found or lost, the operation running and its phase
// and progress, the last result of a command and the last part it programmed on its own. tarvelctl's
// report and the station service both follow the events with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ops/UnitEvents.h"

namespace tarvel {

struct UnitView {
  bool found = false;  // identified itself in a search
  bool lost = false;   // its port hung up afterwards
  std::string port, model, version;
  bool running = false;
  UnitOperation operation = UnitOperation::None;
  OperationState phase = OperationState::Idle;
  uint64_t done = 0, total = 0;
  EventClock::time_point phaseStarted{};
  std::optional<UnitResult> last;      // of the last command
  std::optional<PartRecord> lastPart;  // the last part the unit programmed on its own
  bool partIsNewer = false;            // lastPart came after last
  int32_t ok = 0, ng = 0;              // the unit's own counts, from its parts

  void follow(const UnitEvent& e);
};

}  // namespace tarvel
