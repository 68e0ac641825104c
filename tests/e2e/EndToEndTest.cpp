// The host against simulated units on pseudo-terminals: the window model on the real serial ports and
// the headless event loop, as tarvelctl runs it.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "base/Format.h"
#include "base/LoopWait.h"
#include "base/PollEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "cli/Cli.h"
#include "e2e/UnitSimProcess.h"
#include "support/CtlProcess.h"
#include "link/Pty.h"
#include "link/WireTrace.h"
#include "ops/FirmwareFile.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TempDir;
using testing::UnitSimProcess;

// Each test's bench: a temporary program directory, a simulator of n units, a poll loop, scripted
// dialogs and the window model built on them. The directory is declared first, so it exists when
// the constructor body starts the simulator and window inside it, and it is the last member
// destroyed.
struct Line {
  TempDir dir;
  std::unique_ptr<UnitSimProcess> sim;
  PollEventLoop loop;
  ScriptedDialogService dialogs;
  std::unique_ptr<MainWindowModel> w;
  int units;

  // The log option goes after the caller's own options, so every bench's simulator writes
  // requests.jsonl in the program directory, the file requests() and names() read back.
  Line(int n, std::vector<std::string> options = {}) : units(n) {
    options.insert(options.end(), {"--log", (dir / "requests.jsonl").string()});
    sim = std::make_unique<UnitSimProcess>(dir.path(), n, options);
    // A fixed clock makes every log line begin "> 06:00:00", so the tests can compare whole lines.
    w = std::make_unique<MainWindowModel>(loop, dialogs, dir.path(), [] { return std::string("06:00:00"); });
    w->FormShow();
  }
  // Close runs in the destructor body, while the loop, dialogs and simulator still exist; the
  // members are then destroyed in reverse order, the window first.
  ~Line() {
    if (w) w->Close();
  }
  // The start-up search, until every unit has answered.
  bool find(int expected = -1) {
    // A negative count means every unit the simulator started.
    if (expected < 0) expected = units;
    // The limit grows with the units: 300 ms, plus 100 ms per unit, plus 15 s, so 16.3 s for ten.
    // Waiting for the search to end as well as for the count keeps a test from going on while the
    // search still runs.
    return RunLoopUntil(loop, [&] { return w->Ops.foundCount >= expected && !w->Ops.searching(); },
                        milliseconds(300 + 100 * units + 15000));
  }
  // Confirms the chip as the chip dialog would, from its catalogue entry.
  void select(const std::string& chip) { w->ConfirmChip(FindChipByName(chip)->chip); }
  // The dialog service is given the path before the click, so the open dialog the click raises
  // answers with this file.
  void load(const std::string& name, const std::string& text) {
    testing::WriteText(dir / name, text);
    dialogs.answerFile((dir / name).string());
    w->SpdBtnOpenClick();
  }
  void loadBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    testing::WriteBytes(dir / name, bytes);
    dialogs.answerFile((dir / name).string());
    w->SpdBtnOpenClick();
  }
  // A command the window refuses returns false at once, without running the loop; otherwise the
  // loop runs until no channel is busy, and false means the limit came first.
  bool run(UnitCommand c, seconds limit = seconds(60)) {
    if (!w->RunUnitCommand(c)) return false;
    return RunLoopUntil(loop, [&] { return !w->Ops.AnyBusy(); }, limit);
  }
  // The simulator's request log holds one JSON object per line; only one unit's are kept, numbered
  // from 1 as C1 is unit 1. The tests stop the simulator before reading it, so the log is whole.
  std::vector<nlohmann::json> requests(int unit) {
    std::vector<nlohmann::json> out;
    std::ifstream f(dir / "requests.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      auto j = nlohmann::json::parse(line);
      if (j["unit"] == unit) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> names(int unit) {
    std::vector<std::string> out;
    for (const auto& j : requests(unit)) out.push_back(j["name"]);
    return out;
  }
  // Counts log lines equal to the text, not lines containing it, so an expected line must match in
  // full, prefix included.
  size_t count(const std::string& line) const {
    const auto& l = w->Log.lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }
  // Gauges are indexed from 0, while requests() and chipFlash() number units from 1.
  GaugeControl& gauge(int i) { return w->Gauges[static_cast<size_t>(i)]; }
  // The simulator keeps each unit's flash in unitN-flash.bin in the program directory, N counting
  // from 1.
  std::vector<uint8_t> chipFlash(int unit) { return testing::ReadBytes(dir / ("unit" + std::to_string(unit) + "-flash.bin")); }
};

// Every count gets its own bench, and so its own directory and simulator.
TEST(EndToEnd, DiscoveryOfOneThreeAndTenUnits) {
  for (int n : {1, 3, 10}) {
    SCOPED_TRACE(n);
    Line line(n);
    ASSERT_TRUE(line.find()) << n;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(line.w->Ops.channel(i).connected);
      EXPECT_EQ(line.count(Format("> 06:00:00 C%d : 找到设备：Tarvel200IMOT V1.10!", i + 1)), 1u);
    }
    // The condition never holds: the loop simply runs 150 ms, time enough for a search timer that
    // is still on to show.
    RunLoopUntil(line.loop, [] { return false; }, milliseconds(150));
    EXPECT_FALSE(line.w->Loop.timerEnabled(line.w->Timer2)) << "all found: the search timer stops";
  }
}

