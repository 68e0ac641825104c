// The SQLite store beyond the basics of RecordsTest.cpp: its columns, what a record stored twice keeps,
// the queue's order, and a report of the sample day counted by hand (the reference the PostgreSQL store
// is held to).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <latch>
#include <sstream>
#include <thread>

#include "cli/RecordsCommands.h"
#include "records/RecordQuery.h"
#include "records/ReportText.h"
#include "records/SampleRecords.h"
#include "records/SchemaVersion1.h"
#include "records/SqliteRecordStore.h"
#include "support/InChild.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using test::SampleRecords;

std::vector<ProductionRecord> ListAll(RecordStore& store, const RecordFilter& filter = {}) {
  std::vector<ProductionRecord> out;
  store.list(filter, [&](const ProductionRecord& r) { out.push_back(r); });
  return out;
}

// Runs SQL on the file behind the store's back; returns the first column of each row, joined by ','.
std::string Sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string out;
  char* error = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* text, int, char** values, char**) {
        auto& s = *static_cast<std::string*>(text);
        s += (s.empty() ? "" : ",") + std::string(values[0] ? values[0] : "NULL");
        return 0;
      },
      &out, &error);
  EXPECT_EQ(error, nullptr) << error;
  sqlite3_free(error);
  sqlite3_close(db);
  return out;
}

