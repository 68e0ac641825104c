// A production line in one PostgreSQL database: two stations, each a tarvelctl with its own simulated
// units programming on their own, write at once; the server goes away in the middle and comes back.
// Every record either station announced is in the database, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "e2e/UnitSimProcess.h"
#include "records/PostgresServer.h"
#include "support/ChildProcess.h"
#include "support/CtlProcess.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using test::PostgresServer;

struct LineStation {
  testing::TempDir dir, io;
  std::unique_ptr<testing::UnitSimProcess> sim;
  pid_t pid = -1;

  void start(const std::string& url, const std::string& name) {
    sim = std::make_unique<testing::UnitSimProcess>(dir.path(), 2, std::vector<std::string>{"--insert-every", "0.05", "--cycles", "100000"});
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 11));
    pid = ::fork();
    if (pid == 0) {
      testing::RedirectOutput((io / "out").string(), (io / "err").string());
      testing::ExecProgram(TARVELCTL_PATH, {"--json", "--dir", dir.path().string(), "--records", url, "--station", name,
                                            "find", "select", "SC92F848x", "load", (dir / "fw.bin").string(), "set",
                                            "ChkBoxAuto=1", "download", "wait", "6"});
    }
  }
  // The exit status, and the ids of the records the run announced as committed.
  int finish(std::set<std::string>& ids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::istringstream in(testing::ReadText(io / "out"));
    std::string line;
    while (std::getline(in, line)) {
      const nlohmann::json e = nlohmann::json::parse(line);
      if (e["type"] == "record") ids.insert(e["id"].get<std::string>());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(PostgresLine, TwoStationsWriteAtOnceAndTheServerGoesAwayInTheMiddle) {
  PostgresServer& server = PostgresServer::shared();
  ASSERT_EQ(server.failure(), "") << "no PostgreSQL server for the tests";
  server.createDatabase("line");
  const std::string url = server.url("line");

  LineStation left, right;
  left.start(url, "left");
  right.start(url, "right");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  server.stop();  // the stations' records wait in their queues
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server.start();

  std::set<std::string> leftIds, rightIds;
  EXPECT_EQ(left.finish(leftIds), 0) << testing::ReadText(left.io / "err");
  EXPECT_EQ(right.finish(rightIds), 0) << testing::ReadText(right.io / "err");
  ASSERT_GT(leftIds.size(), 20u);
  ASSERT_GT(rightIds.size(), 20u);
  // Sent when the server was back (at the end of the run at the latest): every one, once.
  EXPECT_EQ(server.query("line", "SELECT COUNT(*) FROM records WHERE station = 'left'"), std::to_string(leftIds.size()));
  EXPECT_EQ(server.query("line", "SELECT COUNT(*) FROM records WHERE station = 'right'"), std::to_string(rightIds.size()));
  for (const auto* ids : {&leftIds, &rightIds})
    for (const std::string& id : *ids)
      ASSERT_EQ(server.query("line", "SELECT COUNT(*) FROM records WHERE id = '" + id + "'"), "1") << id;
  EXPECT_EQ(testing::ReadText(left.io / "err").find("wait in"), std::string::npos) << "records left behind";

  // The line's report reads the server.
  std::string out;
  const int status = testing::RunCommand(std::string(TARVELCTL_PATH) + " --dir " + left.dir.path().string() +
                                             " --records '" + url + "' report --by station --json",
                                         &out);
  ASSERT_EQ(status, 0) << out;
  const nlohmann::json report = nlohmann::json::parse(out);
  ASSERT_EQ(report["groups"].size(), 2u) << report;
  EXPECT_EQ(report["groups"][0]["key"], "left");
  EXPECT_EQ(report["groups"][0]["records"], leftIds.size());
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// The line view of the station service: a station serving its page shows every station of the line from
// the records in the shared database, with its units and its last failures.
TEST(PostgresLine, TheStationServiceShowsEveryStationOfTheLine) {
  PostgresServer& server = PostgresServer::shared();
  ASSERT_EQ(server.failure(), "") << "no PostgreSQL server for the tests";
  server.createDatabase("lineview");
  const std::string url = server.url("lineview");

  // Station "left" programs two parts; its unit 2 fails verification.
  testing::TempDir left;
  {
    testing::UnitSimProcess sim(left.path(), 2, {"--verify-corrupt", "2:0x40"});
    testing::WriteBytes(left / "fw.bin", testing::PatternBytes(16384, 11));
    const auto run = testing::RunTarvelctl(TARVELCTL_PATH, {"--dir", left.path().string(), "--records", url, "--station", "left",
                                                            "find", "select", "SC92F848x", "load", (left / "fw.bin").string(), "auto"},
                                           std::chrono::seconds(60));
    ASSERT_EQ(run.status, 1) << run.err;  // the failed part
  }
  // Station "right" serves the line's view.
  testing::TempDir right, io;
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing::RedirectOutput((io / "out").string(), (io / "err").string());
    testing::ExecProgram(TARVELCTL_PATH, {"--json", "--dir", right.path().string(), "--records", url, "--station", "right",
                                          "serve", "--listen", "127.0.0.1:0"});
  }
  int port = 0;
  for (int i = 0; i < 600 && port == 0; ++i) {
    std::istringstream out(testing::ReadText(io / "out"));
    for (std::string line; std::getline(out, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "serving") port = std::stoi(j["url"].get<std::string>().substr(17));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(port, 0) << testing::ReadText(io / "err");
  httplib::Client client("127.0.0.1", port);
  const auto r = client.Get("/api/line");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto line = nlohmann::json::parse(r->body);
  ASSERT_EQ(line["stations"].size(), 1u) << line;
  const auto& station = line["stations"][0];
  EXPECT_EQ(station["station"], "left");
  EXPECT_EQ(station["parts"], 2);
  EXPECT_EQ(station["good"], 1);
  ASSERT_EQ(station["units"].size(), 2u);
  EXPECT_EQ(station["units"][1]["failed"], 1);
  ASSERT_EQ(station["failures"].size(), 1u);
  EXPECT_EQ(station["failures"][0]["unit"], 2);
  EXPECT_EQ(station["failures"][0]["status"], 0x31);
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// A station of the line numbering its parts: a tarvelctl run at a time, each starting afresh (find, chip,
// file, serial numbers on), against its own four simulated units.
struct NumberingStation {
  std::string url, name;
  testing::TempDir dir, io;
  // A chip every 0.1 s: parts well apart from the 50 ms within which close records are taken for a flood.
  testing::UnitSimProcess sim{dir.path(), 4, {"--insert-every", "0.1", "--cycles", "25"}};
  std::map<uint32_t, int> good;  // the serial numbers of the good parts its runs told, and how often
  std::atomic<int> hostParts = 0, ownParts = 0, refusals = 0;
  std::atomic<bool> done = false;
  std::string problem;

  NumberingStation(std::string u, std::string n) : url(std::move(u)), name(std::move(n)) {
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 11));
  }
  std::vector<std::string> args(const std::vector<std::string>& tail) const {
    std::vector<std::string> a = {"--json",    "--dir", dir.path().string(), "--records", url,
                                  "--station", name};
    for (const char* action : {"find", "select", "SC92F848x", "load"}) a.push_back(action);
    a.push_back((dir / "fw.bin").string());
    for (const char* setting : {"CheckBoxSN=1", "SNEdit1=1000", "AddrEdit=0x00003FF0"}) {
      a.push_back("set");
      a.push_back(setting);
    }
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
  // The good parts a run's events tell: host results and parts the units did alone.
  void count(const std::string& out) {
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      const auto e = nlohmann::json::parse(line, nullptr, false);
      if (!e.is_object()) continue;
      const bool host = e.value("type", "") == "finished" && e.value("operation", "") == "auto";
      const bool own = e.value("type", "") == "part";
      if (!host && !own) continue;
      if (e.value("result", "") != "ok") {
        problem = "a part failed: " + line;
        continue;
      }
      ++good[e["serial"].get<uint32_t>()];
      ++(host ? hostParts : ownParts);
    }
  }
  // A refusal for want of the line's numbers is tried again; anything else is a fault.
  bool refused(const testing::CliRun& run) {
    if (run.status == 2 && run.err.find("The serial numbers cannot be kept: the line's serial numbers in ") !=
                               std::string::npos) {
      ++refusals;
      return true;
    }
    problem = "status " + std::to_string(run.status) + ": " + run.err;
    return false;
  }

  // 100 parts numbered by the host, five `auto` at a time, then 100 by the units on their own (25 each,
  // the count limit), the run ended once it has seen them.
  void work() {
    while (hostParts < 100 && problem.empty()) {
      std::vector<std::string> tail = {"set", "ChkBoxPCSN=1"};
      for (int k = 0; k < std::min(5, (100 - hostParts) / 4); ++k) tail.push_back("auto");
      const testing::CliRun run =
          testing::RunTarvelctl(TARVELCTL_PATH, args(tail), std::chrono::seconds(120));
      count(run.out);
      if (run.status != 0 && !refused(run)) break;
    }
    while (ownParts < 100 && problem.empty()) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        testing::RedirectOutput((io / "out").string(), (io / "err").string());
        testing::ExecProgram(TARVELCTL_PATH, args({"set", "CheckBoxCtrl=1", "set", "SpinEditNum=25", "set",
                                                   "ChkBoxAuto=1", "download", "wait", "120"}));
      }
      int status = 0;
      for (bool stopped = false; ::waitpid(pid, &status, WNOHANG) == 0;) {
        const std::string out = testing::ReadText(io / "out");
        size_t parts = 0;
        for (size_t at = out.find("\"type\":\"part\""); at != std::string::npos;
             at = out.find("\"type\":\"part\"", at + 1))
          ++parts;
        if (parts >= 100 && !stopped) stopped = ::kill(pid, SIGTERM) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      testing::CliRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::ReadText(io / "out"),
                          testing::ReadText(io / "err")};
      count(run.out);
      if (run.status == 128 + SIGTERM) break;
      if (!refused(run)) break;
    }
    done = true;
  }
};

// Two stations of a line, four units each, one database: each numbers 100 parts by the host and 100 by
// its units on their own, and the server goes away in the middle. A station refuses to number parts while
// it cannot reach the line's numbers and is tried again; in the end every good part's serial number was
// given once, across both stations, and the line's report finds no duplicate.
TEST(PostgresLine, SerialNumbersAreGivenOnceAcrossTheLine) {
  PostgresServer& server = PostgresServer::shared();
  ASSERT_EQ(server.failure(), "") << "no PostgreSQL server for the tests";
  server.createDatabase("numbers");
  const std::string url = server.url("numbers");
  NumberingStation left(url, "left"), right(url, "right");
  std::thread leftWork([&] { left.work(); }), rightWork([&] { right.work(); });

  auto waitFor = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return condition();
  };
  // Away once both have numbered parts, until each station still at work has been refused.
  const bool numbering =
      waitFor([&] { return (left.hostParts >= 20 && right.hostParts >= 20) || left.done || right.done; });
  server.stop();
  const bool refused =
      waitFor([&] { return (left.refusals > 0 || left.done) && (right.refusals > 0 || right.done); });
  server.start();
  leftWork.join();
  rightWork.join();
  ASSERT_TRUE(numbering);
  ASSERT_TRUE(refused);
  EXPECT_GT(left.refusals + right.refusals, 0);

  for (NumberingStation* s : {&left, &right}) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(s->problem, "");
    EXPECT_EQ(s->hostParts, 100);
    EXPECT_EQ(s->ownParts, 100);
  }
  std::map<uint32_t, int> all = left.good;
  for (const auto& [serial, n] : right.good) all[serial] += n;
  EXPECT_EQ(all.size(), 400u);
  for (const auto& [serial, n] : all)
    EXPECT_EQ(n, 1) << "serial number " << serial << " given " << n << " times";

  // Every good part's record reached the database with its number, each number once.
  EXPECT_EQ(server.query("numbers", "SELECT COUNT(DISTINCT serial) FROM records WHERE result = 'ok'"), "400");
  EXPECT_EQ(server.query("numbers", "SELECT COUNT(*) FROM records WHERE result = 'ok'"), "400");
  std::string out;
  ASSERT_EQ(testing::RunCommand(std::string(TARVELCTL_PATH) + " --dir " + left.dir.path().string() +
                                    " --records '" + url + "' report --json",
                                &out),
            0)
      << out;
  const nlohmann::json report = nlohmann::json::parse(out);
  EXPECT_EQ(report["duplicates"], 0) << report;
  EXPECT_EQ(report["duplicate_serials"], nlohmann::json::array());
  EXPECT_EQ(report["groups"][0]["good"], 400);
  ASSERT_EQ(testing::RunCommand(std::string(TARVELCTL_PATH) + " --dir " + left.dir.path().string() +
                                    " --records '" + url + "' report",
                                &out),
            0);
  EXPECT_NE(out.find("serial numbers given to more than one good part: 0\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvel
