// Settings through a project file and back: what the window had, what the chip settings held, and
// whether the settings header the units get agrees with the configuration block a project stores.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/Format.h"
#include "chips/Catalogue.h"
#include "chips/ChipDialog.h"
#include "ops/SettingsLayout.h"
#include "project/ProjectFile.h"
#include "support/TestFiles.h"

namespace tarvel {

// Google Test finds this overload by argument-dependent lookup in namespace tarvel and uses it to
// print WindowSettings when EXPECT_EQ fails. The five serial flags are streamed back to back with
// no separators, so they appear as one run of digits.
void PrintTo(const WindowSettings& w, std::ostream* os) {
  *os << "volt " << w.voltIndex << ", speed " << w.speedIndex << ", reset " << w.resetIndex << ", ccx "
      << w.ccx << ", runAndShut " << w.runAndShut << ", blankError " << w.blankError << ", eep "
      << w.eepEnabled << ", option " << w.optionEnabled << ", auto " << w.autoDetect << ", powerOffAfter "
      << w.powerOffAfter << ", runAfter " << w.runAfter << ", times " << w.vddTime << "/" << w.resetTime
      << "/" << w.insertTime << "/" << w.removeTime << "/" << w.runTime << ", device " << w.deviceAddress
      << ", serial " << w.serialEnabled << w.bigEndian << w.countLimited << w.hostSerial << w.decimalSerial
      << " " << w.serialText << " gain " << w.gainText << " at " << w.addressText << ", max " << w.maxCount
      << ", fill " << w.blankFillIndex;
}

namespace {

// Flattens the settings into name-to-value pairs so that a failed map comparison shows which field
// differs. If two fields share a name, the later one overwrites the earlier.
std::map<std::string, int64_t> FieldMap(const ChipSettings& c) {
  std::map<std::string, int64_t> m;
  for (const SettingsField& f : SettingsFields(c)) m[f.name] = f.value;
  return m;
}

// What SaveAndLoad hands back. The chip starts from the startup settings, so if no stored chip
// matches the project, the project data is applied over those.
struct Loaded {
  ProjectLoad load;
  ChipSettings chip = StartupChipSettings();
  std::unique_ptr<MemoryImage> image = std::make_unique<MemoryImage>();
  ProjectWindowValues values;
};

// Saves, loads, and takes the project over as the station does: the stored chip's derivation, then the
// project's header and configuration block over it.
Loaded SaveAndLoad(const testing::TempDir& dir, const ChipSettings& chip, const MemoryImage& image,
                   const OperationSettings& op, const ProjectSetup& setup) {
  // A fixed seed makes the random bytes reproducible. The same source feeds both collecting and
  // saving.
  RandomSource random(31);
  const ProjectData d = CollectProjectData(chip, image, op, setup, random);
  // Saving is expected to report nothing, which means an empty result.
  EXPECT_TRUE(SaveProject(dir / "p.pmw", d, random).empty());
  Loaded l;
  l.load = LoadProject(dir / "p.pmw");
  EXPECT_EQ(l.load.Result, kProjectOk);
  // The image is filled for startup before anything is applied, so whatever the project does not
  // set keeps its startup contents.
  l.image->FillForStartup();
  // SelectChip also writes the chip's option bytes into the image. The project data and
  // configuration block that follow overwrite these, and the block comes last so its fields win.
  if (auto entry = FindStoredChip(l.load.Data.ChipName, l.load.Data.VendorIndex))
    SelectChip(l.chip, l.image->OptionData, entry->chip);
  ApplyProjectData(l.load.Data, l.chip, *l.image);
  // The window values come from the block alone, and the test reads them back through
  // SettingsAfterLoad.
  l.values = RestoreFromConfigBlock(l.load.Data.ConfigurationBlock, l.chip, *l.image);
  return l;
}

// The window's settings through a project: they come back as the window showed them, and the units get
// the same configuration block from the loaded project as from the set-up that saved it.
TEST(ProjectSettings, WindowSettingsComeBackAndTheUnitsGetTheSameBlock) {
  // Each case starts from a default WindowSettings. set changes it before saving, and comesBackAs
  // edits a copy of the result into what the load should give.
  struct Case {
    const char* what;
    const char* chip;
    std::function<void(WindowSettings&)> set;
    std::function<void(WindowSettings&)> comesBackAs;  // what differs after the load
  };
  const auto none = [](WindowSettings&) {};
  const Case cases[] = {
      {"defaults", "Z51F6412ARX", none, [](WindowSettings& w) { w.gainText = "1"; }},
      {"every choice on, highest values", "SC95F750x",
       [](WindowSettings& w) {
         // The commas here are comma operators, so each line is a sequence of plain assignments.
         w.voltIndex = 1, w.speedIndex = 0, w.resetIndex = 2;
         w.ccx = w.runAndShut = w.blankError = w.optionEnabled = w.autoDetect = w.runAfter = true;
         w.powerOffAfter = false;
         // The expected values show the removal time coming back as a multiple of 30: 2000 becomes
         // 1980, while 1500 survives unchanged.
         w.vddTime = 2000, w.resetTime = 2000, w.insertTime = 1500, w.removeTime = 2000;
         w.serialEnabled = w.countLimited = true;
         w.bigEndian = false;
         w.maxCount = 999999999;
         w.serialText = "0xFFFFFFFF", w.gainText = "65535", w.addressText = "0xFFFFFFFF";
         w.blankFillIndex = 1;
         w.deviceAddress = "0xFF", w.runTime = 9990, w.hostSerial = true;  // not kept in projects
       },
       [](WindowSettings& w) { w.removeTime = 1980; }},
      {"lowest values, times between their units", "KF8F3132OG",
       [](WindowSettings& w) {
         w.voltIndex = 0;
         // The expectations show truncation to each time's unit. vddTime 15 comes back as 10 and
         // insertTime 545 as 540, while resetTime 10 and removeTime 300 already sit on their units
         // and are unchanged.
         w.vddTime = 15, w.resetTime = 10, w.insertTime = 545, w.removeTime = 300;
         w.maxCount = 0;
         w.serialText = "0", w.gainText = "0", w.addressText = "0x0";
       },
       [](WindowSettings& w) {
         w.vddTime = 10, w.insertTime = 540;
         // Hexadecimal texts come back in eight-digit form, so "0" and "0x0" both return as
         // 0x00000000.
         w.serialText = "0x00000000", w.addressText = "0x00000000";
       }},
      {"no level and no reset mode selected", "SC95F750x",
       [](WindowSettings& w) { w.voltIndex = -1, w.resetIndex = -1, w.eepEnabled = true; },
       [](WindowSettings& w) { w.gainText = "1"; }},
      // No capture stores the decimal display choice, so the number comes back in hexadecimal.
      {"decimal serial number", "Z51F6412ARX",
       [](WindowSettings& w) { w.decimalSerial = true, w.serialEnabled = true, w.serialText = "305419896"; },
       [](WindowSettings& w) { w.decimalSerial = false, w.serialText = "0x12345678", w.gainText = "1"; }},
      {"a family without the blank-error choice", "LE5010AI",
       [](WindowSettings& w) { w.blankError = true, w.speedIndex = 0, w.eepEnabled = true; },
       [](WindowSettings& w) { w.blankError = false, w.gainText = "1"; }},
  };
  // One temporary directory serves every case, so each case saves to and loads from the same
  // p.pmw, overwriting the previous case's project.
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChipSettings chip = StartupChipSettings();
    auto image = std::make_unique<MemoryImage>();
    image->FillForStartup();
    // Selecting the chip sets EepSize, FlashStart and FlashEnd, which the fill loops and checksum
    // updates below rely on.
    SelectChip(chip, image->OptionData, FindChipByName(c.chip)->chip);
    // The flash and EEPROM are filled with distinct patterns, truncated to a byte, so that the
    // checksums are not trivial. The checksums are then recomputed so that the image agrees with
    // its own sums.
    for (size_t i = 0; i < 3000; ++i) image->FlashImage[i] = static_cast<uint8_t>(i * 11 + 3);
    for (size_t i = 0; i < chip.EepSize; ++i) image->EepImage[i] = static_cast<uint8_t>(i * 5 + 1);
    image->UpdateFlashChecksums(chip.FlashStart, chip.FlashEnd);
    image->UpdateEepChecksums(chip.EepSize);
    // An arbitrary marker sum, checked later to arrive unchanged in the rebuilt block.
    image->FileByteSum = 0x00BEEF01;
    WindowSettings w;
    c.set(w);
    OperationSettings op;
    // This turns the window settings into chip, image and operation settings, which is the state a
    // project is collected from.
    ApplyWindowSettings(w, chip, *image, op);
    ProjectSetup setup;
    setup.ObjectFileName = "fw.hex";
    // The blank fill choice reaches the project through the setup rather than through
    // ApplyWindowSettings.
    setup.BlankFillIndex = static_cast<uint8_t>(w.blankFillIndex);
    setup.UnitCount = 3;

    Loaded l = SaveAndLoad(dir, chip, *image, op, setup);
    // What a project does not keep, the window still shows.
    WindowSettings base;
    // These four values are not kept in projects, so they are supplied through base, and
    // SettingsAfterLoad is expected to pass them through.
    base.deviceAddress = w.deviceAddress, base.runTime = w.runTime;
    base.eepEnabled = w.eepEnabled, base.hostSerial = w.hostSerial;
    const ProjectSettings p = SettingsAfterLoad(l.chip, l.values, l.load.Data, base);
    WindowSettings expected = w;
    c.comesBackAs(expected);
    EXPECT_EQ(p.window, expected);
    // This is compared with the chip that saved the project, not with the loaded one.
    EXPECT_EQ(p.blankValueIsZero, chip.BlankValueIsZero);

    // The loaded chip takes the restored blank choice before the block is rebuilt from it.
    l.chip.BlankValueIsZero = p.blankValueIsZero;
    OperationSettings again;
    ApplyWindowSettings(p.window, l.chip, *l.image, again);
    ConfigBlockInput in;
    in.channel = 1;
    in.unitCount = setup.UnitCount;
    in.fileLoaded = true;
    in.objectFileName = setup.ObjectFileName;
    // The two random sources have equal seeds but are separate objects, so both blocks draw the
    // same bytes whichever BuildConfigBlock call the compiler evaluates first.
    RandomSource before(32), after(32);
    EXPECT_EQ(BuildConfigBlock(l.chip, *l.image, again, after, in),
              BuildConfigBlock(chip, *image, op, before, in));
  }
}

// Chip settings and captured values at the edges of their ranges through a project; the configuration
// block restores its own fields and no other; and every copy of a setting in the project agrees with
// the settings header sent to the units.
TEST(ProjectSettings, EdgeValuesComeBackAndEveryCopyAgrees) {
  struct Case {
    const char* what;
    // The value depends only on the field's index in call order. Each result is cut to the width
    // of the field it fills.
    uint32_t (*value)(int field);  // every chip and captured value, cut to its width
    uint16_t flashKB, eepSize;
    bool flags;
  };
  const Case cases[] = {
      {"zeros", [](int) { return 0u; }, 0, 0, false},
      {"all ones", [](int) { return 0xFFFFFFFFu; }, 2048, 0xFFFF, true},
      {"a value of its own in every field",
       [](int f) { return static_cast<uint32_t>(f) * 0x01030507u + 0x11223344u; }, 3, 1500, true},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int n = 0;
    // Each call takes the next index. In the third case, for example, field 0 gets 0x11223344
    // (0x44 as a byte) and field 1 gets 0x1225384B (0x4B as a byte).
    auto v = [&] { return c.value(n++); };
    ChipSettings chip;
    chip.ChipName = "MC96F6432S";
    chip.VendorIndex = 3;
    chip.ChipSelected = true;
    chip.InterfaceMode = static_cast<uint8_t>(v());
    chip.DeviceAddress = static_cast<uint8_t>(v());
    chip.SettingsTag = static_cast<uint8_t>(v());
    chip.FamilyCode = static_cast<uint8_t>(v());
    chip.ChipSubtype = static_cast<uint8_t>(v());
    chip.FamilyByte8 = static_cast<uint8_t>(v());
    chip.FamilyByte9 = static_cast<uint8_t>(v());
    // The flash and EEPROM sizes come from the case rather than from v(), so they stay within
    // chosen values such as 2048 and 0xFFFF.
    chip.FlashSizeKB = c.flashKB;
    chip.FlashUnits = static_cast<uint16_t>(v());
    chip.EepSize = c.eepSize;
    chip.ProjectWord = static_cast<uint16_t>(v());
    chip.FlashStart = v();
    chip.EepStart = v();
    chip.ControlFlags0 = static_cast<uint8_t>(v());
    chip.ControlFlags1 = static_cast<uint8_t>(v());
    chip.ControlFlags2 = static_cast<uint8_t>(v());
    chip.OperationMask = static_cast<uint8_t>(v());
    chip.ExtraFlags = static_cast<uint8_t>(v());
    chip.KfClass = static_cast<uint8_t>(v());
    chip.KfFlags = static_cast<uint8_t>(v());
    chip.PageSize = static_cast<uint16_t>(v());
    chip.ChipId2 = static_cast<uint16_t>(v());
    chip.OptionStart = v();
    chip.ConfigByte0 = static_cast<uint8_t>(v());
    chip.ConfigByte1 = static_cast<uint8_t>(v());
    chip.ChipId = static_cast<uint16_t>(v());
    chip.EraseKey = static_cast<uint8_t>(v());
    chip.ProgTiming1 = static_cast<uint8_t>(v());
    chip.ProgTiming2 = static_cast<uint8_t>(v());
    chip.TopReservedWords = static_cast<uint8_t>(v());
    chip.ClockParam = static_cast<uint16_t>(v());
    chip.OldPassword = v();
    // This runs only after every start and size above has been set. The fields it fills are among
    // those excluded from the comparison below.
    SetWindowEnds(chip);

    auto image = std::make_unique<MemoryImage>();
    image->FillForStartup();
    // All 332 option bytes get case values, and the same 332 bytes are compared after the load.
    for (size_t i = 0; i < 332; ++i) image->OptionData[i] = static_cast<uint8_t>(v());
    image->FlashAcc16 = static_cast<uint16_t>(v());
    image->FlashCrc16 = static_cast<uint16_t>(v());
    image->EepAcc16 = static_cast<uint16_t>(v());
    image->EepCrc16 = static_cast<uint16_t>(v());
    image->OptionAcc16 = static_cast<uint16_t>(v());
    image->OptionCrc16 = static_cast<uint16_t>(v());
    image->FileByteSum = v();

    OperationSettings op;
    op.AutoDetect = static_cast<uint8_t>(v());
    op.VddTime10 = static_cast<uint8_t>(v());
    op.ResetTime10 = static_cast<uint8_t>(v());
    op.InsertTime30 = static_cast<uint8_t>(v());
    op.RemoveTime30 = static_cast<uint8_t>(v());
    // Serial and count limit switch together, with big-endian opposite to them. This is what makes
    // the expected flags byte either 0x41 or 0x04.
    op.SerialEnabled = op.CountLimited = c.flags;
    op.BigEndian = !c.flags;
    op.MaxCount = v();
    op.Serial = v();
    op.Gain = static_cast<uint16_t>(v());
    op.SerialAddress = v();
    ProjectSetup setup;
    setup.ObjectFileName = "image.hex";
    setup.UnitCount = 7;

    Loaded l = SaveAndLoad(dir, chip, *image, op, setup);
    const ProjectData& d = l.load.Data;

    // Every setting back; the device address (the window's) is not in projects and header byte 37 is
    // always sent as 0.
    std::map<std::string, int64_t> expected = FieldMap(chip), got = FieldMap(l.chip);
    expected["Reserved37"] = 0;
    // These fields are removed from both maps, so the comparison covers only settings a project
    // carries.
    for (const char* hostOnly : {"DeviceAddress", "EepFileBase", "EepFileEnd", "ImageOffset", "ReadAddress",
                                 "BinOffset", "BlankValueIsZero", "ChipFlashSizeKB", "OptionEnd"})
      expected.erase(hostOnly), got.erase(hostOnly);
    EXPECT_EQ(got, expected);
    // The six sums are compared as arrays so that one failure shows them all.
    EXPECT_EQ((std::array{l.image->FlashAcc16, l.image->FlashCrc16, l.image->EepAcc16, l.image->EepCrc16,
                          l.image->OptionAcc16, l.image->OptionCrc16}),
              (std::array{image->FlashAcc16, image->FlashCrc16, image->EepAcc16, image->EepCrc16,
                          image->OptionAcc16, image->OptionCrc16}));
    EXPECT_TRUE(
        std::equal(image->OptionData.begin(), image->OptionData.begin() + 332, l.image->OptionData.begin()));
    const ProjectWindowValues& w = l.values;
    EXPECT_EQ((std::array{w.AutoDetect, w.VddTime10, w.ResetTime10, w.InsertTime30, w.RemoveTime30}),
              (std::array{op.AutoDetect, op.VddTime10, op.ResetTime10, op.InsertTime30, op.RemoveTime30}));
    EXPECT_EQ(w.CountSerialFlags, c.flags ? 0x41 : 0x04);
    // The serial length is expected to be 4 whatever the case.
    EXPECT_EQ(w.SerialLength, 4);
    EXPECT_EQ(w.MaxCount, op.MaxCount);
    EXPECT_EQ(w.SerialAddress, op.SerialAddress);
    EXPECT_EQ(w.SerialStart, op.Serial);
    EXPECT_EQ(d.Gain, op.Gain);

    // The block alone restores its own fields and leaves every other one as it was.
    ChipSettings marked;
    // Each marker differs from the others, so a block field restored into the wrong setting shows
    // up as a changed marker.
    marked.DeviceAddress = 0x5A;
    marked.FlashStart = 0x5A5A5A5A, marked.EepStart = 0x5A5A5A5B, marked.OptionStart = 0x5A5A5A5C;
    marked.ImageOffset = 0x5A5A5A5D;
    auto scratch = std::make_unique<MemoryImage>();
    scratch->FileByteSum = 0x5A5A5A5E;
    ChipSettings restored = marked;
    RestoreFromConfigBlock(d.ConfigurationBlock, restored, *scratch);
    const std::map<std::string, int64_t> before = FieldMap(marked), after = FieldMap(restored);
    const std::set<std::string> notInBlock = {
        "DeviceAddress", "FlashStart",      "EepStart",        "OptionStart", "ImageOffset",
        "EepFileBase",   "EepFileEnd",      "ReadAddress",     "BinOffset",   "OptionEnd",
        "VendorIndex",   "ChipFlashSizeKB", "BlankValueIsZero"};
    // Only fields outside the block are checked here. Fields the block holds may change freely.
    for (const auto& [name, value] : after)
      if (notInBlock.count(name)) {
        EXPECT_EQ(value, before.at(name)) << name;
      }
    // Restoring the block must leave the image's file byte sum alone.
    EXPECT_EQ(scratch->FileByteSum, 0x5A5A5A5Eu);

    // The block is stored twice, and holds the header an operation command sends, but for the two
    // values drawn per packet.
    const ProjectConfigBlock& block = d.ConfigurationBlock;
    // The block's first 512 bytes must equal the next 512.
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 512, block.begin() + 512));
    RandomSource random(33);
    // The header is built from the pre-save state with its own seed. Its random byte and parameter
    // range change per packet, so those positions are skipped.
    const OperationHeader h = BuildSettingsHeader(chip, *image, op, random);
    for (size_t i = 0; i < h.size(); ++i) {
      using HeaderField::RandomByte, HeaderField::Parameter;
      const bool perPacket = i == RandomByte.offset || (i >= Parameter.offset && i < Parameter.end());
      if (!perPacket) {
        // The header lies in the block starting at ConfigField::Header.offset, so header byte i
        // sits at that offset plus i.
        EXPECT_EQ(block[ConfigField::Header.offset + i], h[i]) << "header byte " << i;
      }
    }
    // The project's own copies of settings agree with the block's.
    const std::span<const uint8_t> b(block);
    // These read little-endian values at the block position that InConfigBlock gives for a header
    // field.
    auto header16 = [&](const LayoutField& f) { return ReadLe16(b, InConfigBlock(f)); };
    auto header32 = [&](const LayoutField& f) { return ReadLe32(b, InConfigBlock(f)); };
    EXPECT_EQ(d.FlashSizeKB(), header16(HeaderField::FlashSizeKB));
    EXPECT_EQ(d.EepSize, header16(HeaderField::EepSize));
    EXPECT_EQ(d.FlashStart, header32(HeaderField::FlashStart));
    EXPECT_EQ(d.EepStart, header32(HeaderField::EepStart));
    EXPECT_EQ(d.OptionStart, header32(HeaderField::OptionStart));
    EXPECT_EQ((std::array{d.FlashAcc16, d.FlashCrc16, d.EepAcc16, d.EepCrc16, d.OptionAcc16, d.OptionCrc16}),
              (std::array{header16(HeaderField::FlashAcc16), header16(HeaderField::FlashCrc16),
                          header16(HeaderField::EepAcc16), header16(HeaderField::EepCrc16),
                          header16(HeaderField::OptionAcc16), header16(HeaderField::OptionCrc16)}));
    // The block holds a second copy of the flash sum outside the header, and it must match too.
    EXPECT_EQ(ReadLe16(b, ConfigField::FlashAcc16Copy.offset), d.FlashAcc16);
    EXPECT_EQ(d.MaxCount, ReadLe32(b, ConfigField::MaxCount.offset));
    // The serial step is the gain times the unit count, cut to 16 bits. With all ones, 65535 × 7 =
    // 0x6FFF9, which gives 0xFFF9.
    EXPECT_EQ(static_cast<uint16_t>(d.Gain * setup.UnitCount), ReadLe16(b, ConfigField::SerialStep.offset));
    EXPECT_EQ(d.FileByteSum, ReadLe32(b, ConfigField::FileByteSum.offset));
    // The names are read from the block as NUL-terminated strings starting at their field offsets.
    EXPECT_EQ(d.ChipName, std::string(reinterpret_cast<const char*>(&b[ConfigField::ChipName.offset])));
    EXPECT_EQ(d.ObjectFileName,
              std::string(reinterpret_cast<const char*>(&b[ConfigField::ObjectFileName.offset])));
  }
}

}  // namespace
}  // namespace tarvel