// Ports that cannot be opened cost only their own units: each says why on its channel's line, and the
// units behind the ports after them are found on their own channels all the same.
TEST(EndToEnd, DiscoveryGoesOnPastPortsThatCannotBeOpened) {
  TempDir dir;
  UnitSimProcess sim(dir.path(), 2);
  test::Pty busy;
  // The exclusive, non-blocking lock is taken on the pty's keeper descriptor before the window
  // starts, so the window finds C2's port held.
  ASSERT_EQ(::flock(busy.keeper(), LOCK_EX | LOCK_NB), 0) << "another program holds the port";
  const std::string missing = (dir / "ttyUSB-unplugged").string();
  // DEV1..DEV4 give channels C1..C4 in this order: a path that does not exist, the locked pty,
  // then the simulator's two ports.
  testing::WriteText(dir / "ConfigKqn.ini", "units\n[Connection]\nDEV1=" + missing + "\nDEV2=" + busy.path() +
                                                "\nDEV3=" + sim.ports()[0] + "\nDEV4=" + sim.ports()[1] +
                                                "\n");
  PollEventLoop loop;
  ScriptedDialogService dialogs;
  MainWindowModel w(loop, dialogs, dir.path(), [] { return std::string("06:00:00"); });
  w.FormShow();
  // Two found, not four: C1 and C2 can never answer.
  ASSERT_TRUE(RunLoopUntil(
      loop, [&] { return w.Ops.foundCount >= 2 && !w.Ops.searching(); }, seconds(20)));
  // unitCount is four: the ports that failed still take their channels, closed and not connected.
  EXPECT_EQ(w.Ops.unitCount, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w.Ops.channel(i).connected, i >= 2) << i;
    EXPECT_EQ(w.Ops.channel(i).port->isOpen(), i >= 2) << i;
  }
  const std::vector<std::string> expected = {
      "> 06:00:00 C1 : Port " + missing + " not found: no such device.",
      "> 06:00:00 C2 : Port " + busy.path() + " is busy: another program holds it open.",
      "> 06:00:00 C3 : 找到设备：Tarvel200IMOT V1.10!",
      "> 06:00:00 C4 : 找到设备：Tarvel200IMOT V1.10!",
  };
  const auto& lines = w.Log.lines();
  for (const std::string& line : expected) EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  // A port that cannot be opened is told on its own line only, never in an error box.
  for (const MessageBox& box : dialogs.boxes()) EXPECT_NE(box.kind, BoxKind::Error) << box.text;

  // The log file of the run says the same.
  w.Close();
  const std::vector<fs::path> logs(fs::directory_iterator(dir / "GenZPNxLogS"), {});
  ASSERT_EQ(logs.size(), 1u);
  const std::string text = testing::ReadText(logs[0]);
  // Only the two ports' failures are looked for in the file.
  for (size_t i = 0; i < 2; ++i) EXPECT_NE(text.find(expected[i] + "\r\n"), std::string::npos) << expected[i];
}

