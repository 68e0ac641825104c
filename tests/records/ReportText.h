// A report as text, one line per group and per failure status, so that tests compare reports whole.
#pragma once

#include <string>

#include "records/RecordStore.h"

namespace tarvel::test {

inline std::string ReportText(const RecordReport& report) {
  std::string text;
  for (const ReportGroup& g : report.groups)
    text += g.key + ": " + std::to_string(g.records) + " records, " + std::to_string(g.parts) + " parts, " +
            std::to_string(g.good) + " good, " + std::to_string(g.firstPass) + " first pass, " +
            std::to_string(g.failed) + " failed, " + g.first + ".." + g.last + "\n";
  for (const FailureCount& f : report.failures)
    text += "status " + std::to_string(f.status) + " x" + std::to_string(f.count) + ": " + f.message + "\n";
  for (const DuplicateSerial& d : report.duplicates)
    text += "serial " + d.chip + " " + std::to_string(d.serial) + " x" + std::to_string(d.parts) + "\n";
  return text;
}

}  // namespace tarvel::test
