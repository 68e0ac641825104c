/*
 * Builds project files byte by byte in the layout the loader reads, then checks what
 * LoadSocProject does to a MemoryImage. APROM bytes go into FlashImage, two further areas into
 * EepImage and option words into OptionData; the test also checks a running byte sum, the loaded
 * address range, a logged summary and reported issues. SocFile owns the file layout, and Load
 * prepares an image with FillForStartup plus sentinel sum and address values, so each test sees
 * what the loader overwrote. A wrong signature gives result code 2 and one issue, and a file cut
 * short throws FileError after keeping what was already placed.
 */
#include "image/SocProject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "support/IssueRecorder.h"
#include "support/TestFiles.h"
#include "base/Files.h"

namespace tarvel {
namespace {

using testing::TempDir;

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // Little-endian: byte at + i holds bits 8i to 8i + 7 of v.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> Pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  // Steps of 7 wrap modulo 256, so neighbouring bytes differ and an offset copy would not compare
  // equal.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i * 7);
  return v;
}

// A project file as the vendor's tool lays it out. Skipped and unused regions hold 0x01 so that the
// byte sum shows whether they were counted.
struct SocFile {
  std::string name = "SOC8051X", nick = "SX";
  uint32_t optionValue[4] = {0x000000A5, 0x0000003C, 0, 0x11223344};
  uint32_t optionAddress[4] = {0x00001234, 0x00000000, 0, 0xFFFF0081};
  uint8_t eraseType = 2;
  uint32_t descriptorB = 0, descriptorC = 0;  // 0: the intermediate blocks' sizes apply
  std::vector<uint8_t> aprom = Pattern(300, 3), areaB = Pattern(20, 5), areaC = Pattern(12, 9);

  std::vector<uint8_t> Bytes() const {
    // The fixed part is 745 bytes, the value later written as file offset 0x2E9, so the APROM data
    // follows it directly.
    std::vector<uint8_t> f(745, 0x01);
    const std::string_view sig = "[SOC_Project]";
    // The signature is stored as 13 two-byte characters, low byte first, in bytes 0 to 25.
    for (size_t i = 0; i < sig.size(); ++i) f[2 * i] = static_cast<uint8_t>(sig[i]), f[2 * i + 1] = 0x00;
    // Zeroes the name and nick fields, so names shorter than their field end in zeros.
    std::fill_n(f.begin() + 32, 24, 0);
    std::copy(name.begin(), name.end(), f.begin() + 32);
    std::copy(nick.begin(), nick.end(), f.begin() + 48);
    const uint8_t code[4] = {0x12, 0xAB, 0x00, 0xFF};
    std::copy_n(code, 4, f.begin() + 64);
    for (size_t i = 0; i < 4; ++i) {
      PutU32(f, 80 + 4 * i, optionValue[i]);
      PutU32(f, 100 + 4 * i, optionAddress[i]);
    }
    PutU32(f, 120, 0xCAFEF00D);  // option CRC
    PutU32(f, 144, 0x0BADBEEF);  // project CRC
    f[193] = 0x07, f[194] = 0x02, f[195] = eraseType;
    PutU32(f, 196, 0x8000);                               // area size
    PutU32(f, 200, 0x00010000);                           // base address
    PutU32(f, 204, static_cast<uint32_t>(aprom.size()));  // file size S
    PutU32(f, 208, 0x2E9);                                // file offset
    // Each descriptor word sits 12 bytes into a block at 220 or 248; zero makes the loader take
    // the size from the block ahead of the area.
    PutU32(f, 220 + 12, descriptorB);
    PutU32(f, 248 + 12, descriptorC);
    f.insert(f.end(), aprom.begin(), aprom.end());
    for (const std::vector<uint8_t>* area : {&areaB, &areaC}) {
      // Each area follows a 121-byte block whose little-endian word at offset 37 gives the area's
      // size.
      std::vector<uint8_t> block(117 + 4, 0x01);
      PutU32(block, 37, static_cast<uint32_t>(area->size()));
      f.insert(f.end(), block.begin(), block.end());
      f.insert(f.end(), area->begin(), area->end());
    }
    return f;
  }
};

uint32_t Sum(const std::vector<uint8_t>& bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), 0u);
}

