// The places of the settings in the header and the configuration block, checked against offsets written
// out here by hand: units in the field and stored project files rely on every one of them, and a
// round trip through the shared layout cannot notice a place that moved on both sides.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "link/LinkPacket.h"
#include "ops/SettingsHeader.h"

namespace tarvel {
namespace {

// The three inputs that BuildSettingsHeader and BuildConfigBlock read.
struct Settings {
  ChipSettings chip;
  std::unique_ptr<MemoryImage> image = std::make_unique<MemoryImage>();
  OperationSettings op;
};

// Every field a value of its own, no byte of it zero.
Settings Distinct(uint8_t vendor) {
  // The leading hex digits of many wider values repeat the decimal offset the header table expects
  // them at, such as 0x1610 at 16 and 0x742E2F30 at 74, so a field found at the wrong place stands
  // out in a failure.
  Settings s;
  ChipSettings& c = s.chip;
  c.ChipName = "KF8F3132OG";
  c.VendorIndex = vendor;
  c.InterfaceMode = 0xA1;
  c.DeviceAddress = 0xA2;
  c.SettingsTag = 0x53;
  c.FamilyCode = 0xA4;
  c.ChipSubtype = 0x25;  // bit 7 clear: vendor 5 stays the KF8 family
  c.FamilyByte8 = 0xA8;
  c.FamilyByte9 = 0xA9;
  c.FlashSizeKB = 0x1610;
  c.FlashUnits = 0x1812;
  c.EepSize = 0x2014;
  c.ProjectWord = 0x2216;
  c.FlashStart = 0x24181A1B;
  c.EepStart = 0x281C1D1E;
  c.ControlFlags0 = 0xB2;
  c.ControlFlags1 = 0xB3;
  c.ControlFlags2 = 0xB4;
  c.OperationMask = 0xB5;
  c.ExtraFlags = 0xB6;
  c.Reserved37 = 0xB7;  // never sent
  c.KfClass = 0xB8;
  c.KfFlags = 0xB9;
  c.PageSize = 0x4420;
  c.ChipId2 = 0x4622;
  c.OptionStart = 0x60242526;
  c.ConfigByte0 = 0xC4;
  c.ConfigByte1 = 0xC5;
  c.ChipId = 0x6628;
  c.EraseKey = 0xC8;
  c.ProgTiming1 = 0xC9;
  c.ProgTiming2 = 0xCA;
  c.TopReservedWords = 0xCB;
  c.ClockParam = 0x722C;
  c.OldPassword = 0x742E2F30;

  MemoryImage& m = *s.image;
  m.FlashCrc16 = 0x4831;
  m.FlashAcc16 = 0x5032;
  m.EepCrc16 = 0x5233;
  m.EepAcc16 = 0x5434;
  m.OptionCrc16 = 0x5635;
  m.OptionAcc16 = 0x5836;
  m.BootDataSize = 0x7837;
  m.FileByteSum = 0x66384142;
  // Neighbouring option bytes differ by 7, so a copy shifted by one byte does not compare equal.
  for (size_t i = 0; i < m.OptionData.size(); ++i) m.OptionData[i] = static_cast<uint8_t>(i * 7 + 1);

  OperationSettings& o = s.op;
  o.AutoDetect = 15;
  o.VddTime10 = 0xD0;
  o.ResetTime10 = 0xD1;
  o.InsertTime30 = 0xD2;
  o.RemoveTime30 = 0xD3;
  o.MaxCount = 0x86434445;
  o.Serial = 0x96474849;
  o.Gain = 0x0102;
  o.SerialAddress = 0x924A4B4C;
  return s;
}

// Reads width bytes from offset at as a little-endian number; width must be at most 4 for the
// 32-bit result.
uint32_t Le(std::span<const uint8_t> b, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}

// One expected field: its byte offset, its width in bytes and its value.
struct Place {
  size_t at, width;
  uint32_t value;
};

TEST(SettingsHeader, EveryFieldLiesAtItsPlace) {
  // Vendor 7 sends a boot-loader driver after the flash and names its size; the others send 0.
  for (const uint8_t vendor : {uint8_t{0}, uint8_t{5}, uint8_t{7}}) {
    SCOPED_TRACE("vendor " + std::to_string(vendor));
    const Settings s = Distinct(vendor);
    // Both sources share seed 21, so same replays the builder's draws, and the byte at offset 6
    // must be the builder's first draw.
    RandomSource random(21), same(21);
    // 0x0B0A is the parameter word and is expected at offset 10.
    const OperationHeader h = BuildSettingsHeader(s.chip, *s.image, s.op, random, 0x0B0A);
    // Offsets 0, 12 and 37 hold zero whatever the settings contain, and offset 78 carries
    // BootDataSize only for vendor 7.
    const Place places[] = {
        {0, 1, 0},
        {1, 1, 0xA1},
        {2, 1, 0xA2},
        {3, 1, 0x53},
        {4, 1, 0xA4},
        {5, 1, 0x25},
        {6, 1, same.byte()},
        {7, 1, 15},
        {8, 1, 0xA8},
        {9, 1, 0xA9},
        {10, 2, 0x0B0A},
        {12, 4, 0},
        {16, 2, 0x1610},
        {18, 2, 0x1812},
        {20, 2, 0x2014},
        {22, 2, 0x2216},
        {24, 4, 0x24181A1B},
        {28, 4, 0x281C1D1E},
        {32, 1, 0xB2},
        {33, 1, 0xB3},
        {34, 1, 0xB4},
        {35, 1, 0xB5},
        {36, 1, 0xB6},
        {37, 1, 0},
        {38, 1, 0xB8},
        {39, 1, 0xB9},
        {40, 1, 0xD0},
        {41, 1, 0xD1},
        {42, 1, 0xD2},
        {43, 1, 0xD3},
        {44, 2, 0x4420},
        {46, 2, 0x4622},
        {48, 2, 0x4831},
        {50, 2, 0x5032},
        {52, 2, 0x5233},
        {54, 2, 0x5434},
        {56, 2, 0x5635},
        {58, 2, 0x5836},
        {60, 4, 0x60242526},
        {64, 1, 0xC4},
        {65, 1, 0xC5},
        {66, 2, 0x6628},
        {68, 1, 0xC8},
        {69, 1, 0xC9},
        {70, 1, 0xCA},
        {71, 1, 0xCB},
        {72, 2, 0x722C},
        {74, 4, 0x742E2F30},
        {78, 2, vendor == 7 ? 0x7837u : 0u},
    };
    size_t next = 0;
    for (const Place& p : places) {
      // Each entry must start where the last one ended, so a gap or overlap in the table stops the
      // check.
      ASSERT_EQ(p.at, next) << "the table above covers every byte";
      EXPECT_EQ(Le(h, p.at, p.width), p.value) << "header offset " << p.at;
      next = p.at + p.width;
    }
    // The last entry ends at 80, which must be the header's whole size.
    EXPECT_EQ(next, h.size());
  }
}

TEST(ConfigBlock, EveryFieldLiesAtItsPlace) {
  struct Case {
    int channel, unitCount;
    bool fileLoaded, serialNumbers, bigEndian, countLimited;
    uint16_t gain;
    uint32_t serial;
    uint8_t flags;
    uint16_t step;
    uint32_t first;
  };
  // The flags byte sets 0x01 for serial numbers, 0x04 for big-endian and 0x40 for a count limit,
  // giving 0x05, 0x41 and 0x44 below. The step is gain times unit count, and the first number is
  // serial plus gain times channel.
  const Case cases[] = {
      {0, 1, true, true, true, false, 1, 0x12345678, 0x05, 1, 0x12345678},
      {3, 4, true, true, false, true, 0, 0, 0x41, 0, 0},
      // The step keeps its low 16 bits and the first number wraps at 2^32.
      {9, 10, false, false, false, false, 0xFFFF, 0xFFFFFFF0, 0x00, 0xFFF6, 0x0008FFE7},
      {1, 2, false, false, true, true, 0x8000, 0x7FFFFFFF, 0x44, 0x0000, 0x80007FFF},
  };
  // Worked for channel 9: the step 0xFFFF × 10 = 0x9FFF6 keeps 0xFFF6, and 0xFFFFFFF0 + 0xFFFF × 9
  // = 0x10008FFE7 keeps 0x0008FFE7. For channel 1, 0x8000 × 2 = 0x10000 leaves a step of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel));
    Settings s = Distinct(0);
    s.op.Gain = c.gain;
    s.op.Serial = c.serial;
    s.op.SerialEnabled = c.serialNumbers;
    s.op.BigEndian = c.bigEndian;
    s.op.CountLimited = c.countLimited;
    ConfigBlockInput in;
    in.channel = c.channel;
    in.unitCount = c.unitCount;
    in.fileLoaded = c.fileLoaded;
    in.objectFileName = "fw_v2.hex";
    // Seed 22 on both: the block draws its parameter word first and the header's byte after it,
    // and same replays that order.
    RandomSource random(22), same(22);
    const ConfigBlock b = BuildConfigBlock(s.chip, *s.image, s.op, random, in);

    // The block opens with a four-character magic, followed by the 80-byte header.
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZWLP");
    // The header of an operation command, with a random word as its parameter.
    const uint16_t parameter = same.word16();
    const OperationHeader h = BuildSettingsHeader(s.chip, *s.image, s.op, same, parameter);
    EXPECT_TRUE(std::equal(h.begin(), h.end(), b.begin() + 4));
    // Header offset 10 sits at block offset 14.
    EXPECT_EQ(Le(b, 4 + 10, 2), parameter);

    // After the header, from offset 84, come the flags, the value 4, MaxCount, the step,
    // SerialAddress, the first number, FlashAcc16, and FileByteSum only when a file is loaded;
    // offsets 106 to 111 stay zero.
    const Place places[] = {
        {84, 1, c.flags},    {85, 1, 4},       {86, 4, 0x86434445}, {90, 2, c.step},
        {92, 4, 0x924A4B4C}, {96, 4, c.first}, {100, 2, 0x5032},    {102, 4, c.fileLoaded ? 0x66384142u : 0u},
        {106, 4, 0},         {110, 2, 0},
    };
    for (const Place& p : places) EXPECT_EQ(Le(b, p.at, p.width), p.value) << "block offset " << p.at;
    // The option data is split: its first 128 bytes sit at 112 and the next 204 at 304, 332 in
    // all, with the chip name and object file name between the two parts.
    EXPECT_TRUE(std::equal(b.begin() + 112, b.begin() + 240, s.image->OptionData.begin()));
    EXPECT_TRUE(std::equal(b.begin() + 304, b.begin() + 508, s.image->OptionData.begin() + 128));
    // The chip name takes 16 bytes and the object file name 48, both padded with zero bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[240]), 16),
              std::string("KF8F3132OG", 10) + std::string(6, '\0'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[256]), 48), "fw_v2.hex" + std::string(39, '\0'));
    // The built block must pass the block's own soundness check.
    EXPECT_TRUE(ConfigBlockSound(b));
  }
}

