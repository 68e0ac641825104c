#include "base/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/InChild.h"
#include "support/TestFiles.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvel-files-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t EntryCount() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(FilesTest, WritesAndReplacesWholeFiles) {
  const fs::path p = dir_ / "out.bin";
  const std::vector<uint8_t> first(100000, 0xA5);
  WriteFileAtomically(p, first);
  EXPECT_EQ(ReadWholeFile(p), first);
  WriteFileAtomically(p, std::string_view("short"));
  const std::vector<uint8_t> expected = {'s', 'h', 'o', 'r', 't'};
  EXPECT_EQ(ReadWholeFile(p), expected);
  EXPECT_EQ(EntryCount(), 1u);  // no temporary file left behind
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IRGRP, 0u) << "file should follow the umask, not stay private";
}

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileAndNoDebris) {
  const fs::path target = dir_ / "target";
  fs::create_directories(target / "child");  // a non-empty directory cannot be replaced by a file
  EXPECT_THROW(WriteFileAtomically(target, std::string_view("data")), FileError);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_EQ(EntryCount(), 1u);
  EXPECT_THROW(WriteFileAtomically(dir_ / "missing-dir" / "x", std::string_view("data")), FileError);
}

// Writers that want the same name at the same moment each get one of their own, and none replaces a
// file that was there.
TEST_F(FilesTest, NewFilesNeverReplaceOneAnother) {
  const fs::path p = dir_ / "run.log";
  WriteFileAtomically(p, std::string_view("earlier run"));
  constexpr int kWriters = 8;
  std::vector<fs::path> got(kWriters);
  {
    std::vector<std::jthread> writers;
    for (int k = 0; k < kWriters; ++k)
      writers.emplace_back(
          [&, k] { got[static_cast<size_t>(k)] = WriteNewFile(p, "writer " + std::to_string(k)); });
  }
  const std::string earlier = "earlier run";
  EXPECT_EQ(ReadWholeFile(p), std::vector<uint8_t>(earlier.begin(), earlier.end()));
  std::set<fs::path> names;
  for (int k = 0; k < kWriters; ++k) {
    const fs::path& name = got[static_cast<size_t>(k)];
    const std::string text = "writer " + std::to_string(k);
    EXPECT_EQ(ReadWholeFile(name), std::vector<uint8_t>(text.begin(), text.end())) << name;
    names.insert(name);
  }
  std::set<fs::path> expected;
  for (int n = 2; n <= kWriters + 1; ++n) expected.insert(dir_ / ("run_" + std::to_string(n) + ".log"));
  EXPECT_EQ(names, expected);
  EXPECT_EQ(EntryCount(), kWriters + 1u) << "no temporary file left behind";

  EXPECT_THROW(WriteNewFile(dir_ / "missing-dir" / "x.log", std::string_view("data")), FileError);
}

TEST_F(FilesTest, ReadingAMissingFileThrowsWithItsName) {
  try {
    ReadWholeFile(dir_ / "nope.hex");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("nope.hex"), std::string::npos);
  }
}

// What reading a file answers, from a child process: a FIFO that blocked would end only its child.
std::string ReadAnswer(const fs::path& p, uint64_t limit, const char* what) {
  const auto answer =
      testing::RunInChild([&] { return std::to_string(ReadRegularFile(p, limit, what).size()) + " bytes"; });
  if (!answer) return "blocked";
  return answer->starts_with("exception: ") ? answer->substr(11) : *answer;
}

TEST_F(FilesTest, ReadingRefusesAnythingButARegularFileWithinItsLimit) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "dir");
  testing::WriteText(dir_ / "ten", "0123456789");
  // Sparse: a size over the limit costs no disk and must cost no memory.
  const fs::path sparse = dir_ / "sparse";
  { testing::WriteText(sparse, ""); }
  fs::resize_file(sparse, (1u << 20) + 1);
  struct Case {
    fs::path path;
    uint64_t limit;
    std::string answer;      // the size read, or the refusal
    bool whileRead = false;  // refused only once reading shows it
  };
  const Case cases[] = {
      {"/dev/zero", 1u << 20, "Cannot open file \"/dev/zero\": not a regular file (a character device)"},
      {dir_ / "fifo", 1u << 20,
       "Cannot open file \"" + (dir_ / "fifo").string() + "\": not a regular file (a FIFO)"},
      {dir_ / "dir", 1u << 20, "Cannot open file \"" + (dir_ / "dir").string() + "\": Is a directory"},
      {dir_ / "missing", 1u << 20,
       "Cannot open file \"" + (dir_ / "missing").string() + "\": No such file or directory"},
      {sparse, 1u << 20,
       "Cannot read file \"" + sparse.string() +
           "\": larger than the 1 MiB limit for a test file (1048577 bytes)"},
      {dir_ / "ten", 10, "10 bytes"},
      {dir_ / "ten", 9,
       "Cannot read file \"" + (dir_ / "ten").string() +
           "\": larger than the 9 bytes limit for a test file (10 bytes)"},
      // A file that says it is empty but is not (as /proc files do) is held to the limit while read.
      {"/proc/self/status", 10,
       "Cannot read file \"/proc/self/status\": larger than the 10 bytes limit for a test file", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadAnswer(c.path, c.limit, "a test file"), c.answer) << c.path;
    if (!c.answer.starts_with("Cannot") || c.whileRead) continue;
    // The window checks before it logs anything, with the same words, and never blocks either.
    const auto why = testing::RunInChild(
        [&] { return WhyUnreadable(c.path, c.limit, "a test file").value_or("readable"); });
    EXPECT_EQ(why.value_or("blocked"), c.answer) << c.path;
  }
}

