// Production records in an SQLite file: WAL journal, every commit synced to disk, a versioned schema
// migrated on open, indexes for time, unit, serial and result.
#pragma once

#include <filesystem>
#include <string>

#include "records/RecordStore.h"

struct sqlite3;

namespace tarvel {

class SqliteRecordStore : public RecordStore {
 public:
  // Opens or creates the file (never through a symbolic link) and brings its schema up to date. Opened
  // for writing, a file this user cannot write (its permissions, a read-only file system) is refused
  // here rather than when the first record is lost. Throws RecordError naming the file and the reason.
  explicit SqliteRecordStore(const std::filesystem::path& file, bool forWriting = true);
  ~SqliteRecordStore() override;
  SqliteRecordStore(const SqliteRecordStore&) = delete;
  SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;

  std::string describe() const override { return "sqlite:" + file_.string(); }
  void append(const std::vector<ProductionRecord>& records) override;
  void list(const RecordFilter& filter, const std::function<void(const ProductionRecord&)>& each) override;
  RecordReport report(const RecordFilter& filter, ReportGrouping by) override;

  // The oldest records, at most `limit`, and dropping them once another store has them (the queue in
  // front of a PostgreSQL store uses these).
  std::vector<ProductionRecord> oldest(int limit);
  void remove(const std::vector<std::string>& ids);
  int64_t count();

  // The schema version this program writes; a file from a newer program is refused.
  static constexpr int kSchemaVersion = 4;

 private:
  void exec(const char* sql);
  [[noreturn]] void fail(const std::string& doing);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

}  // namespace tarvel
