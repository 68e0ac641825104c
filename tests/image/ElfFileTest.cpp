/*
 * Tests LoadElfFile, which copies the file bytes of an ELF file's loadable segments into a
 * MemoryImage's flash at their physical addresses plus an image offset. A real ARM executable is
 * built at test time with the GNU assembler and linker. It is checked byte for byte against
 * objcopy's binary output, and objcopy's HEX and S-record forms of it are fed through ReadHexFile
 * and ReadSRecordFile as well. Small files assembled by MakeElf cover header errors, truncation,
 * segment selection and bytes past the image or the chip. Every image starts filled with 0xFF so
 * AllBlank can show what was left untouched, and a fixed-clock InfoLog makes log lines comparable
 * as plain strings.
 */
#include "image/ElfFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include "support/IssueRecorder.h"
#include "support/TestFiles.h"
#include "base/Files.h"
#include "image/IntelHex.h"
#include "image/SRecord.h"

namespace tarvel {
namespace {

using testing::TempDir;

// The timestamp matches the clock FixedClockLog supplies; tests compare a load's log against
// copies of this line.
const char* const kParseLine = "> 12:00:00 Parse Main Flash Data from ELF...";

InfoLog FixedClockLog() {
  // The clock is a callback returning the time text, so fixing it to one string removes the only
  // varying part of each log line.
  return InfoLog([] { return std::string("12:00:00"); });
}

std::unique_ptr<MemoryImage> BlankImage() {
  auto img = std::make_unique<MemoryImage>();
  // 0xFF matches objcopy's --gap-fill value, so gaps compare equal to its output, and it marks
  // every byte a load did not write.
  img->Clear(0xFF);
  return img;
}

// Checks the half-open index range [from, to) of the flash image; with the default end it covers
// everything from `from` upward.
bool AllBlank(const MemoryImage& img, size_t from, size_t to = kFlashImageSize) {
  return std::all_of(img.FlashImage.begin() + static_cast<ptrdiff_t>(from),
                     img.FlashImage.begin() + static_cast<ptrdiff_t>(to),
                     [](uint8_t b) { return b == 0xFF; });
}

// ---- Files made by the ARM binutils, checked against their objcopy --------------------------------------

std::string ToolsMissing() {
  // Each tool is looked up through the shell's `command -v`; the first one not found is named in
  // the message, and an empty string means all three are there.
  for (const char* tool : {"arm-none-eabi-as", "arm-none-eabi-ld", "arm-none-eabi-objcopy"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      return std::string(tool) + " not found on PATH (Debian package binutils-arm-none-eabi)";
  return {};
}

std::string Quoted(const std::filesystem::path& p) {
  // Single quotes keep a path containing spaces as one shell word.
  return "'" + p.string() + "'";
}

void RunTool(const std::string& command) {
  // A failed ASSERT only returns from this helper, which is why each call is wrapped in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(ParseElf, ImageIsWhatObjcopyMakesOfTheLoadableContents) {
  const std::string missing = ToolsMissing();
  ASSERT_TRUE(missing.empty()) << missing;
  // The assembler source and linker script live in the elf directory under the directory this
  // environment variable names.
  const char* data = std::getenv("TARVEL_TEST_DATA");
  ASSERT_NE(data, nullptr);
  const std::filesystem::path src = std::filesystem::path(data) / "elf";
  TempDir tmp;
  const std::string obj = Quoted(tmp.path() / "s.o"), elf = Quoted(tmp.path() / "s.elf");
  // Code at 0x0000, a second PT_LOAD at 0x4000, .data stored in flash behind it with .bss after it in RAM.
  ASSERT_NO_FATAL_FAILURE(
      RunTool("arm-none-eabi-as -mcpu=cortex-m0 -o " + obj + " " + Quoted(src / "segments.s")));
  ASSERT_NO_FATAL_FAILURE(
      RunTool("arm-none-eabi-ld -T " + Quoted(src / "segments.ld") + " -o " + elf + " " + obj));
  ASSERT_NO_FATAL_FAILURE(
      RunTool("arm-none-eabi-objcopy -O binary --gap-fill=0xff " + elf + " " + Quoted(tmp.path() / "s.bin")));
  const std::vector<uint8_t> expected = ReadWholeFile(tmp.path() / "s.bin");
  // The binary must reach past 0x4000, or the second segment would not be part of the comparison.
  ASSERT_GT(expected.size(), 0x4000u);

  // objcopy's HEX and S-record forms of the same file load to the same image through our readers.
  for (const char* format : {"ihex", "srec"}) {
    SCOPED_TRACE(format);
    const auto file = tmp.path() / (std::string("s.") + format);
    ASSERT_NO_FATAL_FAILURE(RunTool(std::string("arm-none-eabi-objcopy -O ") + format + " " + elf + " " + Quoted(file)));
    auto img = BlankImage();
    testing::IssueRecorder issues;
    // Base 0 and a flash window of 0..0xFFFFF put each address at the same image index; the option
    // and EEP windows are given as 1..0.
    const RecordTarget target{img->FlashImage, 0, {0, 0xFFFFF, 1, 0, 1, 0}, img.get(), std::nullopt};
    const RecordReadResult r = std::string(format) == "ihex" ? ReadHexFile(file, target, issues.sink())
                                                             : ReadSRecordFile(file, target, issues.sink());
    EXPECT_TRUE(issues.empty());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), img->FlashImage.begin()));
    // objcopy's binary starts at address 0, so its last index is the highest address the record
    // file holds.
    EXPECT_EQ(r.highest, expected.size() - 1);
  }