// The lines of a wire trace, per unit and direction: what each frame is and its bytes ("<what> | <hex>"),
// in order, the times checked to rise.
struct TracedFrames {
  // Keyed by the unit's number, parsed from its field (C3 gives 3).
  std::map<int, std::vector<std::string>> toUnit, fromUnit;
};

// Each line reads "<time> <unit> <direction> <what> | <hex>"; lines starting with # are skipped.
// Times may repeat but never fall.
TracedFrames ReadTrace(const fs::path& file) {
  TracedFrames t;
  std::ifstream in(file);
  uint64_t lastTime = 0;
  for (std::string text; std::getline(in, text);) {
    if (text.starts_with("#")) continue;
    std::istringstream fields(text);
    uint64_t time = 0;
    std::string unit, direction;
    fields >> time >> unit >> direction;
    EXPECT_GE(time, lastTime) << text.substr(0, 80);
    lastTime = time;
    // The direction is one character, so + 2 lands past it and its space: in "12 C3 > Discovery |
    // C0 …" the text kept starts at "Discovery".
    const size_t what = text.find(direction + " ") + 2;
    EXPECT_NE(text.find(" | ", what), std::string::npos) << text.substr(0, 80);
    (direction == ">" ? t.toUnit : t.fromUnit)[std::stoi(unit.substr(1))].push_back(text.substr(what));
  }
  return t;
}

// A ten-unit download traced by the host and by the simulated units: frame by frame, byte for byte, each
// unit received what the host's trace says it sent, and the host took what each unit sent; the units'
// log of requests says the same.
TEST(EndToEnd, AWireTraceHoldsEveryFrameEachUnitReceivedAndTheirReplies) {
  TempDir traceDir;
  WireTrace trace(traceDir / "host.trace");  // outlives the window, which sends to the last restart
  Line line(10, {"--trace", (traceDir / "units.trace").string()});
  line.w->Ops.setTrace(&trace);
  ASSERT_TRUE(line.find());
  line.select("Z51F6412ARX");
  line.load("fw.hex", ":040000001122334452\r\n");
  ASSERT_TRUE(line.run(UnitCommand::Download));
  line.sim->stop();  // its log and trace are whole
  // Flushed before reading, so the host's file holds every frame it traced.
  trace.flush();
  const TracedFrames host = ReadTrace(traceDir / "host.trace");
  const TracedFrames units = ReadTrace(traceDir / "units.trace");
  for (int u = 1; u <= 10; ++u) {
    // Whole lines are compared, the frame's name and its bytes, so both traces must name each
    // frame in the same words.
    EXPECT_TRUE(host.toUnit.at(u) == units.toUnit.at(u)) << "unit " << u << ": the host sent " << host.toUnit.at(u).size()
                                                         << " frames, the unit received " << units.toUnit.at(u).size();
    // The reply to the restart is marked as not waited for, and may come after the run: the host took
    // every frame the unit sent up to it.
    const auto& took = host.fromUnit.at(u);
    const auto& gave = units.fromUnit.at(u);
    // The host may have taken one frame fewer than the unit sent (the restart's reply) but never
    // more: with 19 sent, 18 or 19 taken, and those a prefix of what was sent.
    ASSERT_LE(took.size(), gave.size()) << "unit " << u;
    EXPECT_GE(took.size() + 1, gave.size()) << "unit " << u;
    EXPECT_TRUE(std::equal(took.begin(), took.end(), gave.begin())) << "unit " << u;
    std::vector<std::string> logged, traced;
    for (const auto& j : line.requests(u)) {
      const std::string name = j["name"];
      // Builds the text the trace puts before " | ": the name alone for Discovery, else the name,
      // the argument in at least four hex digits and the payload length, so an argument of 16
      // reads "arg=0x0010".
      logged.push_back(name == "Discovery" ? name
                                           : Format("%s arg=0x%0.4x len=%d", name, j["argument"].get<int>(),
                                                    j["payloadLength"].get<int>()));
    }
    // Drops the " | <hex>" part, leaving what the request log can say.
    for (const std::string& l : host.toUnit.at(u)) traced.push_back(l.substr(0, l.find(" | ")));
    EXPECT_EQ(traced, logged) << "unit " << u;
  }
}