// The columns are the record's fields in their order (the PostgreSQL store's are the same), and a
// current file opens again unchanged.
TEST(SqliteRecords, ColumnsAreTheRecordFieldsAndIndexesAreMade) {
  testing::TempDir dir;
  const auto file = dir / "records.sqlite3";
  { SqliteRecordStore store(file); }
  { SqliteRecordStore again(file); }
  EXPECT_EQ(Sql(file, "PRAGMA user_version"), std::to_string(SqliteRecordStore::kSchemaVersion));
  std::string names;
  for (std::string_view n : RecordFieldNames()) names += (names.empty() ? "" : ",") + std::string(n);
  EXPECT_EQ(Sql(file, "SELECT name FROM pragma_table_info('records')"), names);
  EXPECT_EQ(
      Sql(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
      "records_failures,records_report,records_result,records_serial,records_serials,records_time,records_"
      "unit");
}

// A file's schema: its version, its columns with type, NOT NULL, default and key, and its indexes.
std::string SchemaOf(const std::filesystem::path& file) {
  return Sql(file, "PRAGMA user_version") + "\n" +
         Sql(file,
             "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || ' ' || pk "
             "FROM pragma_table_info('records')") +
         "\n" + Sql(file, "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
}

// A file of the first version keeps its records when a newer program opens it, takes new records whole,
// and has the schema of a new file, its checks included.
TEST(SqliteRecords, AnOlderFileIsUpgradedAndKeepsItsRecords) {
  testing::TempDir dir;
  const auto older = dir / "older.sqlite3";
  test::MakeVersion1SqliteFile(older);
  const std::vector<ProductionRecord> added = SampleRecords();
  { SqliteRecordStore(older).append(added); }
  SqliteRecordStore upgraded(older);  // and opens again as it is
  std::vector<std::string> expected, got;
  for (const ProductionRecord& r : test::Version1Records()) expected.push_back(RecordJson(r));
  for (const ProductionRecord& r : added) expected.push_back(RecordJson(r));
  for (const ProductionRecord& r : ListAll(upgraded)) got.push_back(RecordJson(r));
  EXPECT_EQ(got, expected);

  SqliteRecordStore fresh(dir / "new.sqlite3");
  EXPECT_EQ(SchemaOf(older), SchemaOf(dir / "new.sqlite3"));
  ProductionRecord bad = SampleRecords()[0];
  bad.mode = "neither";
  EXPECT_THROW(upgraded.append({bad}), RecordError);
  EXPECT_THROW(fresh.append({bad}), RecordError);
}

// A file of version 3, before records said who started their job: its records are kept, with nobody
// named, and it gets the schema of a new file.
TEST(SqliteRecords, AVersion3FileGetsWhoStartedTheJob) {
  testing::TempDir dir;
  const auto older = dir / "older.sqlite3";
  std::vector<ProductionRecord> old = SampleRecords();
  { SqliteRecordStore(older).append(old); }
  Sql(older, "ALTER TABLE records DROP COLUMN started_by; PRAGMA user_version = 3");
  ASSERT_EQ(Sql(older, "SELECT count(*) FROM pragma_table_info('records') WHERE name = 'started_by'"), "0");
  SqliteRecordStore upgraded(older);
  std::vector<std::string> expected, got;
  for (ProductionRecord& r : old) {
    r.startedBy.clear();
    expected.push_back(RecordJson(r));
  }
  ProductionRecord added = SampleRecords()[0];
  added.time = "2026-03-03T00:00:00.000Z";
  added.startedBy = "carol";
  upgraded.append({added});
  expected.push_back(RecordJson(added));
  for (const ProductionRecord& r : ListAll(upgraded)) got.push_back(RecordJson(r));
  EXPECT_EQ(got, expected);
  SqliteRecordStore fresh(dir / "new.sqlite3");
  EXPECT_EQ(SchemaOf(older), SchemaOf(dir / "new.sqlite3"));
}

// Programs that open a new file at the same moment make its schema once, and each of them opens it.
TEST(SqliteRecords, ProgramsOpeningANewFileTogetherEachOpenIt) {
  constexpr int kPrograms = 6;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing::TempDir dir;
    std::latch start(kPrograms);
    std::vector<std::string> errors(kPrograms);
    std::vector<std::thread> programs;
    for (size_t k = 0; k < kPrograms; ++k)
      programs.emplace_back([&, k] {
        start.arrive_and_wait();
        try {
          SqliteRecordStore store(dir / "records.sqlite3");
        } catch (const std::exception& e) {
          errors[k] = e.what();
        }
      });
    for (std::thread& t : programs) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
  }
}

TEST(SqliteRecords, ARecordStoredTwiceIsKeptOnceAsFirstStored) {
  testing::TempDir dir;
  SqliteRecordStore store(dir / "records.sqlite3");
  const std::vector<ProductionRecord> records = SampleRecords();
  ProductionRecord changed = records[1];
  changed.message = "a second text for the same record";
  store.append({records[0], records[1], changed});  // the same id twice in one batch
  store.append(records);                            // and again in the next
  const std::vector<ProductionRecord> listed = ListAll(store);
  ASSERT_EQ(listed.size(), records.size());
  EXPECT_EQ(store.count(), static_cast<int64_t>(records.size()));
  EXPECT_EQ(listed[1].id, records[1].id);
  EXPECT_EQ(listed[1].message, records[1].message);
}

TEST(SqliteRecords, QueueGivesRecordsInTheOrderStoredAndDropsThoseSent) {
  testing::TempDir dir;
  SqliteRecordStore queue(dir / "queue.sqlite3");
  std::vector<ProductionRecord> records = SampleRecords();
  std::reverse(records.begin(), records.end());  // stored newest first: the queue keeps its own order
  queue.append(records);
  std::vector<ProductionRecord> first = queue.oldest(3);
  ASSERT_EQ(first.size(), 3u);
  for (size_t k = 0; k < first.size(); ++k) EXPECT_EQ(RecordCsv(first[k]), RecordCsv(records[k]));
  queue.remove({records[0].id, records[2].id, "no-such-id"});
  EXPECT_EQ(queue.count(), static_cast<int64_t>(records.size()) - 2);
  first = queue.oldest(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].id, records[1].id);
  EXPECT_EQ(first[1].id, records[3].id);
}

