/*
 * Loads a vendor project file into the memory image in one forward pass. A SummingReader hands out
 * bytes in file order and adds every one it hands out, stored or skipped, to image.FileByteSum; it
 * throws FileError when a block runs past the end. After a signature check, fixed-size blocks
 * follow in order: chip information, four descriptors, the application flash data, then two data
 * areas, each behind an intermediate header whose size field stands in when the descriptor gives
 * zero. Option bytes are applied last, and a summary goes to the log.
 */
#include "image/SocProject.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/Files.h"
#include "base/Format.h"
#include "base/GbkText.h"

namespace tarvel {
namespace {

constexpr std::string_view kSignature = "[SOC_Project]";  // stored as two-byte characters
constexpr std::string_view kTruncatedFormat = "Read beyond end of file \"%s\" (%s)";

constexpr size_t kSignatureSize = 26;
constexpr size_t kAfterSignatureSkip = 6;
constexpr size_t kChipInfoSize = 160;
constexpr size_t kDescriptorSize = 28;
constexpr size_t kAfterDescriptorsSkip = 441;
constexpr size_t kIntermediateSize = 117;
constexpr size_t kIntermediateFallbackSizeAt = 37;
constexpr size_t kAfterIntermediateSkip = 4;
constexpr size_t kAreaCEepIndex = 32768;

// Little-endian: b[at] is the lowest byte, so bytes 01 02 03 04 give 0x04030201. The caller keeps
// at + 3 inside the span.
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Sequential reading in which every byte taken counts towards the file's byte sum.
class SummingReader {
 public:
  SummingReader(const std::vector<uint8_t>& file, const std::filesystem::path& path, uint32_t& sum)
      : file_(file), path_(path), sum_(sum) {}

  size_t remaining() const { return file_.size() - pos_; }

  // The next `count` bytes; throws FileError when the file ends first (after summing the rest).
  std::span<const uint8_t> take(size_t count, std::string_view what) {
    // takeUpTo has already summed whatever bytes were left, so a file that ends early still adds
    // them all to the sum before the throw.
    std::span<const uint8_t> got = takeUpTo(count);
    if (got.size() < count) throw FileError(Format(kTruncatedFormat, path_.string(), what));
    return got;
  }

  // The next `count` bytes into dest[at ...]; bytes beyond dest are read and summed but not stored.
  void takeInto(uint64_t count, std::span<uint8_t> dest, size_t at, std::string_view what) {
    const std::span<const uint8_t> got = takeUpTo(count);
    // Copies at most dest.size() - at bytes. With an 8-byte dest, at 6 and count 5, two bytes are
    // stored and the other three are only summed.
    if (at < dest.size()) std::copy_n(got.begin(), std::min(got.size(), dest.size() - at), dest.begin() + at);
    if (got.size() < count) throw FileError(Format(kTruncatedFormat, path_.string(), what));
  }

 private:
  std::span<const uint8_t> takeUpTo(uint64_t count) {
    // Clamped to what is left, so pos_ never passes the end of the file.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, remaining()));
    const std::span<const uint8_t> got(file_.data() + pos_, n);
    for (uint8_t b : got) sum_ += b;
    pos_ += n;
    return got;
  }