struct Load {
  std::unique_ptr<MemoryImage> img = std::make_unique<MemoryImage>();
  testing::IssueRecorder issues;
  InfoLog log{[] { return std::string("12:00:00"); }};
  SocProjectResult result;

  // 0x55 and 0x66 are sentinels the tests expect the loader to replace, and sumBefore shows
  // whether the file's sum is added to an existing total.
  explicit Load(const std::vector<uint8_t>& file, uint32_t sumBefore = 0) {
    img->FillForStartup();
    img->FileByteSum = sumBefore;
    img->LowestLoadedAddress = 0x55;
    img->HighestLoadedAddress = 0x66;
    TempDir tmp;
    result = LoadSocProject(tmp.Write("p.socprj", file), *img, issues.sink(), log);
  }
};

TEST(ParseSocProject, LoadsAreasOptionsSumAndSummary) {
  SocFile soc;
  // A nonzero descriptor places C at EepImage index 32768, while B keeps descriptor 0 and goes to
  // index 0.
  soc.descriptorC = static_cast<uint32_t>(soc.areaC.size());  // C goes to the upper half
  const std::vector<uint8_t> file = soc.Bytes();
  Load l(file, 1000);
  EXPECT_EQ(l.result.Code, 0);
  EXPECT_TRUE(l.result.OptionChanged);
  EXPECT_TRUE(l.issues.empty());
  EXPECT_TRUE(std::equal(soc.aprom.begin(), soc.aprom.end(), l.img->FlashImage.begin()));
  EXPECT_EQ(l.img->FlashImage[soc.aprom.size()], 0xFF);
  EXPECT_TRUE(std::equal(soc.areaB.begin(), soc.areaB.end(), l.img->EepImage.begin()));
  EXPECT_TRUE(std::equal(soc.areaC.begin(), soc.areaC.end(), l.img->EepImage.begin() + 32768));
  // Option address 0x1234 masked to its low byte gives index 0x34, and 0xFFFF0081 gives 0x81,
  // where only the value's low byte 0x44 is stored.
  EXPECT_EQ(l.img->OptionData[0x34], 0xA5);
  EXPECT_EQ(l.img->OptionData[0x81], 0x44);  // address AND 0xFF, low byte of the value
  // The two entries with address 0 write nothing, leaving 4096 − 2 bytes at 0xFF.
  EXPECT_EQ(std::count(l.img->OptionData.begin(), l.img->OptionData.end(), 0xFF), 4096 - 2);
  EXPECT_EQ(l.img->FileByteSum, 1000 + Sum(file)) << "every byte of the file counts, on top of the old sum";
  // The sentinels become 0 and S − 1 = 299 for 300 APROM bytes.
  EXPECT_EQ(l.img->LowestLoadedAddress, 0u);
  EXPECT_EQ(l.img->HighestLoadedAddress, 299u);
  // The file size 300 shows as 0x0000012C, and the name shows only the characters before the zero
  // padding.
  const std::vector<std::string> summary = {
      "",
      "> SOC Project File Basic Information :",
      "     Chip Name is :SOC8051X",
      "     Chip Nick Name is :SX",
      "     Chip Program Code is : 12, AB, 00, FF, ",
      "     Chip Option Address(0x00001234) Value is 000000A5.",
      "     Chip Option Address(0x00000000) Value is 0000003C.",
      "     Chip Option Address(0x00000000) Value is 00000000.",
      "     Chip Option Address(0xFFFF0081) Value is 11223344.",
      "     Chip Opt CRC Data is : CAFEF00D, ",
      "     Chip Project CRC Data is : 0BADBEEF, ",
      "",
      "> Chip APROM Basic Information :",
      "     Chip APROM Prog Mode = 07.",
      "     Chip APROM Prog Area = 02.",
      "     Chip APROM Erase Type = Chip Erase(2)!",
      "     Chip APROM Program Area Size(Byte)  = 0x00008000.",
      "     Chip APROM Program Base Address     = 0x00010000.",
      "     Chip APROM Program File Size(Byte)  = 0x0000012C.",
      "     Chip APROM Prog File Offset Address = 0x000002E9.",
  };
  EXPECT_EQ(l.log.lines(), summary);
}

