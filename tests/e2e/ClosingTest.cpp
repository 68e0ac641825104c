// How a run ends. What the host sends last before it closes its ports reaches the units: the restart after
// a download is what sends a unit to program on its own, so a run that ends right after it must not take
// it back. And a run a signal ends leaves no started part without its result and its record.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "e2e/UnitSimProcess.h"
#include "support/CtlProcess.h"
#include "support/JsonLines.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using std::chrono::seconds;
using testing::TempDir;

// TARVEL_CLOSING_RUNS sets how many runs (bench/restarts.sh runs 200).
TEST(Closing, EveryDownloadsRestartReachesItsUnitWhenTheRunEndsAtOnce) {
  const char* runsText = std::getenv("TARVEL_CLOSING_RUNS");
  const int runs = runsText ? std::atoi(runsText) : 15;
  TempDir dir, io;
  testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 9));
  testing::UnitSimProcess sim(dir.path(), 4, {"--stats", (io / "stats.json").string()});
  int done = 0;
  for (int i = 0; i < runs; ++i) {
    const testing::CliRun run = testing::RunTarvelctl(
        TARVELCTL_PATH, {"--dir", dir.path().string(), "select", "SC92F848x", "load", (dir / "fw.bin").string(), "find", "download"},
        seconds(120));
    ASSERT_EQ(run.status, 0) << "run " << i << ": " << run.err;
    ++done;
  }
  ASSERT_EQ(sim.stop(), 0);
  const nlohmann::json stats = nlohmann::json::parse(testing::ReadText(io / "stats.json"));
  ASSERT_EQ(stats["units"].size(), 4u);
  for (const nlohmann::json& unit : stats["units"]) EXPECT_EQ(unit["restarts"], done) << unit;
}

size_t CountOf(const std::vector<nlohmann::json>& events, const std::string& type) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e["type"] == type; }));
}

// The units stop answering in the middle of the job; the signal comes while they are silent.
TEST(Closing, ASignalEndsEveryStartedPartWithItsResultAndRecord) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir dir, io;
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 3));
    testing::UnitSimProcess sim(dir.path(), 2, {"--silent-after", "1:4", "--silent-after", "2:4"});
    const pid_t pid = ::fork();
    if (pid == 0) {
      testing::RedirectOutput((io / "out").string(), (io / "err").string());
      testing::ExecProgram(TARVELCTL_PATH, {"--json", "--dir", dir.path().string(), "select", "SC92F848x", "load",
                                            (dir / "fw.bin").string(), "find", "auto"});
    }
    for (int i = 0; i < 600 && CountOf(testing::JsonLinesOf(testing::ReadText(io / "out")), "started") < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    const std::vector<nlohmann::json> events = testing::JsonLinesOf(testing::ReadText(io / "out"));
    EXPECT_EQ(CountOf(events, "started"), 2u);
    std::vector<nlohmann::json> finished;
    for (const auto& e : events)
      if (e["type"] == "finished") finished.push_back(e);
    ASSERT_EQ(finished.size(), 2u) << testing::ReadText(io / "out");
    for (const auto& f : finished) {
      EXPECT_EQ(f["status"], 0x104) << f;
      EXPECT_EQ(f["message"], std::string("interrupted by ") + "SIG" + ::sigabbrev_np(sig)) << f;
    }
    EXPECT_EQ(CountOf(events, "record"), 2u) << "each interrupted part is recorded";
    const nlohmann::json& summary = events.back();
    ASSERT_EQ(summary["type"], "summary");
    for (const auto& u : summary["units"]) EXPECT_EQ(u["ng"], 1) << u;
    const testing::CliRun records = testing::RunTarvelctl(TARVELCTL_PATH, {"--dir", dir.path().string(), "records"}, seconds(60));
    const std::vector<nlohmann::json> stored = testing::JsonLinesOf(records.out);
    ASSERT_EQ(stored.size(), 2u) << records.err;
    for (const auto& r : stored) EXPECT_EQ(r["result"], "failed") << r;
  }
}

}  // namespace
}  // namespace tarvel
