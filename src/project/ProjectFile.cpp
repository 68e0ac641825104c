/*
 * Reads and writes the binary project file and moves its data between the chip settings, the
 * memory images and the window. SaveProject writes a fixed header of little-endian fields and
 * XOR-masked GBK texts, then a random pad, then three tagged blocks (configuration, flash, EEP)
 * masked with the first 1024 pad bytes and random key bytes. After those come a 32-bit sum of
 * every byte before it and random trailer bytes. ParseProject walks the same layout through
 * Reader, whose running byte sum is compared with the stored sum, and reports bad tags or sums as
 * result codes instead of throwing. CollectProjectData gathers the data before a save;
 * ApplyProjectData, RestoreFromConfigBlock and SettingsAfterLoad put a loaded project back.
 */
#include "project/ProjectFile.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/Files.h"
#include "base/Format.h"
#include "base/GbkText.h"
#include "link/DeviceDiscovery.h"
#include "ops/SettingsLayout.h"

namespace tarvel {
namespace {

constexpr char kMagic[] = "Dunmor";
constexpr size_t kMagicSize = 6;
constexpr uint8_t kTextKey = 0x5B;
// The whole pad is written after the header, but only its first kXorPadSize bytes mask data; the
// rest is random filler that the reader skips.
constexpr size_t kPadSize = 2049;
constexpr size_t kXorPadSize = 1024;
constexpr size_t kKeyPeriod = 1024;  // a data block draws a new key after every 1024 bytes
// Random bytes written after the checksum; the reader never reads them, so they fall outside the
// sum.
constexpr size_t kTrailerSize = 256;

// A block tag is stored as its three letters, each XORed with the mask; name holds the literal's
// terminating zero, which is never written.
struct BlockTag {
  char name[4];
  uint8_t mask;
};
constexpr BlockTag kCfgTag{"CFG", 0x3E};
constexpr BlockTag kMfmTag{"MFM", 0x6D};
constexpr BlockTag kEepTag{"EEP", 0x29};

// E is a 16-bit count, so the EEP block always fits the EEP image.
static_assert(kEepImageSize > 0xFFFF);

// ---- the programmer models ----

struct ModelRow {
  uint8_t code;
  // ProgrammerModelName matches a code against either column.
  uint8_t otherCode;  // a second code of the same model, or the same code again
  const char* name;
};

// Codes 15 and 31, 27 and 44, and 35 and 45 give the same name; a code in neither column gives
// kGenericModelName.
constexpr ModelRow kModels[] = {
    {3, 3, "Tarvel200 M03"},   {5, 5, "Tarvel200 M05"},   {7, 7, "Tarvel200 M07"},
    {9, 9, "Tarvel200 M09"},   {11, 11, "Tarvel200 M11"}, {13, 13, "Tarvel200 M13"},
    {15, 31, "Tarvel200 M15"}, {16, 16, "Tarvel200 M16"}, {19, 19, "Tarvel200 M19"},
    {21, 21, "Tarvel200 M21"}, {22, 22, "Tarvel200 M22"}, {27, 44, "Tarvel200 M27"},
    {29, 29, "Tarvel200 M29"}, {32, 32, "Tarvel200 M32"}, {35, 45, "Tarvel200 M35"},
    {37, 37, "Tarvel200 M37"}, {39, 39, "Tarvel200 M39"}, {46, 46, "Tarvel200 M46"},
    {48, 48, "Tarvel200 M48"}, {51, 51, "Tarvel200 M51"}, {53, 53, "Tarvel200 M53"},
    {54, 54, "Tarvel200 M54"}, {57, 57, "Tarvel200 M57"}, {61, 61, "Tarvel200 M61"},
    {83, 83, kHostModelName},
};

// ---- texts ----

std::string ToGbk(std::string_view utf8, bool& replaced) { return Utf8ToGbkReplacing(utf8, &replaced); }
std::string FromGbk(std::string_view gbk, bool& replaced) { return GbkToUtf8Replacing(gbk, &replaced); }

// The stored bytes of a text field: GBK, cut to the field at a character boundary, each byte XORed with
// the text key, zero fill. Notes what the field cannot hold as it is.
std::string EncodeText(std::string_view utf8, size_t width, const char* field,
                       std::vector<std::string>& notes) {
  bool replaced = false;
  std::string gbk = ToGbk(utf8, replaced);
  if (replaced)
    notes.push_back(Format("%s \"%s\": characters GBK has no code for are stored as '?'", field, utf8));
  size_t n = 0;
  while (n < gbk.size()) {
    // A byte of 0x81 or more leads a two-byte GBK character, so the cut never splits one. Example:
    // width 20 and a two-byte character at offset 19 gives n = 19, then 19 + 2 > 20 breaks, so 19
    // bytes are kept.
    const size_t step = static_cast<unsigned char>(gbk[n]) >= 0x81 ? 2 : 1;
    if (n + step > width) break;
    n += step;
  }
  // n short of the full size means the loop stopped at the width.
  if (n < gbk.size())
    notes.push_back(Format("%s \"%s\" is cut to %d bytes", field, utf8, static_cast<int>(width)));
  gbk.resize(n);
  // A byte equal to the key is stored as 0, which readers take for the end of the text.
  if (const size_t at = gbk.find(static_cast<char>(kTextKey)); at != std::string::npos)
    notes.push_back(Format("%s \"%s\" reads back cut to %d bytes: the byte 0x5B ends a text in project files",
                           field, utf8, static_cast<int>(at)));
  // The fill stays 0 and is not XORed, so a decoded 0 marks the end of the text.
  std::string stored(width, '\0');
  for (size_t i = 0; i < gbk.size(); ++i)
    stored[i] = static_cast<char>(static_cast<uint8_t>(gbk[i]) ^ kTextKey);
  return stored;
}

// Stops at the first stored 0, which is either the fill or a text byte equal to the key, then
// unmasks each byte with the key.
std::string DecodeText(std::span<const uint8_t> stored, const char* field, std::vector<std::string>& notes) {
  std::string gbk;
  for (uint8_t b : stored) {
    if (b == 0) break;
    gbk.push_back(static_cast<char>(b ^ kTextKey));
  }
  bool replaced = false;
  std::string text = FromGbk(gbk, replaced);
  if (replaced) notes.push_back(Format("%s: bytes that are not GBK are read as '?'", field));
  return text;
}

// ---- writing ----

class Writer {
 public:
  // Reserving the computed size lets all the pushes below run without reallocating.
  explicit Writer(size_t expectedSize) { out_.reserve(expectedSize); }
  void u8(uint8_t v) { out_.push_back(v); }
  // Little-endian: low byte first.
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(const std::string& stored) { out_.insert(out_.end(), stored.begin(), stored.end()); }
  void tag(const BlockTag& t) {
    for (int i = 0; i < 3; ++i) u8(static_cast<uint8_t>(t.name[i] ^ t.mask));
  }
  // Data bytes scrambled with the pad and the block key; a new key after every 1024th byte, the last
  // one included.
  void scrambled(std::span<const uint8_t> data, std::span<const uint8_t> pad, RandomSource& random) {
    // One key byte precedes the data and a fresh one follows every 1024th data byte. Example: 2048
    // bytes give key, 1024 bytes, key, 1024 bytes, key, 2051 bytes in all, as ScrambledSize(2048)
    // gives.
    uint8_t key = random.byte();
    u8(key);
    size_t i = 0;
    for (uint8_t b : data) {
      u8(static_cast<uint8_t>(b ^ pad[i] ^ key));
      if (++i == kKeyPeriod) {
        key = random.byte();
        u8(key);
        i = 0;
      }
    }
  }
  // Sum of every byte written so far, wrapping modulo 2^32.
  uint32_t sum() const {
    uint32_t s = 0;
    for (uint8_t b : out_) s += b;
    return s;
  }
  const std::vector<uint8_t>& out() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

size_t ScrambledSize(size_t count) {
  // One leading key plus one key per full 1024 bytes: 3072 data bytes take 1 + 3072 + 3 = 3076.
  return 1 + count + count / kKeyPeriod;
}

// ---- reading ----

class Reader {
 public:
  Reader(std::span<const uint8_t> file, const std::string& name) : file_(file), name_(name) {}

