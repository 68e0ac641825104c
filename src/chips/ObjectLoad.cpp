#include "chips/ObjectLoad.h"

#include <algorithm>
#include <cctype>

#include "base/Format.h"
#include "chips/ChipDialog.h"
#include "chips/FamilyProfile.h"
#include "image/Checksums.h"
#include "image/SectionedFirmware.h"
#include "image/IntelHex.h"
#include "image/ElfFile.h"
#include "image/SocProject.h"
#include "image/RawBinary.h"
#include "image/SRecord.h"

namespace tarvel {
namespace {

constexpr uint32_t kBinMaxLength = 0x100000;
constexpr uint32_t kBootDataMaxLength = 65531;  // data, CRC-32 and size must fit the 64 KiB image
// Follows the flash contents in a KF8 file; its bytes 14..17 configure the chip.
constexpr uint32_t kKf8ConfigBlockSize = 18;

constexpr const char* kNoReaderFormat =
    "Cannot load \"%s\": the file name must end in .hex, .s10 to .s19, .mot, .elf, .socprj or .bin "
    "(any letter case).";
constexpr const char* kBinOutOfChipText = "Data Out of chip address!";
constexpr const char* kBytesSpanFormat = "%d bytes at 0x%0.8x..0x%0.8x lie";
constexpr const char* kByteSpanFormat = "1 byte at 0x%0.8x lies";
constexpr const char* kBeyondFlashFormat =
    " beyond the end of the chip's flash (0x%0.8x) and will not be programmed.";
constexpr const char* kOutsideChipText = " in none of the chip's memories and will not be programmed.";
constexpr const char* kBeyondBinCapText =
    " past the first 1 MiB of the file, the most a binary load reads, and will not be programmed.";

bool IsSRecordExtension(const std::string& ext) {
  // .S10 to .S19, or .MOT
  if (ext == ".MOT") return true;
  return ext.size() == 4 && ext[1] == 'S' && ext[2] == '1' && std::isdigit(static_cast<unsigned char>(ext[3]));
}

// The end of the chip's flash. The used-size scan shrinks FlashEnd to what the last load used, but a load
// into the current images may still fill the rest of the chip.
uint32_t ChipFlashEnd(const ChipSettings& s) {
  if (ProfileOf(s).scansUsedFlash && s.ChipFlashSizeKB > 0)
    return std::max(s.FlashEnd, s.FlashStart + static_cast<uint32_t>(s.ChipFlashSizeKB) * 1024 - 1);
  return s.FlashEnd;
}

// The last address a main load takes without a word: the chip's flash and, for KF8 chips, the
// configuration block their files carry right behind it (the post-load step reads it from there).
uint32_t LastKeptAddress(const ChipSettings& s) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{ChipFlashEnd(s)} + (ProfileOf(s).configBlockFollowsFlash ? kKf8ConfigBlockSize : 0), 0xFFFFFFFF));
}

// The same as an index into FlashImage (where index 0 holds FlashStart).
uint64_t LastKeptIndex(const ChipSettings& s) {
  const uint32_t last = LastKeptAddress(s);
  return last >= s.FlashStart ? last - s.FlashStart : 0;
}

std::string SpanText(const BeyondFlash& b) {
  return b.count == 1 ? Format(kByteSpanFormat, b.first) : Format(kBytesSpanFormat, b.count, b.first, b.last);
}

std::string BeyondFlashText(const BeyondFlash& b, const ChipSettings& s) {
  return SpanText(b) + Format(kBeyondFlashFormat, ChipFlashEnd(s));
}

void TakeStatistics(MemoryImage& image, const RecordReadResult& r) {
  image.FileByteSum = r.sum;
  image.LowestLoadedAddress = r.lowest;
  image.HighestLoadedAddress = r.highest;
}

