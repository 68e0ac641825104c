/*
 * Turns a run's unit events into output for people and programs. JsonLines writes each event as
 * one JSON line, sending progress to its own stream when one is given. TerminalStatus redraws a
 * block of status lines in place. RunReport keeps a view per unit from the events and counts
 * starts and failures. It builds the live status lines, the stderr summary and the JSON summary
 * from those views. The helpers fit text to a terminal width and format sizes and clock times.
 */
#include "cli/RunReport.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <ostream>

#include "base/Format.h"
#include "station/EventJson.h"

namespace tarvel {
namespace {

// duration_cast truncates toward zero.
int64_t Milliseconds(EventClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Columns a text takes on a terminal: East Asian characters and full-width forms take two.
int DisplayWidth(uint32_t codePoint) {
  // Code points below 0x1100 take one column; the listed ranges above it take two.
  return codePoint >= 0x1100 && (codePoint <= 0x115F || (codePoint >= 0x2E80 && codePoint <= 0xA4CF) ||
                                 (codePoint >= 0xAC00 && codePoint <= 0xD7A3) ||
                                 (codePoint >= 0xF900 && codePoint <= 0xFAFF) ||
                                 (codePoint >= 0xFE30 && codePoint <= 0xFE4F) ||
                                 (codePoint >= 0xFF00 && codePoint <= 0xFF60) ||
                                 (codePoint >= 0xFFE0 && codePoint <= 0xFFE6))
             ? 2
             : 1;
}

// The longest beginning of `text` (UTF-8) that fits in `columns`.
std::string FitWidth(std::string_view text, int columns) {
  int used = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The sequence length is read from the lead byte: below 0x80 one byte, below 0xE0 two, below
    // 0xF0 three, otherwise four.
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Masks the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    // Bounded by the text size, so a sequence cut off at the end is not read past.
    for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Control characters below 0x20 take no columns.
    const int w = cp < 0x20 ? 0 : DisplayWidth(cp);
    // Example: "日本" in 3 columns keeps "日", because the second character would make the width 4.
    if (used + w > columns) break;
    used += w;
    i += n;
  }
  // std::min because i can pass the end when the last sequence is cut off.
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Example: 10239 gives "10239 B", and 20000 gives "19 KiB".
std::string Bytes(uint64_t n) {
  if (n < 10 * 1024) return Format("%d B", static_cast<int64_t>(n));
  if (n < 10 * 1024 * 1024) return Format("%d KiB", static_cast<int64_t>(n / 1024));
  return Format("%d MiB", static_cast<int64_t>(n / (1024 * 1024)));
}

// Example: 125 seconds gives "2:05".
std::string Clock(int64_t seconds) { return Format("%d:%0.2d", seconds / 60, seconds % 60); }

}  // namespace

void JsonLines::write(std::string_view type, nlohmann::ordered_json fields, EventClock::time_point time) {
  std::ostream& out = progress_ && type == "progress" ? *progress_ : out_;
  // Flushed on each line so that a reader sees each event at once.
  out << JsonText(EventObject(type, time, std::move(fields))) << '\n' << std::flush;
}

// Falls back to 80 when fd is not a terminal or reports no width.
int TerminalColumns(int fd) {
  winsize ws{};
  return ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

void TerminalStatus::draw(const std::vector<std::string>& lines) {
  // At least 2, so the width passed to FitWidth is at least 1.
  const int columns = std::max(2, columns_());
  erase();
  // One column short of the width: a line that filled it would move the cursor on to the next row on
  // some terminals and leave a stale line behind at the next redraw.
  for (const std::string& line : lines) err_ << FitWidth(line, columns - 1) << "\x1b[K\n";
  err_ << std::flush;
  drawn_ = static_cast<int>(lines.size());
}

void TerminalStatus::erase() {
  if (drawn_ == 0) return;
  // ESC[nA moves up over the drawn rows, \r goes to column 0, and ESC[J clears to the end of the
  // screen.
  err_ << "\x1b[" << drawn_ << "A\r\x1b[J" << std::flush;
  drawn_ = 0;
}

void RunReport::onEvent(const UnitEvent& e) {
  // follow updates the unit's view from the event.
  units_[static_cast<size_t>(e.unit)].follow(e);
  if (e.is<UnitEvent::Started>()) ++started_;
  if (const auto* f = e.get<UnitEvent::Finished>(); f && !f->result.ok) ++failed_;
  if (json_) json_->write(EventTypeName(e), UnitEventFields(e), e.time);
}

std::vector<std::string> RunReport::statusLines(int unitCount, EventClock::time_point now) const {
  std::vector<std::string> lines;
  // A unit that was never found, never run and has no result gets no line.
  for (int i = 0; i < unitCount && i < kChannelCount; ++i) {
    const UnitView& u = units_[static_cast<size_t>(i)];
    if (!u.found && !u.running && !u.last) continue;
    std::string line = Format("C%-2d ", i + 1);
    if (u.running) {
      const std::string phase(PhaseName(u.phase));
      line += Format("%-15s", phase.empty() ? std::string(OperationName(u.operation)) : phase);
      // At least 1 ms, so the rate below never divides by zero.
      const int64_t elapsedMs = std::max<int64_t>(1, Milliseconds(now - u.phaseStarted));
      if (u.total > 0) {
        const int64_t percent = static_cast<int64_t>(u.done * 100 / u.total);
        const double rate = static_cast<double>(u.done) * 1000.0 / static_cast<double>(elapsedMs);
        line += Format(" %3d%%  %s/%s", percent, Bytes(u.done), Bytes(u.total));
        if (u.done > 0 && rate > 0) {
          // Example: with 512 KiB of 2 MiB done after 2 s, the rate is 256 KiB/s, and the rounded
          // 6 s left shows as "0:06".
          const int64_t left = static_cast<int64_t>(static_cast<double>(u.total - u.done) / rate + 0.5);
          line += Format("  %s/s  %s left", Bytes(static_cast<uint64_t>(rate)), Clock(left));
        }
      } else {
        // Without a total, only the elapsed time is shown.
        line += "  " + Clock(elapsedMs / 1000);
      }
    } else if (u.last) {
      line += Format("%-15s %s", std::string(OperationName(u.last->operation)),
                     u.last->ok ? std::string("ok  ") : Format("FAILED 0x%0.2x  ", u.last->status));
      line += u.last->message;
    } else {
      line += "idle";
    }
    lines.push_back(line);
  }
  return lines;
}

// The order matters: a running unit is busy whatever it did last, and a failure outranks a lost
// connection.
std::string RunReport::resultWord(int i, const UnitOperations& ops) const {
  const UnitView& u = units_[static_cast<size_t>(i)];
  if (u.running) return "busy";
  if (u.last && !u.last->ok) return u.last->status == kResultUnitGone ? "failed, gone" : "failed";
  if (!ops.channel(i).connected) return "not connected";
  return "ok";
}

void RunReport::printSummary(const UnitOperations& ops, const PartCounts& counts, std::ostream& err) const {
  bool any = false;
  for (int i = 0; i < ops.unitCount && i < kChannelCount; ++i)
    any = any || ops.channel(i).connected || units_[static_cast<size_t>(i)].found || units_[static_cast<size_t>(i)].last;
  // Nothing is printed when no unit was connected, found or finished.
  if (!any) return;
  err << "units:\n";
  for (int i = 0; i < ops.unitCount && i < kChannelCount; ++i) {
    const UnitView& u = units_[static_cast<size_t>(i)];
    const ProgrammerChannel& c = ops.channel(i);
    const PartCount& parts = counts.unit(i);
    std::string line = Format("  C%d %-14s OK=%d NG=%d  %s", i + 1, resultWord(i, ops), parts.ok, parts.ng,
                              c.port->CommName());
    if (u.last) line += "  " + std::string(OperationName(u.last->operation)) + ": " + u.last->message;
    err << line << '\n';
  }
}

// Unlike printSummary, this always gives one entry for each unit up to unitCount.
nlohmann::ordered_json RunReport::summaryJson(const UnitOperations& ops, const PartCounts& counts, int exitStatus) const {
  nlohmann::ordered_json j;
  j["status"] = exitStatus;
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  for (int i = 0; i < ops.unitCount && i < kChannelCount; ++i) {
    const UnitView& u = units_[static_cast<size_t>(i)];
    const ProgrammerChannel& c = ops.channel(i);
    nlohmann::ordered_json unit;
    unit["unit"] = i + 1;
    unit["port"] = c.port->CommName();
    unit["connected"] = c.connected;
    unit["result"] = resultWord(i, ops);
    if (u.last) {
      unit["operation"] = std::string(OperationName(u.last->operation));
      unit["status"] = u.last->status;
      unit["message"] = u.last->message;
      if (u.last->serial) unit["serial"] = *u.last->serial;
    }
    unit["ok"] = counts.unit(i).ok;
    unit["ng"] = counts.unit(i).ng;
    units.push_back(std::move(unit));
  }
  j["units"] = std::move(units);
  return j;
}

}  // namespace tarvel
