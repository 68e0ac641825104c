// A small day of production on two stations, shared by the store tests (names whose order by bytes is
// not their order in a language's collation): retries, failures with two status
// codes whose texts change over time, a standalone part without duration or serial, unit 10 (which sorts
// after 9 only as a number), two records in the same millisecond, a day boundary, texts with quotes, line
// ends, Chinese and a byte that is not UTF-8; failures carry a detail.
#pragma once

#include <string>
#include <vector>

#include "records/ProductionRecord.h"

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
  return v;
}

}  // namespace tarvel::test