  // Every byte read through u8 or take adds to the running sum that ParseProject compares with the
  // stored checksum.
  uint8_t u8() {
    need(1);
    const uint8_t b = file_[pos_++];
    sum_ += b;
    return b;
  }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  // need() throws before subspan, so a count larger than what is left never forms an out-of-range
  // view.
  std::span<const uint8_t> take(uint64_t n) {
    need(n);
    const std::span<const uint8_t> s = file_.subspan(pos_, static_cast<size_t>(n));
    for (uint8_t b : s) sum_ += b;
    pos_ += static_cast<size_t>(n);
    return s;
  }
  void skip(uint64_t n) { take(n); }
  bool tag(const BlockTag& t) {
    bool same = true;
    for (int i = 0; i < 3; ++i)
      same = (static_cast<uint8_t>(u8() ^ t.mask) == static_cast<uint8_t>(t.name[i])) && same;
    return same;
  }
  // `count` scrambled data bytes; keeps the first `keep` of them in `dest`.
  void scrambled(uint64_t count, std::span<const uint8_t> pad, std::vector<uint8_t>& dest, size_t keep) {
    uint8_t key = u8();
    // The reservation is capped by the bytes left in the file, so a huge count read from a damaged
    // file cannot reserve more than the file holds; the loop then throws through need() when the
    // bytes run out.
    dest.reserve(static_cast<size_t>(std::min<uint64_t>({count, keep, remaining()})));
    size_t i = 0;
    for (uint64_t j = 0; j < count; ++j) {
      const uint8_t b = static_cast<uint8_t>(u8() ^ pad[i] ^ key);
      // Bytes past keep are still read, counted into the sum and unmasked, but dropped.
      if (j < keep) dest.push_back(b);
      if (++i == kKeyPeriod) {
        key = u8();
        i = 0;
      }
    }
  }
  // The stored file checksum, which does not count into the running sum.
  uint32_t checksum() {
    // Reads file_ directly instead of through u8, so the stored sum is not added to sum_.
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(file_[pos_++]) << (8 * i);
    return v;
  }
  uint32_t sum() const { return sum_; }

