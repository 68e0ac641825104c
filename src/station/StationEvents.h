// What happens to the station as a whole, beside what happens on its units (ops/UnitEvents.h): part counts
// that moved, production records committed or failing. Front ends subscribe to both: the window redraws
// its counters, tarvelctl and the service put them in their streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/EventHub.h"
#include "ops/UnitEvents.h"
#include "station/PartCounts.h"

namespace tarvel {

struct StationEvent {
  // A unit's counts changed: a part counted, or the unit's failure mark cleared.
  struct Counts {
    int unit = 0;  // 0..9
    PartCount count;
  };
  // A production record was committed.
  struct RecordStored {
    int unit = 0;  // 0..9
    std::string id;
    bool ok = false;
  };
  // A production record could not be stored: from now on no unit is given work.
  struct RecordLost {
    int unit = 0;  // 0..9
    std::string id, operation, error;
    bool first = false;  // the first failure of the run
  };
  // The records' database stopped answering (records wait in the local queue) or answers again.
  struct RecordsReach {
    bool reachable = false;
    std::string store;  // its URL without password
    std::string why;    // what the server said, or its silence ("" once it answers)
  };
  using Kind = std::variant<Counts, RecordStored, RecordLost, RecordsReach>;

  EventClock::time_point time{};
  Kind kind;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&kind);
  }
};

// "counts", "record", "record-lost", "records".
std::string_view EventTypeName(const StationEvent& e);

using StationEventHub = EventHub<StationEvent>;

// The production records: where they go and how they fare.
struct RecordsState {
  std::string url;      // without password
  std::string readUrl;  // as given, for readers
  int64_t stored = 0, lost = 0;
  size_t waiting = 0;   // in the local queue of a database that was not reached
  std::string waitingBecause;  // why they wait: the database's answer or silence
  std::string failure;  // why a record could not be stored (empty while all are)
};


}  // namespace tarvel