TEST(ParseSocProject, ZeroAreaSizesTakeTheFallbackSizesIntoEepFromIndexZero) {
  SocFile soc;
  soc.areaB = Pattern(40, 0x10);
  // Both descriptors are 0, so both areas start at EepImage index 0: C, written after B, replaces
  // B's first 16 bytes, and B's bytes 16 to 39 remain.
  soc.areaC = Pattern(16, 0x80);  // with C's size 0, C overwrites the start of B
  Load l(soc.Bytes());
  EXPECT_EQ(l.result.Code, 0);
  EXPECT_TRUE(std::equal(soc.areaC.begin(), soc.areaC.end(), l.img->EepImage.begin()));
  EXPECT_TRUE(std::equal(soc.areaB.begin() + 16, soc.areaB.end(), l.img->EepImage.begin() + 16));
  EXPECT_EQ(l.img->EepImage[40], 0xFF);
  EXPECT_EQ(l.img->EepImage[32768], 0xFF);
}

TEST(ParseSocProject, EdgeValues) {
  SocFile soc;
  soc.aprom.clear();  // S = 0
  soc.eraseType = 3;
  soc.optionAddress[0] = 0x00001234, soc.optionValue[0] = 0x000000A5;
  for (size_t i = 1; i < 4; ++i) soc.optionAddress[i] = 0;
  Load l(soc.Bytes());
  EXPECT_EQ(l.result.Code, 0);
  EXPECT_TRUE(l.result.OptionChanged);
  EXPECT_EQ(l.img->OptionData[0x34], 0xA5);
  // With S = 0 the 0x66 sentinel still becomes 0, and no APROM byte is written.
  EXPECT_EQ(l.img->HighestLoadedAddress, 0u);
  EXPECT_EQ(l.img->FlashImage[0], 0xFF);
  // Erase type 3 has no name, so the summary has no Erase Type line at all; types 0 and 1 are
  // checked on the line at index 15.
  for (const std::string_view line : l.log.lines()) EXPECT_EQ(line.find("Erase Type"), std::string::npos) << line;

  for (uint8_t type : {0, 1}) {
    soc.eraseType = type;
    Load e(soc.Bytes());
    EXPECT_EQ(e.log.lines()[15], type == 0 ? "     Chip APROM Erase Type = No Erase(0)!"
                                           : "     Chip APROM Erase Type = Sector Erase(1)!");
  }

  // With all four addresses 0, no option is written and OptionChanged stays false.
  for (size_t i = 0; i < 4; ++i) soc.optionAddress[i] = 0;
  EXPECT_FALSE(Load(soc.Bytes()).result.OptionChanged);
}