// The window's choices in the flag bytes, over family bits that must stay as the family set them.
TEST(ApplyWindowSettings, ChoicesLandOnTheirBits) {
  struct Case {
    const char* what;
    uint8_t vendor;
    int speed, volt, reset;
    bool ccx, runAndShut, blankError, blankZero, runAfter, powerOffAfter, option, eep;
    uint8_t f0, f1, f2, mask, extra;
  };
  // An unselected item (-1) and an item past the end of the list (5, 4) give the same
  // ControlFlags1 here, 0x82.
  const Case cases[] = {
      {"all off", 0, 1, 0, 0, false, false, false, false, false, true, false, false, 0x8F, 0x80, 0x78, 0x17,
       0xFD},
      {"all on", 0, 0, 1, 2, true, true, true, true, true, false, true, true, 0xFF, 0x99, 0xFE, 0x7F, 0xFF},
      {"no items", 0, 1, -1, -1, false, false, false, false, false, true, false, true, 0x8F, 0x82, 0x7B, 0x3F,
       0xFD},
      {"item out of range", 0, 1, 5, 4, false, false, false, false, false, true, true, false, 0x8F, 0x82,
       0x78, 0x57, 0xFF},
      // A family that runs fixed steps and takes no blank-error choice.
      {"vendor 7", 7, 0, 0, 1, false, false, true, false, false, true, true, true, 0x9F, 0x80, 0x79, 0x06,
       0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChipSettings chip;
    chip.VendorIndex = c.vendor;
    // The chip starts with every flag set except a few bits, so both the bits a choice clears and
    // the bits it must keep show up; with every choice off, ControlFlags1 falls from 0xE7 to 0x80.
    chip.ControlFlags0 = 0x8F;
    chip.ControlFlags1 = 0xE7;
    chip.ControlFlags2 = 0xFF;
    chip.ExtraFlags = 0xFF;
    // The blank-zero choice comes from the chip, not the window, so it is set on the chip before
    // applying.
    chip.BlankValueIsZero = c.blankZero;
    WindowSettings w;
    w.speedIndex = c.speed;
    w.voltIndex = c.volt;
    w.resetIndex = c.reset;
    w.ccx = c.ccx;
    w.runAndShut = c.runAndShut;
    w.blankError = c.blankError;
    w.runAfter = c.runAfter;
    w.powerOffAfter = c.powerOffAfter;
    w.optionEnabled = c.option;
    w.eepEnabled = c.eep;
    auto image = std::make_unique<MemoryImage>();
    OperationSettings op;
    // Writes the window choices into the chip flags, the image and op; only the chip flags are
    // checked here.
    ApplyWindowSettings(w, chip, *image, op);
    EXPECT_EQ(chip.ControlFlags0, c.f0);
    EXPECT_EQ(chip.ControlFlags1, c.f1);
    EXPECT_EQ(chip.ControlFlags2, c.f2);
    EXPECT_EQ(chip.OperationMask, c.mask);
    EXPECT_EQ(chip.ExtraFlags, c.extra);
  }
}

}  // namespace
}  // namespace tarvel
