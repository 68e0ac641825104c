// What a production line learns from tarvelctl must be true: runs that did nothing, or not everything,
// never end with status 0, nothing hangs, serial numbers never repeat, and the JSON stream holds every
// event. Each case runs the tarvelctl binary against simulated units.
#include <cstdlib>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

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
  const auto loadAndProgram = [](const std::string& file) {
    return [file](Station& s) {
      return std::vector<std::string>{"select", kChip, "load", s.path(file), "find", "auto"};
    };
  };
  const auto programsNothing = [](Station& s, const CliRun& run, const std::vector<json>&) {
    EXPECT_EQ(run.err.find("has been loaded!"), std::string::npos) << "a load that failed never says it loaded";
    EXPECT_FALSE(s.received(1, "ProgramFlashBlock"));
  };
  return {
      {"load a file no reader takes (blink.ihx), then find auto", 1, {},
       [](Station& s) { testing::WriteText(s.dir / "blink.ihx", ":040000001122334452\r\n:00000001FF\r\n"); },
       loadAndProgram("blink.ihx"), 2,
       {"[box:error] Cannot load \"", "the file name must end in .hex", "[box:information] 请加载目标文件！"},
       programsNothing},
      {"load a file that does not exist", 1, {}, none, loadAndProgram("missing.hex"), 2,
       {"[box:error] Cannot open file \""}, programsNothing},
      {"a HEX line with a wrong checksum", 1, {},
       [](Station& s) { testing::WriteText(s.dir / "bad.hex", ":0400000011223344A6\r\n:00000001FF\r\n"); },
       [](Station& s) { return std::vector<std::string>{"select", kChip, "load", s.path("bad.hex")}; }, 2,
       {"[box:error] Line 1 Data Error : 4."}, nullptr},
      {"a BIN larger than the chip", 1, {},
       [](Station& s) { testing::WriteBytes(s.dir / "big.bin", testing::PatternBytes(16384 + 100, 3)); },
       [](Station& s) { return std::vector<std::string>{"select", kChip, "load", s.path("big.bin")}; }, 2,
       {"[box:warning] Data Out of chip address!\n100 bytes at 0x00004000..0x00004063 lie beyond the end of the "
        "chip's flash (0x00003FFF)"},
       nullptr},
      {"a corrupted project file", 1, {},
       [](Station& s) {
         s.makeProject();
         auto bytes = testing::ReadBytes(s.dir / "line.pmw");
         bytes.resize(bytes.size() / 2);
         testing::WriteBytes(s.dir / "line.pmw", bytes);
       },
       [](Station& s) { return std::vector<std::string>{"project-load", s.path("line.pmw")}; }, 2,
       {"[box:error] Cannot read file \"", "the project file ends early"}, nullptr},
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
      {"read-flash from a unit whose blocks come short, then save", 1, {"--short-reads", "1:100"}, none,
       [](Station& s) {
         return std::vector<std::string>{"select", kChip, "load", s.path("fw.bin"), "find", "read-flash",
                                         "save", s.path("read.bin")};
       },
       1, {"C1 : flash block at 0x00000000: 4096 bytes were expected; 100 came", "C1 : reply does not fit the request"},
       [](Station& s, const CliRun& run, const std::vector<json>& events) {
         EXPECT_EQ(run.err.find("Main Flash读取成功！"), std::string::npos);
         const auto finished = OfType(events, "finished", 1);
         ASSERT_EQ(finished.size(), 1u);
         EXPECT_EQ(finished[0]["status"], 261);
         EXPECT_EQ(finished[0]["detail"], "flash block at 0x00000000: 4096 bytes were expected; 100 came");
         EXPECT_EQ(testing::ReadBytes(s.dir / "read.bin"), s.image) << "still the file's image, not the chip's";
       }},
      {"a unit floods completion records while it programs on its own", 2, {"--flood-records", "2"}, none,
       [](Station& s) {
         return std::vector<std::string>{"find", "select", kChip, "load", s.path("fw.bin"),
                                         "download", "wait", "3"};
       },
       0, {"C2 : unit reports a part it was not seen to program: record ignored: a completion record (0x06) that ends no run"},
       [](Station&, const CliRun& run, const std::vector<json>& events) {
         EXPECT_EQ(OfType(events, "part", 2).size(), 0u);
         const json& unit2 = events.back()["units"][1];
         EXPECT_EQ(unit2["ok"].get<int>() + unit2["ng"].get<int>(), 0);
         EXPECT_EQ(run.err.find("C2 : Progrmming Completed"), std::string::npos);
         // Told at most once a second, with the count.
         const auto strays = OfType(events, "stray", 2);
         EXPECT_GE(strays.size(), 1u);
         EXPECT_LE(strays.size(), 6u);
         EXPECT_EQ(strays.front()["what"], "record");
         EXPECT_LT(run.err.size(), 64u * 1024) << "the log stays small";
       }},
      {"unattended OFF with a unit that never stops sending", 2, {"--babble", "2"},
       [](Station& s) { s.makeProject(); },
       [](Station& s) { return std::vector<std::string>{"unattended", s.path("line.pmw"), "OFF"}; }, 1,
       {"C2 : unit sends data but no complete reply", "Download finished: 1 of 2 units have the project."},
       [](Station& s, const CliRun&, const std::vector<json>& events) {
         const auto finished = OfType(events, "finished", 2);
         ASSERT_EQ(finished.size(), 1u);
         EXPECT_EQ(finished[0]["status"], 0x102);
         EXPECT_FALSE(std::filesystem::exists(s.dir / "ResDW.Txt"));
       }},
      {"download to units that number parts on their own, with a count limit", 2, {}, none,
       [](Station& s) {
         return std::vector<std::string>{"find", "select", kChip, "load", s.path("fw.bin"), "set", "CheckBoxSN=1",
                                         "set", "SNEdit1=100", "set", "AddrEdit=0x00003FF0", "set", "CheckBoxCtrl=1",
                                         "set", "SpinEditNum=300", "download"};
       },
       0, {},
       [](Station& s, const CliRun&, const std::vector<json>&) {
         // Each unit gives out at most 300 numbers: all of them are reserved before the units start.
         EXPECT_NE(testing::ReadText(s.dir / "SerialNumbers.txt").find("SC92F848x@0x00003FF0=700"), std::string::npos);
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

// Every line of a --json run is an object of a known type with the fields its type promises.
void CheckSchema(const std::vector<json>& events) {
  // Every time in JSON output is UTC, to the millisecond.
  static const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  static const std::map<std::string, std::vector<std::string>> kFields = {
      {"found", {"unit", "port", "model", "version"}},
      {"lost", {"unit", "port"}},
      {"started", {"unit", "port", "operation"}},
      {"phase", {"unit", "port", "operation", "phase"}},
      {"progress", {"unit", "port", "operation", "phase", "done", "total"}},
      {"finished", {"unit", "port", "operation", "phase", "result", "status", "message", "bytes", "duration_ms"}},
      {"part", {"unit", "port", "result", "status", "message", "ok", "ng"}},
      {"record", {"unit", "id", "result"}},
      {"box", {"kind", "text", "answer"}},
      {"note", {"message"}},
      {"error", {"message"}},
      {"chip", {"ChipName"}},
      {"state", {"controls"}},
      {"view", {"view", "rows"}},
      {"summary", {"status", "units"}},
  };
  ASSERT_FALSE(events.empty());
  for (const json& e : events) {
    ASSERT_TRUE(e.is_object()) << e;
    ASSERT_TRUE(e.contains("type")) << e;
    EXPECT_TRUE(std::regex_match(e.value("time", std::string()), kTime)) << e;
    const auto fields = kFields.find(e["type"]);
    ASSERT_NE(fields, kFields.end()) << "unknown type: " << e;
    for (const std::string& f : fields->second) EXPECT_TRUE(e.contains(f)) << f << " missing in " << e;
    if (e.contains("unit")) {
      EXPECT_TRUE(e["unit"].is_number_integer() && e["unit"] >= 1 && e["unit"] <= 10) << e;
    }
    if (e["type"] == "finished" || e["type"] == "part" || e["type"] == "record") {
      EXPECT_TRUE(e["result"] == "ok" || e["result"] == "failed") << e;
    }
  }
  EXPECT_EQ(events.back()["type"], "summary");
  for (const json& u : events.back()["units"])
    for (const char* f : {"unit", "port", "connected", "result", "ok", "ng"}) EXPECT_TRUE(u.contains(f)) << f << " in " << u;
}

// Download, automatic sequence, read-back and upgrade in one run: one started and one finished per unit
// and operation, progress that reaches its total, and the stream's summary.
TEST(JsonStream, EveryEventOfAWholeRun) {
  Station s(2);
  s.writeFirmware("V1.10");
  const CliRun run = s.ctl({"--json", "find", "select", kChip, "load", s.path("fw.bin"), "download", "auto",
                            "read-flash", "upgrade"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto events = Events(run.out);
  CheckSchema(events);
  std::map<std::string, int> started, finished;
  for (const json& e : OfType(events, "started")) ++started[e["operation"].get<std::string>() + "/" + e["unit"].dump()];
  for (const json& e : OfType(events, "finished")) {
    ++finished[e["operation"].get<std::string>() + "/" + e["unit"].dump()];
    EXPECT_EQ(e["result"], "ok") << e;
  }
  EXPECT_EQ(started, finished);
  for (const char* op : {"download/1", "download/2", "auto/1", "auto/2", "read-flash/1", "upgrade/1", "upgrade/2"})
    EXPECT_EQ(finished[op], 1) << op;
  bool complete = false;
  for (const json& e : OfType(events, "progress", 1))
    complete = complete || (e["phase"] == "verify-flash" && e["done"] == e["total"] && e["total"] == 16384);
  EXPECT_TRUE(complete) << "the verify's progress reaches its total";
  const json& summary = events.back();
  ASSERT_EQ(summary["units"].size(), 2u);
  EXPECT_EQ(summary["units"][0]["result"], "ok");
}

// Serial numbers over four program starts on one station, host-driven and by the units on their own:
// no number is given to two good parts, and every part's event names its number.
TEST(SerialNumbers, NeverTwiceAcrossRunsAndModes) {
  // On their own, each unit programs three chips; unit 2's second one fails (its number goes to the third).
  Station s(2, {"--insert-every", "0.3", "--cycles", "3", "--fail-cycle", "2:2:0x31"});
  const std::vector<std::string> numbering = {"select", kChip, "load", s.path("fw.bin"), "set", "CheckBoxSN=1",
                                              "set", "SNEdit1=7000", "set", "AddrEdit=0x00003FF0"};
  auto run = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = {"--json", "find"};
    args.insert(args.end(), numbering.begin(), numbering.end());
    args.insert(args.end(), tail.begin(), tail.end());
    const CliRun r = s.ctl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto events = Events(r.out);
    CheckSchema(events);
    return events;
  };
  std::multiset<uint32_t> good;
  auto hostRun = [&](std::vector<uint32_t> expected) {
    const auto events = run({"set", "ChkBoxPCSN=1", "auto"});
    std::vector<uint32_t> got;
    for (const json& f : OfType(events, "finished")) {
      EXPECT_EQ(f["result"], "ok");
      got.push_back(f["serial"]);
      good.insert(f["serial"].get<uint32_t>());
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  };
  hostRun({7000, 7001});  // the first run of all writes numbers too
  hostRun({7002, 7003});  // the same window number again: the numbering goes on

  const auto standalone = run({"set", "ChkBoxAuto=1", "download", "wait", "3"});
  std::map<int, std::vector<std::pair<std::string, uint32_t>>> parts;
  for (const json& p : OfType(standalone, "part")) {
    parts[p["unit"]].emplace_back(p["result"], p["serial"]);
    if (p["result"] == "ok") good.insert(p["serial"].get<uint32_t>());
  }
  // Unit k starts at 7004 + k - 1 and steps by two (two units, gain 1).
  EXPECT_EQ(parts[1], (std::vector<std::pair<std::string, uint32_t>>{{"ok", 7004}, {"ok", 7006}, {"ok", 7008}}));
  EXPECT_EQ(parts[2], (std::vector<std::pair<std::string, uint32_t>>{{"ok", 7005}, {"failed", 7007}, {"ok", 7007}}));

  hostRun({7012, 7013});  // one round of units past the last part, kept ahead for a part in progress
  for (uint32_t n : good) EXPECT_EQ(good.count(n), 1u) << n << " given to two good parts";
  EXPECT_EQ(s.serialInChip(1, 0x3FF0), 7012u);
  EXPECT_EQ(s.serialInChip(2, 0x3FF0), 7013u);
}

// Each unit's settings header carries the checksums of the image it receives, its own number included.
TEST(SerialNumbers, EachUnitsHeaderHasTheChecksumsOfItsOwnImage) {
  Station s(3);
  const CliRun run = s.ctl({"find", "select", kChip, "load", s.path("fw.bin"), "set", "CheckBoxSN=1", "set",
                            "ChkBoxPCSN=1", "set", "SNEdit1=0x01020304", "set", "AddrEdit=0x00000100", "auto"});
  ASSERT_EQ(run.status, 0) << run.err;
  s.sim->stop();
  std::map<int, std::string> headers;  // of each unit's first program block
  std::istringstream in(testing::ReadText(s.dir / "requests.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    const json j = json::parse(line);
    if (j["name"] == "ProgramFlashBlock" && !headers.count(j["unit"])) headers[j["unit"]] = j["header"];
  }
  for (int u = 1; u <= 3; ++u) {
    SCOPED_TRACE(u);
    const auto chip = testing::ReadBytes(s.dir / ("unit" + std::to_string(u) + "-flash.bin"));
    ASSERT_GE(chip.size(), 16384u);
    EXPECT_EQ(chip[0x103], 4 + u - 1) << "each unit its own number";
    const std::span<const uint8_t> window(chip.data(), 16384);
    const uint16_t crc = ImageCrc16(window, 0, 16383), acc = static_cast<uint16_t>(ImageSum(window, 0, 16383));
    ASSERT_TRUE(headers.count(u));
    const std::string& h = headers[u];  // two hex digits per byte
    auto byte = [&](size_t i) { return static_cast<uint16_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16)); };
    EXPECT_EQ(byte(48) | byte(49) << 8, crc);
    EXPECT_EQ(byte(50) | byte(51) << 8, acc);
  }
}

// Two runs that end in the same second each keep their own log file.
TEST(Logs, RunsInTheSameSecondKeepTheirOwnLogs) {
  TempDir dir;
  std::vector<std::thread> runs;
  std::vector<int> status(3, -1);
  for (size_t i = 0; i < status.size(); ++i)
    runs.emplace_back([&, i] {
      status[i] = testing::RunTarvelctl(TARVELCTL_PATH, {"--dir", dir.path().string(), "select", kChip,
                                                         "show-option-data"},
                                        seconds(30))
                      .status;
    });
  for (std::thread& t : runs) t.join();
  for (int s : status) EXPECT_EQ(s, 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "GenZPNxLogS"), {}), 3);
}

// Whether a process still holds one of these devices open.
bool HoldsAny(pid_t pid, const std::vector<std::string>& devices) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && std::find(devices.begin(), devices.end(), target.string()) != devices.end()) return true;
  }
  return false;
}

// tarvelctl with its stdout into a pipe that fills after a few lines and that nobody reads: a download
// of units that then program parts on their own, watched for `wait` seconds. Returns its pid; `readEnd`
// is the pipe's end to read, stderr goes to stderr.txt in the station's directory.
pid_t RunIntoUnreadPipe(Station& s, const std::string& wait, int& readEnd) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  const std::string errPath = s.path("stderr.txt");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
    ::close(pipeFds[0]);
    testing::ExecProgram(TARVELCTL_PATH, {"--json", "--dir", s.dir.path().string(), "find", "select", kChip, "load",
                                          s.path("fw.bin"), "set", "ChkBoxAuto=1", "download", "wait", wait});
  }
  ::close(pipeFds[1]);
  readEnd = pipeFds[0];
  return pid;
}

// A reader that stops reading never holds the run back: the units finish, the window closes on time, and
// once the reader reads again every result is there and the counts are exact.
TEST(Output, AStalledReaderNeverHoldsTheRunBack) {
  Station s(2, {"--insert-every", "0.1"});
  int readEnd = -1;
  const pid_t pid = RunIntoUnreadPipe(s, "3", readEnd);
  ASSERT_GT(pid, 0);
  const std::string errPath = s.path("stderr.txt");
  // Nobody reads: the ports are still closed when the run is over (3 s of waiting and the start).
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    closed = !HoldsAny(pid, s.sim->ports());
  }
  EXPECT_TRUE(closed) << "the window did not close while stdout was not read";
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(readEnd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  ::close(readEnd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << testing::ReadText(errPath);
  const auto events = Events(out);
  ASSERT_FALSE(events.empty());
  const json& summary = events.back();
  ASSERT_EQ(summary["type"], "summary");
  int reported = 0;
  for (const json& u : summary["units"]) reported += u["ok"].get<int>() + u["ng"].get<int>();
  EXPECT_EQ(static_cast<int>(OfType(events, "part").size()), reported) << "every part's event, and exact counts";
  EXPECT_GT(reported, 10);
}

// stdout on a full disk: the run ends with status 3 and says so on stderr.
TEST(Output, AFullStdoutEndsTheRunWithStatus3) {
  Station s(1);
  const CliRun run = [&] {
    TempDir io;
    const pid_t pid = ::fork();
    if (pid == 0) {
      testing::RedirectOutput("/dev/full", (io / "err").string());
      testing::ExecProgram(TARVELCTL_PATH, {"--dir", s.dir.path().string(), "find", "select", kChip, "load",
                                            s.path("fw.bin"), "auto"});
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return CliRun{WIFEXITED(st) ? WEXITSTATUS(st) : -1, "", testing::ReadText(io / "err")};
  }();
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("tarvelctl: stdout could not be written: No space left on device"), std::string::npos)
      << run.err;
}

// A reader that never reads again (`tarvelctl --json ... | sleep 600`) cannot hold the program once the run
// is over: it ends with status 3 after a bounded wait, its records and log complete.
TEST(Output, AReaderThatNeverReadsCannotHoldTheProgram) {
  Station s(2, {"--insert-every", "0.05"});
  int readEnd = -1;
  const pid_t pid = RunIntoUnreadPipe(s, "2", readEnd);
  ASSERT_GT(pid, 0);
  const std::string errPath = s.path("stderr.txt");
  int status = 0;
  // Far more than the run and its bound; the pipe is never read while it runs.
  for (int i = 0; i < 1200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "still waiting for its reader";
  }
  ::close(readEnd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << testing::ReadText(errPath);
  EXPECT_NE(testing::ReadText(errPath).find("the output was not read for 10 s after the run"), std::string::npos)
      << testing::ReadText(errPath);
  const CliRun records = s.ctl({"records"});
  ASSERT_EQ(records.status, 0) << records.err;
  EXPECT_GT(std::count(records.out.begin(), records.out.end(), '\n'), 10) << "the parts are recorded";
}

// Every command whose reader has gone (`tarvelctl chips | head -1`) ends with status 3, as a run with
// units does, never killed by SIGPIPE.
TEST(Output, EveryCommandIntoAClosedPipeEndsWithStatus3) {
  Station s(1);
  ASSERT_EQ(s.ctl({"find", "select", kChip, "load", s.path("fw.bin"), "auto"}).status, 0) << "a record to list";
  const std::vector<std::vector<std::string>> commands = {
      {"chips"}, {"--json", "chips"}, {"chip", kChip}, {"records"}, {"report"}, {"report", "--json"},
      {"ports", "--json"}, {"find", "select", kChip, "load", s.path("fw.bin"), "auto"}};
  for (std::vector<std::string> args : commands) {
    args.insert(args.begin(), {"--dir", s.dir.path().string()});
    SCOPED_TRACE(args[2]);
    TempDir io;
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    ::close(pipe[0]);  // nobody reads
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe[1], STDOUT_FILENO);
      ::dup2(::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
      testing::ExecProgram(TARVELCTL_PATH, args);
    }
    ::close(pipe[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st)) << "killed by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 3) << testing::ReadText(io / "err");
    EXPECT_NE(testing::ReadText(io / "err").find("stdout could not be written"), std::string::npos)
        << testing::ReadText(io / "err");
  }
}

// Ten units programming on their own at a steady pace, with one failure in every 13 parts of each: the
// counts tarvelctl reports are exactly the parts the units did. (bench/long_run.sh does the same with
// 100,000 parts and watches the memory.)
TEST(LongRun, TenUnitsCountsExact) {
  constexpr int kParts = 60;
  std::vector<std::string> options = {"--insert-every", "0.08", "--cycles", std::to_string(kParts)};
  for (int k = 1; k <= 10; ++k)
    for (int c = 13; c <= kParts; c += 13) options.insert(options.end(), {"--fail-cycle", Format("%d:%d:0x31", k, c)});
  Station s(10, options);
  const CliRun run = s.ctl({"--json", "find", "select", kChip, "load", s.path("fw.bin"), "set", "ChkBoxAuto=1",
                            "download", "wait", "12"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto events = Events(run.out);
  const json& summary = events.back();
  ASSERT_EQ(summary["units"].size(), 10u);
  for (const json& u : summary["units"]) {
    EXPECT_EQ(u["ok"], kParts - kParts / 13) << u;
    EXPECT_EQ(u["ng"], kParts / 13) << u;
  }
  EXPECT_EQ(OfType(events, "part").size(), 10u * kParts);
}

// A process's resident memory in KiB, 0 once it is gone.
long ResidentKiB(pid_t pid) {
  std::istringstream status(testing::ReadText("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A unit that floods completion records at line rate for a minute after its download, and one that floods
// status replies from the start: no part, no record, and tarvelctl's memory stays where it was after the
// first seconds, its peak small.
TEST(Memory, AMinuteOfFloodedRecordsAndRepliesKeepsMemoryBounded) {
  Station s(3, {"--flood-records", "2", "--flood-status", "3"});
  TempDir io;
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing::RedirectOutput((io / "out").string(), (io / "err").string());
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in a quarantine of up to 256 MiB, which would read as growth.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
    testing::ExecProgram(TARVELCTL_PATH, {"--json", "--dir", s.dir.path().string(), "find", "select", kChip, "load",
                                          s.path("fw.bin"), "download", "wait", "62"});
  }
  std::this_thread::sleep_for(seconds(12));
  const long early = ResidentKiB(pid);
  std::this_thread::sleep_for(seconds(45));
  const long late = ResidentKiB(pid);
  rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "unit 3's download fails" << testing::ReadText(io / "err");
  ASSERT_GT(early, 0);
  EXPECT_LT(late - early, 4 * 1024) << "grew from " << early << " KiB to " << late << " KiB while flooded";
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "peak " << usage.ru_maxrss << " KiB";
#endif
  const auto events = Events(testing::ReadText(io / "out"));
  ASSERT_FALSE(events.empty());
  // The floods, hundreds of thousands of records and replies, are no parts, whatever pauses the machine
  // makes, and nothing is recorded.
  for (const json& u : events.back()["units"]) {
    EXPECT_EQ(u["ok"].get<int>() + u["ng"].get<int>(), 0) << u;
  }
  size_t strays = 0;
  for (const json& e : events) {
    EXPECT_NE(e["type"], "part") << e;
    EXPECT_NE(e["type"], "record") << e;
    strays += e["type"] == "stray";
  }
  EXPECT_GE(strays, 2u);
  EXPECT_LE(strays, 2u * 64) << "told at most once a second per unit";
  const CliRun records = s.ctl({"records"});
  EXPECT_EQ(records.status, 0) << records.err;
  EXPECT_EQ(std::count(records.out.begin(), records.out.end(), '\n'), 0) << records.out;
  std::cout << "[ measured ] peak RSS " << usage.ru_maxrss / 1024 << " MB; " << early / 1024 << " MB after 12 s, "
            << late / 1024 << " MB after 57 s\n";
}

}  // namespace
}  // namespace tarvel
