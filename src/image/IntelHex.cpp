/*
 * Reads Intel HEX text line by line through ReadRecordLines, with ParseHexLine decoding each
 * record against the shared RecordReaderState: extended address records update its segment and
 * linear bases, and data records are placed relative to both bases and then stored through
 * StoreRecordData. The state's result collects the flash range, the byte sum, the beyond count and
 * the aborted flag. Writing goes the other way: HexText walks an address range, fills addresses
 * outside the buffer with 0xFF and always finishes with the end record.
 */
#include "image/IntelHex.h"

#include <algorithm>

#include "base/Files.h"
#include "image/Checksums.h"

namespace tarvel {
namespace {

// Reads the two hex digits at `at` and `at + 1`; each caller checks the line's length before
// reaching that far.
uint8_t Pair(std::string_view line, size_t at) { return HexPairValue(line[at], line[at + 1]); }

constexpr char kDigits[] = "0123456789ABCDEF";

// Upper-case digits, high nibble first: 0x3A gives "3A".
void AppendByte(std::string& out, uint8_t b) {
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 15]);
}

// One record: ':' count address type data checksum, CR LF.
void AppendRecord(std::string& out, uint8_t type, uint16_t address, std::span<const uint8_t> data) {
  uint8_t sum = static_cast<uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
  out.push_back(':');
  AppendByte(out, static_cast<uint8_t>(data.size()));
  AppendByte(out, static_cast<uint8_t>(address >> 8));
  AppendByte(out, static_cast<uint8_t>(address));
  AppendByte(out, type);
  for (uint8_t b : data) {
    AppendByte(out, b);
    sum = static_cast<uint8_t>(sum + b);
  }
  // The check byte is the two's complement of the sum of every byte before it. For the end record
  // (count 0, address 0, type 01) the sum is 1 and -1 is 0xFF, giving ":00000001FF".
  AppendByte(out, static_cast<uint8_t>(-sum));
  out += "\r\n";
}

// Addresses below `base` wrap to a huge unsigned index, so they read as 0xFF just like addresses
// past the buffer's end.
uint8_t ByteAt(std::span<const uint8_t> buffer, uint32_t base, uint32_t address) {
  const uint32_t index = address - base;
  return index < buffer.size() ? buffer[index] : 0xFF;
}

}  // namespace

int ParseHexLine(std::string_view line, RecordReaderState& state, const RecordTarget& target,
                 const ReadIssueSink& issues) {
  if (line.empty() || line[0] != ':') return kRecordBadStart;
  if (line.size() < 9) return kRecordTruncated;
  const uint8_t n = Pair(line, 1);
  const uint8_t high = Pair(line, 3);
  const uint8_t low = Pair(line, 5);
  const uint8_t type = Pair(line, 7);
  // Sums the header bytes now; the check byte is added only when the record's end is known.
  uint8_t s = static_cast<uint8_t>(n + high + low + type);
  // A record with a zero count is accepted whatever its type or check byte.
  if (n == 0) return kRecordOk;

  if (type == 0x02 || type == 0x04) {
    // The address field of an extended address record must be 0000.
    if (high != 0 || low != 0) return kRecordBadExtAddress;
    if (line.size() < 15) return kRecordTruncated;
    const uint8_t v1 = Pair(line, 9);
    const uint8_t v2 = Pair(line, 11);
    // For example, type 02 with value 0x1000 sets segmentBase to 0x10000, and type 04 with 0x0800
    // sets linearBase to 0x08000000. The base is set before the checksum is checked, so it stays
    // even when the line fails.
    const uint32_t v = static_cast<uint32_t>(v1) << 8 | v2;
    // Each base stays until the next record of its own type: both apply to later data.
    if (type == 0x02)
      state.segmentBase = v * 16;
    else
      state.linearBase = v * 65536;
    s = static_cast<uint8_t>(s + v1 + v2 + Pair(line, 13));
    return s == 0 ? kRecordOk : kRecordChecksum;
  }
  // These types change nothing, and their check bytes are not verified.
  if (type == 0x01 || type == 0x03 || type == 0x05) return kRecordOk;
  if (type != 0x00) return kRecordUnknownType;

  // The whole record, data and checksum, must be on the line before anything is stored.
  if (line.size() < 9 + 2 * static_cast<size_t>(n) + 2) return kRecordTruncated;
  // Both bases plus the 16-bit field, wrapping at 32 bits: with the bases above, field 0x0020
  // gives 0x08010020.
  const uint32_t a = state.linearBase + state.segmentBase + (static_cast<uint32_t>(high) << 8 | low);
  RecordReadResult& r = state.result;
  // 255 is the largest count a record can hold.
  uint8_t data[255];
  const uint32_t dataSum = DecodeRecordData(line.substr(9), n, data);
  const RecordWindow window = StoreRecordData(target, a, std::span<const uint8_t>(data, n), r.beyond);
  // No checksum is checked here; the issue carries the reader's current line number.
  if (window == RecordWindow::None) {
    if (issues(ReadIssue{ReadIssueKind::AddressInNoWindow, state.line, a, 0, n}) == ReadDecision::Stop)
      r.aborted = true;
    return kRecordNoWindow;  // stays 21 whatever the check byte says
  }
  // Only flash data widens the loaded range; data stored in any window adds to the sum.
  if (window == RecordWindow::Flash) {
    r.lowest = std::min(r.lowest, a);
    // A record that runs past the last address ends the range there rather than wrapping it to the bottom.
    const uint64_t last = std::min<uint64_t>(static_cast<uint64_t>(a) + n - 1, 0xFFFFFFFF);
    r.highest = std::max(r.highest, static_cast<uint32_t>(last));
  }
  r.sum += dataSum;
  // The data is already stored when this check fails.
  s = static_cast<uint8_t>(s + dataSum + Pair(line, 9 + 2 * static_cast<size_t>(n)));
  return s == 0 ? kRecordOk : kRecordChecksum;
}

RecordReadResult ReadHexText(std::string_view text, const RecordTarget& target, const ReadIssueSink& issues) {
  RecordReaderState state;
  ReadRecordLines(
      text, state, issues, [&](std::string_view line) { return ParseHexLine(line, state, target, issues); },
      [](std::string_view line) { return line == ":00000001FF" || line == ":00FFFF0101"; });
  return state.result;
}

RecordReadResult ReadHexFile(const std::filesystem::path& path, const RecordTarget& target,
                             const ReadIssueSink& issues) {
  const std::vector<uint8_t> bytes = ReadRegularFile(path, kObjectFileKind);
  return ReadHexText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), target, issues);
}

std::string HexText(std::span<const uint8_t> buffer, uint32_t base, uint32_t first, uint32_t last) {
  std::string out;
  // Reserves about 11 characters per 4 data bytes, plus room for the end record.
  if (last >= first) out.reserve((static_cast<size_t>(last - first) + 1) * 11 / 4 + 64);
  uint8_t data[32];
  // The 16-bit form has no extended records. The 64-bit `a` cannot wrap, and the `last >= first`
  // test stops an empty range. For 0x0000..0x0023 this gives records at 0x0000 (16 bytes), 0x0010
  // (16) and 0x0020 (4).
  if (last < 0x10000) {
    for (uint64_t a = first; a <= last && last >= first; a += 16) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(16, last - a + 1));
      for (uint32_t i = 0; i < count; ++i) data[i] = ByteAt(buffer, base, static_cast<uint32_t>(a + i));
      AppendRecord(out, 0x00, static_cast<uint16_t>(a), std::span<const uint8_t>(data, count));
    }
  } else if (last >= first) {
    // The 32-bit form starts with the type-04 record of `first`'s upper half. Records start at
    // `first`, not at aligned addresses, and end after 32 bytes or at a 64 KB page end, so no
    // 16-bit address wraps. For 0x1FFF0..0x20005 the output is ext 0001, 16 bytes at FFF0, ext
    // 0002, then 6 bytes at 0000.
    uint16_t upper = static_cast<uint16_t>(first >> 16);
    const uint8_t ext[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
    AppendRecord(out, 0x04, 0, ext);
    uint32_t count = 0;
    uint32_t recordStart = first;
    for (uint64_t a = first; a <= last; ++a) {
      if (count == 0) recordStart = static_cast<uint32_t>(a);
      data[count++] = ByteAt(buffer, base, static_cast<uint32_t>(a));
      const bool pageEnd = (a & 0xFFFF) == 0xFFFF;
      if (count == 32 || pageEnd || a == last) {
        AppendRecord(out, 0x00, static_cast<uint16_t>(recordStart), std::span<const uint8_t>(data, count));
        count = 0;
        // A new 64 KB page gets its extended address record, but not after the very last byte.
        if (pageEnd && a != last) {
          ++upper;
          const uint8_t next[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
          AppendRecord(out, 0x04, 0, next);
        }
      }
    }
  }
  // Always written, so an empty range yields just the end record.
  out += ":00000001FF\r\n";
  return out;
}

void WriteHexFile(const std::filesystem::path& path, std::span<const uint8_t> buffer, uint32_t base,
                  uint32_t first, uint32_t last) {
  WriteFileAtomically(path, HexText(buffer, base, first, last));
}

}  // namespace tarvel
