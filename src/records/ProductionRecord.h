// The production record: one row per part and per attempt, made from the units' results. It says which
// station and unit worked on the part, when, with which image and project, which serial number it got
// and how it ended. Records are written once and never changed; their id makes a second insert of the
// same record a no-op, so a record sent twice (after a lost answer of the database) is kept once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
  std::string message;       // the result's status text
  std::string detail;        // and its detail, if any: where a verify differed ("0x0010"), ...
  // What was programmed when the images came from object files: their names (" + " between a file and the
  // files loaded into it), their SHA-256 (one each, in the same order, space-separated), and the bad
  // record lines the loads read past (0: every file was read whole).
  std::string file, fileSha256;
  int badLines = 0;
  // Who started the job: the name of the station service's token that started it, the user of the
  // program that did, or for a part a unit did alone, whoever started the download that set it off
  // (empty when that is not known).
  std::string startedBy;
};

// One field's value: none (NULL), a whole number or a text.
using FieldValue = std::variant<std::monostate, int64_t, std::string>;

// What a field holds: a text; a whole number (a JSON number, an integer column); a time, a text in the
// record, in JSON, CSV and SQLite, and a timestamptz column in PostgreSQL.
enum class FieldKind { Text, Number, Time };

// One field of the record: its name (JSON key, CSV header and database column alike), how the stores
// declare its column, and how its value is read from a record and written back. A nullable field has no
// value when the record has none: null in JSON, an empty CSV field, NULL in the database.
struct RecordField {
  std::string_view name;
  FieldKind kind;
  bool nullable;                 // NOT NULL unless set
  std::string_view sqliteType;   // the column's type in SQLite
  std::string_view postgresType; // and in PostgreSQL
  std::string_view constraint;   // what follows the type and NOT NULL in both: a key, a CHECK, a DEFAULT
  FieldValue (*get)(const ProductionRecord&);
  void (*set)(ProductionRecord&, FieldValue);  // a value of the other kind or none leaves the field empty
};

// The record's fields, in the order records are listed (CSV header, JSON keys, database columns). Stored
// databases and scripts rely on the names and the order: a new field goes last, with a schema upgrade
// in each store that adds its column.
const std::vector<RecordField>& RecordFields();
// Their names, in the same order.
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
