// What the host sends last before it closes its ports reaches the units: the restart after a download is
// what sends a unit to program on its own, so a run that ends right after it must not take it back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/UnitSimProcess.h"
#include "support/CtlProcess.h"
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

}  // namespace
}  // namespace tarvel