  // Held by reference: the file, the path and the sum must outlive the reader.
  const std::vector<uint8_t>& file_;
  const std::filesystem::path& path_;
  uint32_t& sum_;
  size_t pos_ = 0;
};

// A zero-terminated name field in the vendor tool's code page; shown even when it holds bytes that are
// not valid GBK.
std::string NameField(std::span<const uint8_t> field) {
  // A field with no zero byte is taken whole.
  const auto end = std::find(field.begin(), field.end(), 0);
  const std::string raw(field.begin(), end);
  try {
    return GbkToUtf8(raw);
  } catch (const TextConversionError&) {
    std::string shown;
    // Each byte outside printable ASCII becomes '?', whether char is signed or not.
    for (char c : raw) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    return shown;
  }
}

struct ChipInfo {
  std::string name, nickName;
  std::array<uint8_t, 4> programCode{};
  std::array<uint32_t, 4> optionValue{}, optionAddress{};
  uint32_t optionCrc = 0, projectCrc = 0;
};

// Offsets within the 160-byte block: name 0..15, nick name 16..23, program code 32..35, option
// values from 48, option addresses from 68, CRCs at 88 and 112. Other bytes are not read.
ChipInfo ReadChipInfo(std::span<const uint8_t> b) {
  ChipInfo c;
  c.name = NameField(b.subspan(0, 16));
  c.nickName = NameField(b.subspan(16, 8));
  std::copy_n(b.begin() + 32, 4, c.programCode.begin());
  for (size_t i = 0; i < 4; ++i) {
    c.optionValue[i] = U32(b, 48 + 4 * i);
    c.optionAddress[i] = U32(b, 68 + 4 * i);
  }
  c.optionCrc = U32(b, 88);
  c.projectCrc = U32(b, 112);
  return c;
}

struct ApromDescriptor {
  uint8_t progMode, progArea, eraseType;
  uint32_t areaSize, baseAddress, fileSize, fileOffset;
};

ApromDescriptor ReadApromDescriptor(std::span<const uint8_t> b) {
  // Byte 0 is not read. The size at offset 12 is also the only field taken from descriptors B and
  // C.
  return {b[1], b[2], b[3], U32(b, 4), U32(b, 8), U32(b, 12), U32(b, 16)};
}

void WriteSummary(InfoLog& log, const ChipInfo& chip, const ApromDescriptor& aprom) {
  log.Line();
  log.Line("> SOC Project File Basic Information :");
  log.Line("     Chip Name is :" + chip.name);
  log.Line("     Chip Nick Name is :" + chip.nickName);
  std::string code = "     Chip Program Code is : ";
  for (uint8_t b : chip.programCode) code += Format("%0.2x, ", b);
  log.Line(code);
  for (size_t i = 0; i < 4; ++i)
    log.Line(Format("     Chip Option Address(0x%0.8x) Value is %0.8x.", chip.optionAddress[i],
                    chip.optionValue[i]));
  log.Line("     Chip Opt CRC Data is : " + Format("%0.8x, ", chip.optionCrc));
  log.Line("     Chip Project CRC Data is : " + Format("%0.8x, ", chip.projectCrc));
  log.Line();
  log.Line("> Chip APROM Basic Information :");
  log.Line(Format("     Chip APROM Prog Mode = %0.2x.", aprom.progMode));
  log.Line(Format("     Chip APROM Prog Area = %0.2x.", aprom.progArea));
  static constexpr std::string_view kEraseTypeLines[] = {
      "     Chip APROM Erase Type = No Erase(0)!",
      "     Chip APROM Erase Type = Sector Erase(1)!",
      "     Chip APROM Erase Type = Chip Erase(2)!",
  };
  // Erase types above 2 produce no line.
  if (aprom.eraseType < std::size(kEraseTypeLines)) log.Line(kEraseTypeLines[aprom.eraseType]);
  log.Line(Format("     Chip APROM Program Area Size(Byte)  = 0x%0.8x.", aprom.areaSize));
  log.Line(Format("     Chip APROM Program Base Address     = 0x%0.8x.", aprom.baseAddress));
  log.Line(Format("     Chip APROM Program File Size(Byte)  = 0x%0.8x.", aprom.fileSize));
  log.Line(Format("     Chip APROM Prog File Offset Address = 0x%0.8x.", aprom.fileOffset));
}

}  // namespace

SocProjectResult LoadSocProject(const std::filesystem::path& path, MemoryImage& image,
                                const ReadIssueSink& issues, InfoLog& log) {
  const std::vector<uint8_t> file = ReadRegularFile(path, kObjectFileKind);
  // Reset before anything is read, so a file of the wrong format also leaves both at 0.
  image.LowestLoadedAddress = 0;
  image.HighestLoadedAddress = 0;
  SummingReader in(file, path, image.FileByteSum);

  // A file too short to hold the signature is not a project file either.
  const bool longEnough = in.remaining() >= kSignatureSize;
  // Takes only what exists, so a short file is summed without a throw; longEnough then fails the
  // match.
  const std::span<const uint8_t> signature = in.take(std::min(kSignatureSize, in.remaining()), "signature");
  bool matches = longEnough;
  // Each signature character is compared with the first byte of its two-byte character, at index 2
  // * i; the second bytes are not checked. Its 13 characters fill the 26 signature bytes.
  for (size_t i = 0; matches && i < kSignature.size(); ++i)
    matches = signature[2 * i] == static_cast<uint8_t>(kSignature[i]);
  if (!matches) {
    // The sink's answer is ignored.
    issues(ReadIssue{ReadIssueKind::NotASocProject});  // nothing more is read, whatever the answer
    return {kSocProjectWrongFormat, false};
  }

  in.take(kAfterSignatureSkip, "header");
  const ChipInfo chip = ReadChipInfo(in.take(kChipInfoSize, "chip information"));
  const ApromDescriptor aprom = ReadApromDescriptor(in.take(kDescriptorSize, "APROM descriptor"));
  const uint32_t areaBSize = U32(in.take(kDescriptorSize, "descriptor B"), 12);
  const uint32_t areaCSize = U32(in.take(kDescriptorSize, "descriptor C"), 12);
  in.take(kDescriptorSize, "descriptor D");
  in.take(kAfterDescriptorsSkip, "header");

  // The data is read right where the header ends; the descriptor's file offset is only logged. A
  // fileSize of 0x8000 gives HighestLoadedAddress 0x7FFF.
  in.takeInto(aprom.fileSize, image.FlashImage, 0, "APROM data");
  if (aprom.fileSize > 0) image.HighestLoadedAddress = aprom.fileSize - 1;

  // The 32-bit size at offset 37 of this header is used only when descriptor B gives 0.
  const uint32_t fallbackB = U32(in.take(kIntermediateSize, "area B header"), kIntermediateFallbackSizeAt);
  in.take(kAfterIntermediateSkip, "area B header");
  in.takeInto(areaBSize != 0 ? areaBSize : fallbackB, image.EepImage, 0, "area B data");

  const uint32_t fallbackC = U32(in.take(kIntermediateSize, "area C header"), kIntermediateFallbackSizeAt);
  in.take(kAfterIntermediateSkip, "area C header");
  // With a descriptor size, area C goes to EepImage from kAreaCEepIndex; with the fallback size it
  // starts at 0, over area B's first bytes.
  if (areaCSize != 0)
    in.takeInto(areaCSize, image.EepImage, kAreaCEepIndex, "area C data");
  else
    in.takeInto(fallbackC, image.EepImage, 0, "area C data");

  SocProjectResult result;
  for (size_t i = 0; i < 4; ++i) {
    if (chip.optionAddress[i] == 0) continue;
    // An address of 0 marks an unused slot. Only the low byte of the address picks the OptionData
    // index, and only the low byte of the value is stored: address 0x1FE00003 with value 0x1234
    // puts 0x34 at index 3.
    image.OptionData[chip.optionAddress[i] & 0xFF] = static_cast<uint8_t>(chip.optionValue[i]);
    result.OptionChanged = true;
  }
  // Written only after every block has been read; a FileError thrown earlier skips the summary.
  WriteSummary(log, chip, aprom);
  return result;
}

}  // namespace tarvel