  // Offset 0x100 shifts where bytes land in the image, while every reported address must stay the
  // same as with offset 0.
  for (uint32_t offset : {0u, 0x100u}) {
    SCOPED_TRACE(offset);
    auto img = BlankImage();
    // Both fields start with values no load would produce, so the checks below show that the load
    // overwrites the lowest address and leaves the byte sum alone.
    img->LowestLoadedAddress = 0x1234;
    img->FileByteSum = 0x5678;
    testing::IssueRecorder issues;
    InfoLog log = FixedClockLog();
    EXPECT_EQ(LoadElfFile(tmp.path() / "s.elf", *img, offset, issues.sink(), log).Code, 0);
    EXPECT_TRUE(issues.empty());
    // With offset 0x100 this covers the first 0x100 indices; with offset 0 the range is empty.
    EXPECT_TRUE(AllBlank(*img, 0, offset));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), img->FlashImage.begin() + offset));
    // The .bss part of the data segment is not in the file: what follows .data there stays out.
    EXPECT_TRUE(AllBlank(*img, offset + expected.size()));
    // The marker text must not appear anywhere in flash, showing that no bytes carrying it were
    // copied in.
    const std::string_view marker = "UNRELATED-FILE-BYTES";
    EXPECT_EQ(std::search(img->FlashImage.begin(), img->FlashImage.end(), marker.begin(), marker.end()),
              img->FlashImage.end());
    // Target addresses, not image indices.
    EXPECT_EQ(img->HighestLoadedAddress, expected.size() - 1);
    EXPECT_EQ(img->LowestLoadedAddress, 0u);
    // The ELF load does not set FileByteSum; 0x5678 is the value placed there before the load.
    EXPECT_EQ(img->FileByteSum, 0x5678u);
    EXPECT_EQ(log.lines(), std::vector<std::string>(3, kParseLine));
  }
}

// ---- Hand-made files for the odd cases ------------------------------------------------------------------

struct Segment {
  // Fields mirror a 32-bit program header entry; type 1 is PT_LOAD, type 4 (PT_NOTE) appears below
  // as one that is skipped, and filesz may exceed memsz to test clipping.
  uint32_t type = 1;
  uint32_t offset = 0;
  uint32_t paddr = 0;
  uint32_t filesz = 0;
  uint32_t memsz = 0;
};

// Little-endian, low byte first; bits above 16 are dropped.
void PutU16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// For example, 0x12345678 is written as 78 56 34 12.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// 52 is the size of a 32-bit ELF header, so the program header table follows it directly.
constexpr uint32_t kPhoff = 52;
// Where MakeElf puts the payload: right behind a table of `n` entries.
constexpr uint32_t PayloadAt(size_t n) {
  // Each 32-bit program header is 32 bytes, so one entry puts the payload at 84 and five entries
  // put it at 212.
  return kPhoff + 32 * static_cast<uint32_t>(n);
}

