/*
 * Drives the command-line program end to end. Most tests call RunCli in-process through Ctl,
 * catching stdout and stderr in strings and reading them as JSON Lines or text. Tests that need
 * signals or resource limits fork and exec the built program instead. Covered are the chip
 * catalogue listing, lookup by name or by index, usage errors with suggestions, port listing over
 * a fake sysfs and dev tree, object-file load and save with an offset, control state and views,
 * and the log written at exit or on a signal. The last group makes saves and the log fail and
 * checks that old files survive.
 */
#include "cli/Cli.h"
#include "cli/PortsCommand.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "support/ChildProcess.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

// Exit status plus everything the run wrote to stdout and stderr.
struct CtlResult {
  int status;
  std::string out, err;
};

// Runs tarvelctl with a private program directory (its log file and settings stay out of the build tree).
CtlResult Ctl(std::vector<std::string> args) {
  // Created on the first call and shared by every later in-process run in this file.
  static testing::TempDir programDir;
  std::ostringstream out, err;
  // A caller's own --dir is kept; otherwise the shared directory goes in front of the action
  // words.
  if (std::find(args.begin(), args.end(), "--dir") == args.end()) args.insert(args.begin(), {"--dir", programDir.path().string()});
  const int status = RunCli(args, out, err);
  return {status, out.str(), err.str()};
}

// The JSON Lines of a run's stdout, each parsed (a line that is not JSON fails the test).
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_NO_THROW(lines.push_back(nlohmann::json::parse(line))) << line;
    // Every line, the summary included, must carry a type and a time field.
    EXPECT_TRUE(lines.back().contains("type") && lines.back().contains("time")) << line;
  }
  return lines;
}

TEST(Cli, ChipsJsonListsEveryEntryWithItsSettings) {
  const CtlResult r = Ctl({"chips", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto all = JsonLines(r.out);
  // 346 catalogue entries, each its own line, then one summary line.
  ASSERT_EQ(all.size(), 346u + 1) << "every entry, then the summary";
  EXPECT_EQ(all[0]["type"], "chip");
  EXPECT_EQ(all.back()["type"], "summary");
  EXPECT_EQ(all.back()["status"], 0);
  const auto& first = all[0];
  EXPECT_EQ(first["ChipName"], "Z51F0410HCX");
  EXPECT_EQ(first["List"], "");
  // OptionData64 is 64 bytes as two hex digits each, so 128 characters, all '0' for this entry.
  EXPECT_EQ(first["OptionData64"], std::string(128, '0'));
  EXPECT_EQ(first["SizeText"], "4 KB, No EEP.");
  const char* keys[] = {"VendorIndex", "List", "ListIndex", "ChipName", "ChipSelected", "InterfaceMode",
                        "DeviceAddress", "SettingsTag", "FamilyCode", "ChipSubtype", "FlashSizeKB", "FlashUnits",
                        "EepSize", "FlashStart", "FlashEnd", "EepStart", "EepEnd", "ControlFlags0",
                        "ControlFlags1", "ControlFlags2", "OperationMask", "ExtraFlags", "KfClass", "KfFlags",
                        "PageSize", "ChipId2", "OptionStart", "OptionEnd", "ConfigByte0", "ConfigByte1", "ChipId",
                        "EraseKey", "ProgTiming1", "ProgTiming2", "TopReservedWords", "ClockParam", "OldPassword",
                        "EepFileBase", "EepFileEnd", "ImageOffset", "ReadAddress", "BinOffset",
                        "BlankValueIsZero", "OptionData64", "SizeText"};
  // Each key must be present on the first entry, whatever its value.
  for (const char* k : keys) EXPECT_TRUE(first.contains(k)) << k;

  // Every entry is derived from a fresh start, not from the entry before it.
  const auto& imd = all[345];
  EXPECT_EQ(imd["ChipName"], "IMD112T-6F040");
  EXPECT_EQ(imd["ListIndex"], 1);
  EXPECT_EQ(imd["OptionData64"], std::string(128, 'f'));
  EXPECT_EQ(imd["OptionStart"], 0x1FFFF800);
  EXPECT_EQ(imd["SizeText"], "256 KB, No EEP.");
}

TEST(Cli, ChipByNameOrByIndex) {
  // --json is accepted before the action as well as after it.
  const CtlResult byName = Ctl({"--json", "chip", "kf32a156mqw"});  // any letter case
  ASSERT_EQ(byName.status, 0) << byName.err;
  const auto lines = JsonLines(byName.out);
  ASSERT_EQ(lines.size(), 2u) << "the entry and the summary";
  const auto& j = lines[0];
  EXPECT_EQ(j["ChipName"], "KF32A156MQW");
  EXPECT_EQ(j["FlashSizeKB"], 512);
  EXPECT_EQ(j["ChipId"], 0xE103);
  EXPECT_EQ(j["ControlFlags1"], 0x81);
  EXPECT_EQ(j["ChipSubtype"], 0x90);
  EXPECT_EQ(j["List"], "KF32xx");
  EXPECT_EQ(j["OptionData64"].get<std::string>().substr(0, 10), "5a5aa5a5ff");

  // The index form names the same entry found by name; the entry's own ListIndex is fed back in.
  const CtlResult byIndex = Ctl({"chip", "5:KF32xx:" + std::to_string(j["ListIndex"].get<int>()), "--json"});
  ASSERT_EQ(byIndex.status, 0) << byIndex.err;
  // Takes the line by value, so erasing the time leaves the original intact; two runs differ only
  // in their times.
  auto sansTime = [](nlohmann::json x) {
    x.erase("time");
    return x;
  };
  EXPECT_EQ(sansTime(JsonLines(byIndex.out)[0]), sansTime(j));

  // The second "KF8A100ENG" is reachable by index only.
  const CtlResult second = Ctl({"chip", "5:KF8xxx:7", "--json"});
  EXPECT_EQ(JsonLines(second.out)[0]["ListIndex"], 7);

  // Without --json the entry is printed as text for people.
  const CtlResult people = Ctl({"chip", "SC95F750x"});
  ASSERT_EQ(people.status, 0);
  EXPECT_NE(people.out.find("32 KB,EEP=6144B."), std::string::npos);
  EXPECT_NE(people.out.find("0x0000C92F"), std::string::npos) << people.out;
}

TEST(Cli, ChipsForPeopleIsOneLinePerEntry) {
  const CtlResult r = Ctl({"chips"});
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("V  List   Idx  Chip")) << "only the table: no panel lines";
  EXPECT_EQ(r.err, "");
  const auto rows = std::count_if(r.out.begin(), r.out.end(), [](char c) { return c == '\n'; });
  // 346 entries plus the header and the closing count line make at least 348 newlines.
  EXPECT_GE(rows, 348);
  EXPECT_NE(r.out.find("V  List   Idx  Chip"), std::string::npos);
  EXPECT_NE(r.out.find("\n346 entries\n"), std::string::npos);
  EXPECT_NE(r.out.find("0x18000000-0x1807FFFF"), std::string::npos);
}

TEST(Cli, BadInputIsAUsageError) {
  // An empty command line, an unknown action, a missing or unknown chip, malformed or out-of-range
  // index forms, a bad --answer value, a --dir without its value and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"chip"},
      {"chip", "NOPE"},
      {"chip", "5::0"},
      {"chip", "1:KF8xxx:0"},
      {"chip", "8::2"},
      {"chip", "x::0"},
      {"chip", "9::0"},
      {"chip", "8:0"},
      {"--answer", "Maybe", "chips"},
      {"--dir"},
      {"--bogus", "chips"},
  };
  for (const auto& args : bad) {
    const CtlResult r = Ctl(args);
    // Each must end with kExitUsage and a message prefixed with the program name; args[0] labels
    // the failing case.
    EXPECT_EQ(r.status, kExitUsage) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("tarvelctl: "), std::string::npos);
  }
  // --help alone is not an error.
  EXPECT_EQ(Ctl({"--help"}).status, 0);
}

