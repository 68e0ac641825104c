// The production record: one row per part and per attempt, made from the units' results. It says which
// station and unit worked on the part, when, with which image and project, which serial number it got
// and how it ended. Records are written once and never changed; their id makes a second insert of the
// same record a no-op, so a record sent twice (after a lost answer of the database) is kept once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/UnitEvents.h"

namespace tarvel {

struct ProductionRecord {
  std::string id;            // a random UUID (version 4), unique across stations
  std::string time;          // when the result was known: UTC, ISO 8601 with milliseconds ("...Z")
  std::optional<int64_t> durationMs;  // from the operation's start; none for a part a unit did alone
  std::string station;       // the host name unless set
  int unit = 0;              // 1..10 as the user counts units
  std::string port;
  std::string adapter;       // the USB serial adapter: its by-id name or USB serial number, if any
  std::string unitModel, unitVersion;
  std::string mode;          // "host" or "standalone"
  std::string operation;     // "auto", "program", "verify", ... ("auto" for a part done alone)
  int attempt = 1;           // 2, 3, ... for a host command retried after it failed on the unit
  std::string chip;
  std::string project;       // the project file's name, when a project was loaded
  std::string projectSha256;
  std::string imageChecksums;  // "flash CRC/ACC 0x..../0x....; EEP CRC/ACC 0x..../0x....; ACC32 0x........"
  std::optional<uint32_t> serial;
  bool ok = false;           // result "ok" or "failed"
  int status = 0;            // the unit's code or the host's (0 for success)
  std::string message;
};

// The field names, in the order records are listed (CSV header, JSON keys, database columns).
const std::vector<std::string_view>& RecordFieldNames();

// One record as a JSON object (one line, no newline) and as a CSV row (RFC 4180 quoting).
std::string RecordJson(const ProductionRecord& r);
std::string RecordCsv(const ProductionRecord& r);
std::string RecordCsvHeader();

// "2026-12-13T01:28:33.123Z".
std::string UtcIsoTime(EventClock::time_point t);
// Accepts what UtcIsoTime writes and the shorter forms a user types: "2026-12-13", "2026-12-13T08:00",
// "2026-12-13 08:00:00", with an optional "Z"; times are UTC. Returns the normalised UtcIsoTime text,
// nothing for anything else.
std::optional<std::string> ParseUtcTime(std::string_view text);

// A new random UUID, version 4, in its usual text form.
std::string NewRecordId();

}  // namespace tarvel
