/*
 * Updates one unit's view from a unit event: a non-empty port replaces the known one, then the
 * event's kind sets only the fields it concerns.
 */
#include "station/UnitView.h"

#include <type_traits>

namespace tarvel {

void UnitView::follow(const UnitEvent& e) {
  if (!e.port.empty()) port = e.port;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, UnitEvent::Found>) {
          found = true;
          lost = false;
          model = k.model;
          version = k.version;
        } else if constexpr (std::is_same_v<K, UnitEvent::Lost>) {
          lost = true;
        } else if constexpr (std::is_same_v<K, UnitEvent::Started>) {
          running = true;
          operation = k.operation;
          // A new operation and each new phase restart progress and the phase clock.
          phase = OperationState::Idle;
          done = total = 0;
          phaseStarted = e.time;
        } else if constexpr (std::is_same_v<K, UnitEvent::Phase>) {
          phase = k.phase;
          done = total = 0;
          phaseStarted = e.time;
        } else if constexpr (std::is_same_v<K, UnitEvent::Progress>) {
          done = k.done;
          total = k.total;
        } else if constexpr (std::is_same_v<K, UnitEvent::Finished>) {
          running = false;
          phase = k.result.phase;
          last = k.result;
          // partIsNewer tells which of last and lastPart came most recently: a command result
          // clears it, a part sets it; the ok and ng counts come from the part alone.
          partIsNewer = false;
        } else if constexpr (std::is_same_v<K, UnitEvent::Part>) {
          ok = k.part.okCount;
          ng = k.part.ngCount;
          lastPart = k.part;
          partIsNewer = true;
        }
      },
      e.kind);
}

}  // namespace tarvel