// A slip of the keyboard gets the closest names, not the whole usage.
TEST(Cli, UnknownNamesSuggestTheClosest) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"dowload"}, "unknown action \"dowload\"; did you mean download?"},
      {{"reed-flash"}, "did you mean read-flash?"},
      {{"chip", "SC95F750"}, "\"SC95F750\" is not in the chip catalogue; did you mean SC95F750x"},
      {{"select", "kf32a156mqx"}, "; did you mean KF32A156MQ"},
      {{"chip", "ZZZZZZZZ"}, "is not in the chip catalogue (see: tarvelctl chips)"},
  };
  // A near miss must give its suggestion without the full usage, which would carry the "actions:"
  // heading.
  for (const Case& c : cases) {
    const CtlResult r = Ctl(c.args);
    EXPECT_EQ(r.status, kExitUsage) << c.said;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("actions:\n"), std::string::npos) << "no whole usage for a slip";
  }
  // --version exits 0 and writes its line to stdout.
  const CtlResult version = Ctl({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("tarvelctl ")) << version.out;
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// ports on a fake sysfs and /dev: the table for people, JSON lines, and --write, whose file the port search
// reads back; without a unit port nothing is written.
TEST(CliPorts, ListsThePortsAndWritesTheSettingsFile) {
  namespace fs = std::filesystem;
  testing::TempDir root;
  // Every root but the last sits inside the temporary directory; the last stays the real /proc.
  PortSearchPlaces places{root / "prog", root / "sys", root / "dev", "/proc"};
  fs::create_directories(places.programDir);
  fs::create_directories(places.devRoot / "serial" / "by-id");
  // Builds the sysfs layout the search reads: a driver directory, a device directory whose driver
  // link points to it, a class/tty entry linking to the device, and an empty file for the device
  // node.
  auto addTty = [&](const std::string& name, const std::string& driver) {
    fs::create_directories(places.sysfsRoot / "drivers" / driver);
    fs::create_directories(places.sysfsRoot / "devices" / name);
    fs::create_directory_symlink(places.sysfsRoot / "drivers" / driver, places.sysfsRoot / "devices" / name / "driver");
    fs::create_directories(places.sysfsRoot / "class" / "tty" / name);
    fs::create_directory_symlink(places.sysfsRoot / "devices" / name, places.sysfsRoot / "class" / "tty" / name / "device");
    testing::WriteText(places.devRoot / name, "");
  };
  // Runs the ports command in-process against the fake places instead of the real system.
  auto run = [&](std::vector<std::string> args) {
    std::ostringstream out, err;
    const int status = RunPortsCommand(args, out, err, places);
    return CtlResult{status, out.str(), err.str()};
  };
  // A cdc_acm port alone gives no unit port, so --write fails with status 1 and leaves no settings
  // file.
  addTty("ttyACM0", "cdc_acm");
  const CtlResult none = run({"ports", "--write"});
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_NE(none.err.find("no unit port"), std::string::npos) << none.err;
  EXPECT_FALSE(fs::exists(places.programDir / "ConfigKqn.ini"));

  // The by-id link points two levels up to the device file, so the port can be named by its by-id
  // entry.
  addTty("ttyUSB4", "ftdi_sio");
  fs::create_symlink("../../ttyUSB4", places.devRoot / "serial" / "by-id" / "usb-FTDI_X-if00-port0");
  const CtlResult table = run({"ports"});
  EXPECT_EQ(table.status, 0);
  EXPECT_TRUE(table.out.starts_with("PORT ")) << table.out;
  EXPECT_NE(table.out.find("usb-FTDI_X-if00-port0  -           free\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("free; not searched for units (driver)"), std::string::npos) << table.out;

  // With --json the first line is the port and the last is the summary.
  const CtlResult json = run({"--json", "ports"});
  std::istringstream lines(json.out);
  std::string first;
  std::getline(lines, first);
  const auto port = nlohmann::json::parse(first);
  EXPECT_EQ(port["device"], (places.devRoot / "ttyUSB4").string());
  EXPECT_EQ(port["state"], "free");
  EXPECT_EQ(port["unit_driver"], true);
  std::string last = first;
  for (std::string line; std::getline(lines, line);) last = line;
  const auto summary = nlohmann::json::parse(last);
  EXPECT_EQ(summary["type"], "summary") << "the listing ends with its summary";
  EXPECT_EQ(summary["status"], 0);
  EXPECT_GE(summary["ports"], 1);

  const CtlResult written = run({"ports", "--write"});
  EXPECT_EQ(written.status, 0) << written.err;
  places.sysfsRoot = root / "no-sysfs";  // the file decides from now on
  // sysfs now points at a directory that does not exist, so the by-id path found can only come
  // from the written file.
  EXPECT_EQ(SearchPorts(places).ports, std::vector<std::string>{(places.devRoot / "serial/by-id/usb-FTDI_X-if00-port0").string()});

  // An option the ports command does not know gives status 2.
  EXPECT_EQ(run({"ports", "--now"}).status, 2);
}

TEST(CliFiles, SelectLoadSave) {
  testing::TempDir dir;
  // One Intel HEX record with four data bytes at 0x0010, then the end record, so the last address
  // used is 0x0013.
  testing::WriteText(dir / "fw.hex", ":0400100001020304E2\r\n:00000001FF\r\n");
  const std::string out = (dir / "out.s19").string();
  const CtlResult r = Ctl({"select", "SC92F848x", "load", (dir / "fw.hex").string(), "save", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("目标文件尾地址 = 0x0013."), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("[box:error]"), std::string::npos) << r.err;
  // Runs only where srec_cat is installed: the S-record file converted to binary must fill the
  // chip's 16384 bytes.
  if (testing::HaveTool("srec_cat")) {
    std::string text;
    EXPECT_EQ(testing::RunCommand("srec_cat " + out + " -motorola -o " + (dir / "b.bin").string() + " -binary", &text), 0)
        << text;
    EXPECT_EQ(testing::ReadBytes(dir / "b.bin").size(), 16384u);
  }

  // The whole 16 KiB moved up by 16 bytes: its last 16 bytes lie beyond the chip, which the warning tells.
  // That ends the run before anything else (status 2), unless --answer OK takes what fits: then the rest
  // is where the offset put it (and the warning still makes the exit status 2).
  for (const bool take : {false, true}) {
    std::vector<std::string> args = {"select", "SC92F848x", "load", (dir / "fw.hex").string(), "save",
                                     (dir / "o.bin").string(), "load", (dir / "o.bin").string(), "--offset", "0x10",
                                     "save", (dir / "o2.bin").string()};
    // The answer goes first, before the select.
    if (take) args.insert(args.begin(), {"--answer", "OK"});
    const CtlResult bin = Ctl(args);
    EXPECT_EQ(bin.status, kExitUsage) << bin.err;
    EXPECT_NE(bin.err.find("[box:warning] Data Out of chip address!\n16 bytes at 0x00004000..0x0000400F"),
              std::string::npos)
        << bin.err;
    // The refusal message appears only when the warning is not taken.
    EXPECT_EQ(bin.err.find("16 bytes cannot go into the chip") != std::string::npos, !take) << bin.err;
    ASSERT_EQ(std::filesystem::exists(dir / "o2.bin"), take);
    if (take) {
      // The record's fourth byte, 4, sat at 0x13; the 0x10 offset moves it to 0x23.
      EXPECT_EQ(testing::ReadBytes(dir / "o2.bin")[0x23], 4);
    }
  }
}

TEST(CliFiles, FailuresEndWithStatus2) {
  testing::TempDir dir;
  testing::WriteText(dir / "bad.hex", ":0400100001020304E2\r\nJUNK\r\n");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // Loading with no chip selected, a missing file, a bad line, saving after a bad line, a save
  // extension that is not accepted, saving with nothing loaded, --offset without a value, and
  // --offset after an action other than load.
  const Case cases[] = {
      {{"load", (dir / "bad.hex").string()}, "[box:information] 请先选择芯片型号！"},
      {{"select", "SC92F848x", "load", (dir / "missing.hex").string()}, "[box:error] Cannot open file"},
      {{"select", "SC92F848x", "load", (dir / "bad.hex").string()}, "[box:error] Line 2 Data Error : 1."},
      {{"select", "SC92F848x", "load", (dir / "bad.hex").string(), "save", (dir / "x.hex").string()},
       "1 record line could not be read whole"},
      {{"--answer", "OK", "select", "SC92F848x", "load", (dir / "bad.hex").string(), "save", (dir / "x.elf").string()},
       "extension must be"},
      {{"select", "SC92F848x", "save", (dir / "x.bin").string()}, "no object file"},
      {{"select", "SC92F848x", "load", (dir / "a.bin").string(), "--offset"}, "needs a value"},
      {{"chips", "--offset", "5"}, "belongs to a load"},
  };
  // Written after the case table is built but before any run uses it.
  testing::WriteText(dir / "a.bin", "abc");
  for (const Case& c : cases) {
    const CtlResult r = Ctl(c.args);
    EXPECT_EQ(r.status, kExitUsage) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The save after the bad load never ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.hex")) << "nothing runs after a load with a bad line";
  // --answer Abort stops a read at its first bad line, and leaves no file loaded.
  const CtlResult aborted = Ctl({"--answer", "Abort", "select", "SC92F848x", "load", (dir / "bad.hex").string()});
  EXPECT_EQ(aborted.status, kExitUsage);
  EXPECT_NE(aborted.err.find("Line 2 Data Error : 1."), std::string::npos);
  EXPECT_NE(aborted.err.find("the load was stopped; no object file is loaded"), std::string::npos) << aborted.err;
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

TEST(CliWindow, StateSetAndViews) {
  // With --json every line of stdout is one JSON object; the listing is the "state" object, then the
  // run's summary.
  auto state = [](const CtlResult& r) {
    // Returns the controls of the first state line; with none it records a failure and returns
    // null JSON.
    for (const auto& line : JsonLines(r.out))
      if (line["type"] == "state") return line["controls"];
    ADD_FAILURE() << "no state line in " << r.out;
    return nlohmann::json();
  };
  const CtlResult sc = Ctl({"--json", "select", "SC95F750x", "state", "lbFlashSize", "ChkBoxEEP", "TabSheetEEP"});
  ASSERT_EQ(sc.status, 0) << sc.err;
  const auto j = state(sc);
  EXPECT_EQ(JsonLines(sc.out).back()["type"], "summary");
  EXPECT_EQ(j["lbFlashSize"]["value"], "32 KB,EEP=6144B.");
  EXPECT_EQ(j["ChkBoxEEP"]["enabled"], true);
  EXPECT_EQ(j["TabSheetEEP"]["visible"], true);
  EXPECT_NE(sc.err.find("has been selected!"), std::string::npos) << "with --json the panel goes to stderr";

  // This chip has no EEPROM; AutoSpdBtn is hidden while SpdBtnProg stays visible.
  const CtlResult imd = Ctl({"--json", "select", "IMD111T-6F040", "state", "lbFlashSize", "AutoSpdBtn", "SpdBtnProg"});
  const auto k = state(imd);
  EXPECT_EQ(k["lbFlashSize"]["value"], "256 KB, No EEP.");
  EXPECT_EQ(k["AutoSpdBtn"]["visible"], false);
  EXPECT_EQ(k["SpdBtnProg"]["visible"], true);

  testing::TempDir dir;
  // A parameters section with one line of eight values, each loaded into flash as one byte.
  testing::WriteText(dir / "fw.ldf", "%:Parameters Data Section Begin\r\nA0 1 2 3 3 AA BB CC\r\n");
  const CtlResult view = Ctl({"select", "IMD111T-6F040", "load", (dir / "fw.ldf").string(), "view", "flash", "0:2"});
  ASSERT_EQ(view.status, 0) << view.err;
  // "0:2" gives two 16-byte rows, each with its address and a character column where bytes that do
  // not print show as dots; the section's values land at 0x10.
  EXPECT_NE(view.out.find("0x00000000 F5 00 C6 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
                          "0x00000010 A0 01 02 03 03 AA BB CC 00 00 00 00 00 00 00 00  ................\n"),
            std::string::npos)
      << view.out;

  // SpinEditIn takes a value only after ChkBoxAuto is set earlier in the same run.
  const CtlResult set = Ctl({"set", "ChkBoxAuto=1", "set", "SpinEditIn=600", "--json", "state", "SpinEditIn"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(state(set)["SpinEditIn"]["value"], 600);
  // In a run without ChkBoxAuto the same set is refused.
  const CtlResult refused = Ctl({"set", "SpinEditIn=600"});
  EXPECT_EQ(refused.status, kExitUsage);
  EXPECT_NE(refused.err.find("cannot be used now"), std::string::npos);
}

TEST(CliWindow, TheLogIsWrittenAtExitInTheProgramDirectory) {
  testing::TempDir dir;
  // Three selections and two option displays in one run still give one log file.
  const CtlResult r = Ctl({"--dir", dir.path().string(), "select", "SC95F750x", "select", "IMD111T-6F040",
                           "show-option-data", "select", "Z51F3220SKX", "show-option-data"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto logs = dir / "GenZPNxLogS";
  ASSERT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 1);
}

}  // namespace
}  // namespace tarvel

namespace tarvel {
namespace {

// Ended by SIGTERM in the middle of a wait, tarvelctl still closes as the window does: the log is written.
// Ended by a signal, tarvelctl closes as the window does and its log says so; killed outright, the log
// written as the run went still holds what happened.
TEST(CliSignals, TheLogIsWrittenWhenStoppedBySignal) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    testing::TempDir dir;
    // The child redirects its output and execs the program; the parent goes on below.
    const pid_t pid = ::fork();
    if (pid == 0) {
      testing::RedirectOutput("/dev/null", "/dev/null");
      testing::ExecProgram(TARVELCTL_PATH, {"--dir", dir.path().string(), "select", "SC95F750x", "show-option-data",
                                            "wait", "60"});
    }
    // Once the run's log holds the selection, the signal has something to keep; the run may be waiting
    // by then or still showing the option data, neither of which is an operation.
    const auto logs = dir / "GenZPNxLogS";
    // The error_code form lets the poll start before the log directory exists without throwing.
    auto selected = [&] {
      std::error_code ec;
      for (const auto& f : std::filesystem::directory_iterator(logs, ec))
        if (testing::ReadText(f.path()).find("Chip \"SC95F750x\" has been selected!") != std::string::npos) return true;
      return false;
    };
    // At most 6000 polls of 10 ms each, so 60 s.
    for (int i = 0; i < 6000 && !selected(); ++i) ::usleep(10000);
    // The child is killed and reaped before failing, so no process is left waiting.
    if (!selected()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      FAIL() << "no log with the selection within 60 s (signal " << sig << ")";
    }
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // SIGKILL cannot be caught, so only it ends the process by signal; the others must exit with
    // 128 + signal, e.g. 143 for SIGTERM (15).
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    }
    ASSERT_TRUE(std::filesystem::is_directory(logs)) << sig;
    // Exactly one log file, however the run ended.
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(logs), {}), 1);
    const std::string log = testing::ReadText(std::filesystem::directory_iterator(logs)->path());
    EXPECT_NE(log.find("Chip \"SC95F750x\" has been selected!"), std::string::npos) << sig;
    if (sig != SIGKILL) {
      // sigabbrev_np gives the name without its SIG prefix, so "TERM" follows "SIG".
      EXPECT_NE(log.find(std::string("Run ended by signal SIG") + sigabbrev_np(sig) + " while no operation was running."),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace tarvel

#include <sys/prctl.h>
#include <sys/resource.h>
#include <linux/capability.h>

namespace tarvel {
namespace {

// A tarvelctl process under a hard limit: a file-size limit stands in for a full disk (writes past it
// fail as they would on a full one), and without the capability to override file permissions even root
// meets a read-only directory.
struct Limits {
  // No limit unless a test sets one.
  rlim_t fileSize = RLIM_INFINITY;
  // When set and running as root, the child gives up the capabilities that let it ignore file
  // permissions.
  bool honourPermissions = false;
};

// Exit status the child uses when it cannot drop a capability; tests that see it skip.
constexpr int kCannotDropCapabilities = 126;

// Forks a child that sends stdout and stderr to files in its own temporary directory, applies the
// limits, and execs the program; the parent waits and reads both files back.
CtlResult CtlProcess(const std::vector<std::string>& args, const Limits& limits) {
  testing::TempDir io;
  const std::string outPath = (io / "out").string(), errPath = (io / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    testing::RedirectOutput(outPath, errPath);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of ending the process
    // Soft and hard limit alike, so the program cannot raise it again.
    const rlimit fsize{limits.fileSize, limits.fileSize};
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    // Capabilities are dropped from the bounding set before exec, which bounds what the program
    // gets; a user who is not root meets the permissions anyway.
    if (limits.honourPermissions && ::geteuid() == 0) {
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(kCannotDropCapabilities);
    }
    testing::ExecProgram(TARVELCTL_PATH, args);
  }
  int s = 0;
  ::waitpid(pid, &s, 0);
  // -1 when the child did not exit normally, e.g. killed by a signal.
  return {WIFEXITED(s) ? WEXITSTATUS(s) : -1, testing::ReadText(outPath), testing::ReadText(errPath)};
}

// Counts the entries directly in a directory, without recursing.
size_t Entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// A save that cannot finish leaves the old file as it was and no half-written file beside it.
TEST(CliNothingLost, AFullDiskLeavesTheOldFileIntact) {
  // Each save format and the project file are written under an 8192-byte limit while the loaded
  // image is 16384 bytes, so every write runs past the limit.
  for (const char* name : {"out.hex", "out.bin", "out.s19", "line.pmw"}) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(16384));
    std::filesystem::create_directory(dir / "saved");
    const auto target = dir / "saved" / name;
    testing::WriteText(target, "the old file\n");
    const bool project = std::string(name).ends_with(".pmw");
    const CtlResult r = CtlProcess({"--dir", dir.path().string(), "select", "SC92F848x", "load", (dir / "fw.bin").string(),
                                    project ? "project-save" : "save", target.string()},
                                   {.fileSize = 8192});
    EXPECT_EQ(r.status, kExitUsage) << r.err;
    EXPECT_NE(r.err.find("Cannot write file \"" + target.string() + "\": File too large"), std::string::npos) << r.err;
    EXPECT_EQ(testing::ReadText(target), "the old file\n");
    // Only the old file is in the directory, so no temporary file was left.
    EXPECT_EQ(Entries(dir / "saved"), 1u) << "no temporary file left behind";
  }
}

TEST(CliNothingLost, AnUnwritableDirectoryGivesAClearMessage) {
  testing::TempDir dir;
  testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(4096));
  const auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  testing::WriteText(locked / "out.hex", "the old file\n");
  // Read and search only: files inside can be read, none created.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const CtlResult r = CtlProcess({"--dir", dir.path().string(), "select", "SC92F848x", "load", (dir / "fw.bin").string(),
                                  "save", (locked / "out.hex").string()},
                                 {.honourPermissions = true});
  // Write permission is restored before any assertion, so the directory can still be removed when
  // the test ends or skips.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  if (r.status == kCannotDropCapabilities) GTEST_SKIP() << "this machine does not let root give up its permissions";
  EXPECT_EQ(r.status, kExitUsage) << r.err;
  EXPECT_NE(r.err.find("Cannot create file \"" + (locked / "out.hex").string() + "\": Permission denied"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testing::ReadText(locked / "out.hex"), "the old file\n");
  EXPECT_EQ(Entries(locked), 1u);
}

// The log written at the end cannot be: the box says so, stderr tells why, and the exit status too.
TEST(CliNothingLost, ALogThatCannotBeWrittenIsReported) {
  testing::TempDir dir;
  testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(4096));
  const auto logs = dir / "GenZPNxLogS";
  std::filesystem::create_directory(logs);
  // The log directory exists but cannot be written, so the log at exit has nowhere to go.
  std::filesystem::permissions(logs, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const CtlResult r = CtlProcess({"--dir", dir.path().string(), "select", "SC92F848x", "load", (dir / "fw.bin").string()},
                                 {.honourPermissions = true});
  std::filesystem::permissions(logs, std::filesystem::perms::owner_all);
  if (r.status == kCannotDropCapabilities) GTEST_SKIP() << "this machine does not let root give up its permissions";
  EXPECT_EQ(r.status, kExitUsage) << r.err;
  EXPECT_NE(r.err.find("[box:plain] Write Log File error!"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tarvelctl: the log was not written: Cannot create file"), std::string::npos) << r.err;
  // No partial log file is left in the directory.
  EXPECT_EQ(Entries(logs), 0u);
}

}  // namespace
}  // namespace tarvel