// tarvelctl --trace writes the trace where it is told; a trace that cannot be written ends the run, with
// why, before a unit is searched.
TEST(EndToEnd, TarvelctlWritesItsTraceWhereToldOrSaysWhyNot) {
  TempDir dir;
  UnitSimProcess sim(dir.path(), 1);
  // find alone: a search, and the run ends.
  const auto run = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", dir.path().string(), "--trace", (dir / "wire.trace").string(), "find"}, seconds(60));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string text = testing::ReadText(dir / "wire.trace");
  EXPECT_NE(text.find(" C1 > Discovery | C0 A3 A5 35 C0\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" C1 < identification len="), std::string::npos) << text;
  const auto refused = testing::RunTarvelctl(
      TARVELCTL_PATH, {"--dir", dir.path().string(), "--trace", (dir / "none" / "wire.trace").string(), "find"},
      seconds(60));
  // Status 2, and no "Searching" on stderr: the run ended before any unit was searched.
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("cannot write the trace"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("Searching"), std::string::npos) << refused.err;

  // A station that always keeps one names it in records.conf, from the program directory.
  testing::WriteText(dir / "records.conf", "trace=traces/station.trace\n");
  std::filesystem::create_directory(dir / "traces");
  // No --trace here: the path comes from records.conf, taken from the program directory, with
  // traces/ made beforehand.
  const auto kept = testing::RunTarvelctl(TARVELCTL_PATH, {"--dir", dir.path().string(), "find"}, seconds(60));
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_NE(testing::ReadText(dir / "traces" / "station.trace").find(" C1 > Discovery | "), std::string::npos);
}

TEST(EndToEnd, DownloadWithAndWithoutEep) {
  Line line(2);
  ASSERT_TRUE(line.find());
  line.select("Z51F6412ARX");  // 64 KiB, no EEP
  line.load("fw.hex", ":040000001122334452\r\n");
  ASSERT_TRUE(line.run(UnitCommand::Download));
  EXPECT_EQ(line.count("> 06:00:00 C1 : 数据下载成功！"), 1u);
  EXPECT_EQ(line.w->Ops.downloadCount, 2);
  line.sim->stop();
  const auto names = line.names(2);
  // Unit 2's requests: Discovery, DownloadConfig, 16 flash blocks and RestartUnit, 19 in all,
  // although the file holds only four data bytes.
  ASSERT_EQ(names.size(), 1u + 1 + 16 + 1);
  EXPECT_EQ(names[0], "Discovery");
  EXPECT_EQ(names[1], "DownloadConfig");
  EXPECT_EQ(names[17], "DownloadFlashBlock");
  EXPECT_EQ(names[18], "RestartUnit");
  // Every request after the search must have reached the simulator with a good check.
  for (const auto& j : line.requests(2)) {
    if (j["name"] != "Discovery") {
      EXPECT_TRUE(j["checkGood"].get<bool>());
    }
  }

  Line eep(1);
  ASSERT_TRUE(eep.find());
  eep.select("SC95F750x");  // EEP 6144 bytes
  eep.load("fw.hex", ":040000001122334452\r\n");
  eep.w->SetControl("ChkBoxEEP", "1");
  ASSERT_TRUE(eep.run(UnitCommand::Download));
  eep.sim->stop();
  const auto r = eep.requests(1);
  int eepBlocks = 0;
  for (const auto& j : r) eepBlocks += j["name"] == "DownloadEepBlock";
  // The chip's 6144 bytes of EEP go out as two blocks.
  EXPECT_EQ(eepBlocks, 2);
}

TEST(EndToEnd, DriverImageOfVendor7) {
  for (bool eepChecked : {false, true}) {
    Line line(1);
    ASSERT_TRUE(line.find());
    line.select("LE5010AI");
    line.loadBytes("fw.bin", std::vector<uint8_t>(8192, 0x5A));
    testing::WriteBytes(line.dir / "sbl.bin", std::vector<uint8_t>(3000, 0x77));
    line.dialogs.answerFile((line.dir / "sbl.bin").string());
    line.w->BitBtnLdBSLClick();
    line.w->ChkBoxEEP.checked = eepChecked;  // the family set-up leaves it unavailable; a project may check it
    ASSERT_TRUE(line.run(UnitCommand::Download));
    line.sim->stop();
    int eepBlocks = 0;
    for (const auto& j : line.requests(1)) eepBlocks += j["name"] == "DownloadEepBlock";
    // 3004 bytes of driver image are one block; with EEP checked the EEP image goes instead (one block
    // although the chip has no EEP: the first block always goes out).
    EXPECT_EQ(eepBlocks, 1);
    // The log line tells which of the two images went in the one block.
    EXPECT_EQ(line.count(std::string("> 06:00:00 C1 : ") +
                         (eepChecked ? "开始下载EEP Data数据......" : "开始下载SBL Driver Data......")),
              1u);
  }
}

TEST(EndToEnd, AutomaticSequenceOnBlankNotBlankAndProtectedChips) {
  // Unit 2 starts not blank and unit 3 protected; unit 1 is blank.
  Line line(3, {"--not-blank", "2", "--protected", "3"});
  ASSERT_TRUE(line.find());
  line.select("SC92F848x");  // 16 KiB
  std::vector<uint8_t> data(12288);
  // Each byte is i × 7 cut to eight bits, so the 12 KiB image is not uniform and data at the wrong
  // address would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  line.loadBytes("fw.bin", data);
  ASSERT_TRUE(line.run(UnitCommand::AutoProgram));
  EXPECT_EQ(line.count("> 06:00:00 C2 : 芯片不为空! 擦除芯片..."), 1u);
  EXPECT_EQ(line.count("> 06:00:00 C3 : 芯片已保护，擦除芯片..."), 1u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(line.count(Format("> 06:00:00 C%d : Flash数据校验成功！", i + 1)), 1u) << i;
    EXPECT_EQ(line.gauge(i).colour, GaugeColour::Blue);
  }
  line.sim->stop();
  for (int u = 1; u <= 3; ++u) {
    const auto chip = line.chipFlash(u);
    ASSERT_GE(chip.size(), data.size());
    // Only the image's 12288 bytes are compared; the rest of the 16 KiB flash is not checked.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.begin())) << "unit " << u;
  }
}

TEST(EndToEnd, VerifyMismatchReportsTheFirstDifference) {
  // Unit 1's flash reads back wrong at 0x1234.
  Line line(2, {"--verify-corrupt", "1:0x1234"});
  ASSERT_TRUE(line.find());
  line.select("SC92F848x");
  line.loadBytes("fw.bin", std::vector<uint8_t>(16384, 0x3C));
  ASSERT_TRUE(line.run(UnitCommand::AutoProgram));
  ASSERT_EQ(line.dialogs.boxes().size(), 2u);  // the missing firmware file, then the difference
  // The prefix is 26 characters: "Chip 1: " and "Address=" are 8 each, "0x00001234" is 10.
  EXPECT_EQ(line.dialogs.boxes()[1].text.substr(0, 26), "Chip 1: Address=0x00001234");
  EXPECT_EQ(line.count("> 06:00:00 C1 : 数据编程校验错误!"), 1u);
  EXPECT_EQ(line.gauge(0).colour, GaugeColour::Red);
  EXPECT_EQ(line.gauge(1).colour, GaugeColour::Blue);
}

TEST(EndToEnd, FaultyUnitsFailAloneAndTheOthersFinish) {
  // One fault per unit: 1 falls silent, 2 hangs up, 3 sends noise, 4 sends frames with a bad
  // check.
  Line line(4, {"--silent-after", "1:3", "--hangup-after", "2:6", "--garbage", "3", "--bad-check", "4"});
  ASSERT_TRUE(line.find(4));
  line.select("Z51F6412ARX");
  line.loadBytes("fw.bin", std::vector<uint8_t>(65536, 0xA5));
  // The silent unit's timeout must come within the 40 s.
  ASSERT_TRUE(line.run(UnitCommand::Download, seconds(40)));
  EXPECT_EQ(line.count("> 06:00:00 C1 : 命令执行操作超时！"), 1u) << "silent after two blocks";
  EXPECT_FALSE(line.w->Ops.channel(1).connected) << "unplugged in the middle";
  EXPECT_EQ(line.count("> 06:00:00 C3 : 数据下载成功！"), 1u) << "noise and split frames are no obstacle";
  // The code is printed twice, 35 in decimal and 0x23 in hex, the same number.
  EXPECT_EQ(line.count("> 06:00:00 C4 : 操作失败！错误代码: 035/0x23"), 1u);
  EXPECT_EQ(line.gauge(0).colour, GaugeColour::Red);
  EXPECT_EQ(line.gauge(2).colour, GaugeColour::Blue);
  EXPECT_EQ(line.gauge(3).colour, GaugeColour::Red);
}

TEST(EndToEnd, UnitsProgramOnTheirOwnAfterADownload) {
  // Three programming cycles per unit, a chip inserted every 0.2 s; unit 2's second cycle fails
  // with 0x31, the error the log line below names.
  Line line(2, {"--insert-every", "0.2", "--cycles", "3", "--fail-cycle", "2:2:0x31"});
  ASSERT_TRUE(line.find());
  // Chip detection is switched on before the chip: the iMOTION set-up disables the settings group.
  line.w->SetControl("ChkBoxAuto", "1");
  line.select("IMD111T-6F040");
  line.load("fw.ldf", "%:Parameters Data Section Begin\r\nA0 1 2 3 3 AA BB CC\r\n");
  ASSERT_TRUE(line.run(UnitCommand::Download));
  // Six results are awaited, three per unit; unit 1's NG count is left out, as none is expected.
  // The wait's result is not asserted: the checks below tell.
  RunLoopUntil(line.loop, [&] { return line.w->Ops.channel(0).okCount + line.w->Ops.channel(1).okCount +
                                           line.w->Ops.channel(1).ngCount >= 6; },
               seconds(10));
  EXPECT_EQ(line.w->Ops.channel(0).okCount, 3);
  EXPECT_EQ(line.w->Ops.channel(1).okCount, 2);
  EXPECT_EQ(line.w->Ops.channel(1).ngCount, 1);
  EXPECT_EQ(line.count("> 06:00:00 C2 : Progrmming Completed : Failed : Error=0x31!"), 1u);
  EXPECT_EQ(line.count("> 06:00:00 C1 : OK=3, NG=0."), 1u);
}

TEST(EndToEnd, OfflineStartRestartsEveryUnit) {
  Line line(2);
  ASSERT_TRUE(line.find());
  // The loop then runs 300 ms so the restarts reach the units before the simulator stops.
  line.w->StartOfflineProgrm1Click();
  RunLoopUntil(line.loop, [] { return false; }, milliseconds(300));
  line.sim->stop();
  for (int u = 1; u <= 2; ++u) EXPECT_EQ(line.names(u).back(), "RestartUnit") << u;
  // After the offline start the host no longer counts C1 as connected.
  EXPECT_FALSE(line.w->Ops.channel(0).connected);
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

TEST(EndToEnd, TheSearchUpgradesOutdatedFirmwareAndSearchesAgain) {
  // A fixed seed gives the firmware file the same random bytes on every run.
  RandomSource random(3);
  std::vector<uint8_t> raw(5000);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i);
  // Unit 1 reports V1.05, older than the file's V1.10; unit 2 reports another model. Both are
  // expected to be upgraded.
  Line line(2, {"--version", "1:V1.05", "--model", "2:Tarvel200XXX"});
  WriteFirmwareFile(line.dir / "TarvelIMOT.FWR", raw, "V1.10", random);
  // The bench's constructor already called FormShow before the file existed; this second call
  // finds it.
  line.w->FormShow();  // start again, now with the firmware file
  // Busy rather than searching is awaited, as the upgrades follow the search.
  ASSERT_TRUE(RunLoopUntil(line.loop, [&] { return line.w->Ops.foundCount >= 2 && !line.w->Ops.AnyBusy(); },
                           seconds(20)));
  EXPECT_EQ(line.count("> 06:00:00 C1 : Firmware 1 Upgrade Completed!"), 1u);
  EXPECT_EQ(line.count("> 06:00:00 C2 : Firmware 2 Upgrade Completed!"), 1u);
  EXPECT_GE(line.count("> 06:00:00 C2 : 找到设备：Tarvel200IMOT V1.10!"), 1u) << "found again after its upgrade";
  line.sim->stop();
  int blocks = 0;
  for (const auto& j : line.requests(1)) blocks += j["name"] == "FirmwareBlock";
  // Unit 1 received exactly one FirmwareBlock request for each block of the file.
  EXPECT_EQ(blocks, static_cast<int>(line.w->Ops.firmware.blockCount()));
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

TEST(EndToEnd, UnattendedDownloadOfAProject) {
  for (bool off : {true, false}) {
    SCOPED_TRACE(off);
    TempDir files;
    const auto project = files / "line.pmw";
    {
      Line maker(1);
      maker.select("SC95F750x");
      maker.loadBytes("fw.bin", std::vector<uint8_t>(20000, 0x42));
      maker.dialogs.answerFile(project.string());
      maker.w->SavetoProjectFile1Click();
    }
    Line line(2);
    // A stale result file is planted; FormShow with the project is expected to remove it at once.
    testing::WriteText(line.dir / "ResDW.Txt", "stale\r\n");
    std::vector<std::string> commandLine = {project.string()};
    if (off) commandLine.push_back("off");
    line.w->FormShow(commandLine);
    EXPECT_FALSE(std::filesystem::exists(line.dir / "ResDW.Txt")) << "no stale result";
    // The first wait ends on both downloads or on Close; the second gives an OFF run 2 s to close,
    // and shows that a run without OFF is still open after 300 ms.
    RunLoopUntil(line.loop, [&] { return line.w->Closed || line.w->Ops.downloadCount >= 2; }, seconds(20));
    RunLoopUntil(line.loop, [&] { return line.w->Closed; }, milliseconds(off ? 2000 : 300));
    EXPECT_EQ(line.w->Ops.downloadCount, 2);
    EXPECT_EQ(line.w->Closed, off);
    EXPECT_EQ(std::filesystem::exists(line.dir / "ResDW.Txt"), off);
    if (off) {
      EXPECT_EQ(testing::ReadText(line.dir / "ResDW.Txt"), "Download Success\r\n");
    }
    for (const std::string& text : line.dialogs.boxTexts())
      EXPECT_EQ(text.find("Project File"), std::string::npos) << "no box for the project in unattended mode";
    line.sim->stop();
    // With OFF the last request is not RestartUnit; without it the units are restarted.
    EXPECT_EQ(line.names(1).back() == "RestartUnit", !off) << "with OFF the units stay in host mode";
  }
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

TEST(EndToEnd, SerialNumbersOnThreeUnits) {
  for (bool big : {true, false}) {
    SCOPED_TRACE(big);
    // The second value checks the serial number's other byte order.
    Line line(3);
    ASSERT_TRUE(line.find());
    line.select("SC92F848x");  // 16 KiB
    line.loadBytes("fw.bin", std::vector<uint8_t>(16384, 0xFF));
    line.w->SetControl("CheckBoxSN", "1");
    line.w->SetControl("ChkBoxPCSN", "1");
    line.w->SetControl("SNOrderChk", big ? "1" : "0");
    line.w->SetControl("SNEdit1", "100");
    line.w->SetControl("GainEdit", "0x01");
    line.w->SetControl("AddrEdit", "0x00003FF0");
    // Every run writes its numbers, the first one too: 100..102, then 103..105.
    ASSERT_TRUE(line.run(UnitCommand::AutoProgram));
    // 100 + 3 × 1 = 103 = 0x67; the second run ends at 106 = 0x6A, after writing 103..105.
    EXPECT_EQ(line.w->SNEdit1.text, "0x00000067") << "three units passed: 100 + 3 x 1";
    ASSERT_TRUE(line.run(UnitCommand::AutoProgram));
    EXPECT_EQ(line.w->SNEdit1.text, "0x0000006A");
    line.sim->stop();
    for (int u = 1; u <= 3; ++u) {
      const auto chip = line.chipFlash(u);
      const uint32_t expected = 103 + static_cast<uint32_t>(u - 1);  // every unit its own number
      const uint8_t* p = chip.data() + 0x3FF0;
      // Reads the four bytes at 0x3FF0 most significant first when big is set, least significant
      // first otherwise.
      const uint32_t got = big ? (p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]) : (p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]);
      EXPECT_EQ(got, expected) << "unit " << u;
    }
    // C2 verifies both runs, though its flash holds its own serial number.
    EXPECT_EQ(line.count("> 06:00:00 C2 : Flash数据校验成功！"), 2u) << "the unit's own number verifies";
  }
}

TEST(EndToEnd, UnattendedModeTellsTheTruthWhenAUnitFails) {
  TempDir dir;
  // Unit 2 answers DownloadFlashBlock with status 0x45; this simulator serves the RunCli run
  // below.
  UnitSimProcess sim(dir.path(), 2, {"--status", "2:DownloadFlashBlock:0x45"});
  {
    // The maker bench has its own directory and simulator; only the project it saves goes into
    // dir.
    Line maker(1);
    maker.select("SC95F750x");
    maker.loadBytes("fw.bin", std::vector<uint8_t>(20000, 0x42));
    maker.dialogs.answerFile((dir / "line.pmw").string());
    maker.w->SavetoProjectFile1Click();
  }
  std::ostringstream out, err;
  // RunCli runs in-process, with OFF in capitals, and writes to the two string streams.
  const int status = RunCli({"--dir", dir.path().string(), "unattended", (dir / "line.pmw").string(), "OFF"}, out, err);
  EXPECT_EQ(status, kExitUnitFailure) << err.str();
  // A run in which a unit failed leaves no result file.
  EXPECT_FALSE(std::filesystem::exists(dir / "ResDW.Txt"));
  EXPECT_NE(out.str().find("C2 : 命令执行错误!"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// Set in the family's dialog, written to the chip, read back and reported as the family reports.
TEST(EndToEnd, OptionBytesOfThreeFamilies) {
  // A chip, the controls set in its option dialog, and one line the read-back must log.
  struct Case {
    const char* chip;
    std::vector<std::pair<std::string, std::string>> controls;
    const char* reportLine;
  };
  const Case cases[] = {
      {"SC92F72xx", {{"ComBoxLVRS", "1"}}, "> 06:00:00 Read Chip 1 Option Byte : 0x5A 0x96 0x09 0x32 "},
      {"HC8AT3541-T32", {{"ComBoxRSTS", "1"}, {"ComBoxBORV", "2"}},
       "  0x0030: 01 01 00 00   00 00 00 00   00 02 00 00   00 00 00 FF   "},
      {"MC96F8316S", {{"ComBoxCRP", "1"}}, "  0x10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chip);
    Line line(1);
    ASSERT_TRUE(line.find());
    line.select(c.chip);
    // The modal answer is queued before the click, so the option dialog opens with these values
    // and OK.
    line.dialogs.answerModal({c.controls, Button::OK});
    line.w->BtnOptionCfgClick();
    ASSERT_TRUE(line.run(UnitCommand::WriteOption));
    // RunReadCommand only starts the read; the loop then runs until no channel is busy.
    ASSERT_TRUE(line.w->RunReadCommand(ChipRead::OptionSetting));
    RunLoopUntil(line.loop, [&] { return !line.w->Ops.AnyBusy(); }, seconds(10));
    EXPECT_EQ(line.count(c.reportLine), 1u);
  }
}

}  // namespace
}  // namespace tarvel