// The reference for the PostgreSQL store's reports: the sample day counted by hand.
TEST(SqliteRecords, ReportCountsPartsGoodFirstPassAndFailures) {
  testing::TempDir dir;
  SqliteRecordStore store(dir / "records.sqlite3");
  const std::vector<ProductionRecord> sample = SampleRecords();
  store.append(sample);
  EXPECT_EQ(test::ReportText(store.report({}, ReportGrouping::All)),
            "all: 10 records, 7 parts, 5 good, 3 first pass, 5 failed, "
            "2026-03-01T08:00:00.000Z..2026-03-02T10:00:00.000Z\n"
            "status 90 x3: Blank check: most recent\n"
            "status 35 x2: Verify error: latest text\n");
  EXPECT_EQ(test::ReportText(store.report({}, ReportGrouping::Unit)),
            "1: 4 records, 2 parts, 2 good, 1 first pass, 2 failed, "
            "2026-03-01T08:00:00.000Z..2026-03-02T00:00:01.000Z\n"
            "2: 3 records, 2 parts, 1 good, 0 first pass, 2 failed, "
            "2026-03-01T08:00:01.000Z..2026-03-02T10:00:00.000Z\n"
            "3: 2 records, 2 parts, 1 good, 1 first pass, 1 failed, "
            "2026-03-01T08:00:05.000Z..2026-03-02T09:31:00.000Z\n"
            "10: 1 records, 1 parts, 1 good, 1 first pass, 0 failed, "
            "2026-03-02T09:30:00.250Z..2026-03-02T09:30:00.250Z\n"
            "status 90 x3: Blank check: most recent\n"
            "status 35 x2: Verify error: latest text\n");
  RecordFilter day1;
  day1.until = "2026-03-02T00:00:00.000Z";
  day1.station = "West";
  EXPECT_EQ(test::ReportText(store.report(day1, ReportGrouping::Day)),
            "2026-03-01: 1 records, 1 parts, 0 good, 0 first pass, 1 failed, "
            "2026-03-01T23:59:59.999Z..2026-03-01T23:59:59.999Z\n"
            "status 90 x1: Blank check, \"quoted\"\nline 2\n");
  EXPECT_EQ(test::ReportText(store.report({}, ReportGrouping::StartedBy)),
            ": 1 records, 0 parts, 1 good, 0 first pass, 0 failed, "
            "2026-03-02T00:00:01.000Z..2026-03-02T00:00:01.000Z\n"
            "Bob: 3 records, 2 parts, 1 good, 1 first pass, 2 failed, "
            "2026-03-01T23:59:59.999Z..2026-03-02T09:30:00.250Z\n"
            "alice: 6 records, 5 parts, 3 good, 2 first pass, 3 failed, "
            "2026-03-01T08:00:00.000Z..2026-03-02T10:00:00.000Z\n"
            "status 90 x3: Blank check: most recent\n"
            "status 35 x2: Verify error: latest text\n");
  RecordFilter bob;
  bob.startedBy = "Bob";
  std::vector<std::string> ids;
  for (const ProductionRecord& r : ListAll(store, bob)) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{sample[4].id, sample[5].id, sample[7].id}));
}

// Serial numbers given to more than one good part of a chip, within the report's filter; failed parts
// and parts without a number are no duplicates. The JSON report lists them after its count.
TEST(SqliteRecords, ReportFindsSerialNumbersGivenTwice) {
  testing::TempDir dir;
  SqliteRecordStore store(dir / "records.sqlite3");
  store.append(test::DuplicateSerialRecords());
  for (const test::DuplicateCase& c : test::DuplicateCases()) {
    SCOPED_TRACE(c.what);
    for (ReportGrouping by : {ReportGrouping::All, ReportGrouping::Station}) {
      const std::string text = test::ReportText(store.report(c.filter, by));
      EXPECT_EQ(text.substr(std::min(text.find("serial "), text.size())), c.duplicates);
    }
  }
  const std::string json = ReportJson(store.report({}, ReportGrouping::All), ReportGrouping::All);
  EXPECT_NE(json.find(R"(,"duplicates":2,"duplicate_serials":[{"chip":"chipX","serial":7,"parts":2},)"
                      R"({"chip":"chipX","serial":4294967295,"parts":3}]})"),
            std::string::npos)
      << json;
  std::ostringstream table;
  PrintReportTable(table, store.report({}, ReportGrouping::All), ReportGrouping::All);
  EXPECT_NE(table.str().find("\nserial numbers given to more than one good part: 2\n"
                             "  chipX 7 (0x00000007): 2 parts\n"
                             "  chipX 4294967295 (0xFFFFFFFF): 3 parts\n"),
            std::string::npos)
      << table.str();
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// A file the user running the program cannot write is refused when it is opened for writing, before any
// unit works, not when the first record is lost. Root writes whatever it likes: the store is opened as
// nobody then.
TEST(SqliteRecords, AFileThisUserCannotWriteIsRefusedWhenOpened) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "records.sqlite3";
  { SqliteRecordStore made(file); }
  using std::filesystem::perms;
  std::filesystem::permissions(dir.path(), perms::owner_all | perms::group_read | perms::group_exec |
                                               perms::others_read | perms::others_exec);
  std::filesystem::permissions(file, perms::owner_read | perms::group_read | perms::others_read);
  const auto answer = testing::RunInChild([&]() -> std::string {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return "cannot become nobody";
    try {
      SqliteRecordStore store(file);
      return "opened";
    } catch (const RecordError& e) {
      return e.what();
    }
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "the records file " + file.string() + " cannot be written: it is read-only for this user");
}

}  // namespace
}  // namespace tarvel