// A 32-bit little-endian ARM executable: header, program header table at 52, then `payload`.
std::vector<uint8_t> MakeElf(const std::vector<Segment>& segments, const std::vector<uint8_t>& payload) {
  // Zero-filled, so the entry point, section header fields, flags and each entry's p_flags and
  // p_align stay 0.
  std::vector<uint8_t> f(PayloadAt(segments.size()), 0);
  // Magic 0x7F 'E' 'L' 'F', then class 1 (32-bit), data 1 (little-endian) and version 1; the
  // header tests spoil bytes 0, 3, 4 and 5.
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[6] = 1;
  PutU16(f, 16, 2);   // ET_EXEC
  PutU16(f, 18, 40);  // EM_ARM
  // e_version goes at 20 and e_phoff at 28.
  PutU32(f, 20, 1);
  PutU32(f, 28, kPhoff);
  // e_ehsize, e_phentsize and e_phnum go at 40, 42 and 44; the header tests overwrite 42 and 44.
  PutU16(f, 40, 52);
  PutU16(f, 42, 32);
  PutU16(f, 44, static_cast<uint32_t>(segments.size()));
  for (size_t k = 0; k < segments.size(); ++k) {
    const Segment& s = segments[k];
    // Entry k starts at 52 + 32*k; its p_type, p_offset, p_vaddr, p_paddr, p_filesz and p_memsz
    // sit at 0, 4, 8, 12, 16 and 20.
    const size_t at = kPhoff + 32 * k;
    PutU32(f, at, s.type);
    PutU32(f, at + 4, s.offset);
    PutU32(f, at + 8, s.paddr);  // p_vaddr: never used
    PutU32(f, at + 12, s.paddr);
    PutU32(f, at + 16, s.filesz);
    PutU32(f, at + 20, s.memsz);
  }
  // Segment offsets are file offsets, so a segment whose offset is PayloadAt(n) reads from the
  // start of this payload.
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Counts up from `first`, wrapping at 256; the starting values used here keep every byte away from
// 0xFF, so stored bytes stand out from blank ones.
std::vector<uint8_t> Pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST(ParseElf, HeaderErrorsShowTheirCodeAndLoadNothing) {
  // One PT_LOAD of 8 bytes at address 0x10, taken from file offset 84; each case spoils its own
  // copy.
  const std::vector<uint8_t> good = MakeElf({{1, PayloadAt(1), 0x10, 8, 8}}, Pattern(8, 1));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int code;
    std::string box;
  };
  // 50 bytes is short of the 52-byte header; 72-byte entries times 57 give 4104 table bytes, over
  // 4096; 16-byte entries cannot hold the fields MakeElf writes up to offset 24.
  const Case cases[] = {
      {"empty file", [](auto& f) { f.clear(); }, 1, "File Error,Code=1!"},
      {"50 header bytes", [](auto& f) { f.resize(50); }, 1, "File Error,Code=1!"},
      {"bad first byte", [](auto& f) { f[0] = 0x7E; }, 2, "File Error,Code=2!"},
      {"bad name", [](auto& f) { f[3] = 'G'; }, 3, "File Error,Code=3!"},
      {"64-bit", [](auto& f) { f[4] = 2; }, 4,
       "File Error,Code=4! Only 32-bit little-endian ELF files can be loaded."},
      {"big-endian", [](auto& f) { f[5] = 2; }, 4,
       "File Error,Code=4! Only 32-bit little-endian ELF files can be loaded."},
      {"65 entries", [](auto& f) { PutU16(f, 44, 65); }, 5,
       "File Error,Code=5! The program header table is malformed or too large."},
      {"table over 4096 bytes", [](auto& f) { PutU16(f, 42, 72), PutU16(f, 44, 57); }, 5,
       "File Error,Code=5! The program header table is malformed or too large."},
      {"entries smaller than their fields", [](auto& f) { PutU16(f, 42, 16); }, 5,
       "File Error,Code=5! The program header table is malformed or too large."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::vector<uint8_t> f = good;
    c.spoil(f);
    auto img = BlankImage();
    testing::IssueRecorder issues;
    InfoLog log = FixedClockLog();
    EXPECT_EQ(LoadElfFile(tmp.Write("x.elf", f), *img, 0, issues.sink(), log).Code, c.code);
    // Each case yields exactly one BadElfHeader issue, carrying the same code the result returns.
    EXPECT_EQ(issues.issues(), (std::vector<ReadIssue>{{ReadIssueKind::BadElfHeader, 0, 0, c.code}}));
    EXPECT_EQ(issues.texts(), std::vector<std::string>{c.box});
    // Nothing stored, no log line and HighestLoadedAddress still 0: a header error stops the load
    // before any segment.
    EXPECT_TRUE(AllBlank(*img, 0));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(img->HighestLoadedAddress, 0u);
  }
}

TEST(ParseElf, AFileEndingInsideItsTablesOrSegmentsIsAFileErrorAfterWhatWasStored) {
  const std::vector<uint8_t> first = Pattern(16, 0x40);
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool firstStored;
  };
  // Rewrites e_phoff in a one-segment file of 100 bytes.
  const auto withPhoff = [&](uint32_t phoff) {
    std::vector<uint8_t> f = MakeElf({{1, PayloadAt(1), 0, 16, 16}}, first);
    PutU32(f, 28, phoff);
    return f;
  };
  // A table at 85 would end at 117, past the 100-byte file; 0xFFFFFFF0 plus 32 overflows 32 bits
  // and must still count as past the end. In the 132-byte two-segment files, the second segment
  // would end at 140, or its offset 0xFFFFFFFF plus 2 wraps to 1.
  const Case cases[] = {
      {"table past the end", withPhoff(PayloadAt(1) + 1), false},
      {"table offset near 4 GiB", withPhoff(0xFFFFFFF0), false},
      {"second segment past the end",
       MakeElf({{1, PayloadAt(2), 0, 16, 16}, {1, PayloadAt(2) + 8, 0x100, 16, 16}}, first), true},
      {"segment offset wraps 32 bits",
       MakeElf({{1, PayloadAt(2), 0, 16, 16}, {1, 0xFFFFFFFF, 0x100, 2, 2}}, first), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    auto img = BlankImage();
    testing::IssueRecorder issues;
    InfoLog log = FixedClockLog();
    // A truncated file is thrown as FileError, not reported through the issue sink.
    EXPECT_THROW(LoadElfFile(tmp.Write("x.elf", c.file), *img, 0, issues.sink(), log), FileError);
    EXPECT_TRUE(issues.empty());
    // The first segment, read before the bad one, stays in the image.
    if (c.firstStored) {
      EXPECT_TRUE(std::equal(first.begin(), first.end(), img->FlashImage.begin()));
      EXPECT_TRUE(AllBlank(*img, first.size()));
    } else {
      EXPECT_TRUE(AllBlank(*img, 0));
    }
  }
  TempDir tmp;
  auto img = BlankImage();
  testing::IssueRecorder issues;
  InfoLog log = FixedClockLog();
  // A file that cannot be opened throws the same exception.
  EXPECT_THROW(LoadElfFile(tmp.path() / "missing.elf", *img, 0, issues.sink(), log), FileError);
}

TEST(ParseElf, OnlyFileBytesOfLoadSegmentsAreStoredAtTheirPhysicalAddresses) {
  const std::vector<uint8_t> payload = Pattern(64, 0x80);
  // Payload bytes 0..15 go to 0x300, the ELF header itself to 0x200, and payload bytes 48..51 to
  // 0x100; the note and the zero-fill-only segment leave 0x400 and 0x500 blank rather than zeroed.
  const std::vector<Segment> segments = {
      {1, PayloadAt(5), 0x300, 16, 16},        // a higher address first
      {4, PayloadAt(5) + 16, 0x400, 16, 16},   // PT_NOTE: not loaded
      {1, 0, 0x200, 16, 16},                   // from the very start of the file
      {1, PayloadAt(5) + 32, 0x500, 0, 0x40},  // zero-filled only: nothing in the file
      {1, PayloadAt(5) + 48, 0x100, 16, 4},    // file size above memory size: only the memory size
  };
  TempDir tmp;
  const std::vector<uint8_t> file = MakeElf(segments, payload);
  auto img = BlankImage();
  testing::IssueRecorder issues;
  InfoLog log = FixedClockLog();
  EXPECT_EQ(LoadElfFile(tmp.Write("x.elf", file), *img, 0, issues.sink(), log).Code, 0);
  EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 16, img->FlashImage.begin() + 0x300));
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 16, img->FlashImage.begin() + 0x200));
  EXPECT_TRUE(std::equal(payload.begin() + 48, payload.begin() + 52, img->FlashImage.begin() + 0x100));
  EXPECT_TRUE(AllBlank(*img, 0, 0x100));
  EXPECT_TRUE(AllBlank(*img, 0x104, 0x200));
  EXPECT_TRUE(AllBlank(*img, 0x210, 0x300));
  EXPECT_TRUE(AllBlank(*img, 0x310));
  // The zero-filled segment's memory size would reach 0x53F, so the highest address counts only
  // stored file bytes, taken as a maximum whatever the segment order.
  EXPECT_EQ(img->HighestLoadedAddress, 0x30Fu) << "the highest stored address, not the last segment's";
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, kParseLine));
}

