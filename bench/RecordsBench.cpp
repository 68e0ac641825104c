// The production records under load, each figure against a peer measured in the same run:
//   - 10,000 records handed to the writer one by one, as fast as units could report them, until the last
//     is committed (records per second), against the same records inserted in one transaction;
//   - a report over 1,000,000 records (all, and by unit), against a bare full scan of the table;
//   - tarvelctl records --serial N and tarvelctl report at that size, as processes, against
//     tarvelctl --version (the cost of starting the program).
//   records_bench [TARVELCTL]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ManualEventLoop.h"
#include "records/RecordWriter.h"
#include "records/SqliteRecordStore.h"

using namespace tarvel;
using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

ProductionRecord Make(int64_t i) {
  ProductionRecord r;
  r.id = NewRecordId();
  const auto t = EventClock::time_point(std::chrono::seconds(1'790'000'000) + std::chrono::milliseconds(i * 900));
  r.time = UtcIsoTime(t);
  r.durationMs = 850;
  r.station = i % 3 == 0 ? "line-1" : "line-2";
  r.unit = static_cast<int>(i % 10) + 1;
  r.port = "/dev/ttyUSB" + std::to_string(i % 10);
  r.adapter = "usb-FTDI_FT232R_USB_UART_A10" + std::to_string(i % 10) + "-if00-port0";
  r.unitModel = "Tarvel200IMOT V1.10";
  r.unitVersion = "V1.10";
  r.mode = i % 2 ? "standalone" : "host";
  r.operation = "auto";
  r.attempt = 1;
  r.chip = i % 4 ? "SC92F848x" : "KF32A156KQV";
  r.project = "line.pmw";
  r.projectSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  r.imageChecksums = "flash CRC/ACC 0x06E0/0xD85C; ACC32 0x0007D85C";
  r.serial = static_cast<uint32_t>(100000 + i);
  r.ok = i % 97 != 0;
  r.status = r.ok ? 0 : 0x31;
  r.message = r.ok ? "编程操作成功！" : "数据编程校验错误!";
  return r;
}

double RunProcess(const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", args[1].c_str());
  return Since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe").parent_path();
  const std::string ctl = argc > 1 ? argv[1] : (self.parent_path() / "src/tarvelctl").string();
  const auto dir = std::filesystem::temp_directory_path() / ("tarvel-recbench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  std::fflush(stdout);
  // (1) 10,000 records through the writer, against one bulk transaction of the same records.
  constexpr int kBurst = 10000;
  std::vector<ProductionRecord> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(Make(i));
  double writerSeconds = 0, bulkSeconds = 0;
  {
    ManualEventLoop loop;
    int committed = 0;
    RecordWriter writer(std::make_unique<SqliteRecordStore>(dir / "writer.sqlite3"), loop,
                        [&](const ProductionRecord&, const std::string& error) { committed += error.empty(); });
    const auto t0 = Clock::now();
    for (const ProductionRecord& r : burst) writer.submit(r);
    writer.finish();
    writerSeconds = Since(t0);
    if (committed != kBurst) std::fprintf(stderr, "only %d of %d records committed\n", committed, kBurst);
  }
  {
    SqliteRecordStore bulk(dir / "bulk.sqlite3");
    const auto t0 = Clock::now();
    bulk.append(burst);
    bulkSeconds = Since(t0);
  }
  std::printf("writer: %d records in %.3f s: %.0f records/s; one bulk transaction %.3f s: ratio %.2f\n", kBurst,
              writerSeconds, kBurst / writerSeconds, bulkSeconds, writerSeconds / bulkSeconds);

  // (2) 1,000,000 records: the report against a full scan.
  constexpr int64_t kMany = 1000000;
  const auto big = dir / "records.sqlite3";
  {
    SqliteRecordStore store(big);
    std::vector<ProductionRecord> batch;
    for (int64_t i = 0; i < kMany; ++i) {
      batch.push_back(Make(i));
      if (batch.size() == 20000) {
        store.append(batch);
        batch.clear();
      }
    }
    store.append(batch);
  }
  SqliteRecordStore store(big);
  store.report({}, ReportGrouping::All);  // a warm cache for every measurement
  double scan = 0;
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2(big.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*), SUM(length(message)) FROM records", -1, &s, nullptr);
    const auto t0 = Clock::now();
    sqlite3_step(s);
    scan = Since(t0);
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  auto t0 = Clock::now();
  const RecordReport all = store.report({}, ReportGrouping::All);
  const double reportAll = Since(t0);
  double reportUnit = 0;  // the slowest grouping
  for (ReportGrouping by : {ReportGrouping::Unit, ReportGrouping::Chip, ReportGrouping::Day, ReportGrouping::Station}) {
    t0 = Clock::now();
    store.report({}, by);
    reportUnit = std::max(reportUnit, Since(t0));
  }
  int64_t found = 0;
  t0 = Clock::now();
  store.list({.serial = 100000 + 777777}, [&](const ProductionRecord&) { ++found; });
  const double serialQuery = Since(t0);
  std::printf("report over %lld records: %.3f s (slowest grouping %.3f s); full scan %.3f s: ratio %.2f; %lld parts, %lld good\n",
              static_cast<long long>(kMany), reportAll, reportUnit, scan, reportAll / scan,
              static_cast<long long>(all.groups.at(0).parts), static_cast<long long>(all.groups.at(0).good));
  std::printf("records --serial in the store: %.3f ms (%lld found)\n", serialQuery * 1000, static_cast<long long>(found));

  // (3) The same as tarvelctl commands, against starting tarvelctl.
  std::fflush(stdout);
  const std::string url = "sqlite:" + big.string();
  const double start = RunProcess({ctl, "--version"});
  const double serialProcess = RunProcess({ctl, "--dir", dir.string(), "--records", url, "records", "--serial", "877777"});
  const double reportProcess = RunProcess({ctl, "--dir", dir.string(), "--records", url, "report", "--by", "unit"});
  std::printf("tarvelctl records --serial: %.1f ms; tarvelctl report --by unit: %.3f s; tarvelctl --version %.1f ms\n",
              serialProcess * 1000, reportProcess, start * 1000);
  std::filesystem::remove_all(dir);
  return 0;
}
