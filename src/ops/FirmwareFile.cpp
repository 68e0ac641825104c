/*
 * Reads and writes firmware files. Each file holds a masked marker, an optional version and a
 * 16-bit key word. It then holds the end value and body length, each as two little-endian words
 * XORed with the key, followed by a key table, the scrambled body, a random trailer and a 32-bit
 * byte sum. ParseFirmwareFile checks size, marker, sum, block count and body coverage in that
 * order and returns the descrambled body, or a reason. BuildFirmwareFile packs raw bytes with
 * PackFirmwareImage, scrambles them with the same ApplyKeyTable and writes the sum last, throwing
 * std::invalid_argument on bad input.
 */
#include "ops/FirmwareFile.h"

#include <algorithm>
#include <stdexcept>

#include "base/Files.h"
#include "base/Format.h"

namespace tarvel {
namespace {

constexpr size_t kVersionOffset = 7;
constexpr size_t kKeyWordOffset = 15;
constexpr size_t kEndLowOffset = 17;
constexpr size_t kEndHighOffset = 19;
// The length keeps its high word before its low word, the reverse of the end value's order.
constexpr size_t kLengthHighOffset = 21;
constexpr size_t kLengthLowOffset = 23;
constexpr size_t kKeyTableOffset = 25;
static_assert(kKeyTableOffset + kFirmwareKeyTableSize == kFirmwareBodyOffset);
constexpr size_t kCheckSize = 4;
constexpr size_t kBodyGranule = 16;
constexpr size_t kKeyWordCycle = 2048;
constexpr uint32_t kFirstBlockEnd = 4096;
constexpr uint32_t kBlockEndStep = 1024;
// The smallest valid size is that of a file with an empty body.
constexpr size_t kMinimumFileSize = kFirmwareBodyOffset + kFirmwareTrailerSize + kCheckSize;
constexpr size_t kMaxFirmwareData = kMaxFirmwareBlocks * kFirmwareBlockDataSize;

uint16_t GetWord(std::span<const uint8_t> bytes, size_t offset) {
  // Little-endian: bytes 0x34, 0x12 give 0x1234.
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

void PutWord(std::vector<uint8_t>& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<uint8_t>(value);
  bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t ByteSum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

// Exclusive or undoes itself, so the same pass scrambles and descrambles.
void ApplyKeyTable(std::span<uint8_t> body, std::span<const uint8_t> table) {
  size_t w = 0;
  // Each 4-byte group takes two table bytes and uses each twice; bytes after the last full group
  // are left unchanged.
  for (size_t g = 0; g + 4 <= body.size(); g += 4) {
    // A table position past its end acts as 0, which leaves those body bytes as they are.
    const uint8_t k0 = 2 * w < table.size() ? table[2 * w] : 0;
    const uint8_t k1 = 2 * w + 1 < table.size() ? table[2 * w + 1] : 0;
    body[g] ^= k0;
    body[g + 1] ^= k1;
    body[g + 2] ^= k0;
    body[g + 3] ^= k1;
    // w steps by 2, so group n uses table[4n] and table[4n+1]; group 1 takes table[4] and
    // table[5]. After 1024 groups, or 4096 body bytes, it starts from table[0] again.
    w = (w + 2) % kKeyWordCycle;
  }
}

FirmwareFileResult Invalid(std::string reason) {
  FirmwareFileResult r;
  r.reason = std::move(reason);
  return r;
}

}  // namespace

int64_t FirmwareBlockCount(uint32_t endValue) {
  // Division truncating toward zero, as the host computes it.
  return (static_cast<int64_t>(endValue) - kFirstBlockEnd) / kBlockEndStep + 1;
}

int FirmwareFileResult::blockCount() const {
  // An invalid result reports 0 blocks, whatever endValue holds.
  return valid ? static_cast<int>(FirmwareBlockCount(endValue)) : 0;
}

FirmwareFileResult ParseFirmwareFile(std::span<const uint8_t> file) {
  if (file.size() < kMinimumFileSize) {
    return Invalid(Format("The firmware file is too short: %d bytes, at least %d are needed.", file.size(),
                          kMinimumFileSize));
  }
  for (size_t i = 0; i < kFirmwareMarker.size(); ++i) {
    if (file[i] != (static_cast<uint8_t>(kFirmwareMarker[i]) ^ kFirmwareMarkerMask)) {
      return Invalid("The file does not start with the firmware file marker.");
    }
  }
  const uint16_t key = GetWord(file, kKeyWordOffset);
  // Both halves are unmasked with the same key word and joined low word first.
  const uint32_t endValue = static_cast<uint32_t>(GetWord(file, kEndLowOffset) ^ key) |
                            static_cast<uint32_t>(GetWord(file, kEndHighOffset) ^ key) << 16;
  const uint32_t length = static_cast<uint32_t>(GetWord(file, kLengthLowOffset) ^ key) |
                          static_cast<uint32_t>(GetWord(file, kLengthHighOffset) ^ key) << 16;
  // 64-bit sizes: a crafted length near 4 GiB must not wrap around.
  const uint64_t bodySize = (uint64_t{length} + kBodyGranule - 1) / kBodyGranule * kBodyGranule;
  // The body is the length rounded up to 16: a length of 100 takes 112 bytes, and the file must
  // then be exactly body offset + 112 + trailer + 4 bytes long.
  const uint64_t expected = kFirmwareBodyOffset + bodySize + kFirmwareTrailerSize + kCheckSize;
  if (file.size() < expected) {
    return Invalid(Format("The firmware file ends after %d bytes; its body length of %d bytes needs %d.",
                          file.size(), length, expected));
  }
  // Extra bytes are refused as well, so the check value is always the file's last four bytes.
  if (file.size() > expected) {
    return Invalid(Format("The firmware file has %d bytes after its check value.", file.size() - expected));
  }
  const size_t checkOffset = static_cast<size_t>(expected) - kCheckSize;
  const uint32_t stored = static_cast<uint32_t>(GetWord(file, checkOffset)) |
                          static_cast<uint32_t>(GetWord(file, checkOffset + 2)) << 16;
  // The sum covers every byte before the check: header, table, scrambled body and trailer.
  const uint32_t sum = ByteSum(file.first(checkOffset));
  if (stored != sum) {
    return Invalid(
        Format("The firmware file's check value 0x%0.8x does not match its byte sum 0x%0.8x.", stored, sum));
  }
  const int64_t blocks = FirmwareBlockCount(endValue);
  if (blocks < 1 || blocks > kMaxFirmwareBlocks) {
    return Invalid(Format("The firmware file's end value %d gives %d blocks; 1 to %d can be sent.", endValue,
                          blocks, kMaxFirmwareBlocks));
  }
  // Every block sent must come from the body, never from beyond it.
  const uint64_t needed = static_cast<uint64_t>(blocks) * kFirmwareBlockImageSize;
  // The padding that rounds the body up to 16 counts as body here.
  if (needed > bodySize) {
    return Invalid(
        Format("The firmware file's end value asks for %d blocks (%d bytes) but its body holds %d.", blocks,
               needed, bodySize));
  }

  FirmwareFileResult r;
  r.valid = true;
  r.endValue = endValue;
  // Without a leading 'V' no version is read; with one, the whole field is taken and its trailing
  // NULs dropped.
  if (file[kVersionOffset] == 'V') {
    const auto field = file.subspan(kVersionOffset, kFirmwareVersionSize);
    r.version.assign(field.begin(), field.end());
    // The units' versions are compared byte by byte with a shorter one counting as zeros, so dropping
    // the padding changes no comparison.
    r.version.erase(r.version.find_last_not_of('\0') + 1);
  }
  // The image keeps the rounding padding, which is descrambled with the rest.
  const auto body = file.subspan(kFirmwareBodyOffset, static_cast<size_t>(bodySize));
  r.image.assign(body.begin(), body.end());
  ApplyKeyTable(r.image, file.subspan(kKeyTableOffset, kFirmwareKeyTableSize));
  return r;
}

FirmwareFileResult ReadFirmwareFile(const std::filesystem::path& path) {
  // Problems in the content come back in reason rather than as exceptions.
  return ParseFirmwareFile(ReadRegularFile(path, kFirmwareFileKind));
}

std::vector<uint8_t> PackFirmwareImage(std::span<const uint8_t> rawFirmware) {
  if (rawFirmware.empty()) throw std::invalid_argument("The firmware image is empty.");
  if (rawFirmware.size() > kMaxFirmwareData) {
    throw std::invalid_argument(Format("The firmware image has %d bytes; a firmware file holds at most %d.",
                                       rawFirmware.size(), kMaxFirmwareData));
  }
  // The block count is rounded up, and the zero-filled image pads a partial last block.
  const size_t blocks = (rawFirmware.size() + kFirmwareBlockDataSize - 1) / kFirmwareBlockDataSize;
  std::vector<uint8_t> image(blocks * kFirmwareBlockImageSize, 0);
  // Every 3 raw bytes fill the first three bytes of a 4-byte slot and the fourth stays 0: raw
  // bytes 0 to 5 land at 0, 1, 2, 4, 5, 6.
  for (size_t i = 0; i < rawFirmware.size(); ++i) image[i / 3 * 4 + i % 3] = rawFirmware[i];
  return image;
}

std::vector<uint8_t> BuildFirmwareFile(std::span<const uint8_t> rawFirmware, std::string_view version,
                                       RandomSource& random) {
  // A NUL is refused because parsing strips trailing NULs, so the version would not read back the
  // same.
  if (version.empty() || version[0] != 'V' || version.size() > kFirmwareVersionSize ||
      version.find('\0') != std::string_view::npos) {
    throw std::invalid_argument(
        Format("The version \"%s\" does not start with 'V' or has more than 8 characters.", version));
  }
  const std::vector<uint8_t> image = PackFirmwareImage(rawFirmware);
  const uint32_t blocks = static_cast<uint32_t>(image.size() / kFirmwareBlockImageSize);
  // This is the inverse of FirmwareBlockCount: 3 blocks give 4096 + 2048 = 6144, which parses back
  // to 3.
  const uint32_t endValue = kFirstBlockEnd + kBlockEndStep * (blocks - 1);
  const uint32_t length = static_cast<uint32_t>(image.size());  // whole blocks, so a multiple of 16

  // The buffer is zero-filled, so a short version is padded with NULs that parsing strips again.
  std::vector<uint8_t> file(kFirmwareBodyOffset + image.size() + kFirmwareTrailerSize + kCheckSize, 0);
  for (size_t i = 0; i < kFirmwareMarker.size(); ++i) {
    file[i] = static_cast<uint8_t>(kFirmwareMarker[i]) ^ kFirmwareMarkerMask;
  }
  std::copy(version.begin(), version.end(), file.begin() + kVersionOffset);
  const uint16_t key = random.word16();
  PutWord(file, kKeyWordOffset, key);
  PutWord(file, kEndLowOffset, static_cast<uint16_t>(endValue) ^ key);
  PutWord(file, kEndHighOffset, static_cast<uint16_t>(endValue >> 16) ^ key);
  PutWord(file, kLengthHighOffset, static_cast<uint16_t>(length >> 16) ^ key);
  PutWord(file, kLengthLowOffset, static_cast<uint16_t>(length) ^ key);

  const auto table = std::span(file).subspan(kKeyTableOffset, kFirmwareKeyTableSize);
  random.fill(table);
  const auto body = std::span(file).subspan(kFirmwareBodyOffset, image.size());
  std::copy(image.begin(), image.end(), body.begin());
  // The body is scrambled in place with the stored table; parsing applies the same table to undo
  // it.
  ApplyKeyTable(body, table);
  const size_t trailerOffset = kFirmwareBodyOffset + image.size();
  random.fill(std::span(file).subspan(trailerOffset, kFirmwareTrailerSize));

  const size_t checkOffset = trailerOffset + kFirmwareTrailerSize;
  // The sum is taken only after key, table, scrambled body and trailer are final; changing any of
  // them afterwards would make parsing reject the file.
  const uint32_t sum = ByteSum(std::span(file).first(checkOffset));
  PutWord(file, checkOffset, static_cast<uint16_t>(sum));
  PutWord(file, checkOffset + 2, static_cast<uint16_t>(sum >> 16));
  return file;
}

void WriteFirmwareFile(const std::filesystem::path& path, std::span<const uint8_t> rawFirmware,
                       std::string_view version, RandomSource& random) {
  // The whole file is built before the write is called, so an invalid_argument leaves the path
  // untouched.
  WriteFileAtomically(path, BuildFirmwareFile(rawFirmware, version, random));
}

}  // namespace tarvel
