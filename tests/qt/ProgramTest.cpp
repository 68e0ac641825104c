// The tarvel200 program itself: what it answers before it opens a window.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/ManualEventLoop.h"
#include "base/RandomSource.h"
#include "base/Sha256.h"
#include "base/ScriptedDialogService.h"
#include "base/Version.h"
#include "chips/Catalogue.h"
#include "e2e/UnitSimProcess.h"
#include "ops/FirmwareFile.h"
#include "support/ChildProcess.h"
#include "support/FakePorts.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

using testing::ReadText;
using testing::RunCommand;
using testing::TempDir;

// line.pmw in `dir` as the window makes it (8 KiB into an SC92F848x, ChkBoxAuto as `autoProgram`
// says), and the units' firmware file beside it: without it the start-up stops at its box.
void MakeProject(const TempDir& dir, bool autoProgram = false) {
  {
    ManualEventLoop loop;
    ScriptedDialogService dialogs;
    MainWindowModel maker(loop, dialogs, dir.path(), LocalTimeText, testing::FakePorts());
    maker.ConfirmChip(FindChipByName("SC92F848x")->chip);
    testing::WriteBytes(dir / "fw.bin", testing::PatternBytes(8192));
    dialogs.answerFile((dir / "fw.bin").string());
    maker.SpdBtnOpenClick();
    maker.ChkBoxAuto.checked = autoProgram;
    dialogs.answerFile((dir / "line.pmw").string());
    maker.SavetoProjectFile1Click();
  }
  RandomSource random(1);
  WriteFirmwareFile(dir / "TarvelIMOT.FWR", testing::PatternBytes(6000, 2), "V1.10", random);
}

// --version and --help answer on stdout and exit 0, with a display or without one (a build machine,
// an SSH session).
TEST(Tarvel200Program, VersionAndHelpNeedNoDisplay) {
  TempDir dir;
  const std::string out = (dir / "stdout.txt").string();
  for (const char* env :
       {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM", "env QT_QPA_PLATFORM=offscreen"}) {
    for (const char* args : {"--version", "--dir /nowhere --version"}) {
      SCOPED_TRACE(std::string(env) + " " + args);
      std::string err;
      EXPECT_EQ(RunCommand(std::string(env) + " " + TARVEL200_PATH + " " + args + " >" + out, &err), 0);
      EXPECT_EQ(err, "");
      EXPECT_EQ(ReadText(out), std::string("tarvel200 ") + kVersionText + "\n");
    }
    SCOPED_TRACE(env);
    std::string err;
    EXPECT_EQ(RunCommand(std::string(env) + " " + TARVEL200_PATH + " --help >" + out, &err), 0);
    EXPECT_EQ(err, "");
    const std::string help = ReadText(out);
    EXPECT_TRUE(help.starts_with("usage: tarvel200 [--dir DIR] [--records URL] [--station NAME] [--trace FILE]")) << help;
    for (const char* what : {"--dir DIR", "--trace FILE", "--listen ADDR:PORT", "PROJECT.pmw", "OFF", "--version", "--help"})
      EXPECT_NE(help.find(std::string("\n  ") + what + " "), std::string::npos) << what << " has no line";
  }
}

// The unattended download with OFF ends the program whatever the outcome: status 0 and the result file
// when every unit has the project, status 1 and no result file when one does not.
TEST(Tarvel200Program, AnUnattendedDownloadEndsWithItsOutcome) {
  for (bool failing : {true, false}) {
    SCOPED_TRACE(failing);
    TempDir dir;
    MakeProject(dir);
    std::vector<std::string> options;
    if (failing) options = {"--status", "2:DownloadFlashBlock:0x45"};
    testing::UnitSimProcess sim(dir.path(), 2, options);
    std::string out;
    const int status = RunCommand("env QT_QPA_PLATFORM=offscreen timeout 60 " + std::string(TARVEL200_PATH) + " --dir " +
                                      dir.path().string() + " " + (dir / "line.pmw").string() + " OFF",
                                  &out);
    EXPECT_EQ(status, failing ? 1 : 0) << out;
    EXPECT_EQ(std::filesystem::exists(dir / "ResDW.Txt"), !failing);
  }
}

// A closed terminal (SIGHUP) or TERM closes the window as the user would: the log says which signal
// ended the run, and the exit status names it.
TEST(Tarvel200Program, ASignalClosesTheWindowAndTheLogSaysSo) {
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    RandomSource random(1);
    WriteFirmwareFile(dir / "TarvelIMOT.FWR", testing::PatternBytes(6000, 2), "V1.10", random);
    // Three ports that are not there: enough panel lines for a log to be written.
    testing::WriteText(dir / "ConfigKqn.ini", "units\n[Connection]\nDEV1=/dev/no-1\nDEV2=/dev/no-2\nDEV3=/dev/no-3\n");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      testing::RedirectOutput("/dev/null", "/dev/null");
      testing::ExecProgram(TARVEL200_PATH, {"--dir", dir.path().string()});
    }
    ::usleep(2500000);  // started, searching (no units), the window shown
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    const auto logs = dir / "GenZPNxLogS";
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    const std::string log = ReadText(std::filesystem::directory_iterator(logs)->path());
    EXPECT_NE(log.find(std::string("Run ended by signal SIG") + sigabbrev_np(sig)), std::string::npos) << log;
  }
}

