// The stores' first schema, as the program of that version made it, and two records in it: the tests
// make older files and databases from it and hold a newer program's upgrade of them.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/ProductionRecord.h"

namespace tarvel::test {

// The first SQLite schema has no column for who started a job and none for a failure's detail. It
// stores the result as the text 'ok' or 'failed', and its CHECKs refuse any other mode or result.
// The file's version lives in user_version, so the store can tell this file from a current one.
inline constexpr const char* kSqliteSchemaVersion1 = R"sql(
CREATE TABLE records (
  id TEXT PRIMARY KEY NOT NULL,
  time TEXT NOT NULL,
  duration_ms INTEGER,
  station TEXT NOT NULL,
  unit INTEGER NOT NULL,
  port TEXT NOT NULL,
  adapter TEXT NOT NULL,
  unit_model TEXT NOT NULL,
  unit_version TEXT NOT NULL,
  mode TEXT NOT NULL CHECK (mode IN ('host', 'standalone')),
  operation TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  chip TEXT NOT NULL,
  project TEXT NOT NULL,
  project_sha256 TEXT NOT NULL,
  image_checksums TEXT NOT NULL,
  serial INTEGER,
  result TEXT NOT NULL CHECK (result IN ('ok', 'failed')),
  status INTEGER NOT NULL,
  message TEXT NOT NULL
);
CREATE INDEX records_time ON records (time);
CREATE INDEX records_unit ON records (unit, time);
CREATE INDEX records_serial ON records (serial);
CREATE INDEX records_result ON records (result, status);
CREATE INDEX records_report ON records (time, unit, attempt, result, chip, station);
CREATE INDEX records_failures ON records (status, time, message) WHERE result = 'failed';
PRAGMA user_version=1;
)sql";

// Unlike SQLite, PostgreSQL keeps the version as a row in schema_version, and time is a
// timestamptz. The seq identity column is left out of kVersion1Rows, so the database numbers those
// rows itself. The failures index orders by newest time and then newest seq, and carries the
// message with it.
inline constexpr const char* kPostgresSchemaVersion1 = R"sql(
CREATE TABLE records (
  id text PRIMARY KEY,
  time timestamptz NOT NULL,
  duration_ms bigint,
  station text NOT NULL,
  unit integer NOT NULL,
  port text NOT NULL,
  adapter text NOT NULL,
  unit_model text NOT NULL,
  unit_version text NOT NULL,
  mode text NOT NULL CHECK (mode IN ('host', 'standalone')),
  operation text NOT NULL,
  attempt integer NOT NULL,
  chip text NOT NULL,
  project text NOT NULL,
  project_sha256 text NOT NULL,
  image_checksums text NOT NULL,
  serial bigint,
  result text NOT NULL CHECK (result IN ('ok', 'failed')),
  status integer NOT NULL,
  message text NOT NULL,
  seq bigint GENERATED ALWAYS AS IDENTITY
);
CREATE INDEX records_time ON records (time);
CREATE INDEX records_unit ON records (unit, time);
CREATE INDEX records_serial ON records (serial);
CREATE INDEX records_result ON records (result, status);
CREATE INDEX records_report ON records (time, unit, attempt, result, chip, station);
CREATE INDEX records_failures ON records (status, time DESC, seq DESC) INCLUDE (message) WHERE result = 'failed';
CREATE TABLE schema_version (version integer NOT NULL);
INSERT INTO schema_version (version) VALUES (1);
)sql";

// Two records as the first version stored them (the same statement for both databases), and as they read.
inline constexpr const char* kVersion1Rows = R"sql(
INSERT INTO records (id, time, duration_ms, station, unit, port, adapter, unit_model, unit_version, mode,
                     operation, attempt, chip, project, project_sha256, image_checksums, serial, result,
                     status, message)
VALUES ('7c1e0a52-0d7e-4d34-9a43-1f2b5c6d7e80', '2026-02-27T10:00:00.000Z', 1200, 'east', 2, '/dev/ttyUSB1',
        'usb-FTDI_A2', 'GP-10', 'V2.30', 'host', 'auto', 1, 'chipX', 'board.pmw', 'ab12', 'ACC32 0x0001E240',
        7, 'failed', 49, 'Verify error: 0x0010'),
       ('7c1e0a52-0d7e-4d34-9a43-1f2b5c6d7e81', '2026-02-27T10:00:05.000Z', NULL, 'east', 3, '/dev/ttyUSB2',
        '', 'GP-10', 'V2.30', 'standalone', 'auto', 1, 'chipX', '', '', '', NULL, 'ok', 0, 'OK');
)sql";

// These must equal kVersion1Rows value for value, because the tests compare them with the upgraded
// store's listing through RecordJson. Fields not set here, such as attempt, ok and startedBy, keep
// ProductionRecord's defaults.
inline std::vector<ProductionRecord> Version1Records() {
  ProductionRecord failed;
  failed.id = "7c1e0a52-0d7e-4d34-9a43-1f2b5c6d7e80";
  failed.time = "2026-02-27T10:00:00.000Z";
  failed.durationMs = 1200;
  failed.station = "east";
  failed.unit = 2;
  failed.port = "/dev/ttyUSB1";
  failed.adapter = "usb-FTDI_A2";
  failed.unitModel = "GP-10";
  failed.unitVersion = "V2.30";
  failed.mode = "host";
  failed.operation = "auto";
  failed.chip = "chipX";
  failed.project = "board.pmw";
  failed.projectSha256 = "ab12";
  failed.imageChecksums = "ACC32 0x0001E240";
  failed.serial = 7u;
  failed.status = 49;
  failed.message = "Verify error: 0x0010";
  // The second row starts as a copy of the first, so only the values where the two rows differ are
  // overwritten below. Station, chip, unit model, version, operation and attempt carry over.
  ProductionRecord alone = failed;
  alone.id = "7c1e0a52-0d7e-4d34-9a43-1f2b5c6d7e81";
  alone.time = "2026-02-27T10:00:05.000Z";
  alone.durationMs.reset();
  alone.unit = 3;
  alone.port = "/dev/ttyUSB2";
  // The standalone row stores '' in these four columns, and the chained assignment empties all of
  // them.
  alone.adapter = alone.project = alone.projectSha256 = alone.imageChecksums = "";
  alone.mode = "standalone";
  // A reset optional stands for the row's NULL serial, just as the reset durationMs stands for its
  // NULL duration_ms.
  alone.serial.reset();
  alone.ok = true;
  alone.status = 0;
  alone.message = "OK";
  return {failed, alone};
}

// An SQLite file of the first version holding the two records.
inline void MakeVersion1SqliteFile(const std::filesystem::path& file) {
  // Both start null, so the cleanup below is correct on every path, including an open that fails
  // before it gives a handle.
  sqlite3* db = nullptr;
  char* error = nullptr;
  // The && lets the exec run only after the open succeeds. The schema and the rows go in one exec
  // call, so the rows land in tables this same script creates.
  const bool made = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, (std::string(kSqliteSchemaVersion1) + kVersion1Rows).c_str(), nullptr,
                                 nullptr, &error) == SQLITE_OK;
  // The message is taken before the close, because sqlite3_errmsg needs the open handle. Exec's
  // own text comes first, then the handle's, and "out of memory" is used when the open gave no
  // handle.
  const std::string why = error ? error : db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_free(error);
  sqlite3_close(db);
  // The throw comes only after the error text is freed and the handle is closed, so neither leaks
  // when the file cannot be made.
  if (!made) throw std::runtime_error("cannot make " + file.string() + ": " + why);
}

}  // namespace tarvel::test
