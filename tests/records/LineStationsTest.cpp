// A production line in one PostgreSQL database: two stations, each a tarvelctl with its own simulated
// units programming on their own, write at once; the server goes away in the middle and comes back.
// Every record either station announced is in the database, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
