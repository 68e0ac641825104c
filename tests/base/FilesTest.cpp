#include "base/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tarvel
