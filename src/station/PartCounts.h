// The parts each unit has done since start-up, good and failed, and the mark of a unit that failed a part
// in the current job (it holds through the good parts after it, until the next job starts). A part counts
// once: when its record is committed, or, with records off, when its result is known.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "link/PortDiscovery.h"

namespace tarvel {

struct PartCount {
  int64_t ok = 0;
  int64_t ng = 0;
  bool marked = false;  // failed a part in the current job
};

class PartCounts {
 public:
  // False for a unit outside 0..9 (nothing counted).
  bool count(int unit, bool ok) {
    if (unit < 0 || unit >= kMaxUnits) return false;
    PartCount& c = units_[static_cast<size_t>(unit)];
    ++(ok ? c.ok : c.ng);
    if (!ok) c.marked = true;
    return true;
  }
  // True when a mark went.
  bool clearMarks() {
    bool any = false;
    for (PartCount& c : units_) any = std::exchange(c.marked, false) || any;
    return any;
  }
  const PartCount& unit(int i) const { return units_[static_cast<size_t>(i)]; }
  PartCount totals() const {
    PartCount t;
    for (const PartCount& c : units_) t.ok += c.ok, t.ng += c.ng;
    return t;
  }

 private:
  std::array<PartCount, kMaxUnits> units_{};
};

}  // namespace tarvel
