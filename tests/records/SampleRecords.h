// A small day of production on two stations, shared by the store tests (names whose order by bytes is
// not their order in a language's collation): retries, failures with two status
// codes whose texts change over time, a standalone part without duration or serial, unit 10 (which sorts
// after 9 only as a number), two records in the same millisecond, a day boundary, texts with quotes, line
// ends, Chinese and a byte that is not UTF-8; failures carry a detail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/ProductionRecord.h"
#include "records/RecordStore.h"

namespace tarvel::test {

inline ProductionRecord SampleRecord(const std::string& time, const std::string& station, int unit,
                                     const std::string& chip, int attempt, bool ok, int status = 0,
                                     const std::string& message = "OK") {
  ProductionRecord r;
  r.id = NewRecordId();
  r.time = time;
  r.durationMs = 1500 + unit;
  r.station = station;
  r.unit = unit;
  r.port = "/dev/ttyUSB" + std::to_string(unit - 1);
  r.adapter = "usb-FTDI_FT232R_A" + std::to_string(unit);
  r.unitModel = "GP-10";
  r.unitVersion = "V2.31";
  r.mode = "host";
  r.operation = "auto";
  r.attempt = attempt;
  r.chip = chip;
  r.project = "line \"B\", board.pmw";
  r.projectSha256 = std::string(64, 'a');
  r.imageChecksums = "flash CRC/ACC 0x1234/0x00ABCDEF; EEP CRC/ACC 0x0000/0x00000000; ACC32 0x0001E240";
  r.serial = 1000u + static_cast<uint32_t>(unit);
  r.ok = ok;
  r.status = status;
  r.message = message;
  if (!ok) r.detail = "Chip " + std::to_string(unit) + ": Address=0x00000100,Buffer=0x35,Chip=0x34";
  return r;
}

inline std::vector<ProductionRecord> SampleRecords() {
  std::vector<ProductionRecord> v = {
      SampleRecord("2026-03-01T08:00:00.000Z", "east", 1, "chipX", 1, true),
      SampleRecord("2026-03-01T08:00:01.000Z", "east", 2, "chipX", 1, false, 35, "Verify error: first text"),
      SampleRecord("2026-03-01T08:00:05.000Z", "east", 2, "chipX", 2, true),
      SampleRecord("2026-03-01T08:00:05.000Z", "east", 3, "ChipY", 1, true),
      SampleRecord("2026-03-01T23:59:59.999Z", "West", 1, "ChipY", 1, false, 90,
                   "Blank check, \"quoted\"\nline 2"),
      SampleRecord("2026-03-02T00:00:00.000Z", "West", 1, "ChipY", 2, false, 35, "Verify error: latest text"),
      SampleRecord("2026-03-02T00:00:01.000Z", "West", 1, "ChipY", 3, true),
      SampleRecord("2026-03-02T09:30:00.250Z", "West", 10, "\xE8\x8A\xAF\xE7\x89\x87Z", 1, true),
      SampleRecord("2026-03-02T09:31:00.000Z", "east", 3, "chipX", 1, false, 90, "Blank check: latest"),
      SampleRecord("2026-03-02T10:00:00.000Z", "east", 2, "chipX", 1, false, 90, "Blank check: most recent"),
  };
  v[6].mode = "standalone";  // a part the unit did alone: no duration, no serial
  v[6].durationMs.reset();
  v[6].serial.reset();
  v[7].serial = 4294967295u;
  v[7].adapter = "FT\xFFX";
  // Who started them: two people (names whose order by bytes is not that of a collation), and nobody
  // known for the part done alone.
  for (size_t k : {0, 1, 2, 3, 8, 9}) v[k].startedBy = "alice";
  for (size_t k : {4, 5, 7}) v[k].startedBy = "Bob";
  return v;
}

// Serial numbers given twice and some that only look so: the same number on two good parts of one chip
// (on two stations), on three good parts of another (the third a day later), on a failed part and the good
// part that took it next, on good parts of two chips, and good parts without a number.
inline std::vector<ProductionRecord> DuplicateSerialRecords() {
  auto numbered = [](const std::string& time, const std::string& station, const std::string& chip, bool ok,
                     std::optional<uint32_t> serial) {
    ProductionRecord r = SampleRecord(time, station, 1, chip, 1, ok, ok ? 0 : 35, ok ? "OK" : "Verify error");
    r.serial = serial;
    return r;
  };
  return {
      numbered("2026-03-01T08:00:00.000Z", "east", "chipX", true, 7),
      numbered("2026-03-01T08:00:01.000Z", "West", "chipX", true, 7),
      numbered("2026-03-01T08:00:02.000Z", "east", "chipX", false, 7),
      numbered("2026-03-01T08:00:03.000Z", "east", "ChipY", true, 7),
      numbered("2026-03-01T08:00:04.000Z", "east", "chipX", false, 8),
      numbered("2026-03-01T08:00:05.000Z", "east", "chipX", true, 8),
      numbered("2026-03-01T08:00:06.000Z", "east", "chipX", true, 4294967295u),
      numbered("2026-03-01T08:00:07.000Z", "east", "chipX", true, 4294967295u),
      numbered("2026-03-02T08:00:00.000Z", "West", "chipX", true, 4294967295u),
      numbered("2026-03-02T08:00:01.000Z", "West", "chipX", true, std::nullopt),
      numbered("2026-03-02T08:00:02.000Z", "West", "chipX", true, std::nullopt),
  };
}

// Filters of the duplicates' report, as a table.
struct DuplicateCase {
  const char* what;
  RecordFilter filter;
  std::string duplicates;  // as ReportText writes them
};

inline std::vector<DuplicateCase> DuplicateCases() {
  std::vector<DuplicateCase> cases = {
      {"all", {}, "serial chipX 7 x2\nserial chipX 4294967295 x3\n"},
      {"one station", {}, "serial chipX 4294967295 x2\n"},
      {"the first day", {}, "serial chipX 7 x2\nserial chipX 4294967295 x2\n"},
      {"good parts", {}, "serial chipX 7 x2\nserial chipX 4294967295 x3\n"},
      {"failed parts", {}, ""},
      {"one number", {}, "serial chipX 7 x2\n"},
  };
  cases[1].filter.station = "east";
  cases[2].filter.until = "2026-03-02T00:00:00.000Z";
  cases[3].filter.ok = true;
  cases[4].filter.ok = false;
  cases[5].filter.serial = 7;
  return cases;
}

}  // namespace tarvel::test