// The desktop program records the parts its units program on their own, with the project they came
// from, under the station's name; TERM loses none of them.
TEST(Tarvel200Program, RecordsEveryPartUnderItsStationAndProject) {
  TempDir dir;
  MakeProject(dir, /*autoProgram=*/true);  // the units program on their own once they have the project
  testing::UnitSimProcess sim(dir.path(), 2, {"--insert-every", "0.1", "--cycles", "100000"});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::RedirectOutput("/dev/null", "/dev/null");
    testing::ExecProgram(TARVEL200_PATH, {"--dir", dir.path().string(), "--station", "bench-7", (dir / "line.pmw").string()});
  }
  ::usleep(5000000);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "records.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT COUNT(*), COUNT(DISTINCT unit), MIN(station), MAX(station), MIN(project), "
                               "MIN(project_sha256), MIN(mode) FROM records",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  auto text = [&](int k) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, k))); };
  EXPECT_GE(sqlite3_column_int(s, 0), 10) << "parts recorded";
  EXPECT_EQ(sqlite3_column_int(s, 1), 2);
  EXPECT_EQ(text(2), "bench-7");
  EXPECT_EQ(text(3), "bench-7");
  EXPECT_EQ(text(4), "line.pmw");
  EXPECT_EQ(text(5), Sha256Hex(testing::ReadBytes(dir / "line.pmw")));
  EXPECT_EQ(text(6), "standalone");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// tarvel200 --listen serves the station as tarvelctl serve does: a project loaded and a job started over
// HTTP run in the window, and the state tells their results.
TEST(Tarvel200Program, ServesTheStationAProjectAndAJobOverHttpRunInTheWindow) {
  TempDir dir, io;
  MakeProject(dir);
  testing::UnitSimProcess sim(dir.path(), 2);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::RedirectOutput((io / "out").string(), (io / "err").string());
    testing::ExecProgram(TARVEL200_PATH, {"--dir", dir.path().string(), "--listen", "127.0.0.1:0"});
  }
  int port = 0;
  for (int i = 0; i < 600 && port == 0; ++i) {
    const std::string err = ReadText(io / "err");
    if (const size_t at = err.find("serving on http://127.0.0.1:"); at != std::string::npos)
      port = std::atoi(err.c_str() + at + 28);
    ::usleep(50000);
  }
  ASSERT_NE(port, 0) << ReadText(io / "err");
  httplib::Client client("127.0.0.1", port);
  client.set_bearer_token_auth(testing::ReadText(dir / "station.token").substr(0, 64).c_str());
  auto state = [&] { return nlohmann::json::parse(client.Get("/api/state")->body); };
  // The units the window finds at start-up; a search asked over HTTP finds them too.
  for (int i = 0; i < 50 && !(state()["units"].size() == 2 && state()["units"][1]["connected"] == true); ++i) ::usleep(100000);
  const auto found = client.Post("/api/command", R"({"command":"find"})", "application/json");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, 202) << found->body;
  for (int i = 0; i < 100 && !(state()["units"].size() == 2 && state()["units"][1]["connected"] == true && state()["busy"] == false); ++i)
    ::usleep(100000);
  const auto loaded = client.Post("/api/project", R"({"path":"line.pmw"})", "application/json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->status, 200) << loaded->body;
  const auto started = client.Post("/api/command", R"({"command":"auto"})", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 202) << started->body;
  nlohmann::json s;
  for (int i = 0; i < 200; ++i, ::usleep(100000))
    if (s = state(); s["totals"]["ok"] == 2) break;
  EXPECT_EQ(s["totals"]["ok"], 2) << s;
  EXPECT_EQ(s["project"]["name"], "line.pmw");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarvel
