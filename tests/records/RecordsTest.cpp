// Production records without units: the record's forms, the SQLite store, the writer thread, the keeper
// that turns unit events into records, and the settings that say where records go.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "base/ManualEventLoop.h"
#include "base/Sha256.h"
#include "records/RecordKeeper.h"
#include "records/RecordSettings.h"
#include "records/SqliteRecordStore.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using testing::TempDir;

// Builds a record with every required field set. The port is numbered from zero, so unit 1 gives
// /dev/ttyUSB0. The chip alternates with the unit's parity, and status is forced to 0 when ok, so
// a passing record never carries a code.
ProductionRecord Record(int unit, bool ok, std::string time, int attempt = 1, std::optional<uint32_t> serial = {},
                        int status = 0) {
  ProductionRecord r;
  r.id = NewRecordId();
  r.time = std::move(time);
  r.durationMs = 1200;
  r.station = "line-1";
  r.unit = unit;
  r.port = "/dev/ttyUSB" + std::to_string(unit - 1);
  r.mode = "host";
  r.operation = "auto";
  r.attempt = attempt;
  r.chip = unit % 2 ? "SC92F848x" : "SC95F8767";
  r.serial = serial;
  r.ok = ok;
  r.status = ok ? 0 : status;
  r.message = ok ? "编程操作成功！" : "数据编程校验错误!";
  return r;
}

