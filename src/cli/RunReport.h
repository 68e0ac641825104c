// What tarvelctl tells of a run, learned from the units' events only: the JSON Lines stream, the
// compact status per unit on a terminal, the summary at the end and whether a unit failed.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ops/UnitEvents.h"
#include "ops/UnitOperations.h"
#include "station/PartCounts.h"
#include "station/UnitView.h"

namespace tarvel {

// One JSON object per line on `out`, each with "type" and "time" first.
// Progress lines go to `progress` when given (a stream whose lines may be dropped when the reader falls
// behind), everything else to `out`.
class JsonLines {
 public:
  explicit JsonLines(std::ostream& out, std::ostream* progress = nullptr) : out_(out), progress_(progress) {}
  void write(std::string_view type, nlohmann::ordered_json fields, EventClock::time_point time = EventClock::now());

 private:
  std::ostream& out_;
  std::ostream* progress_;
};

// A block of lines on a terminal, redrawn in place: every line is cut to the terminal's width so that
// none wraps, and the block is erased before anything else is written to the terminal.
class TerminalStatus {
 public:
  // `columns` tells the terminal's width at every draw (it may change while the block is shown).
  TerminalStatus(std::ostream& err, std::function<int()> columns) : err_(err), columns_(std::move(columns)) {}
  void draw(const std::vector<std::string>& lines);
  void erase();

 private:
  std::ostream& err_;
  std::function<int()> columns_;
  int drawn_ = 0;
};

// The width of the terminal on `fd` (80 when it does not say).
int TerminalColumns(int fd);

class RunReport {
 public:
  // `json`: where the event stream goes (null without --json).
  explicit RunReport(JsonLines* json) : json_(json) {}

  void onEvent(const UnitEvent& e);

  // Operations started and failed since the last mark (one action's worth).
  void mark() { startedAtMark_ = started_, failedAtMark_ = failed_; }
  int startedSinceMark() const { return started_ - startedAtMark_; }
  int failedSinceMark() const { return failed_ - failedAtMark_; }
  int failed() const { return failed_; }

  const UnitView& unit(int i) const { return units_[static_cast<size_t>(i)]; }

  // One line per unit taking part, for the terminal: phase, percent, bytes, rate, time left.
  std::vector<std::string> statusLines(int unitCount, EventClock::time_point now) const;
  // The summary word of a unit: "ok", "failed", "failed, gone", "not connected", "busy".
  std::string resultWord(int i, const UnitOperations& ops) const;
  // The closing summary: on stderr for people, and as the stream's "summary" object; the parts as the
  // station counted them.
  void printSummary(const UnitOperations& ops, const PartCounts& counts, std::ostream& err) const;
  nlohmann::ordered_json summaryJson(const UnitOperations& ops, const PartCounts& counts, int exitStatus) const;

 private:
  JsonLines* json_;
  std::array<UnitView, kChannelCount> units_{};
  int started_ = 0, failed_ = 0;
  int startedAtMark_ = 0, failedAtMark_ = 0;
};

}  // namespace tarvel
