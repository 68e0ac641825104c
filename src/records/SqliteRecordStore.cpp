#include "records/SqliteRecordStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string_view>
#include <thread>
#include <tuple>
#include <variant>

namespace tarvel {
namespace {

// A new file gets the current schema at once: the table of the record's fields and the indexes. A file
// of an older program is brought up to date by the upgrades after its version (PRAGMA user_version):
// the statements of every later version, in order. Upgrades are only ever added: a file keeps the records of every
// older program, and an upgraded file has the schema of a new one.
struct Upgrade {
  int version;  // the version it is part of
  const char* statement;
};
// The report finds the numbers given twice by walking this index in order, never sorting the table nor
// reading it: it holds every column a report's filter names, but for who started the jobs (a report
// narrowed to them reads their rows).
constexpr const char* kSerialsIndex =
    "CREATE INDEX records_serials ON records (serial, chip, time, unit, station, result) "
    "WHERE result = 'ok' AND serial IS NOT NULL";
constexpr Upgrade kUpgrades[] = {
    // 2: the result's detail; the object files programmed and the bad lines their loads read past.
    {2, "ALTER TABLE records ADD COLUMN detail TEXT NOT NULL DEFAULT ''"},
    {2, "ALTER TABLE records ADD COLUMN file TEXT NOT NULL DEFAULT ''"},
    {2, "ALTER TABLE records ADD COLUMN file_sha256 TEXT NOT NULL DEFAULT ''"},
    {2, "ALTER TABLE records ADD COLUMN bad_lines INTEGER NOT NULL DEFAULT 0"},
    // 3: the good parts' serial numbers, for the report's duplicates.
    {3, kSerialsIndex},
    // 4: who started the job.
    {4, "ALTER TABLE records ADD COLUMN started_by TEXT NOT NULL DEFAULT ''"},
};

constexpr std::chrono::milliseconds kBusyTimeout{10000};

constexpr const char* kIndexes = R"sql(
CREATE INDEX records_time ON records (time);
CREATE INDEX records_unit ON records (unit, time);
CREATE INDEX records_serial ON records (serial);
CREATE INDEX records_result ON records (result, status);
CREATE INDEX records_report ON records (time, unit, attempt, result, chip, station);
CREATE INDEX records_failures ON records (status, time, message) WHERE result = 'failed';
)sql";

std::string CreateSchema() {
  return "CREATE TABLE records (\n" + RecordColumnDefinitions(&RecordField::sqliteType) + "\n);" + kIndexes +
         kSerialsIndex + ";";
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }
  void text(int k, const std::string& v) { sqlite3_bind_text(s_, k, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  void integer(int k, int64_t v) { sqlite3_bind_int64(s_, k, v); }
  void value(int k, const FieldValue& v) {
    if (const auto* n = std::get_if<int64_t>(&v))
      integer(k, *n);
    else if (const auto* t = std::get_if<std::string>(&v))
      text(k, *t);
    else
      sqlite3_bind_null(s_, k);
  }
  std::string column(int k) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, k));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, k))) : std::string();
  }
  int64_t number(int k) const { return sqlite3_column_int64(s_, k); }
  bool isNull(int k) const { return sqlite3_column_type(s_, k) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// A record from a row whose columns are RecordColumnList().
ProductionRecord ReadRecord(const Statement& s) {
  ProductionRecord r;
  int k = 0;
  for (const RecordField& f : RecordFields()) {
    if (s.isNull(k))
      f.set(r, {});
    else if (f.kind == FieldKind::Number)
      f.set(r, s.number(k));
    else
      f.set(r, s.column(k));
    ++k;
  }
  return r;
}

// The WHERE clause of a filter and its values, bound in order.
struct Where {
  std::string sql;
  std::vector<std::pair<bool, std::string>> values;  // (is a number, text)
};

Where WhereOf(const RecordFilter& f) {
  Where w;
  auto add = [&](const char* condition, bool isNumber, std::string value) {
    w.sql += w.sql.empty() ? " WHERE " : " AND ";
    w.sql += condition;
    w.values.emplace_back(isNumber, std::move(value));
  };
  if (f.since) add("time >= ?", false, *f.since);
  if (f.until) add("time < ?", false, *f.until);
  if (f.unit) add("unit = ?", true, std::to_string(*f.unit));
  if (f.serial) add("serial = ?", true, std::to_string(*f.serial));
  if (f.ok) add("result = ?", false, *f.ok ? "ok" : "failed");
  if (f.station) add("station = ?", false, *f.station);
  if (f.startedBy) add("started_by = ?", false, *f.startedBy);
  return w;
}

void Bind(Statement& s, const Where& w) {
  int k = 1;
  for (const auto& [isNumber, value] : w.values) {
    if (isNumber)
      s.integer(k++, std::stoll(value));
    else
      s.text(k++, value);
  }
}

}  // namespace

