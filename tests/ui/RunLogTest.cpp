// The run's log file as the window writes it: on disk as the run goes, chosen at start-up, never written
// through a link, and ended with a line that says which signal ended the run and what was running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/GbkText.h"
#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "link/LinkPacket.h"
#include "support/FakePorts.h"
#include "support/FakeUnit.h"
#include "support/InChild.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::FakeUnit;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A run of the window model on `dir`, with `units` fake units listed in ConfigKqn.ini, started.
struct WindowRun {
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  std::unique_ptr<MainWindowModel> w;
  std::vector<std::unique_ptr<FakeUnit>> units;

  explicit WindowRun(const fs::path& dir, int count = 0) {
    std::string ini = "units\n[Connection]\n";
    for (int i = 0; i < count; ++i)
      ini += "DEV" + std::to_string(i + 1) + "=/dev/fake" + std::to_string(i) + "\n";
    if (count > 0) WriteText(dir / "ConfigKqn.ini", ini);
    w = std::make_unique<MainWindowModel>(
        loop, dialogs, dir, [] { return std::string("09:00:00"); }, testing::FakePorts());
    w->PortPlaces.sysfsRoot = dir / "no-sysfs";
    w->Ops.quietMs = 0;  // results stand at the last reply
    w->FormShow();
    for (int i = 0; i < count; ++i)
      units.push_back(
          std::make_unique<FakeUnit>(dynamic_cast<FakeSerialPort&>(*w->Ops.channel(i).port), loop));
  }
  void connectAll() {
    loop.advance(milliseconds(100 + 50 + 100 * static_cast<int>(units.size())));
    for (auto& u : units)
      for (const testing::SentPacket& p : u->take())
        if (p.discovery) u->identify("Tarvel200IMOT V1.10");
  }
  FakeUnit& unit(int i) { return *units[static_cast<size_t>(i)]; }
  // The panel's lines as the log file holds them.
  std::string panelText() const { return Utf8ToGbk(w->Log.Text("\r\n")); }
  size_t boxes(const std::string& text) const {
    const auto all = dialogs.boxTexts();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
};

std::vector<fs::path> Logs(const fs::path& dir) {
  std::error_code ec;
  return std::vector<fs::path>(fs::directory_iterator(dir / "GenZPNxLogS", ec), {});
}

// A run that is never closed (killed, the power gone) has its lines on disk within a second; closing
// adds what came since, once. Clearing the panel leaves the file as it is.
TEST(RunLog, TheLogIsOnDiskAsTheRunGoes) {
  TempDir dir;
  WindowRun r(dir.path());
  for (int i = 0; i < 5; ++i) r.w->Log.MainMessage("第" + std::to_string(i) + "步");
  r.loop.advance(milliseconds(1000));
  const auto logs = Logs(dir.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(ReadText(logs[0]), r.panelText());
  EXPECT_NE(ReadText(logs[0]).find(Utf8ToGbk("> 09:00:00 第4步\r\n")), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(logs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0037, 0u) << "for its user and group only";

  const std::string before = r.panelText();
  r.w->ClearInformation1Click();
  EXPECT_EQ(r.w->Log.size(), 0u);
  r.w->Log.MainMessage("after clearing");
  r.w->Close();
  r.w->Close();
  EXPECT_EQ(ReadText(logs[0]), before + "> 09:00:00 after clearing\r\n");
  EXPECT_EQ(Logs(dir.path()).size(), 1u);
  r.w->Log.MainMessage("after closing");
  r.loop.advance(milliseconds(2000));
  EXPECT_EQ(ReadText(logs[0]), before + "> 09:00:00 after clearing\r\n");
}

// The dialog's settings are kept when it closes and choose the log of the next run: the file is opened at
// start-up. Mode 2 appends, with its header only in the file it creates.
TEST(RunLog, TheLogSettingsApplyFromTheNextRun) {
  TempDir dir;
  const fs::path line = dir / "line.log";
  {
    WindowRun r(dir.path());
    for (int i = 0; i < 5; ++i) r.w->Log.MainMessage("first run");
    r.dialogs.answerModal(
        {{{"RadioGrpCreat", "1"}, {"RadioGrpMod", "2"}, {"EditLogName", line.string()}}, Button::OK});
    r.w->ConfigLogFile1Click();
    EXPECT_NE(ReadText(dir / "GenLogX.cfg").find("Customer"), std::string::npos);
    r.w->Close();
    EXPECT_FALSE(fs::exists(line));
    EXPECT_EQ(Logs(dir.path()).size(), 1u) << "this run's log is where it started";
  }
  std::string expected = "Dunmor Log File!\r\n";
  for (int run = 0; run < 2; ++run) {
    WindowRun r(dir.path());
    r.w->Log.MainMessage("run " + std::to_string(run));
    r.w->Close();
    expected += r.panelText();
    EXPECT_EQ(ReadText(line), expected);
  }
  EXPECT_EQ(Logs(dir.path()).size(), 1u);
}

// Another user put a link to a private file where the customer log goes: the run refuses it, says so
// once (its reason in the panel, the box the log always had), leaves both link and file as they were,
// and goes on.
TEST(RunLog, ALogThatCannotBeOpenedIsToldOnceAndTheRunGoesOn) {
  TempDir dir;
  const fs::path line = dir / "line.log";
  WriteText(dir / "GenLogX.cfg",
            "[ConfigLog]\r\nEnLog\r\nCustomer\r\nCusDef2\r\nSpcFile=" + line.string() + "\r\n[EndCfg]\r\n");
  WriteText(dir / "private", "secret\n");
  fs::create_symlink(dir / "private", line);
  WindowRun r(dir.path());
  const std::string why = "Cannot open file \"" + line.string() + "\": a symbolic link";
  EXPECT_EQ(r.boxes("Write Log File error!"), 1u);
  EXPECT_EQ(std::count(r.w->Log.lines().begin(), r.w->Log.lines().end(), "> 09:00:00 " + why), 1);
  EXPECT_EQ(r.w->LogCfgForm.lastWriteError, why);
  r.w->Log.MainMessage("the run goes on");
  r.loop.advance(milliseconds(3000));
  r.w->Close();
  EXPECT_EQ(r.boxes("Write Log File error!"), 1u);
  EXPECT_TRUE(fs::is_symlink(line));
  EXPECT_EQ(ReadText(dir / "private"), "secret\n");
  EXPECT_TRUE(Logs(dir.path()).empty());
}

// A settings file that cannot be read (here a FIFO, which would block an open) leaves the defaults: the
// panel says so once and the system-named log is written.
TEST(RunLog, LogSettingsThatCannotBeReadLeaveTheDefaults) {
  TempDir dir;
  const fs::path cfg = dir / "GenLogX.cfg";
  ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
  const auto said = testing::RunInChild([&] {
    WindowRun r(dir.path());
    for (int i = 0; i < 5; ++i) r.w->Log.MainMessage("a line");
    r.w->Close();
    const std::string line = "> 09:00:00 Cannot open file \"" + cfg.string() +
                             "\": not a regular file (a FIFO). The default log settings apply.";
    return std::to_string(std::count(r.w->Log.lines().begin(), r.w->Log.lines().end(), line));
  });
  EXPECT_EQ(said.value_or("blocked"), "1");
  EXPECT_EQ(Logs(dir.path()).size(), 1u);
}

// Temporary files of saves a killed run left behind go at start-up: in the program directory and the log
// directory, only the program's own, and only those older than a minute.
TEST(RunLog, StaleTemporariesAreRemovedAtStartUp) {
  TempDir dir;
  fs::create_directory(dir / "GenZPNxLogS");
  auto make = [&](const fs::path& p, bool old) {
    WriteText(p, "x");
    if (!old) return;
    const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  };
  const fs::path gone[] = {dir / ".out.hex.tarvel-Ab12Cd", dir / ".GenLogX.cfg.Ab12Cd",
                           dir / "GenZPNxLogS" / ".GenZPN_2026_12_11_09_00_00.log.Ab12Cd"};
  const fs::path kept[] = {dir / ".SerialNumbers.txt.tarvel-Zz99Yy", dir / ".notes.backup",
                           dir / "GenZPNxLogS" / ".other.Ab12Cd"};
  for (const fs::path& p : gone) make(p, true);
  make(kept[0], false);
  make(kept[1], true);
  make(kept[2], true);
  WindowRun r(dir.path());
  for (const fs::path& p : gone) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(
        std::count(r.w->Log.lines().begin(), r.w->Log.lines().end(),
                   "> 09:00:00 Removed \"" + p.string() + "\", left behind by a save that did not finish."),
        1)
        << p;
  }
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// A run ended by a signal says so as its last line, naming what each busy unit was doing; the line is in
// the file. A unit's result line reaches the file when its operation ends, without waiting for the second.
TEST(RunLog, ASignalEndsTheRunWithALineNamingWhatWasRunning) {
  TempDir dir;
  WindowRun r(dir.path(), 3);
  r.connectAll();
  r.w->ConfirmChip(FindChipByName("SC92F848x")->chip);
  ASSERT_TRUE(r.w->RunUnitCommand(UnitCommand::BlankCheck));
  for (int i = 0; i < 3; ++i) r.unit(i).take();
  r.unit(1).status(LinkCommand::ChipCommand, 0);
  ASSERT_EQ(Logs(dir.path()).size(), 1u);
  EXPECT_NE(ReadText(Logs(dir.path())[0]).find(Utf8ToGbk("> 09:00:00 C2 : 芯片为空！\r\n")),
            std::string::npos);
  ASSERT_TRUE(r.w->RunUnitCommand(UnitCommand::Erase)) << "unit 2 is idle again";
  r.w->CloseBySignal(SIGTERM);
  EXPECT_TRUE(r.w->Closed);
  const std::string last =
      "> 09:00:00 Run ended by signal SIGTERM while running: C1 blank-check (blank-check), C2 erase (erase), "
      "C3 "
      "blank-check (blank-check).";
  EXPECT_EQ(r.w->Log.lines().back(), last);
  EXPECT_TRUE(ReadText(Logs(dir.path())[0]).ends_with(last + "\r\n"));
  r.w->CloseBySignal(SIGINT);
  EXPECT_EQ(r.w->Log.lines().back(), last) << "closed once";

  TempDir idle;
  WindowRun q(idle.path());
  for (int i = 0; i < 5; ++i) q.w->Log.MainMessage("a line");
  q.w->CloseBySignal(SIGHUP);
  EXPECT_TRUE(ReadText(Logs(idle.path())[0])
                  .ends_with("> 09:00:00 Run ended by signal SIGHUP while no operation was running.\r\n"));
}

}  // namespace
}  // namespace tarvel