TEST(ParseSocProject, WrongSignatureIsReportedAndNothingElseRead) {
  std::vector<uint8_t> wrongChar = SocFile().Bytes();
  wrongChar[2 * 5] = 'c';
  // Setting the high bytes of the whole signature to 0xEE still loads with code 0.
  std::vector<uint8_t> highBytes = SocFile().Bytes();  // only the low byte of each character is compared
  for (size_t i = 1; i < 26; i += 2) highBytes[i] = 0xEE;
  EXPECT_EQ(Load(highBytes).result.Code, 0);

  for (const std::vector<uint8_t>& file :
       {wrongChar, std::vector<uint8_t>(wrongChar.begin(), wrongChar.begin() + 20), std::vector<uint8_t>{}}) {
    Load l(file);
    EXPECT_EQ(l.result.Code, 2);
    EXPECT_FALSE(l.result.OptionChanged);
    EXPECT_EQ(l.issues.issues(), std::vector<ReadIssue>{{ReadIssueKind::NotASocProject}});
    EXPECT_EQ(l.issues.texts(), std::vector<std::string>{"文件格式不对，请确认！"});
    // Nothing is logged or placed, yet HighestLoadedAddress goes from 0x66 to 0 even though the
    // check fails.
    EXPECT_TRUE(l.log.lines().empty());
    EXPECT_EQ(l.img->FlashImage[0], 0xFF);
    EXPECT_EQ(l.img->OptionData[0x34], 0xFF);
    EXPECT_EQ(l.img->HighestLoadedAddress, 0u);
  }
}

TEST(ParseSocProject, ATruncatedFileIsAFileErrorKeepingWhatWasRead) {
  SocFile soc;
  const std::vector<uint8_t> full = soc.Bytes();
  struct Case {
    const char* what;
    size_t length;
    size_t aprom;  // APROM bytes that made it into the image
  };
  // 100 bytes stop inside the fixed part; 745 + 120 bytes stop 120 bytes into APROM; one byte
  // short stops in area C, after all 300 APROM bytes.
  const Case cases[] = {
      {"inside the chip information", 100, 0},
      {"inside the APROM data", 745 + 120, 120},
      {"inside area C", full.size() - 1, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> file(full.begin(), full.begin() + static_cast<ptrdiff_t>(c.length));
    auto img = std::make_unique<MemoryImage>();
    img->FillForStartup();
    testing::IssueRecorder issues;
    InfoLog log;
    TempDir tmp;
    EXPECT_THROW(LoadSocProject(tmp.Write("p.socprj", file), *img, issues.sink(), log), FileError);
    EXPECT_TRUE(std::equal(soc.aprom.begin(), soc.aprom.begin() + static_cast<ptrdiff_t>(c.aprom),
                           img->FlashImage.begin()));
    EXPECT_EQ(img->FlashImage[c.aprom], 0xFF);
    // Even though loading failed, the sum equals that of the bytes present.
    EXPECT_EQ(img->FileByteSum, Sum(file));
    EXPECT_TRUE(log.lines().empty());
    // A failure at any of these points leaves both the log and the issue list empty.
    EXPECT_TRUE(issues.empty());
  }
}

TEST(ParseSocProject, AreasLargerThanTheBuffersAreCutAtTheirEnds) {
  SocFile soc;
  // APROM is 10 bytes longer than FlashImage and both areas exceed 32768 bytes, so each copy stops
  // at the end of its buffer or half-buffer. The sum still counts every file byte, and the highest
  // address still reports S − 1 = kFlashImageSize + 9.
  soc.aprom = Pattern(kFlashImageSize + 10, 1);
  soc.areaB = Pattern(70000, 2);
  soc.areaC = Pattern(40000, 3);
  soc.descriptorB = 70000;
  soc.descriptorC = 40000;
  const std::vector<uint8_t> file = soc.Bytes();
  Load l(file);
  EXPECT_EQ(l.result.Code, 0);
  EXPECT_TRUE(std::equal(l.img->FlashImage.begin(), l.img->FlashImage.end(), soc.aprom.begin()));
  EXPECT_TRUE(std::equal(soc.areaB.begin(), soc.areaB.begin() + 32768, l.img->EepImage.begin()));
  EXPECT_TRUE(std::equal(soc.areaC.begin(), soc.areaC.begin() + 32768, l.img->EepImage.begin() + 32768));
  EXPECT_EQ(l.img->FileByteSum, Sum(file));
  EXPECT_EQ(l.img->HighestLoadedAddress, kFlashImageSize + 9);
  EXPECT_EQ(l.log.lines().size(), 20u);
}

}  // namespace
}  // namespace tarvel