SqliteRecordStore::SqliteRecordStore(const std::filesystem::path& file, bool forWriting) : file_(file) {
  // A store that fails to open never runs its destructor: the handle is closed here unless it opened.
  struct CloseUnlessOpened {
    sqlite3*& db;
    bool opened = false;
    ~CloseUnlessOpened() {
      if (!opened) sqlite3_close_v2(db);
    }
  } guard{db_};
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) fail("open");
  sqlite3_extended_result_codes(db_, 1);
  // SQLite opens a file this user may not write read-only, without a word.
  const bool readOnly = sqlite3_db_readonly(db_, "main") == 1;
  if (readOnly && forWriting)
    throw RecordError("the records file " + file.string() + " cannot be written: it is read-only for this user");
  // Another station's program or a report may hold the file for a moment.
  sqlite3_busy_timeout(db_, static_cast<int>(kBusyTimeout.count()));
  // WAL with a sync on every commit: a committed record survives a power cut, and a crash at any point
  // leaves the file whole. Turning a new file to WAL needs it alone, and SQLite answers "busy" at once
  // then, without its busy wait: another program opening the new file at the same moment is waited for
  // here.
  for (auto deadline = std::chrono::steady_clock::now() + kBusyTimeout; !readOnly;) {
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) {
      if (rc != SQLITE_OK) fail("open");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!readOnly) exec("PRAGMA synchronous=FULL");
  auto version = [&] {
    Statement v(db_, "PRAGMA user_version");
    if (!v || sqlite3_step(v.get()) != SQLITE_ROW) fail("read the schema version of");
    const int have = static_cast<int>(v.number(0));
    if (have > kSchemaVersion)
      throw RecordError("the records file " + file.string() + " has schema version " + std::to_string(have) +
                        ", newer than this program's " + std::to_string(kSchemaVersion) + "; use a newer program");
    return have;
  };
  if (version() < kSchemaVersion) {
    if (readOnly)
      throw RecordError("the records file " + file.string() + " has an older schema and is read-only for this user");
    exec("BEGIN IMMEDIATE");
    try {
      // Another program may have made or upgraded the schema while this one waited for the lock.
      const int have = version();
      if (have == 0)
        exec(CreateSchema().c_str());
      else
        for (const Upgrade& u : kUpgrades)
          if (u.version > have) exec(u.statement);
      exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      exec("COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }
  if (forWriting) {
    // A file that opened for writing may still refuse it (a lock file in a directory this user may not
    // write, ...): a write of nothing tells.
    try {
      exec("BEGIN IMMEDIATE");
      exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
      exec("COMMIT");
    } catch (const RecordError& e) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw RecordError(std::string(e.what()) + " (no record could be stored)");
    }
  }
  guard.opened = true;
}

SqliteRecordStore::~SqliteRecordStore() { sqlite3_close_v2(db_); }

void SqliteRecordStore::fail(const std::string& doing) {
  const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
  throw RecordError("could not " + doing + " the records file " + file_.string() + ": " + reason);
}

void SqliteRecordStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string reason = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw RecordError("the records file " + file_.string() + ": " + reason);
  }
}