 private:
  uint64_t remaining() const { return file_.size() - pos_; }
  void need(uint64_t n) const {
    if (remaining() < n) throw FileError("Cannot read file \"" + name_ + "\": the project file ends early");
  }

  std::span<const uint8_t> file_;
  const std::string& name_;
  size_t pos_ = 0;
  uint32_t sum_ = 0;
};

}  // namespace

std::string_view ProgrammerModelName(uint8_t modelCode) {
  for (const ModelRow& row : kModels)
    if (row.code == modelCode || row.otherCode == modelCode) return row.name;
  return kGenericModelName;
}

// The result views image's arrays, so it stays valid only while image is alive and its flash and
// EEP bytes are unchanged.
ProjectData CollectProjectData(const ChipSettings& chip, const MemoryImage& image,
                               const OperationSettings& op, const ProjectSetup& setup, RandomSource& random) {
  const size_t flashBytes = static_cast<size_t>(chip.FlashSizeKB) * 1024;
  // FlashSizeKB 64 gives 65536 bytes, which must not exceed kFlashImageSize.
  if (flashBytes > kFlashImageSize)
    throw std::length_error(Format("A flash of %u KB does not fit the flash image", chip.FlashSizeKB));
  ProjectData d;
  d.SettingsTag = chip.SettingsTag;
  d.ProgrammerModelName = ProgrammerModelName(chip.SettingsTag);
  d.ChipName = chip.ChipName;
  d.ObjectFileName = setup.ObjectFileName;
  d.FlashSum = image.FlashSum;
  d.FileByteSum = image.FileByteSum;
  d.MaxCount = op.MaxCount;
  d.LowestLoadedAddress = image.LowestLoadedAddress;
  d.HighestLoadedAddress = image.HighestLoadedAddress;
  d.Gain = op.Gain;
  d.BlankFillIndex = setup.BlankFillIndex;
  d.VendorIndex = chip.VendorIndex;
  d.EepSize = chip.EepSize;
  d.FlashStart = chip.FlashStart;
  d.EepStart = chip.EepStart;
  d.OptionStart = chip.OptionStart;
  d.FlashAcc16 = image.FlashAcc16;
  d.FlashCrc16 = image.FlashCrc16;
  d.EepAcc16 = image.EepAcc16;
  d.EepCrc16 = image.EepCrc16;
  d.OptionAcc16 = image.OptionAcc16;
  d.OptionCrc16 = image.OptionCrc16;
  ConfigBlockInput in;
  in.channel = 0;
  in.unitCount = setup.UnitCount;
  in.fileLoaded = true;  // a project is saved only with an object file loaded
  in.objectFileName = setup.ObjectFileName;
  const ConfigBlock block = BuildConfigBlock(chip, image, op, random, in);
  // The block is stored twice in a row, filling both halves of the configuration block.
  std::copy(block.begin(), block.end(), d.ConfigurationBlock.begin());
  std::copy(block.begin(), block.end(), d.ConfigurationBlock.begin() + kConfigBlockSize);
  d.Flash = std::span<const uint8_t>(image.FlashImage).first(flashBytes);
  d.Eep = std::span<const uint8_t>(image.EepImage).first(chip.EepSize);
  return d;
}

std::vector<std::string> SaveProject(const std::filesystem::path& path, const ProjectData& data,
                                     RandomSource& random) {
  // Example: 1536 bytes of flash are rejected because 1536 % 1024 is 512; the header stores the
  // flash as a byte count and loads read it back in whole KB.
  if (data.Flash.size() % 1024 != 0 || data.Flash.size() > kFlashImageSize)
    throw std::invalid_argument(
        Format("A project cannot hold a flash window of %u bytes", data.Flash.size()));
  if (data.Eep.size() != data.EepSize)
    throw std::invalid_argument(
        Format("%u bytes of EEP data do not match the EEP size %u", data.Eep.size(), data.EepSize));

  std::vector<std::string> notes;
  // Field widths 16, 20 and 48 match the take() calls in ParseProject.
  const std::string modelName = EncodeText(data.ProgrammerModelName, 16, "ProgrammerModelName", notes);
  const std::string chipName = EncodeText(data.ChipName, 20, "ChipName", notes);
  const std::string objectFileName = EncodeText(data.ObjectFileName, 48, "ObjectFileName", notes);

  std::array<uint8_t, kPadSize> pad;
  random.fill(pad);
  const std::span<const uint8_t> xorPad = std::span<const uint8_t>(pad).first(kXorPadSize);

  // An empty EEP gets no key byte at all, only its zero count.
  const size_t eepBlock = data.Eep.empty() ? 0 : ScrambledSize(data.Eep.size());
  // 354 is the header before the pad, the sum of the writes below up to the 24 zero bytes; 4 is
  // the checksum.
  Writer w(354 + kPadSize + 3 + 1 + kProjectConfigSize + 3 + ScrambledSize(data.Flash.size()) + 3 + 2 +
           eepBlock + 4 + kTrailerSize);
  w.bytes(std::span(reinterpret_cast<const uint8_t*>(kMagic), kMagicSize));
  w.u8(2);
  w.u8(data.SettingsTag);
  w.text(modelName);
  w.text(chipName);
  w.text(objectFileName);
  w.zeros(32);
  w.u32(data.FlashSum);
  w.u32(data.FileByteSum);
  // Four zero bytes that ParseProject skips together with the 20 after them.
  w.u32(0);
  w.zeros(20);
  w.u32(data.MaxCount);
  w.u32(data.LowestLoadedAddress);
  w.u32(data.HighestLoadedAddress);
  w.u16(data.Gain);
  w.zeros(86);
  w.u8(data.BlankFillIndex);
  w.u8(data.VendorIndex);
  w.u32(static_cast<uint32_t>(data.Flash.size()));
  w.u16(data.EepSize);
  w.zeros(16);
  w.u32(data.FlashStart);
  w.u32(data.EepStart);
  w.u32(data.OptionStart);
  w.zeros(12 + 2);
  // Each 16-bit checksum is widened to 32 bits; ParseProject keeps the low 16.
  for (uint16_t v :
       {data.FlashAcc16, data.FlashCrc16, data.EepAcc16, data.EepCrc16, data.OptionAcc16, data.OptionCrc16})
    w.u32(v);
  w.zeros(24);
  w.bytes(pad);

  w.tag(kCfgTag);
  // The configuration block takes a single key for all its bytes and, unlike Writer::scrambled, no
  // key byte after them.
  const uint8_t cfgKey = random.byte();
  w.u8(cfgKey);
  for (size_t i = 0; i < kProjectConfigSize; ++i)
    w.u8(static_cast<uint8_t>(data.ConfigurationBlock[i] ^ xorPad[i] ^ cfgKey));

  w.tag(kMfmTag);
  w.scrambled(data.Flash, xorPad, random);

  w.tag(kEepTag);
  // Eep.size() equals the 16-bit EepSize (checked above), so the cast loses nothing.
  w.u16(static_cast<uint16_t>(data.Eep.size()));
  if (!data.Eep.empty()) w.scrambled(data.Eep, xorPad, random);

  // Covers everything from the magic to the last EEP byte, the pad included; the trailer comes
  // after it.
  w.u32(w.sum());
  std::array<uint8_t, kTrailerSize> trailer;
  random.fill(trailer);
  w.bytes(trailer);

  WriteFileAtomically(path, w.out());
  return notes;
}

ProjectLoad ParseProject(std::span<const uint8_t> file, const std::string& name) {
  ProjectLoad load;
  Reader r(file, name);
  const std::span<const uint8_t> magic = r.take(kMagicSize);
  // On a bad magic Data keeps its defaults and Notes stays empty.
  if (!std::equal(magic.begin(), magic.end(), kMagic)) {
    load.Result = kProjectBadMagic;
    load.Text = kProjectNotValidText;
    return load;
  }

  ProjectData& d = load.Data;
  // Stored as read, with no check of its value.
  d.Version = r.u8();
  d.SettingsTag = r.u8();
  d.ProgrammerModelName = DecodeText(r.take(16), "ProgrammerModelName", load.Notes);
  d.ChipName = DecodeText(r.take(20), "ChipName", load.Notes);
  d.ObjectFileName = DecodeText(r.take(48), "ObjectFileName", load.Notes);
  r.skip(32);
  d.FlashSum = r.u32();
  d.FileByteSum = r.u32();
  r.skip(4 + 20);
  d.MaxCount = r.u32();
  d.LowestLoadedAddress = r.u32();
  d.HighestLoadedAddress = r.u32();
  d.Gain = r.u16();
  r.skip(86);
  d.BlankFillIndex = r.u8();
  d.VendorIndex = r.u8();
  const uint32_t flashCount = r.u32();
  d.EepSize = r.u16();
  r.skip(16);
  d.FlashStart = r.u32();
  d.EepStart = r.u32();
  d.OptionStart = r.u32();
  r.skip(12 + 2);
  for (uint16_t* v : {&d.FlashAcc16, &d.FlashCrc16, &d.EepAcc16, &d.EepCrc16, &d.OptionAcc16, &d.OptionCrc16})
    *v = static_cast<uint16_t>(r.u32());
  r.skip(24);
  // The whole pad is consumed to stay in place; only its first kXorPadSize bytes unmask the
  // blocks.
  const std::span<const uint8_t> xorPad = r.take(kPadSize).first(kXorPadSize);

  // A block under a wrong tag is skipped, not taken; the blocks after it are still read in place.
  int result = kProjectOk;
  if (r.tag(kCfgTag)) {
    const uint8_t key = r.u8();
    const std::span<const uint8_t> stored = r.take(kProjectConfigSize);
    for (size_t i = 0; i < kProjectConfigSize; ++i)
      d.ConfigurationBlock[i] = static_cast<uint8_t>(stored[i] ^ xorPad[i] ^ key);
  } else {
    result = kProjectCfgTagWrong;
    // Skips the key byte and the block so the MFM tag is read where it stands.
    r.skip(1 + kProjectConfigSize);
  }

  // Flash bytes beyond the flash image cannot be kept; no file of ours holds any.
  const bool flashTooLarge = flashCount > kFlashImageSize;
  if (r.tag(kMfmTag)) {
    // Reads all flashCount bytes, so the sum stays complete, but keeps at most kFlashImageSize of
    // them.
    r.scrambled(flashCount, xorPad, load.flash_, kFlashImageSize);
  } else {
    result = kProjectMfmTagWrong;
    // Skips the size a good block of that count would take; a count larger than the file throws
    // FileError through need().
    r.skip(ScrambledSize(flashCount));
  }

  const bool eepTagGood = r.tag(kEepTag);
  // The count sits outside the masked data and is read whether or not the tag matched.
  const uint16_t eepCount = r.u16();
  if (!eepTagGood) {
    result = kProjectEepTagWrong;
    if (eepCount > 0) r.skip(ScrambledSize(eepCount));
  } else if (eepCount > 0) {
    r.scrambled(eepCount, xorPad, load.eep_, kEepImageSize);
  }
  // Views into the load's own vectors.
  d.Flash = load.flash_;
  d.Eep = load.eep_;

  // Taken before checksum(), which does not add to the sum anyway.
  const uint32_t sum = r.sum();
  const uint32_t stored = r.checksum();
  // A tag error found earlier stays the result; an oversized flash count is reported as a checksum
  // error even when the sums match.
  if (result == kProjectOk && (stored != sum || flashTooLarge)) result = kProjectChecksumWrong;
  load.Result = result;
  load.Text = result == kProjectOk ? kProjectOpenSuccessText : kProjectCorruptedText;
  return load;
}

ProjectLoad LoadProject(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = ReadRegularFile(path, kProjectFileKind);
  return ParseProject(bytes, path.string());
}

void SetWindowEnds(ChipSettings& chip) {
  // Example: FlashStart 0 with 64 KB gives FlashEnd 0xFFFF; EepStart 0x4000 with EepSize 256 gives
  // EepEnd 0x40FF.
  chip.FlashEnd = chip.FlashStart + static_cast<uint32_t>(chip.FlashSizeKB) * 1024 - 1;
  chip.EepEnd = chip.EepSize == 0 ? chip.EepStart : chip.EepStart + chip.EepSize - 1;
}

void ApplyProjectData(const ProjectData& data, ChipSettings& chip, MemoryImage& image) {
  chip.ChipSelected = true;
  chip.ChipName = data.ChipName;
  chip.VendorIndex = data.VendorIndex;
  // Derived from the flash view: 65536 bytes give 64 KB.
  chip.FlashSizeKB = data.FlashSizeKB();
  chip.EepSize = data.EepSize;
  chip.FlashStart = data.FlashStart;
  chip.EepStart = data.EepStart;
  chip.OptionStart = data.OptionStart;
  SetWindowEnds(chip);

  image.FlashSum = data.FlashSum;
  image.FileByteSum = data.FileByteSum;
  image.LowestLoadedAddress = data.LowestLoadedAddress;
  image.HighestLoadedAddress = data.HighestLoadedAddress;
  image.FlashAcc16 = data.FlashAcc16;
  image.FlashCrc16 = data.FlashCrc16;
  image.EepAcc16 = data.EepAcc16;
  image.EepCrc16 = data.EepCrc16;
  image.OptionAcc16 = data.OptionAcc16;
  image.OptionCrc16 = data.OptionCrc16;
  // Copies at most the image's size; image bytes past the copied data keep their old values.
  std::copy_n(data.Flash.begin(), std::min(data.Flash.size(), image.FlashImage.size()),
              image.FlashImage.begin());
  std::copy_n(data.Eep.begin(), std::min(data.Eep.size(), image.EepImage.size()), image.EepImage.begin());
}

ProjectWindowValues RestoreFromConfigBlock(const ProjectConfigBlock& b, ChipSettings& chip,
                                           MemoryImage& image) {
  using namespace ConfigField;
  // Only the first copy of the block is read; the second half of the stored block is ignored.
  const std::span<const uint8_t> block = std::span(b).first(kConfigBlockSize);
  OperationSettings op;  // the window's values as the block keeps them
  TakeMembers(HeaderField::kLayout, block.subspan(Header.offset, Header.width), chip, image, op);
  TakeMembers(ConfigField::kLayout, block, chip, image, op);
  ProjectWindowValues w;
  w.AutoDetect = op.AutoDetect;
  w.VddTime10 = op.VddTime10;
  w.ResetTime10 = op.ResetTime10;
  w.InsertTime30 = op.InsertTime30;
  w.RemoveTime30 = op.RemoveTime30;
  w.CountSerialFlags = block[CountSerialFlags.offset];
  w.SerialLength = block[SerialLength.offset];
  w.MaxCount = op.MaxCount;
  w.SerialAddress = op.SerialAddress;
  w.SerialStart = op.Serial;
  // OptionData takes the low part first and the high part straight after it.
  std::copy_n(block.begin() + OptionLow.offset, OptionLow.width, image.OptionData.begin());
  std::copy_n(block.begin() + OptionHigh.offset, OptionHigh.width,
              image.OptionData.begin() + OptionLow.width);
  // Run after the block's fields have replaced the starts and sizes, so the ends match them.
  SetWindowEnds(chip);
  return w;
}

ProjectSettings SettingsAfterLoad(const ChipSettings& chip, const ProjectWindowValues& window,
                                  const ProjectData& data, WindowSettings base) {
  const uint8_t f0 = chip.ControlFlags0, f1 = chip.ControlFlags1, f2 = chip.ControlFlags2;
  const uint8_t counts = window.CountSerialFlags;
  using namespace ControlFlags0Bits;
  using namespace ControlFlags1Bits;
  using namespace ControlFlags2Bits;
  ProjectSettings p{std::move(base)};
  WindowSettings& w = p.window;
  w.blankError = StopWhenNotBlank.in(f1);
  // Two levels and three reset modes: the settings capture stores a group without a selected item as
  // level 2 and reset mode 3, so those read back as no item.
  w.voltIndex = InterfaceLevel.get(f1) < 2 ? static_cast<int>(InterfaceLevel.get(f1)) : -1;
  // Index 0 when SlowClock is set, 1 otherwise.
  w.speedIndex = SlowClock.in(f0) ? 0 : 1;
  p.blankValueIsZero = BlankIsZero.in(f1);
  w.resetIndex = ResetMode.get(f2) < 3 ? static_cast<int>(ResetMode.get(f2)) : -1;
  w.powerOffAfter = !PowerStaysOn.in(f2);
  w.runAfter = RunAfter.in(f2);
  w.ccx = CcAsI2c.in(f0);
  w.runAndShut = RunAndShut.in(f0);
  w.optionEnabled = OperationMaskBits::ProgramOption.in(chip.OperationMask);
  w.autoDetect = window.AutoDetect != 0;
  // Times are stored in units of 30 or 10: InsertTime30 4 gives 120, VddTime10 5 gives 50.
  w.insertTime = window.InsertTime30 * 30;
  w.removeTime = window.RemoveTime30 * 30;
  w.vddTime = window.VddTime10 * 10;
  w.resetTime = window.ResetTime10 * 10;
  w.maxCount = window.MaxCount;
  w.countLimited = CountSerialBits::CountLimited.in(counts);
  w.serialEnabled = CountSerialBits::SerialNumbers.in(counts);
  w.bigEndian = CountSerialBits::BigEndian.in(counts);
  w.decimalSerial = CountSerialBits::DecimalSerial.in(counts);
  // Written in decimal, whatever the serial format.
  w.gainText = Format("%d", data.Gain);
  // Decimal as a signed 32-bit number: the text must read back through the capture's integer parsing,
  // which takes decimals up to 2^31 - 1 only.
  w.serialText = w.decimalSerial ? Format("%d", static_cast<int32_t>(window.SerialStart))
                                 : Format("0x%0.8x", window.SerialStart);
  // Eight hex digits, zero-padded: 0x1F gives 0x0000001f.
  w.addressText = Format("0x%0.8x", window.SerialAddress);
  // Only the low bit is kept, so the index is 0 or 1.
  w.blankFillIndex = data.BlankFillIndex & 1;
  return p;
}

}  // namespace tarvel