TEST(RecordForms, TimesIdsDigestsAndCsv) {
  // The time forms a user types, each normalised; anything else refused.
  const std::map<std::string, std::string> good = {
      {"2026-12-13", "2026-12-13T00:00:00.000Z"},
      {"2026-12-13T08:05", "2026-12-13T08:05:00.000Z"},
      {"2026-12-13 08:05:09Z", "2026-12-13T08:05:09.000Z"},
      {"2026-12-13T08:05:09.5", "2026-12-13T08:05:09.500Z"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
      {"2026-12-13T08:05+01:00", "2026-12-13T07:05:00.000Z"},
      {"2026-12-13T00:30:00.250-0500", "2026-12-13T05:30:00.250Z"},
      {"2027-01-01T00:30+02:00", "2026-12-31T22:30:00.000Z"},
  };
  // Offsets are applied to reach UTC, so +01:00 moves the clock back an hour and the last case
  // falls back into the previous year. A missing seconds or fraction part becomes zeros.
  for (const auto& [text, iso] : good) EXPECT_EQ(ParseUtcTime(text), iso) << text;
  // Refused: month 13, a day past the month's end, hour 25, an offset with no time, an offset of
  // 24 hours, and an offset without minutes.
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30", "2026-12-13T25:00", "2026-12-13+01:00",
                          "2026-12-13T08:05+24:00", "2026-12-13T08:05+01"})
    EXPECT_EQ(ParseUtcTime(bad), std::nullopt) << bad;

  // Ids are version-4 UUIDs and do not repeat.
  const std::string a = NewRecordId(), b = NewRecordId();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // In the 36-character form, index 14 is the version digit and index 19 carries the variant bits,
  // so it must be 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);

  // FIPS 180-4 examples: empty, one block, two blocks, and a tail that needs a block of its own.
  auto hex = [](const std::string& s) { return Sha256Hex({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); };
  EXPECT_EQ(hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The 56-byte message needs two blocks, since 56 data bytes, 1 padding byte and 8 length bytes
  // exceed 64. The million-byte one is exactly 15625 blocks, so its padding fills a block of its
  // own.
  EXPECT_EQ(hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  // CSV quotes what needs quoting; the header names the fields in order.
  ProductionRecord r = Record(3, false, "2026-12-13T08:00:00.000Z", 2, 0x1234, 0x31);
  r.message = "verify error at 0x0010: \"0x5A\", read 0x00";
  // Serial 0x1234 prints as decimal 4660 and status 0x31 as 49, with the result word between them.
  // The message is quoted because it holds a comma, and its own quotes are doubled.
  const std::string row = RecordCsv(r);
  EXPECT_NE(row.find(",\"verify error at 0x0010: \"\"0x5A\"\", read 0x00\""), std::string::npos) << row;
  EXPECT_NE(row.find(",4660,failed,49,"), std::string::npos) << row;
  EXPECT_EQ(RecordCsvHeader().substr(0, 28), "id,time,duration_ms,station,");
}

// Every name, its place and its value's form, as stored files and scripts read them: a record with every
// field given, and one with those that may be empty left so (null in JSON, an empty CSV field).
TEST(RecordForms, JsonAndCsvGiveEveryFieldByNameInItsPlace) {
  ProductionRecord full;
  full.id = "0d6c2a8e-5f4b-4c1d-9e7a-3b2c1d0e9f8a";
  full.time = "2026-12-13T08:15:02.347Z";
  full.durationMs = 1830;
  full.station = "line-3";
  full.unit = 10;
  full.port = "/dev/ttyUSB9";
  full.adapter = "usb-FTDI_A1";
  full.unitModel = "GP-10";
  full.unitVersion = "V2.31";
  full.mode = "host";
  full.operation = "verify";
  full.attempt = 2;
  full.chip = "SC92F848x";
  full.project = "board.pmw";
  full.projectSha256 = "ab12";
  full.imageChecksums = "ACC32 0x0001E240";
  // The largest 32-bit value, to show that the serial prints unsigned in both forms.
  full.serial = 4294967295u;
  full.ok = false;
  full.status = 49;
  full.message = "verify, \"x\"";
  full.detail = "Address=0x0010,Buffer=0x35";
  full.file = "fw.hex + eep.hex";
  full.fileSha256 = "cd34 ef56";
  full.badLines = 2;
  full.startedBy = "alice";
  // bare copies full and then empties only the fields that may be empty, so the rows differ in
  // exactly those fields.
  ProductionRecord bare = full;
  bare.durationMs.reset();
  bare.serial.reset();
  bare.ok = true;
  bare.status = 0;
  bare.message = "";
  bare.detail = "";
  bare.file = bare.fileSha256 = "";
  // A bad-line count of zero still prints 0 in CSV, while an unset duration or serial leaves its
  // field empty.
  bare.badLines = 0;
  bare.startedBy = "";

  EXPECT_EQ(RecordCsvHeader(),
            "id,time,duration_ms,station,unit,port,adapter,unit_model,unit_version,mode,operation,attempt,chip,"
            "project,project_sha256,image_checksums,serial,result,status,message,detail,file,file_sha256,bad_lines,started_by");
  EXPECT_EQ(RecordCsv(full),
            "0d6c2a8e-5f4b-4c1d-9e7a-3b2c1d0e9f8a,2026-12-13T08:15:02.347Z,1830,line-3,10,/dev/ttyUSB9,usb-FTDI_A1,"
            "GP-10,V2.31,host,verify,2,SC92F848x,board.pmw,ab12,ACC32 0x0001E240,4294967295,failed,49,"
            "\"verify, \"\"x\"\"\",\"Address=0x0010,Buffer=0x35\",fw.hex + eep.hex,cd34 ef56,2,alice");
  EXPECT_EQ(RecordCsv(bare),
            "0d6c2a8e-5f4b-4c1d-9e7a-3b2c1d0e9f8a,2026-12-13T08:15:02.347Z,,line-3,10,/dev/ttyUSB9,usb-FTDI_A1,"
            "GP-10,V2.31,host,verify,2,SC92F848x,board.pmw,ab12,ACC32 0x0001E240,,ok,0,,,,,0,");
  EXPECT_EQ(RecordJson(full),
            R"({"id":"0d6c2a8e-5f4b-4c1d-9e7a-3b2c1d0e9f8a","time":"2026-12-13T08:15:02.347Z","duration_ms":1830,)"
            R"("station":"line-3","unit":10,"port":"/dev/ttyUSB9","adapter":"usb-FTDI_A1","unit_model":"GP-10",)"
            R"("unit_version":"V2.31","mode":"host","operation":"verify","attempt":2,"chip":"SC92F848x",)"
            R"("project":"board.pmw","project_sha256":"ab12","image_checksums":"ACC32 0x0001E240",)"
            R"("serial":4294967295,"result":"failed","status":49,"message":"verify, \"x\"",)"
            R"("detail":"Address=0x0010,Buffer=0x35","file":"fw.hex + eep.hex","file_sha256":"cd34 ef56","bad_lines":2,)"
            R"("started_by":"alice"})");
  // In JSON an unset duration or serial becomes null, while emptied strings stay "" and zero
  // counts stay numbers.
  EXPECT_EQ(RecordJson(bare),
            R"({"id":"0d6c2a8e-5f4b-4c1d-9e7a-3b2c1d0e9f8a","time":"2026-12-13T08:15:02.347Z","duration_ms":null,)"
            R"("station":"line-3","unit":10,"port":"/dev/ttyUSB9","adapter":"usb-FTDI_A1","unit_model":"GP-10",)"
            R"("unit_version":"V2.31","mode":"host","operation":"verify","attempt":2,"chip":"SC92F848x",)"
            R"("project":"board.pmw","project_sha256":"ab12","image_checksums":"ACC32 0x0001E240",)"
            R"("serial":null,"result":"ok","status":0,"message":"","detail":"","file":"","file_sha256":"","bad_lines":0,"started_by":""})");
}

// Five records over two units and two days. Unit 1 has serial 100 passing, then serial 101 failing
// and passing at attempt 2. Unit 2 has a failure without a serial and a later pass.
TEST(SqliteRecords, StoresOnceListsByFilterAndReports) {
  TempDir dir;
  SqliteRecordStore store(dir / "records.sqlite3");
  std::vector<ProductionRecord> records = {
      Record(1, true, "2026-12-13T08:00:00.000Z", 1, 100),
      Record(1, false, "2026-12-13T08:01:00.000Z", 1, 101, 0x31),
      Record(1, true, "2026-12-13T08:02:00.000Z", 2, 101),
      Record(2, false, "2026-12-13T08:03:00.000Z", 1, std::nullopt, 0x15),
      Record(2, true, "2026-12-14T09:00:00.000Z", 1, 102),
  };
  store.append(records);
  store.append({records[0], records[3]});  // sent again after a lost answer: kept once
  // The repeats carry the same ids as records already stored, and the count stays 5.
  EXPECT_EQ(store.count(), 5);

  // Collects ids in the order list() gives them; every expectation below lists them oldest first.
  auto ids = [&](const RecordFilter& f) {
    std::vector<std::string> out;
    store.list(f, [&](const ProductionRecord& r) { out.push_back(r.id); });
    return out;
  };
  EXPECT_EQ(ids({}).size(), 5u);
  EXPECT_EQ(ids({.unit = 2}), (std::vector<std::string>{records[3].id, records[4].id}));
  EXPECT_EQ(ids({.serial = 101}), (std::vector<std::string>{records[1].id, records[2].id}));
  EXPECT_EQ(ids({.ok = false}), (std::vector<std::string>{records[1].id, records[3].id}));
  // since is inclusive, so the record at exactly 08:01 is kept, while the next day's record falls
  // outside until.
  EXPECT_EQ(ids({.since = "2026-12-13T08:01:00.000Z", .until = "2026-12-14T00:00:00.000Z"}),
            (std::vector<std::string>{records[1].id, records[2].id, records[3].id}));

  // Every field comes back as it went in.
  std::vector<ProductionRecord> back;
  store.list({.serial = 101}, [&](const ProductionRecord& r) { back.push_back(r); });
  ASSERT_EQ(back.size(), 2u);
  // Compared through JSON, so every field, optional ones included, is checked at once.
  EXPECT_EQ(RecordJson(back[0]), RecordJson(records[1]));

  const RecordReport byUnit = store.report({}, ReportGrouping::Unit);
  ASSERT_EQ(byUnit.groups.size(), 2u);
  // Groups come in key order, unit 1 first. Its three records give 3, 2, 2, 1, 1: serials 100 and
  // 101 make two parts, both end good, only 100 passed at attempt 1, and one record failed.
  const ReportGroup& u1 = byUnit.groups[0];
  EXPECT_EQ(u1.key, "1");
  // Three records, two parts (the retry is the same part), both good in the end, one at the first try.
  EXPECT_EQ((std::vector<int64_t>{u1.records, u1.parts, u1.good, u1.firstPass, u1.failed}),
            (std::vector<int64_t>{3, 2, 2, 1, 1}));
  EXPECT_EQ(u1.first, "2026-12-13T08:00:00.000Z");
  EXPECT_EQ(u1.last, "2026-12-13T08:02:00.000Z");
  const RecordReport byDay = store.report({}, ReportGrouping::Day);
  ASSERT_EQ(byDay.groups.size(), 2u);
  EXPECT_EQ(byDay.groups[1].key, "2026-12-14");
  // Code 0x31 (unit 1) and code 0x15 (unit 2) each occur once, so the tie goes by code and 0x15
  // comes first. failures[1] is therefore the 0x31 failure.
  ASSERT_EQ(byUnit.failures.size(), 2u);
  EXPECT_EQ(byUnit.failures[0].status, 0x15);  // equal counts: the lower code first
  EXPECT_EQ(byUnit.failures[1].message, "数据编程校验错误!");
}

// The file is checked with SQLite directly after the store closes: it must be in WAL journal mode.
// Raising user_version to 99 makes it look written by a newer schema, which the store must refuse
// with both numbers in its message.
TEST(SqliteRecords, SchemaIsVersionedAndANewerFileIsRefused) {
  TempDir dir;
  const auto file = dir / "records.sqlite3";
  { SqliteRecordStore store(file); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  try {
    SqliteRecordStore newer(file);
    FAIL() << "a file of a newer program was opened";
  } catch (const RecordError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99, newer than this program's " +
                                         std::to_string(SqliteRecordStore::kSchemaVersion)),
              std::string::npos)
        << e.what();
  }
  // Not a database at all, and a symbolic link in its place: refused by name.
  testing::WriteText(dir / "text.sqlite3", "not a database, just text that is long enough to be read as a header\n");
  EXPECT_THROW(SqliteRecordStore(dir / "text.sqlite3"), RecordError);
  std::filesystem::create_symlink(file, dir / "link.sqlite3");
  // The link points at a valid store file, so only the link itself can be the cause of the
  // refusal.
  EXPECT_THROW(SqliteRecordStore(dir / "link.sqlite3"), RecordError);
}

