/*
 * Folds each unit event into the view's fields: port when given, presence on Found and Lost, and
 * the operation, phase and progress of the running job.
 */
#include "service/UnitView.h"

namespace tarvel {

void UnitView::follow(const UnitEvent& e) {
  if (!e.port.empty()) port = e.port;
  switch (e.type) {
    case UnitEvent::Type::Found:
      found = true;
      lost = false;
      model = e.model;
      version = e.version;
      break;
    case UnitEvent::Type::Lost:
      lost = true;
      break;
    case UnitEvent::Type::Started:
      running = true;
      operation = e.operation;
      phase = OperationState::Idle;
      // Progress restarts with each operation and each phase, so done/total always describe the
      // current phase.
      done = total = 0;
      phaseStarted = e.time;
      break;
    case UnitEvent::Type::Phase:
      phase = e.phase;
      done = total = 0;
      phaseStarted = e.time;
      break;
    case UnitEvent::Type::Progress:
      done = e.done;
      total = e.total;
      break;
    case UnitEvent::Type::Finished:
      running = false;
      phase = e.result->phase;
      last = *e.result;
      // partIsNewer says whether the last part or the last finished result came later.
      partIsNewer = false;
      break;
    case UnitEvent::Type::Part:
      ok = e.part->okCount;
      ng = e.part->ngCount;
      lastPart = *e.part;
      partIsNewer = true;
      break;
  }
}

}  // namespace tarvel
