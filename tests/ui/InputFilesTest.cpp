// Every file the program reads is a regular file within its kind's limit: a device, a FIFO or a huge
// (sparse) file is refused by name, at once, without blocking and without reading it into memory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/Files.h"
#include "base/ManualEventLoop.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "image/SectionedFirmware.h"
#include "image/IntelHex.h"
#include "image/ElfFile.h"
#include "image/SocProject.h"
#include "image/RawBinary.h"
#include "image/SRecord.h"
#include "link/PortDiscovery.h"
#include "ops/FirmwareFile.h"
#include "ops/SerialNumberStore.h"
#include "project/LogSettings.h"
#include "project/ProjectFile.h"
#include "support/FakePorts.h"
#include "support/InChild.h"
#include "support/TestFiles.h"
#include "ui/MainWindowModel.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// What a reader answers for `path` (in `dir`), from a child process: a reader that blocked, or took a
// gigabyte, would end only its child.
using Reader = std::function<std::string(const fs::path& dir, const fs::path& path)>;

// A child that does not end within RunInChild's timeout reads as "blocked". An exception's message
// comes back without its 11-character "exception: " prefix, so each expectation is the bare error
// text.
std::string Answer(const Reader& read, const fs::path& dir, const fs::path& path) {
  const auto answer = testing::RunInChild([&] { return read(dir, path); });
  if (!answer) return "blocked";
  return answer->starts_with("exception: ") ? answer->substr(11) : *answer;
}

std::string Limit(const FileKind& kind) {
  // Shifting by 20 gives whole MiB. The object file limit of 67108864 bytes gives "64 MiB limit
  // for an object file", as the window test below shows.
  return std::to_string(kind.limit >> 20) + " MiB limit for " + kind.what;
}

