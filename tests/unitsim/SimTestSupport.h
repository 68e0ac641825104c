// Settings headers, configuration blocks and simulator start-up for the simulator's tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostLink.h"
#include "link/LinkPacket.h"
#include "link/ProtocolValues.h"
#include "support/TestFiles.h"
#include "unitsim/UnitSimulator.h"

namespace tarvel::test {

// The chip and the programming options a settings header describes.
struct ChipSpec {
  // Defaults describe the chip most tests use: 16 KiB of flash, 1024 bytes of EEPROM, chip ids
  // 0x1234 and 0x5678 that later tests expect back in chip-info replies and progress records, and
  // every option flag off.
  uint16_t flashKB = 16;
  uint16_t eepSize = 1024;
  uint32_t flashStart = 0x08000000;
  uint32_t eepStart = 0x08800000;
  bool blankZero = false;
  bool stopWhenNotBlank = false;
  uint8_t mask = 0x17;
  bool autoDetect = false;
  uint16_t chipId = 0x1234;
  uint16_t chipId2 = 0x5678;
};

// Each ChipSpec field goes to a fixed byte offset, with multi-byte fields little-endian, and every
// other byte stays zero. ConfigBlock embeds this same header at offset 4, so moving a field here
// moves it in downloads too.
inline std::array<uint8_t, kSettingsHeaderLength> Header(const ChipSpec& c) {
  std::array<uint8_t, kSettingsHeaderLength> h{};
  h[3] = 0x53;
  // A zero here is what StandaloneWaitsForAutomaticDetection relies on: with autoDetect off, a
  // restarted unit never starts a cycle.
  h[7] = c.autoDetect ? 15 : 0;
  WriteLe16(h, 16, c.flashKB);
  WriteLe16(h, 20, c.eepSize);
  WriteLe32(h, 24, c.flashStart);
  WriteLe32(h, 28, c.eepStart);
  // Both flags share byte 33 as separate bits (0x10 and 0x08), so they can be set together; e.g.
  // only blankZero gives 0x10.
  h[33] = static_cast<uint8_t>((c.blankZero ? 0x10 : 0) | (c.stopWhenNotBlank ? 0x08 : 0));
  h[35] = c.mask;
  WriteLe16(h, 46, c.chipId2);
  WriteLe16(h, 66, c.chipId);
  return h;
}

// Serial-number settings for ConfigBlock; the defaults leave numbering off but still fill every
// serial field of the block.
struct SerialSpec {
  bool enabled = false;
  bool bigEndian = true;
  uint32_t first = 0;
  uint16_t step = 1;
  uint32_t address = 0;
  bool countLimited = false;
  uint32_t maxCount = 0;
};

// Option data bytes 0..331 as a download carries them: byte i is 0x40 + i.
inline uint8_t ConfigOptionByte(size_t i) {
  return static_cast<uint8_t>(0x40 + i);
}

// Fields go in a fixed order: the marker, the settings header at 4, serial settings from 84,
// option bytes in two runs around a six-character name at 240, and the seal last. The damage cases
// in UnitSimTest change single bytes of this block, some of them resealing afterwards.
inline std::array<uint8_t, kConfigBlockLength> ConfigBlock(const ChipSpec& c, const SerialSpec& sn = {}) {
  std::array<uint8_t, kConfigBlockLength> b{};
  std::copy(kConfigMarker.begin(), kConfigMarker.end(), b.begin());
  const auto h = Header(c);
  std::copy(h.begin(), h.end(), b.begin() + 4);
  // Flag bits: 0x01 numbering on, 0x04 big-endian, 0x40 count-limited; the default SerialSpec
  // gives 0x04, because bigEndian defaults to true.
  b[84] = static_cast<uint8_t>((sn.enabled ? 0x01 : 0) | (sn.bigEndian ? 0x04 : 0) |
                               (sn.countLimited ? 0x40 : 0));
  b[85] = 4;
  WriteLe32(b, 86, sn.maxCount);
  WriteLe16(b, 90, sn.step);
  WriteLe32(b, 92, sn.address);
  WriteLe32(b, 96, sn.first);
  // Option bytes 0..127 land at 112..239 and 128..331 at 304..507, so all 332 can be compared one
  // by one with ConfigOptionByte.
  for (size_t i = 0; i < 128; ++i) b[112 + i] = ConfigOptionByte(i);
  std::copy_n("CHIP-A", 6, b.begin() + 240);
  for (size_t i = 0; i < 204; ++i) b[304 + i] = ConfigOptionByte(128 + i);
  // Must run after every write above, since the seal is computed over the block's contents.
  SealConfigBlock(b);
  return b;
}

// A recognisable 4 KiB block for position `kb`.
inline std::array<uint8_t, kDataBlockLength> DataBlockAt(uint16_t kb, uint8_t salt = 0) {
  std::array<uint8_t, kDataBlockLength> d{};
  // Each byte mixes its index, the block position and the salt, so blocks at different positions
  // or salts differ; e.g. byte 0 of the block at kb 4 with salt 0 is 4 × 13 = 52.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>((i * 7 + kb * 13 + salt) ^ (i >> 9));
  return d;
}

// The extra options follow --units and --dir; a bad one makes ParseSimArguments throw UsageError
// before any unit starts.
inline std::unique_ptr<unitsim::UnitSimulator> StartSim(const testing::TempDir& dir, int units,
                                                        std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--units", std::to_string(units), "--dir", dir.path().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return std::make_unique<unitsim::UnitSimulator>(unitsim::ParseSimArguments(args));
}

// Decoded by NextRecord: stage and code from bytes 1 and 2, value and value2 as little-endian
// 16-bit words from bytes 3 and 5.
struct Record {
  uint8_t stage, code;
  uint16_t value, value2;
};

// The unit's next frame as a progress record; a frame that is none fails the test.
inline Record NextRecord(HostLink& host) {
  const Bytes r = host.Next();
  // A failed check still returns an all-zero record, so callers keep comparing fields and report
  // those mismatches too.
  if (r.size() != kProgressRecordLength || r[0] != kProgressRecordMark) {
    ADD_FAILURE() << "not a progress record";
    return {0, 0, 0, 0};
  }
  // All bytes of a record, summed modulo 256, must come to zero.
  uint8_t sum = 0;
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  EXPECT_EQ(sum, 0) << "record sum";
  return {r[1], r[2], ReadLe16(r, 3), ReadLe16(r, 5)};
}

}  // namespace tarvel::test
