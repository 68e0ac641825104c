// What a production line tries at the edges, through tarvelctl against simulated units: a file that is
// not whole, data the chip cannot take, a records store that cannot be written. Nothing is programmed
// from anything but the file the operator chose, whole; a run that cannot record its parts does not
// start them. (How runs end — signals, the last packet, a reader that stops — is ClosingTest's and
// TruthfulRuns' Output tests; a database that is away, ProductionRecordsTest's.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/UnitSimProcess.h"
#include "image/IntelHex.h"
#include "support/CtlProcess.h"
#include "support/JsonLines.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::CliRun;
using testing::TempDir;

constexpr const char* kChip = "SC92F848x";  // 16 KiB of flash at 0

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Edges, NothingIsProgrammedFromAFileThatIsNotWhole) {
  TempDir files;
  const std::vector<uint8_t> image = testing::PatternBytes(4096, 17);
  const std::string good = HexText(image, 0, 0, 4095);
  // One data byte changed, its checksum not: line 3's data no longer sums.
  std::string corrupt = good;
  const size_t line3 = [&] {
    size_t at = 0;
    for (int i = 0; i < 2; ++i) at = corrupt.find('\n', at) + 1;
    return at;
  }();
  corrupt[line3 + 9] = corrupt[line3 + 9] == '0' ? '1' : '0';
  testing::WriteText(files / "good.hex", good);
  testing::WriteText(files / "corrupt.hex", corrupt);
  // 32 KiB past the chip's 16 KiB flash, in records of their own.
  const std::vector<uint8_t> big = testing::PatternBytes(48 * 1024, 5);
  testing::WriteText(files / "big.hex", HexText(big, 0, 0, 48 * 1024 - 1));

  struct Row {
    const char* what;
    std::vector<std::string> options, loads;  // then select comes first, and find and auto last
    int status;
    std::vector<std::string> said;  // on stderr
    bool programs;
  };
  const Row rows[] = {
      {"a bad line, answered by default", {}, {"load", (files / "corrupt.hex").string()}, 2,
       {"[box:error] Line 3 Data Error : 4.", "1 record line could not be read whole"}, false},
      {"a bad line, the read stopped", {"--answer", "Abort"}, {"load", (files / "corrupt.hex").string()}, 2,
       {"the load was stopped; no object file is loaded"}, false},
      {"data beyond the chip in a file loaded into the image", {},
       {"load", (files / "good.hex").string(), "load-more", (files / "big.hex").string()}, 2,
       {"32768 bytes cannot go into the chip"}, false},
      // Taken on purpose: programmed, recorded as such, and the error box still ends the run with 2.
      {"a bad line kept on purpose", {"--answer", "OK"}, {"load", (files / "corrupt.hex").string()}, 2, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    testing::UnitSimProcess sim(dir.path(), 2, {"--log", (dir / "requests.jsonl").string()});
    std::vector<std::string> args = row.options;
    args.insert(args.end(), {"--json", "--dir", dir.path().string(), "select", kChip});
    args.insert(args.end(), row.loads.begin(), row.loads.end());
    args.insert(args.end(), {"find", "auto"});
    const CliRun run = testing::RunTarvelctl(TARVELCTL_PATH, args, seconds(120));
    EXPECT_EQ(run.status, row.status) << run.err;
    for (const std::string& s : row.said) EXPECT_NE(run.err.find(s), std::string::npos) << s << "\n" << run.err;
    sim.stop();
    // What the units were sent: the search alone, unless the file was taken.
    std::set<std::string> sent;
    for (const json& r : testing::JsonLinesOf(testing::ReadText(dir / "requests.jsonl"))) sent.insert(r["name"].get<std::string>());
    if (row.programs) {
      EXPECT_GT(sent.size(), 1u);
      const CliRun records = testing::RunTarvelctl(TARVELCTL_PATH, {"--dir", dir.path().string(), "records"}, seconds(60));
      const std::vector<json> stored = testing::JsonLinesOf(records.out);
      ASSERT_EQ(stored.size(), 2u) << records.err;
      for (const json& r : stored) {
        EXPECT_EQ(r["file"], "corrupt.hex");
        EXPECT_EQ(r["file_sha256"].get<std::string>().size(), 64u);
        EXPECT_EQ(r["bad_lines"], 1) << "the record says the file was not read whole";
      }
    } else {
      sent.erase("Discovery");
      EXPECT_TRUE(sent.empty()) << "no unit may be given a file that is not whole";
      EXPECT_EQ(Count(run.out, "\"type\":\"record\""), 0u) << "and no part was recorded";
    }
  }
}

// Data beyond the chip is one warning for the file, as for a BIN file, never a box per line.
TEST(Edges, DataBeyondTheChipIsOneWarningPerFile) {
  TempDir dir;
  testing::WriteText(dir / "big.hex", HexText(testing::PatternBytes(48 * 1024, 5), 0, 0, 48 * 1024 - 1));
  const CliRun run = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", dir.path().string(), "--answer", "OK", "select", kChip, "load", (dir / "big.hex").string()},
      seconds(60));
  EXPECT_EQ(Count(run.err, "[box:"), 1u) << run.err;
  EXPECT_NE(run.err.find("[box:warning] Data Out of chip address!\n32768 bytes at 0x00004000..0x0000BFFF lie in none "
                         "of the chip's memories and will not be programmed."),
            std::string::npos)
      << run.err;
}

// A records store this user cannot write ends the run before any unit is given work (status 2), as a
// store that cannot be opened does. Root writes any file: the run is nobody's then.
TEST(Edges, ARecordsStoreThatCannotBeWrittenStartsNoUnit) {
  TempDir dir, store;
  testing::UnitSimProcess sim(dir.path(), 1, {"--log", (dir / "requests.jsonl").string()});
  testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384, 3));
  const std::string url = "sqlite:" + (store / "records.sqlite3").string();
  ASSERT_EQ(testing::RunTarvelctl(TARVELCTL_PATH, {"--dir", dir.path().string(), "--records", url, "find"}, seconds(60)).status, 0);
  ::chmod((store / "records.sqlite3").c_str(), 0444);
  ::chmod(store.path().c_str(), 0755);
  ::chmod(dir.path().c_str(), 0777);
  for (const char* f : {"ConfigKqn.ini", "fw.bin"}) ::chmod((dir / f).c_str(), 0644);
  const CliRun run = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", dir.path().string(), "--records", url, "select", kChip, "load", (dir / "fw.bin").string(), "find", "auto"},
      seconds(60), [] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
      });
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_NE(run.err.find("cannot be written: it is read-only for this user"), std::string::npos) << run.err << run.out;
  sim.stop();
  size_t requests = 0;
  for (const json& r : testing::JsonLinesOf(testing::ReadText(dir / "requests.jsonl"))) requests += r["name"] == "Discovery" ? 0 : 1;
  EXPECT_EQ(requests, 0u) << "no unit was given work";
}

}  // namespace
}  // namespace tarvel