// Returns how many of the file's bytes stay out.
uint64_t LoadBinaryMain(const std::filesystem::path& path, LoadContext& ctx) {
  ChipSettings& s = ctx.settings;
  MemoryImage& image = ctx.image;
  if (ctx.askBinOffset) ctx.askBinOffset();
  // The data goes exactly where the user asked, so that the summary's first address is the truth.
  const int64_t offset = static_cast<int32_t>(s.BinOffset);
  const BinaryReadResult r = ReadBinaryFile(path, image.FlashImage, offset, kBinMaxLength);
  image.FileByteSum = r.sum;
  if (r.length == 0) {
    image.LowestLoadedAddress = 0xFFFFFFFF;  // nothing loaded
    image.HighestLoadedAddress = 0;
    return 0;
  }
  image.LowestLoadedAddress = s.FlashStart + static_cast<uint32_t>(offset);
  image.HighestLoadedAddress = s.FlashStart + static_cast<uint32_t>(offset) + r.length - 1;

  // The file's bytes from `from` on are not programmed: past the chip's flash, or past the read's cap.
  const int64_t firstPastChip = std::clamp<int64_t>(static_cast<int64_t>(LastKeptIndex(s)) + 1 - offset, 0,
                                                    static_cast<int64_t>(r.fileLength));
  const uint64_t from = std::min<uint64_t>(static_cast<uint64_t>(firstPastChip), r.length);
  if (from == r.fileLength) return 0;
  BeyondFlash beyond;
  beyond.add(static_cast<uint64_t>(std::max<int64_t>(s.FlashStart + offset + static_cast<int64_t>(from), 0)),
             r.fileLength - from);
  const bool cappedInsideChip = from < static_cast<uint64_t>(firstPastChip);
  ctx.dialogs.warning(std::string(kBinOutOfChipText) + "\n" +
                      (cappedInsideChip ? SpanText(beyond) + kBeyondBinCapText : BeyondFlashText(beyond, s)));
  return beyond.count;
}

// The issues of one load: each bad line in its box (the answer steers the read), data in no window summed
// up for one warning at the end, together with the bad line each such record makes.
class LoadIssues {
 public:
  explicit LoadIssues(DialogService& dialogs) : dialogs_(dialogs) {}
  ReadIssueSink sink() {
    return [this](const ReadIssue& issue) { return take(issue); };
  }
  // The warning for the data in no window, if there was any; what the read met goes into `out`.
  void finish(LoadOutcome& out) {
    if (outside_.count > 0)
      dialogs_.warning(std::string(kBinOutOfChipText) + "\n" + SpanText(outside_) + kOutsideChipText);
    out.badLinesKept += kept_;
    out.stopped = out.stopped || stopped_;
    out.bytesLeftOut += outside_.count;
  }

 private:
  ReadDecision take(const ReadIssue& issue) {
    if (issue.kind == ReadIssueKind::AddressInNoWindow) {
      outside_.add(issue.address, issue.length);
      noWindowLine_ = issue.line;
      return ReadDecision::GoOn;
    }
    if (issue.kind == ReadIssueKind::BadLine && issue.code == kRecordNoWindow && issue.line == noWindowLine_)
      return ReadDecision::GoOn;
    const MessageBox box = ReadIssueBox(issue);
    const Button answer = dialogs_.messageBox(box);
    // A box with only OK asks nothing: the reader goes on as far as it can.
    const bool stop = box.buttons.size() > 1 && answer == Button::Abort;
    if (issue.kind == ReadIssueKind::BadLine) {
      if (stop)
        stopped_ = true;
      else
        ++kept_;
    } else {
      stopped_ = true;  // a file whose header is wrong gives nothing
    }
    return stop ? ReadDecision::Stop : ReadDecision::GoOn;
  }

  DialogService& dialogs_;
  BeyondFlash outside_;
  int noWindowLine_ = -1;
  int kept_ = 0;
  bool stopped_ = false;
};

}  // namespace

MessageBox ReadIssueBox(const ReadIssue& issue) {
  MessageBox box;
  box.text = ReadIssueText(issue);
  if (issue.kind == ReadIssueKind::BadLine) {
    box.kind = BoxKind::Error;
    box.buttons = {Button::OK, Button::Abort};
  }
  return box;
}

