#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "records/PostgresRecordStore.h"
#include "records/PostgresServer.h"
#include "records/ReportText.h"
#include "records/SampleRecords.h"
#include "records/SchemaVersion1.h"
#include "records/SqliteRecordStore.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using namespace std::chrono_literals;
using test::PostgresServer;
using test::SampleRecord;
using test::SampleRecords;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The n-th record of a station's steady flow of parts.
ProductionRecord FlowRecord(const std::string& station, int n) {
  const auto time = EventClock::time_point(std::chrono::hours(24 * 20515)) + std::chrono::milliseconds(n);
  return SampleRecord(UtcIsoTime(time), station, 1 + n % 10, "chipF", 1, n % 7 != 0, n % 7 ? 0 : 35, "flow");
}

std::string Message(const std::function<void()>& call) {
  try {
    call();
  } catch (const RecordError& e) {
    return e.what();
  }
  return "(no RecordError)";
}

// Every case has a database of its own on the one server of the test program, and a directory for the
// stations' queues.
class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server().failure(), "") << "no PostgreSQL server for the tests"; }

  static PostgresServer& server() { return PostgresServer::shared(); }

  std::unique_ptr<RecordStore> open(const std::string& url, const std::string& queue) {
    return OpenRecordStore(url, dir_ / (queue + ".sqlite3"));
  }
  int64_t rows(const std::string& database) {
    return std::stoll(server().query(database, "SELECT COUNT(*) FROM records"));
  }
  static std::vector<ProductionRecord> listed(RecordStore& store, const RecordFilter& filter = {}) {
    std::vector<ProductionRecord> out;
    store.list(filter, [&](const ProductionRecord& r) { out.push_back(r); });
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(PostgresStore, RecordsAndReportsReadAsFromTheSqliteStore) {
  // A collation of a language, in which "ChipY" sorts after "chipX": reports still sort by bytes.
  server().createDatabase("same", "postgres", "TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US'");
  // Listings and reports are in UTC whatever the session's time zone.
  server().query("same", "ALTER DATABASE same SET TimeZone = 'Pacific/Chatham'");
  auto store = open(server().url("same"), "queue");
  SqliteRecordStore reference(dir_ / "reference.sqlite3");
  const std::vector<ProductionRecord> records = SampleRecords();
  store->append({records.begin(), records.begin() + 4});
  store->append({records.begin() + 4, records.end()});
  reference.append(records);
  ASSERT_TRUE(store->drain(10s));
  EXPECT_EQ(store->waiting(), 0);

  std::string names;
  for (std::string_view n : RecordFieldNames()) names += std::string(n) + ",";
  EXPECT_EQ(server().query("same",
                           "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) "
                           "FROM information_schema.columns WHERE table_name = 'records'"),
            names + "seq");
  EXPECT_EQ(server().query("same",
                           "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
                           "WHERE tablename = 'records'"),
            "records_failures,records_pkey,records_report,records_result,records_serial,records_serials,"
            "records_time,records_unit");
  EXPECT_EQ(server().query("same", "SELECT string_agg(version::text, ',') FROM schema_version"), "4");

  std::vector<RecordFilter> filters(8);
  filters[1].since = "2026-03-01T23:59:59.999Z";
  filters[1].until = "2026-03-02T09:31:00.000Z";
  filters[2].unit = 1;
  filters[3].serial = 4294967295u;
  filters[4].ok = false;
  filters[5].station = "West";
  filters[6].station = "east";
  filters[6].ok = true;
  filters[7].startedBy = "Bob";
  for (size_t k = 0; k < filters.size(); ++k) {
    SCOPED_TRACE("filter " + std::to_string(k));
    std::vector<std::string> expected, got;
    for (ProductionRecord r : listed(reference, filters[k])) {
      // The server takes only UTF-8: the byte that is not arrives as U+FFFD.
      if (r.adapter == "FT\xFFX") r.adapter = "FT\xEF\xBF\xBDX";
      expected.push_back(RecordCsv(r));
    }
    for (const ProductionRecord& r : listed(*store, filters[k])) got.push_back(RecordCsv(r));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    for (ReportGrouping by : {ReportGrouping::All, ReportGrouping::Unit, ReportGrouping::Chip,
                              ReportGrouping::Day, ReportGrouping::Station, ReportGrouping::StartedBy})
      EXPECT_EQ(test::ReportText(store->report(filters[k], by)),
                test::ReportText(reference.report(filters[k], by)))
          << "grouping " << static_cast<int>(by);
  }
}

// A database's schema: its version, its columns (by name: an upgrade adds a column after seq), checks,
// keys and indexes.
std::string SchemaOf(PostgresServer& server, const std::string& database) {
  return server.query(database, "SELECT string_agg(version::text, ',') FROM schema_version") + "\n" +
         server.query(database,
                      "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
                      "coalesce(column_default, '-') || ' ' || is_identity, ',' ORDER BY column_name) "
                      "FROM information_schema.columns WHERE table_name = 'records'") +
         "\n" +
         server.query(database,
                      "SELECT string_agg(conname || ' ' || pg_get_constraintdef(oid), ',' ORDER BY conname) "
                      "FROM pg_constraint WHERE conrelid = 'records'::regclass") +
         "\n" +
         server.query(database,
                      "SELECT string_agg(indexdef, ',' ORDER BY indexname) FROM pg_indexes "
                      "WHERE tablename = 'records'") +
         "\n" +
         server.query(
             database,
             "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable, ',' "
             "ORDER BY column_name) FROM information_schema.columns WHERE table_name = 'serial_numbers'");
}

// A database of the first version, and a station's queue of that version: a newer program upgrades
// both, the database keeps its records, the queued ones arrive, new ones arrive whole, and the database
// has the schema of a new one.
TEST_F(PostgresStore, AnOlderDatabaseAndQueueAreUpgradedAndKeepTheirRecords) {
  const std::vector<ProductionRecord> old = test::Version1Records();
  server().createDatabase("older");
  server().query("older", std::string(test::kPostgresSchemaVersion1) + test::kVersion1Rows);
  // The queue holds both old records: the first reached the database (its answer was lost), the second
  // did not.
  server().query("older", "DELETE FROM records WHERE id = '" + old[1].id + "'");
  test::MakeVersion1SqliteFile(dir_ / "queue.sqlite3");
  std::vector<ProductionRecord> added = SampleRecords();
  for (ProductionRecord& r : added) r.adapter = "usb-FTDI_N";  // texts the server takes as they are

  auto store = open(server().url("older"), "queue");
  store->append(added);
  ASSERT_TRUE(store->drain(10s));
  std::vector<std::string> expected, got;
  for (const ProductionRecord& r : old) expected.push_back(RecordJson(r));
  for (const ProductionRecord& r : added) expected.push_back(RecordJson(r));
  for (const ProductionRecord& r : listed(*store)) got.push_back(RecordJson(r));
  EXPECT_EQ(got, expected);

  server().createDatabase("newer");
  open(server().url("newer"), "newer");
  EXPECT_EQ(SchemaOf(server(), "older"), SchemaOf(server(), "newer"));
}

TEST_F(PostgresStore, ARecordSentAgainIsKeptOnceAsFirstStored) {
  server().createDatabase("once");
  const std::string url = server().url("once");
  const std::vector<ProductionRecord> records = SampleRecords();
  auto first = open(url, "first");
  first->append(records);
  ASSERT_TRUE(first->drain(10s));
  // The same records again, from the same station and from another one's queue (a batch whose answer
  // was lost is sent again), one of them changed since.
  ProductionRecord changed = records[0];
  changed.message = "changed";
  first->append({records[0], records[1]});
  auto second = open(url, "second");
  second->append(records);
  second->append({changed, FlowRecord("A", 1)});
  ASSERT_TRUE(first->drain(10s));
  ASSERT_TRUE(second->drain(10s));
  EXPECT_EQ(rows("once"), static_cast<int64_t>(records.size()) + 1);
  EXPECT_EQ(server().query("once", "SELECT message FROM records WHERE id = '" + records[0].id + "'"),
            records[0].message);
}

TEST_F(PostgresStore, StationsStartingTogetherMakeTheSchemaOnceAndStoreEveryRecordOnce) {
  constexpr int kStations = 4, kEach = 60;
  const std::vector<ProductionRecord> common = SampleRecords();  // sent by every station
  // A few rounds, each on an empty database that the stations find at the same moment.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string database = "stations" + std::to_string(round);
    server().createDatabase(database);
    const std::string url = server().url(database);
    std::latch start(kStations);
    std::vector<std::string> errors(kStations);
    std::vector<std::thread> stations;
    for (int s = 0; s < kStations; ++s)
      stations.emplace_back([&, s] {
        try {
          const std::string name = "S" + std::to_string(s);
          start.arrive_and_wait();
          auto store = open(url, database + name);
          for (int k = 0; k < kEach; k += 10) {
            std::vector<ProductionRecord> batch;
            for (int j = k; j < k + 10; ++j) batch.push_back(FlowRecord(name, j));
            store->append(batch);
          }
          store->append(common);
          if (!store->drain(20s))
            errors[static_cast<size_t>(s)] = std::to_string(store->waiting()) + " still waiting";
        } catch (const std::exception& e) {
          errors[static_cast<size_t>(s)] = e.what();
        }
      });
    for (std::thread& t : stations) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(server().query(database,
                             "SELECT string_agg(station || ':' || n, ',' ORDER BY station) FROM "
                             "(SELECT station, COUNT(*) AS n FROM records GROUP BY station) AS c"),
              "S0:60,S1:60,S2:60,S3:60,West:4,east:6");
  }
}

TEST_F(PostgresStore, RecordsWaitWhileTheServerIsAwayAndArriveOnceWhenItIsBack) {
  server().createDatabase("away");
  const std::string url = server().url("away");
  auto store = open(url, "queue");
  // The owner hears when the server stops answering and when it answers again, once each.
  std::mutex toldMutex;
  std::vector<std::pair<bool, std::string>> told;
  store->setOnReachChanged([&](bool reachable, const std::string& why) {
    const std::lock_guard lock(toldMutex);
    told.emplace_back(reachable, why);
  });
  auto toldSoFar = [&] {
    const std::lock_guard lock(toldMutex);
    return told;
  };
  auto reader = open(url, "reader");  // reads before and after, none while the server is away
  // Parts keep coming while the server goes away and comes back, as on a production line.
  std::atomic<int> appended = 0;
  std::string lineError;
  std::jthread line([&](std::stop_token stop) {
    try {
      for (int n = 0; !stop.stop_requested(); ++n) {
        store->append({FlowRecord("A", n)});
        ++appended;
        std::this_thread::sleep_for(2ms);
      }
    } catch (const std::exception& e) {
      lineError = e.what();
    }
  });
  ASSERT_TRUE(WaitFor([&] { return rows("away") > 20; }, 10s));
  EXPECT_FALSE(listed(*reader).empty());

  server().stop();
  const int atStop = appended;
  ASSERT_TRUE(WaitFor([&] { return appended > atStop + 20; }, 10s));
  EXPECT_GT(store->waiting(), 0);
  EXPECT_FALSE(store->drain(100ms));
  EXPECT_NE(Message([&] { listed(*store); }).find("cannot be reached"), std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return toldSoFar().size() == 1; }, 10s));
  EXPECT_FALSE(toldSoFar()[0].first);
  EXPECT_NE(toldSoFar()[0].second, "");
  EXPECT_NE(store->waitingBecause(), "") << "the latest word of the server, while records wait";
  // A station that starts while the server is away starts all the same; what it stored before it closed
  // stays in its queue.
  const std::vector<ProductionRecord> late = SampleRecords();
  {
    auto other = open(url, "other");
    other->append(late);
    EXPECT_EQ(other->waiting(), static_cast<int64_t>(late.size()));
  }

  server().start();
  const int atStart = appended;
  ASSERT_TRUE(WaitFor([&] { return appended > atStart + 20; }, 10s));
  line.request_stop();
  line.join();
  EXPECT_EQ(lineError, "");
  EXPECT_TRUE(store->drain(10s));
  ASSERT_TRUE(WaitFor([&] { return toldSoFar().size() == 2; }, 10s));
  EXPECT_EQ(toldSoFar()[1], (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(store->waitingBecause(), "");
  {
    auto other = open(url, "other");  // what an earlier run left in the queue goes at the next start
    EXPECT_TRUE(other->drain(10s));
  }
  EXPECT_EQ(rows("away"), appended + static_cast<int64_t>(late.size()));
  // The reader's connection went with the server; a read makes it anew.
  EXPECT_EQ(listed(*reader).size(), appended + late.size());
  EXPECT_EQ(listed(*store).size(), appended + late.size());
}

TEST_F(PostgresStore, ARecordTheServerRefusesDoesNotHoldBackTheOthers) {
  server().createDatabase("refuse");
  auto store = open(server().url("refuse"), "queue");
  server().query("refuse", "ALTER TABLE records ADD CHECK (chip <> 'REFUSED')");
  std::vector<ProductionRecord> records = SampleRecords();
  records[4].chip = "REFUSED";
  store->append(records);
  EXPECT_TRUE(WaitFor([&] { return rows("refuse") == static_cast<int64_t>(records.size()) - 1; }, 10s));
  store->append({FlowRecord("A", 1)});
  EXPECT_TRUE(WaitFor([&] { return rows("refuse") == static_cast<int64_t>(records.size()); }, 10s));
  EXPECT_EQ(store->waiting(), 1);  // kept, and tried again at the next start
  EXPECT_FALSE(store->drain(50ms));
  // A time the server would not read the same way is refused at once, before it is committed.
  ProductionRecord vague = FlowRecord("east", 2);
  vague.time = "2026-03-03 08:00";
  EXPECT_NE(Message([&] { store->append({vague}); }).find("is not of the form"), std::string::npos);
  EXPECT_EQ(store->waiting(), 1);
}

TEST_F(PostgresStore, OpeningSaysWhatWaitingWillNotMend) {
  server().createDatabase("doors", "station");
  const std::string at = "?host=" + server().socketDir().string() + "&port=5432";
  const struct {
    std::string url, says;
  } refusals[] = {
      {"postgresql://postgres@/doors" + at + "&bogus=1", "bogus"},
      {"postgresql://station:wrong@/doors" + at, "password authentication failed for user \"station\""},
      {"postgresql://station@/doors" + at, "no password supplied"},
      {"postgresql://nobody@/doors" + at, "role \"nobody\" does not exist"},
      {"postgres://postgres@/nowhere" + at, "database \"nowhere\" does not exist"},
      {"postgresql://station:se%zzcret@/doors" + at, "password part cannot be read"},
      {"postgresql://postgres@/doors" + at + "&sslmode=sometimes", "invalid sslmode"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.url);
    const std::string message = Message([&] { open(refusal.url, "queue"); });
    EXPECT_NE(message.find(refusal.says), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong"), std::string::npos) << message;
    EXPECT_EQ(message.find("cret"), std::string::npos) << message;
  }

  // The right password, in both places a URL may hold it, and never shown.
  auto store = open("postgresql://station:right@/doors" + at + "&password=right", "queue");
  EXPECT_EQ(store->describe(), "postgresql://station:***@/doors" + at + "&password=***");
  store->append(SampleRecords());
  EXPECT_TRUE(store->drain(10s));
  store.reset();

  server().query("doors", "UPDATE schema_version SET version = version + 1");
  EXPECT_NE(Message([&] { open(server().url("doors"), "queue"); }).find("newer than this program's"),
            std::string::npos);
  server().query("doors", "UPDATE schema_version SET version = version - 1");

  // A server that cannot be reached is no reason not to open: the queue takes the records.
  auto away = open("postgresql://postgres@/doors?host=/nonexistent&port=5432", "away");
  away->append(SampleRecords());
  EXPECT_EQ(away->waiting(), static_cast<int64_t>(SampleRecords().size()));
}

// A server that takes the connection and never answers (a hung machine, a firewall that drops) costs
// the connect timeout at open and at a read, never a hang.
TEST_F(PostgresStore, AServerThatNeverAnswersCostsATimeoutNotAHang) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "postgresql://postgres@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                          "/records?connect_timeout=2&sslmode=disable";
  {
    auto store = open(url, "queue");
    store->append(SampleRecords());
    EXPECT_NE(Message([&] { listed(*store); }).find("cannot be reached"), std::string::npos);
    EXPECT_EQ(store->waiting(), static_cast<int64_t>(SampleRecords().size()));
  }
  ::close(listener);
}

// Duplicated serial numbers read as from the SQLite store, for every filter.
TEST_F(PostgresStore, ReportFindsSerialNumbersGivenTwiceAsTheSqliteStoreDoes) {
  server().createDatabase("twice");
  auto store = open(server().url("twice"), "queue");
  SqliteRecordStore reference(dir_ / "reference.sqlite3");
  store->append(test::DuplicateSerialRecords());
  reference.append(test::DuplicateSerialRecords());
  ASSERT_TRUE(store->drain(10s));
  for (const test::DuplicateCase& c : test::DuplicateCases()) {
    SCOPED_TRACE(c.what);
    const std::string text = test::ReportText(store->report(c.filter, ReportGrouping::Station));
    EXPECT_EQ(text, test::ReportText(reference.report(c.filter, ReportGrouping::Station)));
    EXPECT_EQ(text.substr(std::min(text.find("serial "), text.size())), c.duplicates);
  }
}

// The line's serial numbers follow the rule of a station's file: a block begins at the next free number or
// at the floor, whichever is higher, and a block that would run past 0xFFFFFFFF takes nothing. A database
// of an older program is brought up to date by the first reservation.
TEST_F(PostgresStore, LineNumbersFollowTheRuleOfTheStationsFile) {
  server().createDatabase("rule");
  server().query("rule", std::string(test::kPostgresSchemaVersion1) + test::kVersion1Rows);
  auto line = OpenPostgresSerialNumbering(server().url("rule"));
  EXPECT_TRUE(line->lineWide());
  SerialNumberStore file(dir_.path());
  const struct {
    const char* key;
    uint64_t floor, count;
  } takes[] = {{"X@0x00003FF0", 100, 4}, {"X@0x00003FF0", 50, 4}, {"X@0x00003FF0", 300, 0},
               {"X@0x00003FF0", 10, 2},  {"Y@0x00003FF0", 10, 2}, {"N@0x00000000", 0xFFFFFFF0, 10},
               {"N@0x00000000", 0, 6},   {"N@0x00000000", 0, 5},  {"M@0x00000000", 0xFFFFFFF0, 16}};
  for (const auto& t : takes) {
    SCOPED_TRACE(std::string(t.key) + " from " + std::to_string(t.floor) + " x" + std::to_string(t.count));
    const SerialBlock want = file.take(t.key, t.floor, t.count), got = line->take(t.key, t.floor, t.count);
    EXPECT_EQ(got.first, want.first);
    EXPECT_EQ(got.taken, want.taken);
  }
  EXPECT_EQ(server().query("rule",
                           "SELECT string_agg(numbering || '=' || next_free, ',' ORDER BY numbering) "
                           "FROM serial_numbers"),
            "N@0x00000000=4294967295,X@0x00003FF0=302,Y@0x00003FF0=12");
  server().createDatabase("rulenew");
  open(server().url("rulenew"), "new");
  EXPECT_EQ(SchemaOf(server(), "rule"), SchemaOf(server(), "rulenew"));
}

// Stations taking numbers at once, each over its own connection, never get the same number, and leave
// no gap.
TEST_F(PostgresStore, LineNumbersTakenAtOnceNeverOverlap) {
  server().createDatabase("atonce");
  constexpr int kStations = 5, kTakes = 40;
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> blocks(kStations);
  std::vector<std::string> failures(kStations);
  {
    std::latch ready(kStations);
    std::vector<std::jthread> stations;
    for (int t = 0; t < kStations; ++t)
      stations.emplace_back([&, t] {
        try {
          auto line = OpenPostgresSerialNumbering(server().url("atonce"));
          line->take("other", 0, 1);  // connected before the others start
          ready.arrive_and_wait();
          for (int k = 0; k < kTakes; ++k) {
            const uint64_t count = 1 + static_cast<uint64_t>((t + k) % 7);
            const SerialBlock b = line->take("X@0x00003FF0", 1000, count);
            if (!b.taken) throw std::runtime_error("not taken");
            blocks[static_cast<size_t>(t)].emplace_back(b.first, count);
          }
        } catch (const std::exception& e) {
          failures[static_cast<size_t>(t)] = e.what();
        }
      });
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  std::vector<std::pair<uint64_t, uint64_t>> all;
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kStations * kTakes));
  std::sort(all.begin(), all.end());
  uint64_t next = 1000;
  for (const auto& [first, count] : all) {
    EXPECT_EQ(first, next) << "a block overlaps another or leaves a gap";
    next = first + count;
  }
  EXPECT_EQ(server().query("atonce", "SELECT next_free FROM serial_numbers WHERE numbering = 'X@0x00003FF0'"),
            std::to_string(next));
}

// A server that cannot be reached gives no number and says why; once it is back, numbering goes on past
// what was taken before, over a new connection. A database the numbers cannot be taken from says so.
TEST_F(PostgresStore, LineNumbersAreRefusedWhileTheServerIsAway) {
  server().createDatabase("gone");
  auto line = OpenPostgresSerialNumbering(server().url("gone"));
  EXPECT_EQ(line->take("X@0x00003FF0", 100, 8).first, 100u);
  server().stop();
  const std::string away = Message([&] { line->take("X@0x00003FF0", 100, 8); });
  server().start();
  EXPECT_NE(away.find("the line's serial numbers in postgresql://"), std::string::npos) << away;
  EXPECT_NE(away.find(" cannot be reached: "), std::string::npos) << away;
  EXPECT_GT(away.size(), away.find(" cannot be reached: ") + 20) << "and why: " << away;
  const SerialBlock back = line->take("X@0x00003FF0", 100, 8);
  EXPECT_EQ(back.first, 108u);

  auto nowhere = OpenPostgresSerialNumbering("postgresql://postgres@/gone?host=/nonexistent&port=5432");
  EXPECT_NE(Message([&] { nowhere->take("X@0x00003FF0", 1, 1); }).find("cannot be reached"),
            std::string::npos);
  auto noDatabase = OpenPostgresSerialNumbering(server().url("nosuchdb"));
  EXPECT_NE(
      Message([&] { noDatabase->take("X@0x00003FF0", 1, 1); }).find("database \"nosuchdb\" does not exist"),
      std::string::npos);
}

}  // namespace
}  // namespace tarvel
