// What a production line learns from tarvelctl must be true: runs that did nothing, or not everything,
// never end with status 0, nothing hangs, serial numbers never repeat, and the JSON stream holds every
// event. Each case runs the tarvelctl binary against simulated units.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "base/Format.h"
#include "base/RandomSource.h"
#include "e2e/UnitSimProcess.h"
#include "image/Checksums.h"
#include "ops/FirmwareFile.h"
#include "support/CtlProcess.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

using nlohmann::json;
using testing::CliRun;
using testing::TempDir;
using testing::UnitSimProcess;
using std::chrono::seconds;

constexpr const char* kChip = "SC92F848x";  // 16 KiB of flash at 0, no EEP

std::vector<json> Events(const std::string& out) {
  std::vector<json> events;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    try {
      events.push_back(json::parse(line));
    } catch (const json::exception&) {
      ADD_FAILURE() << "not a JSON line: " << line;
    }
  }
  return events;
}

std::vector<json> OfType(const std::vector<json>& events, const std::string& type, int unit = 0) {
  std::vector<json> out;
  for (const json& e : events)
    if (e["type"] == type && (unit == 0 || e.value("unit", 0) == unit)) out.push_back(e);
  return out;
}

// A program directory with simulated units (their requests logged) and the object file fw.bin.
struct Station {
  TempDir dir;
  std::unique_ptr<UnitSimProcess> sim;
  std::vector<uint8_t> image = testing::PatternBytes(16384, 11);

  Station(int units, std::vector<std::string> options = {}) {
    options.insert(options.end(), {"--log", (dir / "requests.jsonl").string()});
    sim = std::make_unique<UnitSimProcess>(dir.path(), units, options);
    testing::WriteBytes(dir / "fw.bin", image);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  CliRun ctl(std::vector<std::string> args, seconds limit = seconds(90)) {
    args.insert(args.begin(), {"--dir", dir.path().string()});
    return testing::RunTarvelctl(TARVELCTL_PATH, args, limit);
  }
  // The names of the requests unit `unit` received (after the simulator has stopped).
  std::vector<std::string> names(int unit) {
    sim->stop();
    std::vector<std::string> out;
    std::istringstream in(testing::ReadText(dir / "requests.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      const json j = json::parse(line);
      if (j["unit"] == unit) out.push_back(j["name"]);
    }
    return out;
  }
  bool received(int unit, const std::string& name) {
    const auto n = names(unit);
    return std::find(n.begin(), n.end(), name) != n.end();
  }
  uint32_t serialInChip(int unit, uint32_t address) {
    sim->stop();
    const auto chip = testing::ReadBytes(dir / ("unit" + std::to_string(unit) + "-flash.bin"));
    const uint8_t* p = chip.data() + address;
    return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);  // big-endian, the default
  }
  void writeFirmware(const std::string& version) {
    RandomSource random(3);
    WriteFirmwareFile(dir / "TarvelIMOT.FWR", testing::PatternBytes(6000, 5), version, random);
  }
  void makeProject() {
    const CliRun made = ctl({"select", kChip, "load", path("fw.bin"), "project-save", path("line.pmw")});
    ASSERT_EQ(made.status, 0) << made.err;
  }
};

struct Row {
  std::string what;  // what the user did
  int units;
  std::vector<std::string> simOptions;
  std::function<void(Station&)> prepare;
  std::function<std::vector<std::string>(Station&)> args;
  int status;
  std::vector<std::string> errHas;
  std::function<void(Station&, const CliRun&, const std::vector<json>&)> check;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

std::vector<Row> Rows() {
  const auto none = [](Station&) {};
  return {
      {"download without find", 2, {}, none,
       [](Station& s) { return std::vector<std::string>{"select", kChip, "load", s.path("fw.bin"), "download"}; }, 1,
       {"tarvelctl: download: no unit is connected, nothing was done (run find first)"},
       [](Station& s, const CliRun&, const std::vector<json>& events) {
         EXPECT_TRUE(OfType(events, "started").empty());
         EXPECT_FALSE(s.received(1, "DownloadConfig"));
       }},
      {"auto after a search that found nobody", 2, {"--silent", "1", "--silent", "2"}, none,
       [](Station& s) { return std::vector<std::string>{"find", "select", kChip, "load", s.path("fw.bin"), "auto"}; },
       1, {"tarvelctl: find: none of the 2 configured units answered: C1 (", "tarvelctl: auto: no unit is connected"},
       nullptr},
      {"upgrade with no unit", 1, {}, [](Station& s) { s.writeFirmware("V1.10"); },
       [](Station&) { return std::vector<std::string>{"upgrade"}; }, 1,
       {"[box:plain] No Device is Connected!", "tarvelctl: upgrade: no unit is connected"}, nullptr},
      {"upgrade without a firmware file", 1, {}, none,
       [](Station&) { return std::vector<std::string>{"find", "upgrade"}; }, 2,
       {"tarvelctl: note: ", "tarvelctl: upgrade: no valid firmware file"},
       [](Station& s, const CliRun& run, const std::vector<json>&) {
         EXPECT_EQ(run.err.find("[box:plain] 文件"), run.err.rfind("[box:plain] 文件"))
             << "the start-up box is a note; only the menu's box shows";
         EXPECT_FALSE(s.received(1, "FirmwareBlock"));
       }},
      {"unattended OFF with one configured unit silent", 2, {"--silent", "2"},
       [](Station& s) { s.makeProject(); },
       [](Station& s) { return std::vector<std::string>{"unattended", s.path("line.pmw"), "OFF"}; }, 1,
       {"tarvelctl: unattended: no answer from C2 ("},
       [](Station& s, const CliRun& run, const std::vector<json>& events) {
         EXPECT_NE(run.err.find("C2 : No unit answered on "), std::string::npos);
         EXPECT_NE(run.err.find("Download finished: 1 of 2 units have the project."), std::string::npos);
         EXPECT_FALSE(std::filesystem::exists(s.dir / "ResDW.Txt"));
         ASSERT_EQ(OfType(events, "finished", 1).size(), 1u);
         EXPECT_EQ(OfType(events, "finished", 1)[0]["result"], "ok") << "the unit found got the project";
         EXPECT_TRUE(s.received(1, "DownloadFlashBlock"));
       }},
      {"find when the units' firmware is older than the file", 2, {"--version", "V1.05", "--upgrade-to", "V1.20"},
       [](Station& s) { s.writeFirmware("V1.20"); },
       [](Station&) { return std::vector<std::string>{"find"}; }, 0, {},
       [](Station& s, const CliRun&, const std::vector<json>& events) {
         for (int u = 1; u <= 2; ++u) {
           const auto found = OfType(events, "found", u);
           ASSERT_EQ(found.size(), 2u) << "found, upgraded, found again; unit " << u;
           EXPECT_EQ(found[0]["version"], "V1.05");
           EXPECT_EQ(found[1]["version"], "V1.20");
           const auto finished = OfType(events, "finished", u);
           ASSERT_EQ(finished.size(), 1u);
           EXPECT_EQ(finished[0]["operation"], "upgrade");
           EXPECT_EQ(finished[0]["result"], "ok");
           const auto n = s.names(u);
           const auto done = std::find(n.begin(), n.end(), "FirmwareDone");
           ASSERT_NE(done, n.end());
           EXPECT_NE(std::find(done, n.end(), "Discovery"), n.end()) << "searched again after the upgrade";
         }
       }},
      {"a configured port that cannot be opened comes first", 2, {},
       [](Station& s) {
         const auto ports = s.sim->ports();
         testing::WriteText(s.dir / "ConfigKqn.ini", "units\r\n[Connection]\r\nDEV1=/dev/no-such-port\r\nDEV2=" +
                                                         ports[0] + "\r\nDEV3=" + ports[1] + "\r\n");
       },
       [](Station& s) { return std::vector<std::string>{"find", "select", kChip, "load", s.path("fw.bin"), "download"}; },
       1, {"tarvelctl: find: no answer from C1 (/dev/no-such-port)", "C1 : Port /dev/no-such-port not found"},
       [](Station& s, const CliRun&, const std::vector<json>& events) {
         EXPECT_EQ(OfType(events, "finished").size(), 2u) << "both good units took part";
         for (const json& f : OfType(events, "finished")) EXPECT_EQ(f["result"], "ok");
         EXPECT_TRUE(s.received(1, "DownloadConfig"));
         EXPECT_TRUE(s.received(2, "DownloadConfig"));
       }},
      {"Program with serial numbers on", 2, {}, none,
       [](Station& s) {
         return std::vector<std::string>{"find", "select", kChip, "load", s.path("fw.bin"), "set", "CheckBoxSN=1",
                                         "set", "ChkBoxPCSN=1", "set", "SNEdit1=7000", "set", "AddrEdit=0x00003FF0",
                                         "program"};
       },
       0, {},
       [](Station& s, const CliRun&, const std::vector<json>& events) {
         const auto finished = OfType(events, "finished");
         ASSERT_EQ(finished.size(), 2u);
         for (const json& f : finished) EXPECT_EQ(f["serial"], 7000 + f["unit"].get<int>() - 1);
         EXPECT_EQ(s.serialInChip(1, 0x3FF0), 7000u);
         EXPECT_EQ(s.serialInChip(2, 0x3FF0), 7001u);
         EXPECT_NE(testing::ReadText(s.dir / "SerialNumbers.txt").find("SC92F848x@0x00003FF0=7002"), std::string::npos);
       }},
  };
}

class TruthfulRuns : public ::testing::TestWithParam<Row> {};

TEST_P(TruthfulRuns, TheExitStatusAndTheMessagesTellWhatHappened) {
  const Row& row = GetParam();
  Station s(row.units, row.simOptions);
  row.prepare(s);
  std::vector<std::string> args = row.args(s);
  args.insert(args.begin(), "--json");
  const CliRun run = s.ctl(args);
  SCOPED_TRACE("stderr:\n" + run.err);
  ASSERT_NE(run.status, -2) << "tarvelctl hung";
  EXPECT_EQ(run.status, row.status);
  for (const std::string& text : row.errHas) EXPECT_NE(run.err.find(text), std::string::npos) << text;
  const std::vector<json> events = Events(run.out);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "summary");
  EXPECT_EQ(events.back()["status"], row.status) << "the stream's summary says the exit status";
  if (row.check) row.check(s, run, events);
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  std::string name = info.param.what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EachRow, TruthfulRuns, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
}  // namespace tarvel