AddressWindows WindowsOf(const ChipSettings& s) {
  return AddressWindows{s.FlashStart, s.FlashEnd, s.OptionStart, s.OptionEnd, s.EepStart, s.EepEnd};
}

SummaryWindows SummaryWindowsOf(const ChipSettings& s) {
  return SummaryWindows{s.FlashStart, s.FlashEnd, s.EepStart, s.EepEnd, s.EepSize};
}

std::string UpperExtension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

bool HasObjectFileExtension(const std::filesystem::path& path) {
  const std::string ext = UpperExtension(path);
  return ext == ".HEX" || IsSRecordExtension(ext) || ext == ".ELF" || ext == ".SOCPRJ" || ext == ".BIN";
}

std::string NoObjectFileReaderText(const std::filesystem::path& path) {
  return Format(kNoReaderFormat, path.string());
}

LoadOutcome LoadObjectFile(const std::filesystem::path& path, LoadContext& ctx) {
  ChipSettings& s = ctx.settings;
  MemoryImage& image = ctx.image;
  const std::string ext = UpperExtension(path);
  const RecordTarget target{image.FlashImage, s.FlashStart, WindowsOf(s), &image, LastKeptAddress(s)};
  LoadOutcome out;

  LoadIssues told(ctx.dialogs);
  const ReadIssueSink issues = told.sink();
  BeyondFlash beyond;
  if (ext == ".HEX") {
    const RecordReadResult r = ReadHexFile(path, target, issues);
    TakeStatistics(image, r);
    beyond = r.beyond;
  } else if (IsSRecordExtension(ext)) {
    const RecordReadResult r = ReadSRecordFile(path, target, issues);
    TakeStatistics(image, r);
    beyond = r.beyond;
  } else if (ext == ".ELF") {
    beyond = LoadElfFile(path, image, s.ImageOffset, issues, ctx.log, LastKeptIndex(s)).Beyond;
  } else if (ext == ".SOCPRJ") {
    // Option bytes set by the project count as option data delivered by the file, so the check below
    // keeps "Program Option Byte" checked instead of clearing it again.
    if (LoadSocProject(path, image, issues, ctx.log).OptionChanged) image.OptionDataPresent = true;
  } else if (ext == ".BIN") {
    out.bytesLeftOut += LoadBinaryMain(path, ctx);
  }
  // Any other extension loads nothing; the post-load steps still run.
  told.finish(out);
  if (beyond.count > 0) ctx.dialogs.warning(BeyondFlashText(beyond, s));
  out.bytesLeftOut += beyond.count;

  // KF8 chips: the two configuration bytes follow the flash contents in the file.
  const FamilyProfile& family = ProfileOf(s);
  if (family.configBlockFollowsFlash) {
    const uint32_t k = (static_cast<uint32_t>(s.FlashSizeKB) * 1024) % 1048576;
    for (uint32_t i = 0; i < 4; ++i) image.OptionData[i] = image.FlashImage[k + 14 + i];
    s.ConfigByte0 = image.FlashImage[k + 14];
    s.ConfigByte1 = image.FlashImage[k + 15];
    ctx.log.Line();
    ctx.log.MainMessage(Format("Load Chip Config Data is : 0x%0.2x%0.2x.", s.ConfigByte1, s.ConfigByte0));
  }
  if (family.scansUsedFlash) UsedFlashScan(s, image);

  out.eepChecked = image.EepDataPresent;
  out.optionChecked = image.OptionDataPresent || family.alwaysProgramsOption;
  out.status = WriteLoadSummary(ctx.log, image, SummaryWindowsOf(s));
  out.refreshFlashView = true;
  out.refreshEepView = s.EepSize > 0;
  out.showKf32Config = family.optionView == OptionView::Kf32Blocks;
  out.refreshOptionView = family.optionView == OptionView::Rows && s.InterfaceMode != 0;
  return out;
}

