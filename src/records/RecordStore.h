// Where production records are kept: an SQLite file (the default, records.sqlite3 in the program
// directory) or a PostgreSQL database shared by a line's stations, fed through a local SQLite queue.
// Every store keeps the same fields under the same names, so listing and reports read the same from both.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/ProductionRecord.h"

namespace tarvel {

class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Which records a listing or a report covers. Times are UtcIsoTime texts; since is inclusive, until not.
struct RecordFilter {
  std::optional<std::string> since{}, until{};
  std::optional<int> unit{};
  std::optional<uint32_t> serial{};
  std::optional<bool> ok{};
  std::optional<std::string> station{};
  std::optional<std::string> startedBy{};
};

enum class ReportGrouping { All, Unit, Chip, Day, Station, StartedBy };

// One line of a report. A part is a first attempt (attempt 1); a good part is an ok record, whichever
// attempt it took; a first-pass part is an ok first attempt.
struct ReportGroup {
  std::string key;  // the unit number, chip, day (YYYY-MM-DD), station or who started; "all" without grouping
  int64_t records = 0, parts = 0, good = 0, firstPass = 0, failed = 0;
  std::string first, last;  // times of the first and the last record
};

// Failed records by status code, with the text of the most recent of them.
struct FailureCount {
  int status = 0;
  std::string message;
  int64_t count = 0;
};

// A serial number that more than one good part of the same chip carries.
struct DuplicateSerial {
  std::string chip;
  uint32_t serial = 0;
  int64_t parts = 0;
};

struct RecordReport {
  std::vector<ReportGroup> groups;
  std::vector<FailureCount> failures;
  // Serial numbers given to more than one good part, by chip and number. Only good (ok) records count: a
  // failed part's record carries the number the unit tries again on the next part.
  std::vector<DuplicateSerial> duplicates;
};

// The filter of a report's duplicates: the records `filter` lets through, to be narrowed by kGoodSerials
// (the good ones that carry a serial number; a literal condition, so that the stores' partial index on
// them serves); none when the filter takes failed records only.
std::optional<RecordFilter> DuplicatesFilter(const RecordFilter& filter);
inline constexpr const char* kGoodSerials = "result = 'ok' AND serial IS NOT NULL";

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // The store as the user named it, without a password: "sqlite:/srv/records.sqlite3", "postgresql://...".
  virtual std::string describe() const = 0;
  // Stores the records in one transaction; on return every one of them survives a crash or a power cut.
  // A record whose id is already stored is skipped. Throws RecordError saying why nothing was stored.
  virtual void append(const std::vector<ProductionRecord>& records) = 0;
  // The records the filter lets through, oldest first. Throws RecordError.
  virtual void list(const RecordFilter& filter, const std::function<void(const ProductionRecord&)>& each) = 0;
  virtual RecordReport report(const RecordFilter& filter, ReportGrouping by) = 0;
  // Records stored here but not yet where they belong (a queue waiting for its server); 0 for a store
  // that writes straight through.
  virtual int64_t waiting() { return 0; }
  // Gives records still waiting up to `limit` to reach their server; true when none waits any more.
  virtual bool drain(std::chrono::milliseconds /*limit*/) { return true; }
  // A store with a server: told, on a thread of the store's, when the server stops answering (with why)
  // and when it answers again (an empty why). Set before records are appended.
  using ReachChanged = std::function<void(bool reachable, const std::string& why)>;
  virtual void setOnReachChanged(ReachChanged) {}
  // Why records wait: the server's last answer or silence ("" while it is reached).
  virtual std::string waitingBecause() { return {}; }
};

// The column of each field of the record, as CREATE TABLE declares it, in the fields' order, one a line,
// with the types of one database: &RecordField::sqliteType or &RecordField::postgresType.
std::string RecordColumnDefinitions(std::string_view RecordField::*type);
// The fields' columns in their order, for an INSERT's or a SELECT's column list: "id, time, ...".
const std::string& RecordColumnList();

// Opens the store a URL names: "sqlite:PATH" or "postgresql://..." / "postgres://..." (libpq's URI form;
// a records queue for it is kept at `queueFile`; with an empty `queueFile` either store is opened for
// reading only). Creates or migrates the schema. A store opened for writing that cannot be written is
// refused. Throws RecordError.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& url, const std::filesystem::path& queueFile);
// A URL that names a PostgreSQL database (a line's).
bool IsPostgresUrl(const std::string& url);

}  // namespace tarvel