TEST(InputFiles, EveryReaderRefusesDevicesFifosAndFilesOverItsLimit) {
  MemoryImage image;
  ScriptedDialogService dialogs;
  InfoLog log;
  const RecordTarget target{image.FlashImage, 0,
                            AddressWindows{0, 0xFFFF, 0x100000, 0x1000FF, 0x200000, 0x2000FF}, &image,
                            std::nullopt};
  struct Case {
    const char* what;
    const char* name;  // the file's name in the program directory
    FileKind kind;
    Reader read;
  };
  const Case cases[] = {
      {"Intel HEX", "a.hex", kObjectFileKind,
       [&](const fs::path&, const fs::path& p) {
         ReadHexFile(p, target, GoOnAfterEveryIssue);
         return std::string("read");
       }},
      {"S-record", "a.s19", kObjectFileKind,
       [&](const fs::path&, const fs::path& p) {
         ReadSRecordFile(p, target, GoOnAfterEveryIssue);
         return std::string("read");
       }},
      {"binary", "a.bin", kObjectFileKind,
       [&](const fs::path&, const fs::path& p) {
         ReadBinaryFile(p, image.FlashImage, 0, 0x100000);
         return std::string("read");
       }},
      {"ELF", "a.elf", kObjectFileKind,
       [&](const fs::path&, const fs::path& p) {
         LoadElfFile(p, image, 0, GoOnAfterEveryIssue, log, 0xFFFF);
         return std::string("read");
       }},
      {"SoC project", "a.socprj", kObjectFileKind,
       [&](const fs::path&, const fs::path& p) {
         LoadSocProject(p, image, GoOnAfterEveryIssue, log);
         return std::string("read");
       }},
      {"sectioned firmware", "a.ldf", kObjectFileKind,
       [&](const fs::path&, const fs::path& p) {
         LoadSectionedFirmware(p, image);
         return std::string("read");
       }},
      {"project", "a.pmw", kProjectFileKind,
       [](const fs::path&, const fs::path& p) {
         LoadProject(p);
         return std::string("read");
       }},
      {"firmware file", kFirmwareFile, kFirmwareFileKind,
       [](const fs::path&, const fs::path& p) {
         ReadFirmwareFile(p);
         return std::string("read");
       }},
      {"connection settings", kConnectionSettingsFile, kSettingsFileKind,
       [](const fs::path& dir, const fs::path&) {
         // The settings readers ignore `path` and look in the program directory for their fixed
         // file name, so each of these cases uses that name.
         PortSearchPlaces places;
         places.programDir = dir;
         SearchPorts(places);
         return std::string("read");
       }},
      {"log settings", kLogSettingsFile, kSettingsFileKind,
       [&](const fs::path& dir, const fs::path&) {
         LogSettingsDialog form(dialogs, dir);
         // Set beforehand so a refused read can be told apart from one that reset the control: the
         // error is returned only while the index is still 1.
         form.RadioGrpCreat.itemIndex = 1;
         const auto why = form.ReadLogSettings();
         // The settings stay as they were.
         return why && form.RadioGrpCreat.itemIndex == 1 ? *why : std::string("read");
       }},
      {"serial numbers", kSerialNumberFile, kSettingsFileKind,
       [](const fs::path& dir, const fs::path&) {
         SerialNumberStore(dir).next("X@0x00000000");
         return std::string("read");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = dir / c.name;
    // A device under the file's name.
    fs::create_symlink("/dev/zero", p);
    // The name is a symlink to /dev/zero. A reader that followed it and read would never reach end
    // of file, so the child would time out and give "blocked".
    EXPECT_EQ(Answer(c.read, dir.path(), p),
              "Cannot open file \"" + p.string() + "\": not a regular file (a character device)");
    fs::remove(p);
    // Opening a FIFO for reading waits for a writer, so a reader that opened it would also give
    // "blocked".
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    EXPECT_EQ(Answer(c.read, dir.path(), p),
              "Cannot open file \"" + p.string() + "\": not a regular file (a FIFO)");
    fs::remove(p);
    testing::WriteText(p, "");
    // A sparse file one byte over the limit takes no disk space, but a reader that loaded it would
    // hold its whole size in memory.
    fs::resize_file(p, c.kind.limit + 1);
    EXPECT_EQ(Answer(c.read, dir.path(), p), "Cannot read file \"" + p.string() + "\": larger than the " +
                                                 Limit(c.kind) + " (" + std::to_string(c.kind.limit + 1) +
                                                 " bytes)");
  }
}

// Where the window meets such a file: the load's error box before anything is logged, and an unattended
// run whose project cannot be read ends (status 2) instead of waiting.
TEST(InputFiles, TheWindowRefusesThemWhereItRefusesAnyFile) {
  TempDir dir;
  const fs::path huge = dir / "huge.hex";
  testing::WriteText(huge, "");
  fs::resize_file(huge, kObjectFileKind.limit + 1);
  ManualEventLoop loop;
  ScriptedDialogService dialogs;
  MainWindowModel w(
      loop, dialogs, dir.path(), [] { return std::string("10:00:00"); }, testing::FakePorts());
  // A load needs a chip first; without one the command shows only a prompt.
  w.ConfirmChip(FindChipByName("SC92F848x")->chip);
  const size_t lines = w.Log.size();
  dialogs.answerFile(huge.string());
  w.SpdBtnOpenClick();
  EXPECT_EQ(dialogs.boxTexts(),
            std::vector<std::string>{"Cannot read file \"" + huge.string() +
                                     "\": larger than the 64 MiB limit for an object file (67108865 bytes)"});
  // The refusal comes before the load's summary, so the log keeps its line count and no file
  // counts as loaded.
  EXPECT_EQ(w.Log.size(), lines);
  EXPECT_FALSE(w.ObjectFileLoaded);

  const fs::path fifo = dir / "line.pmw";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs in a child because a window that opened the FIFO project would block this test as well.
  const auto ended = testing::RunInChild([&] {
    ManualEventLoop l;
    ScriptedDialogService d;
    MainWindowModel u(
        l, d, dir.path(), [] { return std::string("10:00:00"); }, testing::FakePorts());
    // A sysfs root that does not exist, so the port search finds no devices during the run.
    u.PortPlaces.sysfsRoot = dir / "no-sysfs";
    u.FormShow({fifo.string(), "OFF"});
    // Advances the manual loop's clock so the unattended run's timed steps can fire.
    l.advance(std::chrono::seconds(5));
    return std::string(u.UnattendedFinished ? "finished " : "running ") + std::to_string(u.ExitStatus) +
           ": " + (d.boxTexts().empty() ? "" : d.boxTexts().back());
  });
  // The child must end with status 2 and the FIFO refusal as its last box; a child still waiting
  // gives "blocked".
  EXPECT_EQ(ended.value_or("blocked"),
            "finished 2: Cannot open file \"" + fifo.string() + "\": not a regular file (a FIFO)");
}

}  // namespace
}  // namespace tarvel