LoadOutcome LoadImotionFirmware(const std::filesystem::path& path, LoadContext& ctx) {
  ChipSettings& s = ctx.settings;
  MemoryImage& image = ctx.image;
  const SectionedFirmwareResult r = LoadSectionedFirmware(path, image);
  if (r.Settings) {
    const SectionedFirmwareSettings& f = *r.Settings;
    s.EraseKey = f.EraseKey;
    s.ProgTiming1 = f.ProgTiming1;
    s.ProgTiming2 = f.ProgTiming2;
    s.TopReservedWords = f.TopReservedWords;
    s.FlashStart = f.FlashStart;
    s.FlashEnd = f.FlashEnd;
    s.FlashSizeKB = f.FlashSizeKB;
    s.FlashUnits = f.FlashUnits;
    // The packed records are the file's contents.
    image.LowestLoadedAddress = 0;
    image.HighestLoadedAddress = r.EndPosition > 0 ? static_cast<uint32_t>(r.EndPosition - 1) : 0;
  } else {
    ctx.dialogs.error(SectionedFirmwareTooLargeText(r));
  }
  LoadOutcome out;
  out.status = WriteLoadSummary(ctx.log, image, SummaryWindowsOf(s));
  out.refreshFlashView = true;
  out.refreshEepView = s.EepSize > 0;
  return out;
}

LoadOutcome LoadEepDataFile(const std::filesystem::path& path, LoadContext& ctx) {
  ChipSettings& s = ctx.settings;
  MemoryImage& image = ctx.image;
  const std::string ext = UpperExtension(path);
  // Flash-window records of an EEP file land in the EEP image relative to the EEP file base; the load
  // statistics of the main load are left alone.
  const RecordTarget target{image.EepImage, s.EepFileBase, WindowsOf(s), &image, std::nullopt};
  LoadIssues told(ctx.dialogs);
  LoadOutcome out;
  if (ext == ".HEX") {
    ReadHexFile(path, target, told.sink());
  } else if (ext == ".S19" || ext == ".MOT") {
    ReadSRecordFile(path, target, told.sink());
  } else {
    const BinaryReadResult r =
        ReadBinaryFile(path, image.EepImage, 0, static_cast<uint32_t>(image.EepImage.size()) + 1);
    if (r.length > image.EepImage.size())
      ctx.dialogs.warning(Format("EEP data file is longer than %d bytes; only the first %d bytes were loaded.",
                                 kEepImageSize, kEepImageSize));
    if (r.length > image.EepImage.size()) out.bytesLeftOut += r.fileLength - image.EepImage.size();
  }
  told.finish(out);
  out.refreshEepView = true;
  return out;
}

void LoadBootData(const std::filesystem::path& path, LoadContext& ctx) {
  MemoryImage& image = ctx.image;
  image.EepImage.fill(0x00);
  // Read one byte more than fits, to tell the user when the file is too long.
  const BinaryReadResult r = ReadBinaryFile(path, std::span<uint8_t>(image.EepImage.data(), kBootDataMaxLength), 0,
                                            kBootDataMaxLength + 1);
  const uint32_t length = std::min(r.length, kBootDataMaxLength);
  if (r.length > kBootDataMaxLength) {
    ctx.dialogs.warning(Format("Boot-loader file is longer than %d bytes; only the first %d bytes were loaded.",
                               kBootDataMaxLength, kBootDataMaxLength));
  }
  image.BootDataSize = static_cast<uint16_t>(length);
  const uint32_t crc = Crc32(std::span<const uint8_t>(image.EepImage.data(), length));
  for (int i = 0; i < 4; ++i) image.EepImage[length + i] = static_cast<uint8_t>(crc >> (8 * i));
  ctx.log.MainMessage(Format("SBL File Total Size is :0x%0.4x, CRC32 is 0x%0.8x.", length, crc));
  image.BootDataSize = static_cast<uint16_t>(length + 4);
}

}  // namespace tarvel