void SqliteRecordStore::append(const std::vector<ProductionRecord>& records) {
  if (records.empty()) return;
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("write to");
  try {
    std::string placeholders;
    for (size_t k = 0; k < RecordFields().size(); ++k) placeholders += k ? ",?" : "?";
    // Only a record already stored is passed over: one that breaks a check fails the batch.
    Statement s(db_, "INSERT INTO records (" + RecordColumnList() + ") VALUES (" + placeholders +
                         ") ON CONFLICT (id) DO NOTHING");
    if (!s) fail("write to");
    for (const ProductionRecord& r : records) {
      sqlite3_reset(s.get());
      sqlite3_clear_bindings(s.get());
      int k = 1;
      for (const RecordField& f : RecordFields()) s.value(k++, f.get(r));
      if (sqlite3_step(s.get()) != SQLITE_DONE) fail("write to");
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("write to");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteRecordStore::list(const RecordFilter& filter, const std::function<void(const ProductionRecord&)>& each) {
  const Where w = WhereOf(filter);
  Statement s(db_, "SELECT " + RecordColumnList() + " FROM records" + w.sql + " ORDER BY time, rowid");
  if (!s) fail("read");
  Bind(s, w);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) each(ReadRecord(s));
  if (rc != SQLITE_DONE) fail("read");
}

RecordReport SqliteRecordStore::report(const RecordFilter& filter, ReportGrouping by) {
  const char* key = "'all'";
  switch (by) {
    case ReportGrouping::All: key = "'all'"; break;
    case ReportGrouping::Unit: key = "unit"; break;
    case ReportGrouping::Chip: key = "chip"; break;
    case ReportGrouping::Day: key = "substr(time, 1, 10)"; break;
    case ReportGrouping::Station: key = "station"; break;
    case ReportGrouping::StartedBy: key = "started_by"; break;
  }
  const Where w = WhereOf(filter);
  RecordReport report;
  {
    // One pass over the report's covering index, summed up here: no sorting of a million rows for a
    // GROUP BY whose key the index is not ordered by.
    Statement s(db_, std::string("SELECT ") + key + ", attempt = 1, result = 'ok', time FROM records" + w.sql);
    if (!s) fail("read");
    Bind(s, w);
    std::map<std::string, ReportGroup> groups;
    ReportGroup* last = nullptr;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      const auto* k = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      const std::string_view keyText = k ? std::string_view(k, static_cast<size_t>(sqlite3_column_bytes(s.get(), 0))) : "";
      if (!last || last->key != keyText) {
        auto [at, added] = groups.try_emplace(std::string(keyText));
        last = &at->second;
        if (added) last->key = at->first;
      }
      ReportGroup& g = *last;
      const bool first = sqlite3_column_int(s.get(), 1) != 0, ok = sqlite3_column_int(s.get(), 2) != 0;
      ++g.records;
      g.parts += first;
      g.good += ok;
      g.firstPass += first && ok;
      g.failed += !ok;
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 3));
      const std::string_view time = t ? t : "";
      if (g.first.empty() || time < g.first) g.first = time;
      if (time > g.last) g.last = time;
    }
    if (rc != SQLITE_DONE) fail("read");
    for (auto& [name, g] : groups) report.groups.push_back(std::move(g));
    // Units in their numeric order, not as text ("10" after "9").
    if (by == ReportGrouping::Unit)
      std::stable_sort(report.groups.begin(), report.groups.end(),
                       [](const ReportGroup& a, const ReportGroup& b) { return std::stoi(a.key) < std::stoi(b.key); });
  }
  RecordFilter failed = filter;
  failed.ok = false;
  const Where wf = WhereOf(failed);
  // With MAX(time), SQLite takes the bare message column from that row: the most recent text.
  Statement s(db_, "SELECT status, message, COUNT(*), MAX(time) FROM records" + wf.sql +
                       " GROUP BY status ORDER BY 3 DESC, 1");
  if (!s) fail("read");
  Bind(s, wf);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
    report.failures.push_back(FailureCount{static_cast<int>(s.number(0)), s.column(1), s.number(2)});
  if (rc != SQLITE_DONE) fail("read");
  if (const auto good = DuplicatesFilter(filter)) {
    const Where wd = WhereOf(*good);
    // The numbers in the order of their index, runs of the same one counted here: less than half the time
    // of SQLite's GROUP BY over the same index. Without statistics SQLite would rather take the index on
    // the result and sort a million rows, so the index is named.
    Statement d(db_, "SELECT serial, chip FROM records INDEXED BY records_serials" + wd.sql +
                         (wd.sql.empty() ? " WHERE " : " AND ") + kGoodSerials + " ORDER BY serial, chip");
    if (!d) fail("read");
    Bind(d, wd);
    DuplicateSerial run;
    auto endRun = [&] {
      if (run.parts > 1) report.duplicates.push_back(run);
    };
    while ((rc = sqlite3_step(d.get())) == SQLITE_ROW) {
      const auto serial = static_cast<uint32_t>(d.number(0));
      const auto* chip = reinterpret_cast<const char*>(sqlite3_column_text(d.get(), 1));
      const std::string_view chipText =
          chip ? std::string_view(chip, static_cast<size_t>(sqlite3_column_bytes(d.get(), 1))) : "";
      if (run.parts > 0 && serial == run.serial && chipText == run.chip) {
        ++run.parts;
        continue;
      }
      endRun();
      run = DuplicateSerial{std::string(chipText), serial, 1};
    }
    endRun();
    if (rc != SQLITE_DONE) fail("read");
    std::sort(report.duplicates.begin(), report.duplicates.end(),
              [](const DuplicateSerial& a, const DuplicateSerial& b) {
                return std::tie(a.chip, a.serial) < std::tie(b.chip, b.serial);
              });
  }
  return report;
}

std::vector<ProductionRecord> SqliteRecordStore::oldest(int limit) {
  Statement s(db_, "SELECT " + RecordColumnList() + " FROM records ORDER BY rowid LIMIT ?");
  if (!s) fail("read");
  s.integer(1, limit);
  std::vector<ProductionRecord> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) out.push_back(ReadRecord(s));
  if (rc != SQLITE_DONE) fail("read");
  return out;
}

void SqliteRecordStore::remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("write to");
  try {
    Statement s(db_, "DELETE FROM records WHERE id = ?");
    if (!s) fail("write to");
    for (const std::string& id : ids) {
      sqlite3_reset(s.get());
      s.text(1, id);
      if (sqlite3_step(s.get()) != SQLITE_DONE) fail("write to");
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("write to");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int64_t SqliteRecordStore::count() {
  Statement s(db_, "SELECT COUNT(*) FROM records");
  if (!s || sqlite3_step(s.get()) != SQLITE_ROW) fail("read");
  return s.number(0);
}

}  // namespace tarvel