TEST_F(FilesTest, StaleTemporariesOfKilledSavesAreRemovedAndNothingElse) {
  auto make = [&](const std::string& name, bool old) {
    testing::WriteText(dir_ / name, "x");
    if (old) {
      const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 120, 0}};
      ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0);
    }
  };
  make(".out.hex.tarvel-Ab12Cd", true);   // a killed save
  make(".out.hex.tarvel-Xy98Zw", false);  // another program may be writing it
  make(".GenLogX.cfg.Qr45St", true);      // an earlier version's save of a known file
  make(".project.backup", true);          // looks like one, but of no file the program keeps
  make("out.hex", true);
  fs::create_symlink(dir_ / "out.hex", dir_ / ".link.tarvel-Ab12Cd");
  const auto removed = RemoveStaleTemporaries(dir_, std::chrono::seconds(60),
                                              [](std::string_view t) { return t == "GenLogX.cfg"; });
  EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()),
            (std::set<fs::path>{dir_ / ".out.hex.tarvel-Ab12Cd", dir_ / ".GenLogX.cfg.Qr45St"}));
  for (const char* kept : {".out.hex.tarvel-Xy98Zw", ".project.backup", "out.hex", ".link.tarvel-Ab12Cd"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / kept))) << kept;
  EXPECT_TRUE(RemoveStaleTemporaries(dir_ / "missing", std::chrono::seconds(60)).empty());
}

TEST(ProgramDirectoryTest, ExecutableDirectoryWhenItCanKeepTheFilesElseTheUsersDataDirectory) {
  struct Case {
    const char* exeDir;
    bool writable;
    const char* dataHome;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      // run from where it was built or unpacked
      {"/home/ann/tarvel/build/src", true, "/home/ann/xdg", "/home/ann", "/home/ann/tarvel/build/src"},
      {"/opt/tarvel200", true, "", "/root", "/opt/tarvel200"},
      // installed: a directory this user may not write, or a bin directory even when it may (root)
      {"/opt/tarvel200", false, "/home/ann/xdg", "/home/ann", "/home/ann/xdg/tarvel200"},
      {"/usr/bin", false, "/home/ann/xdg", "/home/ann", "/home/ann/xdg/tarvel200"},
      {"/usr/bin", true, "", "/root", "/root/.local/share/tarvel200"},
      {"/home/ann/bin", true, "", "/home/ann", "/home/ann/.local/share/tarvel200"},
      // XDG_DATA_HOME unset, empty or relative: HOME/.local/share
      {"/usr/bin", false, "", "/home/ann", "/home/ann/.local/share/tarvel200"},
      {"/usr/bin", false, "xdg", "/home/ann", "/home/ann/.local/share/tarvel200"},
      {"/usr/bin", false, "./share", "/home/ann", "/home/ann/.local/share/tarvel200"},
      // nowhere to go
      {"/usr/bin", false, "", "", ""},
      {"/usr/bin", false, "", "home", ""},
  };
  for (const Case& c : cases) {
    const ProgramDirectoryInputs in{c.exeDir, c.writable, c.dataHome, c.home};
    EXPECT_EQ(ChooseProgramDirectory(in), fs::path(c.expected))
        << c.exeDir << (c.writable ? " (writable)" : "") << ", XDG_DATA_HOME=" << c.dataHome << ", HOME=" << c.home;
  }
}

TEST_F(FilesTest, DataDirectoriesAreMadeWithTheirParentsPrivateAndExistingOnesLeftAlone) {
  fs::create_directories(dir_ / "home");
  ::chmod((dir_ / "home").c_str(), 0755);
  const fs::path data = dir_ / "home" / ".local" / "share" / "tarvel200";
  CreateDirectories(data, 0700);
  for (const fs::path& p : {dir_ / "home" / ".local", dir_ / "home" / ".local" / "share", data}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat home {};
  ASSERT_EQ(::stat((dir_ / "home").c_str(), &home), 0);
  EXPECT_EQ(home.st_mode & 07777, 0755u) << "a directory that was there keeps its mode";
  CreateDirectories(data, 0700);  // there already: nothing to do

  WriteFileAtomically(dir_ / "file", std::string_view("x"));
  try {
    CreateDirectories(dir_ / "file" / "tarvel200", 0700);
    ADD_FAILURE() << "a file in the way was taken for a directory";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find((dir_ / "file").string()), std::string::npos) << e.what();
  }
}

TEST(ProgramDirectoryTest, ARunFromTheBuildTreeKeepsItsFilesBesideTheExecutable) {
  // The tests run where they were built: a directory this user may write, not named bin.
  EXPECT_EQ(DefaultProgramDirectory(), ExecutableDirectory());
}

}  // namespace
}  // namespace tarvel
