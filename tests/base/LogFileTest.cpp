// The run's log file: where it may be opened, how lines reach it, and runs appending to one file at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "base/Files.h"
#include "base/GbkText.h"
#include "base/LogFileWriter.h"
#include "support/InChild.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// What opening `path` as a log answers, from a child process (a FIFO that blocked ends only the child).
std::string OpenAnswer(const fs::path& path, LogFileMode mode) {
  const auto answer = testing::RunInChild([&] {
    OpenedLogFile f = OpenLogFile(path, mode, "header\r\n");
    AppendToFile(f.fd.get(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("line\r\n"), 6),
                 f.path);
    return std::string("opened");
  });
  if (!answer) return "blocked";
  return answer->starts_with("exception: ") ? answer->substr(11) : *answer;
}

// A log never goes through a link, into a device, a FIFO or a directory, or into another user's file: it
// is refused by name and what was there stays as it was.
TEST(LogFile, OnlyARegularFileOfTheUserIsTakenOver) {
  TempDir dir;
  WriteText(dir / "private", "secret\n");
  ::chmod((dir / "private").c_str(), 0600);
  fs::create_symlink(dir / "private", dir / "link.log");
  fs::create_symlink(dir / "nowhere", dir / "dangling.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  fs::create_directory(dir / "dir.log");
  const bool haveDevice = ::mknod((dir / "null.log").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  struct Case {
    std::string name;
    std::string why;
  };
  std::vector<Case> cases = {
      {"link.log", "a symbolic link"},
      {"dangling.log", "a symbolic link"},
      {"fifo.log", "not a regular file (a FIFO)"},
      {"dir.log", "not a regular file (a directory)"},
  };
  if (haveDevice) cases.push_back({"null.log", "not a regular file (a character device)"});
  for (const LogFileMode mode : {LogFileMode::Replace, LogFileMode::Append}) {
    for (const Case& c : cases) {
      const fs::path p = dir / c.name;
      EXPECT_EQ(OpenAnswer(p, mode), "Cannot open file \"" + p.string() + "\": " + c.why) << c.name;
    }
  }
  EXPECT_EQ(ReadText(dir / "private"), "secret\n");
  EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.log"));
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling link creates nothing where it points";
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.log"));
  if (haveDevice)
    EXPECT_TRUE(fs::is_character_file(dir / "null.log"));
  else
    std::cout << "[ note ] no device node test: this machine does not let the test make one\n";

  // Another user's file in the log's place (root can make one; others cannot test it).
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  WriteText(dir / "theirs.log", "their lines\n");
  ASSERT_EQ(::chown((dir / "theirs.log").c_str(), 65534, 65534), 0);
  for (const LogFileMode mode : {LogFileMode::Replace, LogFileMode::Append})
    EXPECT_EQ(OpenAnswer(dir / "theirs.log", mode), "Cannot open file \"" + (dir / "theirs.log").string() +
                                                        "\": owned by another user (uid 65534)");
  EXPECT_EQ(ReadText(dir / "theirs.log"), "their lines\n");
}

TEST(LogFile, ModesReplaceAppendAndNew) {
  TempDir dir;
  const ::mode_t old = ::umask(022);
  const fs::path p = dir / "line.log";
  EXPECT_EQ(OpenAnswer(p, LogFileMode::Append), "opened");
  EXPECT_EQ(ReadText(p), "header\r\nline\r\n") << "a file this run creates begins with the header";
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(OpenAnswer(p, LogFileMode::Append), "opened");
  EXPECT_EQ(ReadText(p), "header\r\nline\r\nline\r\n") << "an existing one just grows";
  EXPECT_EQ(OpenAnswer(p, LogFileMode::Replace), "opened");
  EXPECT_EQ(ReadText(p), "line\r\n") << "replaced: written from its start, no header";
  EXPECT_EQ(OpenAnswer(dir / "fresh.log", LogFileMode::Replace), "opened");
  EXPECT_EQ(ReadText(dir / "fresh.log"), "line\r\n");

  // New: a name of its own, never one that is taken.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OpenAnswer(dir / "run.log", LogFileMode::New), "opened");
  for (const char* name : {"run.log", "run_2.log", "run_3.log"})
    EXPECT_EQ(ReadText(dir / name), "line\r\n") << name;
  fs::create_symlink(dir / "elsewhere", dir / "sys.log");
  EXPECT_EQ(OpenAnswer(dir / "sys.log", LogFileMode::New), "opened");
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "a link in the way is a name taken, not followed";
  EXPECT_EQ(ReadText(dir / "sys_2.log"), "line\r\n");
  ::umask(old);
}

// Lines come before the file is chosen, a system log waits for its seventh line, and a log that cannot be
// written says so once and then writes nothing.
TEST(LogFile, TheWriterHoldsLinesUntilTheFileIsDueAndFailsOnce) {
  TempDir dir;
  {
    LogFileWriter w;
    for (int i = 1; i <= 6; ++i) w.add("第" + std::to_string(i) + "行");
    w.start({dir / "logs" / "run.log", LogFileMode::New, "", 7, true});
    w.flush(true);
    EXPECT_FALSE(fs::exists(dir / "logs")) << "six lines: no log, not even its directory";
    w.add("line ✓ 7");  // U+2713 has no GBK code
    EXPECT_TRUE(fs::exists(dir / "logs" / "run.log")) << "the seventh line creates the file";
    w.flush();
    std::string expected;
    for (int i = 1; i <= 6; ++i) expected += Utf8ToGbk("第" + std::to_string(i) + "行") + "\r\n";
    expected += "line ? 7\r\n";
    EXPECT_EQ(ReadText(dir / "logs" / "run.log"), expected);
    EXPECT_EQ(w.path(), dir / "logs" / "run.log");
    w.add("after");
    w.close();
    EXPECT_EQ(ReadText(dir / "logs" / "run.log"), expected + "after\r\n");
    w.add("closed");
    w.flush();
    EXPECT_EQ(ReadText(dir / "logs" / "run.log"), expected + "after\r\n");
    EXPECT_FALSE(w.takeError());
  }
  {
    LogFileWriter w;
    w.start({dir / "no" / "such" / "dir.log", LogFileMode::Append, "h\r\n", 0, false});
    w.add("a");
    w.flush();
    const auto error = w.takeError();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "Cannot create file \"" + (dir / "no" / "such" / "dir.log").string() +
                          "\": No such file or directory");
    EXPECT_FALSE(w.takeError()) << "told once";
    EXPECT_FALSE(w.active());
  }
  {
    LogFileWriter w;
    w.add("held");
    w.disable();
    w.add("dropped");
    w.close();
    EXPECT_FALSE(w.takeError());
    EXPECT_TRUE(w.path().empty());
  }
}

// Two runs appending to one customer log at once: every line of both arrives whole, each run's in its
// order, and the file begins with its header line exactly once.
TEST(LogFile, RunsAppendingAtOnceLoseNoLine) {
  TempDir dir;
  const fs::path p = dir / "shared.log";
  constexpr int kLines = 500;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const char* run : {"A", "B"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      [[maybe_unused]] const ssize_t n = ::read(go[0], &c, 1);  // both start together
      LogFileWriter w;
      w.start({p, LogFileMode::Append, "Dunmor Log File!\r\n", 0, false});
      for (int i = 0; i < kLines; ++i) {
        w.add(std::string("run ") + run + " line " + std::to_string(i) +
              std::string(static_cast<size_t>(i % 37), '.'));
        if (i % 3 == 0) w.flush();
      }
      w.close();
      ::_exit(w.takeError() ? 1 : 0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::vector<std::string> lines = LinesOf(ReadText(p));
  ASSERT_EQ(lines.size(), 1u + 2 * kLines);
  EXPECT_EQ(lines[0], "Dunmor Log File!\r");
  std::map<std::string, int> next = {{"A", 0}, {"B", 0}};
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_TRUE(l.starts_with("run ") && l.size() > 5 && l.ends_with("\r")) << l;
    const std::string run = l.substr(4, 1);
    const int n = next[run]++;
    EXPECT_EQ(l, "run " + run + " line " + std::to_string(n) + std::string(static_cast<size_t>(n % 37), '.') +
                     "\r");
  }
  EXPECT_EQ(next["A"], kLines);
  EXPECT_EQ(next["B"], kLines);
}

}  // namespace
}  // namespace tarvel
