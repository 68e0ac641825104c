// What became of a command given to the station: started (on which units), or refused and why. The
// refusal carries the text the window shows in its box and the kind of that box, so that each front end
// can say it in its own way: the window in a box, tarvelctl on stderr with its exit status, the service
// with an HTTP status.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/DialogService.h"

namespace tarvel {

enum class RefusalReason {
  Busy,            // units are working; a command for the whole station waits for them
  NoChip,          // no chip selected
  NoFile,          // no object file loaded (or a file that cannot be read)
  BadInput,        // a file or value that cannot be taken
  NoUnit,          // no unit connected for a command that needs one
  NoFirmwareFile,  // no usable firmware file for an upgrade
  RecordsFailing,  // a production record could not be stored: nothing more may be programmed
  SerialNumbers,   // the serial numbers cannot be reserved
  Cancelled,       // the user said no to a question the command asked
};

struct Refusal {
  RefusalReason reason = RefusalReason::BadInput;
  BoxKind box = BoxKind::Information;  // how the window shows it
  std::string text;                    // as the window shows it (may be empty: nothing is shown)
};

class Outcome {
 public:
  static Outcome Started(std::vector<int> units = {}) {
    Outcome o;
    o.units_ = std::move(units);
    return o;
  }
  static Outcome Refused(RefusalReason reason, BoxKind box, std::string text) {
    Outcome o;
    o.refusal_ = Refusal{reason, box, std::move(text)};
    return o;
  }

  bool refused() const { return refusal_.has_value(); }
  const Refusal& refusal() const { return *refusal_; }
  // The units (0-based) the command started on; may be empty when it was not refused but no unit was
  // connected and idle.
  const std::vector<int>& units() const { return units_; }

 private:
  std::vector<int> units_;
  std::optional<Refusal> refusal_;
};

}  // namespace tarvel