// The writer tells every record's commit on the loop thread, in order, and a store that fails says why
// for each record it could not keep.
class FailingStore : public RecordStore {
 public:
  std::string describe() const override { return "failing"; }
  // Checks the whole batch first, so a batch holding any unit 9 record throws and adds nothing to
  // kept. A good batch adds its full size.
  void append(const std::vector<ProductionRecord>& records) override {
    for (const auto& r : records)
      if (r.unit == 9) throw RecordError("disk full");
    kept += records.size();
  }
  void list(const RecordFilter&, const std::function<void(const ProductionRecord&)>&) override {}
  RecordReport report(const RecordFilter&, ReportGrouping) override { return {}; }
  size_t kept = 0;
};

// Submits 5000 records, then finish() and runPending() deliver the callbacks on the loop. They
// must match the submission order one for one, and kept shows that every record reached the store.
TEST(RecordWriterThread, TellsEachCommitInOrderAndEachFailure) {
  ManualEventLoop loop;
  std::vector<std::pair<std::string, std::string>> told;
  auto store = std::make_unique<FailingStore>();
  FailingStore& failing = *store;
  // Called with an empty error after a commit and with the store's exception text after a failure.
  RecordWriter writer(std::move(store), loop, [&](const ProductionRecord& r, const std::string& error) {
    told.emplace_back(r.id, error);
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) {
    ProductionRecord r = Record(1, true, "2026-12-13T08:00:00.000Z");
    ids.push_back(r.id);
    writer.submit(std::move(r));
  }
  writer.finish();
  loop.runPending();
  ASSERT_EQ(told.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(told[i].first, ids[i]);
  EXPECT_EQ(failing.kept, ids.size());

  // The writer takes records again after finish(). A batch holding unit 9 fails, and its one
  // record is reported with the store's message.
  told.clear();
  writer.submit(Record(9, true, "2026-12-13T08:00:00.000Z"));
  writer.finish();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second, "disk full");
}

// Every event comes from unit index 2 on a pseudo-terminal; the keeper reports it as unit 3.
UnitEvent Event(UnitEvent::Kind kind) {
  UnitEvent e;
  e.kind = std::move(kind);
  e.unit = 2;
  e.port = "/dev/pts/7";
  return e;
}

// The keeper: which events make records, and what they carry.
TEST(RecordKeeperEvents, HostResultsAndPartsMakeRecordsDownloadsDoNot) {
  ManualEventLoop loop;
  UnitEventHub hub;
  TempDir dir;
  std::vector<ProductionRecord> stored;
  RecordWriter writer(std::make_unique<SqliteRecordStore>(dir / "r.sqlite3"), loop,
                      [&](const ProductionRecord& r, const std::string& error) {
                        ASSERT_EQ(error, "");
                        stored.push_back(r);
                      });
  // The context function is given the zero-based unit, so unit 2 yields "starter of C3" on every
  // record.
  RecordKeeper keeper(hub, writer, "line-2", [](int unit) {
    return RecordContext{"SC92F848x", "line.pmw", std::string(64, 'a'), "flash CRC/ACC 0x1234/0x5678; ACC32 0x00012345",
                         "fw.hex + boot.hex", std::string(64, 'b') + " " + std::string(64, 'c'), 1,
                         "starter of C" + std::to_string(unit + 1)};
  });
  // Found comes first, so the later records carry its model and version.
  hub.publish(Event(UnitEvent::Found{"Tarvel200IMOT V1.10", "V1.10"}));

  // A fixed instant 1,800,000,000 s after the clock's epoch. Results end 850 ms later, which
  // becomes both the record's time (the .850 in the expected text) and its duration.
  const auto t0 = EventClock::time_point(std::chrono::seconds(1'800'000'000));
  auto finish = [&](UnitOperation op, bool ok, int status, std::optional<uint32_t> serial = {}) {
    UnitResult result{op, OperationState::Idle, ok, status, ok ? "编程操作成功！" : "数据编程校验错误!", ok ? "" : "0x0010",
                      t0, t0 + std::chrono::milliseconds(850), 16384, serial};
    hub.publish(Event(UnitEvent::Finished{result}));
  };
  // The Download and ReadFlash results make no record. The two AutoProgram results on serial 7
  // become attempts 1 and 2 of one part.
  finish(UnitOperation::Download, true, 0);
  finish(UnitOperation::ReadFlash, true, 0);
  finish(UnitOperation::AutoProgram, false, 0x31, 7);
  finish(UnitOperation::AutoProgram, true, 0, 7);
  // A Part event, with no result of its own, becomes a standalone record with serial 8, no
  // duration and time t0.
  hub.publish(Event(UnitEvent::Part{PartRecord{false, 0x31, "数据编程校验错误!", 4, 2, 8, t0}}));
  // After finish() returns, stored already holds all three records; the loop is not run.
  writer.finish();

  ASSERT_EQ(stored.size(), 3u) << "downloads and reads touch no part";
  const ProductionRecord& failed = stored[0];
  EXPECT_EQ(failed.time, "2027-01-15T08:00:00.850Z");
  EXPECT_EQ(failed.durationMs, 850);
  EXPECT_EQ(failed.station, "line-2");
  EXPECT_EQ(failed.unit, 3);
  EXPECT_EQ(failed.port, "/dev/pts/7");
  EXPECT_EQ(failed.adapter, "");  // a pseudo-terminal has no USB adapter
  EXPECT_EQ(failed.unitModel, "Tarvel200IMOT V1.10");
  EXPECT_EQ(failed.unitVersion, "V1.10");
  EXPECT_EQ(failed.mode, "host");
  EXPECT_EQ(failed.operation, "auto");
  EXPECT_EQ(failed.chip, "SC92F848x");
  EXPECT_EQ(failed.project, "line.pmw");
  EXPECT_EQ(failed.serial, 7u);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.status, 0x31);
  EXPECT_EQ(failed.message, "数据编程校验错误!") << "the result's one text";
  EXPECT_EQ(failed.detail, "0x0010");
  EXPECT_EQ(failed.file, "fw.hex + boot.hex");
  EXPECT_EQ(failed.fileSha256, std::string(64, 'b') + " " + std::string(64, 'c'));
  EXPECT_EQ(failed.badLines, 1);
  EXPECT_EQ(failed.startedBy, "starter of C3") << "who started the job of the unit whose result it is";
  EXPECT_EQ(failed.attempt, 1);
  EXPECT_EQ(stored[1].attempt, 2) << "the command run again after it failed is the same part";
  EXPECT_TRUE(stored[1].ok);
  const ProductionRecord& alone = stored[2];
  EXPECT_EQ(alone.mode, "standalone");
  EXPECT_EQ(alone.attempt, 1);
  EXPECT_EQ(alone.durationMs, std::nullopt);
  EXPECT_EQ(alone.serial, 8u);
  EXPECT_EQ(alone.startedBy, "starter of C3");
  EXPECT_EQ(alone.status, 0x31);
  EXPECT_EQ(alone.time, "2027-01-15T08:00:00.000Z");
}

// With no file, the URL is a SQLite file in the directory and the station is the host name. A
// records.conf overrides those, and command-line values override the file.
TEST(RecordSettingsFile, CommandLineOverFileOverDefaults) {
  TempDir dir;
  const RecordSettings defaults = ResolveRecordSettings(dir.path(), std::nullopt, std::nullopt);
  EXPECT_EQ(defaults.url, "sqlite:" + (dir / "records.sqlite3").string());
  EXPECT_EQ(defaults.station, HostName());

  testing::WriteText(dir / "records.conf", "# the line's database\nrecords = sqlite:line/records.db\nstation=left-3\n");
  const RecordSettings file = ResolveRecordSettings(dir.path(), std::nullopt, std::nullopt);
  // A relative sqlite path in the file is resolved against the directory.
  EXPECT_EQ(file.url, "sqlite:" + (dir / "line/records.db").string());
  EXPECT_EQ(file.station, "left-3");
  const RecordSettings command =
      ResolveRecordSettings(dir.path(), "postgresql://line:secret@db/production", std::string("right-1"));
  EXPECT_EQ(command.url, "postgresql://line:secret@db/production");
  EXPECT_EQ(command.station, "right-1");
  // off turns records off, which shows as an empty URL.
  EXPECT_EQ(ResolveRecordSettings(dir.path(), "off", std::nullopt).url, "");
  // Both the password in the user part and a password query parameter are masked; other parameters
  // stay as they are.
  EXPECT_EQ(UrlWithoutPassword("postgresql://line:secret@db/production?password=x&sslmode=require"),
            "postgresql://line:***@db/production?password=***&sslmode=require");

  // The second line uses the unknown key record, and the error names its line number.
  testing::WriteText(dir / "records.conf", "records=sqlite:a.db\nrecord=sqlite:b.db\n");
  try {
    ResolveRecordSettings(dir.path(), std::nullopt, std::nullopt);
    FAIL() << "a line it does not know was taken";
  } catch (const RecordError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2: expected records=URL, station=NAME or trace=FILE"), std::string::npos) << e.what();
  }
  // A URL scheme with no store behind it is refused.
  EXPECT_THROW(OpenRecordStore("mysql://db/x", dir / "q.sqlite3"), RecordError);
}

}  // namespace
}  // namespace tarvel
