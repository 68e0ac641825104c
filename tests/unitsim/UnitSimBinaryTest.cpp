// The tarvel-unitsim program itself: ready line, connection settings for the host, memory files at exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SimTestSupport.h"
#include "base/Files.h"
#include "base/Version.h"
#include "link/PortDiscovery.h"

// Passed to posix_spawn so the child runs with the test's environment.
extern char** environ;

namespace tarvel::test {
namespace {

using testing::TempDir;

// Runs the built simulator program as a child with its stdout on a pipe. If Wait was never called,
// the destructor kills and reaps the child, so a failing assertion leaves no process behind.
class SimProcess {
 public:
  // Starts the program with stdout on a pipe (stderr to /dev/null).
  explicit SimProcess(const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, apart from the write end that the dup2
    // action places on fd 1. Because the parent closes its own write end after spawning, ReadLine
    // sees end of file once the child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    stdout_ = fds[0];
    std::vector<std::string> all = {TARVEL_UNITSIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, which must outlive the posix_spawn call.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // Opening /dev/null on fd 2 gives the child an empty stderr, so its messages stay out of the
    // test output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("cannot start tarvel-unitsim");
  }
  // pid_ is reset to -1 by Wait, so a process already reaped is not signalled again.
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(stdout_);
  }

  // The first line on stdout; empty after 10 s or at end of file.
  std::string ReadLine() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      // Reading one byte at a time consumes nothing past the newline. A timeout, an error or end
      // of file ends the line early; for a ready line that never came, json::parse then throws on
      // the empty string.
      if (::poll(&p, 1, 10000) <= 0 || ::read(stdout_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when the process did not exit normally.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal gives -1. After SIGTERM, a 0 therefore means the program caught
    // the signal and exited normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// Three units are started, unit 2 is programmed over its port, and SIGTERM is expected to make the
// program leave flash, EEPROM and option memory files for every unit.
TEST(UnitSimProgram, ServesUntilTerminatedAndLeavesTheChipMemories) {
  TempDir dir;
  SimProcess sim({"--units", "3", "--dir", dir.path().string()});
  // The first stdout line is a JSON object whose "ports" array holds one port per unit, unit 1
  // first.
  const auto ready = nlohmann::json::parse(sim.ReadLine());
  const std::vector<std::string> ports = ready.at("ports");
  ASSERT_EQ(ports.size(), 3u);

  // A host started with the same program directory finds the three units, in order.
  const PortSearchResult found = SearchPorts(PortSearchPlaces{dir.path()});
  EXPECT_EQ(found.ports, ports);
  EXPECT_EQ(found.unitCount, 3);

  {
    // ports[1] is unit 2. The HostLink sits in a block, so it is closed before the signal is sent.
    HostLink host(ports[1]);
    const auto h = Header(ChipSpec{});
    ASSERT_EQ(host.StatusOf(BuildProgramFlashBlock(host.packet(), {}, 0, h, DataBlockAt(0))), kStatusAck);
  }

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  for (int k = 1; k <= 3; ++k) {
    for (const char* memory : {"flash", "eep", "option"}) {
      EXPECT_TRUE(std::filesystem::exists(dir / ("unit" + std::to_string(k) + "-" + memory + ".bin")))
          << k << memory;
    }
  }
  const auto flash = ReadWholeFile(dir / "unit2-flash.bin");
  // The flash file holds the whole 16 KiB chip: the first 4 KiB block as programmed, the rest
  // still at the erased value 0xFF.
  ASSERT_EQ(flash.size(), 16u * 1024);
  EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 4096, DataBlockAt(0).begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + 4096, flash.end(), [](uint8_t b) { return b == 0xFF; }));
  // EEPROM and option files have sizes fixed by the default chip: 1024 bytes and 512 bytes.
  EXPECT_EQ(ReadWholeFile(dir / "unit2-eep.bin").size(), 1024u);
  EXPECT_EQ(ReadWholeFile(dir / "unit2-option.bin").size(), 512u);
}

// --version without a value is the program's own; with one it stays the units' version token.
TEST(UnitSimProgram, VersionWithoutAValuePrintsTheProgramsVersion) {
  TempDir dir;
  const std::string expected = std::string("tarvel-unitsim ") + kVersionText;
  // In all three, --version has no value after it, whether or not unit options come before or
  // after it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"--units", "2", "--dir", dir.path().string(), "--version"},
                                             {"--version", "--units", "2"}}) {
    SimProcess sim(args);
    EXPECT_EQ(sim.ReadLine(), expected) << ::testing::PrintToString(args);
    EXPECT_EQ(sim.Wait(), 0) << ::testing::PrintToString(args);
  }
  // Here "V2.00" follows --version, so it is taken as the units' version: the units start and the
  // ready line appears.
  SimProcess sim({"--units", "1", "--dir", dir.path().string(), "--version", "V2.00"});
  EXPECT_NE(sim.ReadLine().find("\"ports\""), std::string::npos) << "a unit option: the units start";
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(UnitSimProgram, RefusesBadCommandLines) {
  TempDir dir;
  // Each is refused: no options, no --dir, 11 units, unit numbers beyond the two units, values of
  // a form the option does not take, and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--units", "2"},
      {"--units", "11", "--dir", dir.path().string()},
      {"--units", "2", "--dir", dir.path().string(), "--silent", "3"},
      {"--units", "2", "--dir", dir.path().string(), "--status", "1:0x93"},
      {"--units", "2", "--dir", dir.path().string(), "--short-reads", "1:2:3"},
      {"--units", "2", "--dir", dir.path().string(), "--babble", "3"},
      {"--units", "2", "--dir", dir.path().string(), "--insert-every", "soon"},
      {"--units", "2", "--dir", dir.path().string(), "--frobnicate"},
  };
  for (const auto& args : bad) {
    SimProcess sim(args);
    // Exit code 2 is expected for every line. Wait blocks until the child exits, so a refused line
    // has to end the program on its own.
    EXPECT_EQ(sim.Wait(), 2) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace tarvel::test
