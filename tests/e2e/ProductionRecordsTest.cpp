// The production records of real runs: tarvelctl against simulated units, the records read back with
// tarvelctl records and report, a run killed in the middle, and a store that stops taking records.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/CtlProcess.h"
#include "support/JsonLines.h"
#include "e2e/UnitSimProcess.h"

namespace tarvel {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::CliRun;
using testing::TempDir;
using testing::UnitSimProcess;

constexpr const char* kChip = "SC92F848x";

struct RecordsStation {
  TempDir dir;
  std::unique_ptr<UnitSimProcess> sim;
  explicit RecordsStation(int units, std::vector<std::string> options = {}) {
    sim = std::make_unique<UnitSimProcess>(dir.path(), units, options);
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 11));
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  CliRun ctl(std::vector<std::string> args, const std::function<void()>& inChild = {}) {
    args.insert(args.begin(), {"--dir", dir.path().string()});
    return testing::RunTarvelctl(TARVELCTL_PATH, args, seconds(90), inChild);
  }
};

std::string Query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

// Host commands and parts done alone, with serial numbers: a record for each, whose counts are the
// summary's, found again by serial number, listed as CSV and summed up by the report.
TEST(ProductionRecords, EveryResultOfARunIsARecordReadBackAsItHappened) {
  RecordsStation s(2, {"--insert-every", "0.3", "--cycles", "3", "--fail-cycle", "2:2:0x31"});
  const CliRun run = s.ctl({"--json", "--station", "left-3", "find", "select", kChip, "load", s.path("fw.bin"), "set",
                            "CheckBoxSN=1", "set", "ChkBoxPCSN=1", "set", "SNEdit1=5000", "set", "AddrEdit=0x00003FF0",
                            "auto", "set", "ChkBoxAuto=1", "download", "wait", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> events = testing::JsonLinesOf(run.out);
  const json& summary = events.back();
  ASSERT_EQ(summary["records"]["stored"], 8) << summary;  // 2 auto + 2 × 3 parts alone
  EXPECT_EQ(summary["records"]["lost"], 0);

  const CliRun listed = s.ctl({"records"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<json> records = testing::JsonLinesOf(listed.out);
  ASSERT_EQ(records.size(), 8u) << listed.out;
  std::set<std::string> recordEvents;
  for (const json& e : events)
    if (e["type"] == "record") recordEvents.insert(e["id"].get<std::string>());
  int ok = 0, failed = 0;
  std::set<uint32_t> serials;
  // The run's user started the host commands and the download that set the units off on their own.
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  for (const json& r : records) {
    EXPECT_EQ(r["started_by"], user) << r;
    EXPECT_TRUE(recordEvents.contains(r["id"])) << "a stored record the stream did not announce: " << r;
    EXPECT_EQ(r["station"], "left-3");
    EXPECT_EQ(r["chip"], kChip);
    EXPECT_TRUE(r["mode"] == "host" || r["mode"] == "standalone") << r;
    EXPECT_NE(r["image_checksums"].get<std::string>().find("ACC32 0x"), std::string::npos) << r;
    EXPECT_NE(r["unit_version"], "");
    (r["result"] == "ok" ? ok : failed)++;
    if (r["mode"] == "host") {
      ASSERT_TRUE(r["serial"].is_number()) << r;
      serials.insert(r["serial"].get<uint32_t>());
    }
  }
  int summaryOk = 0, summaryNg = 0;
  for (const json& u : summary["units"]) summaryOk += u["ok"].get<int>(), summaryNg += u["ng"].get<int>();
  EXPECT_EQ(ok, summaryOk) << "a part counts once, as its record is stored, host runs and parts alike";
  EXPECT_EQ(failed, summaryNg);
  EXPECT_EQ(serials, (std::set<uint32_t>{5000, 5001}));

  const CliRun bySerial = s.ctl({"records", "--serial", "5001", "--format", "csv"});
  ASSERT_EQ(bySerial.status, 0) << bySerial.err;
  std::istringstream csv(bySerial.out);
  std::string header, row, extra;
  std::getline(csv, header);
  std::getline(csv, row);
  EXPECT_EQ(header.substr(0, 27), "id,time,duration_ms,station");
  EXPECT_NE(row.find(",5001,ok,0,"), std::string::npos) << bySerial.out;
  EXPECT_FALSE(std::getline(csv, extra) && !extra.empty()) << bySerial.out;

  const CliRun report = s.ctl({"report", "--by", "unit", "--json"});
  ASSERT_EQ(report.status, 0) << report.err;
  const json r = json::parse(report.out);
  ASSERT_EQ(r["groups"].size(), 2u) << r;
  EXPECT_EQ(r["groups"][1]["records"], 4);
  EXPECT_EQ(r["groups"][1]["failed"], 1);
  EXPECT_DOUBLE_EQ(r["groups"][1]["yield"].get<double>(), 0.75);
  ASSERT_EQ(r["failures"].size(), 1u);
  EXPECT_EQ(r["failures"][0]["status"], 0x31);
  const CliRun table = s.ctl({"report"});
  EXPECT_NE(table.out.find("first-pass"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("0x31"), std::string::npos) << table.out;

  // Bad requests say what is wrong, and a missing store is not an empty one.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"records", "--result", "good"},
                                              {"records", "--since", "last week"}, {"report", "--by", "hour"},
                                              {"--records", "sqlite:/nonexistent/records.sqlite3", "report"}}) {
    const CliRun refused = s.ctl(bad);
    EXPECT_EQ(refused.status, 2) << bad.back();
    EXPECT_NE(refused.err, "");
  }
}

// SIGKILL while units program on their own: every record the run announced as stored is in the file,
// and the file is whole.
TEST(ProductionRecords, AKilledRunLosesNoCommittedRecordAndLeavesTheFileWhole) {
  RecordsStation s(4, {"--insert-every", "0.05", "--cycles", "100000"});
  TempDir io;
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing::RedirectOutput((io / "out").string(), (io / "err").string());
    testing::ExecProgram(TARVELCTL_PATH, {"--json", "--dir", s.dir.path().string(), "find", "select", kChip, "load",
                                          s.path("fw.bin"), "set", "ChkBoxAuto=1", "download", "wait", "60"});
  }
  // Kill it once records flow.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  size_t announced = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = testing::ReadText(io / "out");
    announced = 0;
    for (size_t at = out.find("\"type\":\"record\""); at != std::string::npos; at = out.find("\"type\":\"record\"", at + 1))
      ++announced;
    if (announced >= 40) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(announced, 40u) << testing::ReadText(io / "err");
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  const auto file = s.dir / "records.sqlite3";
  EXPECT_EQ(Query(file, "PRAGMA integrity_check"), "ok");
  std::set<std::string> ids;
  std::istringstream in(testing::ReadText(io / "out"));
  std::string line;
  while (std::getline(in, line)) {
    // The last line may be cut short by the kill.
    const json e = json::parse(line, nullptr, false);
    if (!e.is_discarded() && e["type"] == "record") ids.insert(e["id"].get<std::string>());
  }
  ASSERT_GE(ids.size(), 40u);
  for (const std::string& id : ids) EXPECT_EQ(Query(file, "SELECT COUNT(*) FROM records WHERE id = '" + id + "'"), "1") << id;
  const CliRun listed = s.ctl({"records", "--format", "csv"});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

// A store that cannot be opened stops the run before any unit gets work; one that fills up in the
// middle stops the units from being given more, and the run ends with status 4.
TEST(ProductionRecords, AStoreThatCannotTakeRecordsStopsTheWork) {
  RecordsStation s(2, {"--insert-every", "0.05", "--cycles", "100000"});
  const CliRun unopenable = s.ctl({"--json", "--records", "sqlite:" + s.path("no/such/dir/records.sqlite3"), "find",
                                   "select", kChip, "load", s.path("fw.bin"), "auto"});
  EXPECT_EQ(unopenable.status, 2) << unopenable.err;
  EXPECT_NE(unopenable.err.find("production records: could not open the records file"), std::string::npos) << unopenable.err;
  EXPECT_EQ(unopenable.out.find("\"type\":\"started\""), std::string::npos) << "a unit got work: " << unopenable.out;

  // A file-size limit makes the disk full for the records file once it has grown a little.
  const CliRun full = s.ctl({"--json", "find", "select", kChip, "load", s.path("fw.bin"), "set", "ChkBoxAuto=1",
                             "download", "wait", "30", "auto"},
                            [] {
                              const rlimit limit{96 * 1024, 96 * 1024};
                              ::setrlimit(RLIMIT_FSIZE, &limit);
                            });
  EXPECT_EQ(full.status, 4) << full.err;
  EXPECT_NE(full.err.find("the production record of its auto result was not stored"), std::string::npos) << full.err;
  const std::vector<json> events = testing::JsonLinesOf(full.out);
  for (const json& e : events)
    EXPECT_FALSE(e["type"] == "started" && e["operation"] == "auto") << "the auto after the failure ran: " << e;
  EXPECT_GT(events.back()["records"]["lost"].get<int>(), 0) << events.back();
  EXPECT_EQ(Query(s.dir / "records.sqlite3", "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// A database that cannot be reached for the whole run: the records wait in the local queue, and every
// output says so (the stream's `records` event, the summary's waiting count and why, the closing line)
// instead of calling them stored.
TEST(ProductionRecords, RecordsThatWaitForTheirDatabaseAreNotCalledStored) {
  RecordsStation s(1);
  const std::string url = "postgresql://station@127.0.0.1:1/production";
  const CliRun run = s.ctl({"--json", "--records", url, "find", "select", kChip, "load", s.path("fw.bin"), "auto"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<json> events = testing::JsonLinesOf(run.out);
  const auto reach = std::find_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "records"; });
  ASSERT_NE(reach, events.end()) << run.out;
  EXPECT_EQ((*reach)["reachable"], false);
  EXPECT_EQ((*reach)["store"], url);
  EXPECT_NE((*reach)["why"], "");
  const json& records = events.back()["records"];
  EXPECT_EQ(records["waiting"], 1) << records;
  EXPECT_NE(records["waiting_because"], "") << records;
  EXPECT_NE(run.err.find("records: 0 stored, 1 waiting for " + url + " ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("cannot be reached"), std::string::npos) << "the panel says so: " << run.err;
}

}  // namespace
}  // namespace tarvel