// Bytes past the image are dropped, never wrapped; those and the bytes past the chip's last index are
// counted at their physical addresses, so that the load can say what the chip will not get.
TEST(ParseElf, BytesBeyondTheChipAreCountedAndBeyondTheImageDropped) {
  const std::vector<uint8_t> payload = Pattern(16, 1);
  // Passing the image's last index as the chip's last index leaves only bytes past the image to be
  // counted.
  constexpr uint64_t kWholeImage = kFlashImageSize - 1;
  struct Case {
    const char* what;
    uint32_t paddr, imageOffset;
    uint64_t lastIndex;
    size_t storedAt, storedCount;  // where the first bytes of the payload land
    uint32_t highest;
    uint64_t beyondCount;
    uint32_t beyondFirst, beyondLast;
  };
  // A segment at size-4 keeps 4 bytes and counts the other 12 from kFlashImageSize on. 0xFFFFFFF8
  // plus offset 0x20 would wrap to index 0x18 but stores nothing. With chip end 0x3FFF, 0x3FF8
  // stores all 16 bytes and counts 8 from 0x4000. With offset 0x100, all 16 land at index 0x40F8,
  // past the chip, and are counted at physical 0x3FF8..0x4007. An empty count reports first
  // 0xFFFFFFFF and last 0.
  const Case cases[] = {
      {"straddles the image end", kFlashImageSize - 4, 0, kWholeImage, kFlashImageSize - 4, 4,
       kFlashImageSize + 11, 12, kFlashImageSize, kFlashImageSize + 11},
      {"address plus offset wraps 32 bits", 0xFFFFFFF8, 0x20, kWholeImage, 0, 0, 0xFFFFFFFF, 16, 0xFFFFFFF8,
       0xFFFFFFFF},
      {"far beyond", 0x80000000, 0, kWholeImage, 0, 0, 0x8000000F, 16, 0x80000000, 0x8000000F},
      {"runs past the chip's last index", 0x3FF8, 0, 0x3FFF, 0x3FF8, 16, 0x4007, 8, 0x4000, 0x4007},
      {"inside the chip", 0x3FF0, 0, 0x3FFF, 0x3FF0, 16, 0x3FFF, 0, 0xFFFFFFFF, 0},
      {"moved past the chip by the image offset", 0x3FF8, 0x100, 0x3FFF, 0x40F8, 16, 0x4007, 16, 0x3FF8,
       0x4007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    auto img = BlankImage();
    testing::IssueRecorder issues;
    InfoLog log = FixedClockLog();
    const auto path = tmp.Write("x.elf", MakeElf({{1, PayloadAt(1), c.paddr, 16, 16}}, payload));
    // The optional last argument is the chip's last image index.
    const ElfLoadResult r = LoadElfFile(path, *img, c.imageOffset, issues.sink(), log, c.lastIndex);
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(issues.empty()) << "the load, not the reader, tells the user";
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + c.storedCount,
                           img->FlashImage.begin() + static_cast<ptrdiff_t>(c.storedAt)));
    // Counting every non-0xFF byte shows nothing was stored elsewhere, for example at a wrapped
    // index; Pattern(16, 1) contains no 0xFF.
    EXPECT_EQ(
        std::count_if(img->FlashImage.begin(), img->FlashImage.end(), [](uint8_t b) { return b != 0xFF; }),
        static_cast<ptrdiff_t>(c.storedCount));
    EXPECT_EQ(img->HighestLoadedAddress, c.highest);
    EXPECT_EQ(r.Beyond.count, c.beyondCount);
    EXPECT_EQ(r.Beyond.first, c.beyondFirst);
    EXPECT_EQ(r.Beyond.last, c.beyondLast);
  }
}

}  // namespace
}  // namespace tarvel
