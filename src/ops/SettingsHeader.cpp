/*
 * Turns the window's settings into chip flags and operation settings, then packs chip, image and
 * settings into the header and the configuration block sent to the units. The builders read only
 * what they are given, so window changes reach the units only after ApplyWindowSettings has run.
 * BuildConfigBlock embeds a header built with a random parameter, adds serial, option and name
 * fields, and seals the block.
 */
#include "ops/SettingsHeader.h"

#include <algorithm>

#include "base/GbkText.h"
#include "base/Numbers.h"
#include "chips/FamilyProfile.h"
#include "link/LinkPacket.h"
#include "ops/SettingsLayout.h"

namespace tarvel {
namespace {

// A text field for the units: GBK, cut to the field at a character boundary, "?" when empty.
void PutText(std::span<uint8_t> field, const std::string& utf8) {
  // Truncation treats any byte of 0x81 or above as the lead of a two-byte character, so no
  // character is cut in half. For example, "ab" plus two such characters in a 5-byte field keeps 4
  // bytes. The rest of the field is zeros.
  std::string text;
  try {
    text = Utf8ToGbk(utf8);
  } catch (const TextConversionError&) {
    // A character GBK cannot show stands as '?'; the rest of the name stays readable.
    for (unsigned char c : utf8) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  if (text.empty()) text.assign(1, '?');
  size_t n = 0;
  while (n < text.size()) {
    const size_t step = static_cast<unsigned char>(text[n]) >= 0x81 ? 2 : 1;
    if (n + step > field.size()) break;
    n += step;
  }
  std::fill(field.begin(), field.end(), 0);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field.begin());
}

}  // namespace

void ApplyWindowSettings(const WindowSettings& w, ChipSettings& chip, MemoryImage& image, OperationSettings& out) {
  // Numbers first, so that a field that is not a number changes nothing.
  const int64_t deviceAddress = StrToInt(w.deviceAddress);
  const int64_t serial = StrToInt(w.serialText);
  const int64_t gain = StrToInt(w.gainText);
  const int64_t serialAddress = StrToInt(w.addressText);

  using namespace ControlFlags0Bits;
  using namespace ControlFlags1Bits;
  using namespace ControlFlags2Bits;
  chip.DeviceAddress = static_cast<uint8_t>(deviceAddress);
  // Only the slow clock, CC-as-I2C and run-and-shut bits are replaced, and the rest stay as the
  // chip had them. Speed index 0 selects the slow clock.
  chip.ControlFlags0 = static_cast<uint8_t>(
      (chip.ControlFlags0 & ~(SlowClock.mask | CcAsI2c.mask | RunAndShut.mask)) |
      SlowClock.flag(w.speedIndex == 0) | CcAsI2c.flag(w.ccx) | RunAndShut.flag(w.runAndShut));
  // Index 0 gives 0, index 1 gives 1, and any other index gives 2.
  const unsigned volt = w.voltIndex == 0 ? 0 : w.voltIndex == 1 ? 1 : 2;
  const FamilyProfile& family = ProfileOf(chip);
  const bool blankError = w.blankError && family.takesBlankErrorChoice;
  // Apart from the family-kept bits, ControlFlags1 is rebuilt. The blank-is-zero bit comes from
  // the chip, not the window.
  chip.ControlFlags1 = static_cast<uint8_t>((chip.ControlFlags1 & ControlFlags1Bits::FamilyKept.mask) |
                                            InterfaceLevel.put(volt) | StopWhenNotBlank.flag(blankError) |
                                            BlankIsZero.flag(chip.BlankValueIsZero));
  chip.ControlFlags2 = static_cast<uint8_t>((chip.ControlFlags2 & ControlFlags2Bits::FamilyKept.mask) |
                                            ResetMode.put(static_cast<unsigned>(w.resetIndex)) |
                                            RunAfter.flag(w.runAfter) | PowerStaysOn.flag(!w.powerOffAfter));
  // A family with its own operation mask ignores the window's EEP and option choices here.
  chip.OperationMask = family.operationMask != 0
                           ? family.operationMask
                           : static_cast<uint8_t>(OperationMaskBits::kFlashSteps |
                                                  OperationMaskBits::ProgramOption.flag(w.optionEnabled) |
                                                  (w.eepEnabled ? OperationMaskBits::kEepSteps : 0));
  chip.ExtraFlags = static_cast<uint8_t>((chip.ExtraFlags & ~ExtraFlagsBits::ProgramOption.mask) |
                                         ExtraFlagsBits::ProgramOption.flag(w.optionEnabled));

  out.AutoDetect = w.autoDetect ? kAutoDetectOn : 0;
  // Times are stored in units of 10 or 30, truncated: vddTime 255 gives 25 and insertTime 100
  // gives 3. The byte cast wraps past 255 units. RunTime is rounded down to a multiple of 10, so
  // 125 gives 120.
  out.VddTime10 = static_cast<uint8_t>(w.vddTime / 10);
  out.ResetTime10 = static_cast<uint8_t>(w.resetTime / 10);
  out.InsertTime30 = static_cast<uint8_t>(w.insertTime / 30);
  out.RemoveTime30 = static_cast<uint8_t>(w.removeTime / 30);
  out.RunTime = w.runTime / 10 * 10;
  out.EepEnabled = w.eepEnabled;
  out.OptionEnabled = w.optionEnabled;
  out.SerialEnabled = w.serialEnabled;
  out.BigEndian = w.bigEndian;
  out.CountLimited = w.countLimited;
  out.HostSerial = w.hostSerial;
  out.MaxCount = static_cast<uint32_t>(w.maxCount);
  // These casts keep only the low bits, so a gain of 70000 is stored as 4464.
  out.Serial = static_cast<uint32_t>(serial);
  out.Gain = static_cast<uint16_t>(gain);
  out.SerialAddress = static_cast<uint32_t>(serialAddress);
  image.UpdateOptionChecksums();
}

// Starts from a zeroed header and fills the laid-out members. It then writes the random byte, the
// parameter, and a boot data size that is non-zero only for families that send boot data.
OperationHeader BuildSettingsHeader(const ChipSettings& chip, const MemoryImage& image, const OperationSettings& op,
                                   RandomSource& random, uint16_t parameter) {
  OperationHeader h{};
  PutMembers(HeaderField::kLayout, h, chip, image, op);
  h[HeaderField::RandomByte.offset] = random.byte();
  WriteLe16(h, HeaderField::Parameter.offset, parameter);
  WriteLe16(h, HeaderField::DriverSize.offset, ProfileOf(chip).sendsBootData ? image.BootDataSize : 0);
  return h;
}

ConfigBlock BuildConfigBlock(const ChipSettings& chip, const MemoryImage& image, const OperationSettings& op,
                             RandomSource& random, const ConfigBlockInput& in) {
  using namespace ConfigField;
  ConfigBlock b{};
  std::copy(kConfigMarker.begin(), kConfigMarker.end(), b.begin() + Marker.offset);
  const OperationHeader h = BuildSettingsHeader(chip, image, op, random, random.word16());
  std::copy(h.begin(), h.end(), b.begin() + Header.offset);
  PutMembers(ConfigField::kLayout, b, chip, image, op);
  b[CountSerialFlags.offset] = static_cast<uint8_t>(CountSerialBits::SerialNumbers.flag(op.SerialEnabled) |
                                                    CountSerialBits::BigEndian.flag(op.BigEndian) |
                                                    CountSerialBits::CountLimited.flag(op.CountLimited));
  b[SerialLength.offset] = kSerialNumberLength;
  // Units number interleaved. For example, Serial 1000, Gain 1 and 4 units give channel 2 a first
  // number of 1002 and a step of 4. The step is cut to 16 bits.
  WriteLe16(b, SerialStep.offset, static_cast<uint16_t>(static_cast<uint32_t>(in.unitCount) * op.Gain));
  WriteLe32(b, FirstSerial.offset, op.Serial + static_cast<uint32_t>(in.channel) * op.Gain);
  WriteLe32(b, FileByteSum.offset, in.fileLoaded ? image.FileByteSum : 0);
  // The option data fills OptionLow with its first bytes and OptionHigh with the bytes that
  // follow.
  std::copy_n(image.OptionData.begin(), OptionLow.width, b.begin() + OptionLow.offset);
  std::copy_n(image.OptionData.begin() + OptionLow.width, OptionHigh.width, b.begin() + OptionHigh.offset);
  PutText(std::span(b).subspan(ChipName.offset, ChipName.width), chip.ChipName);
  PutText(std::span(b).subspan(ObjectFileName.offset, ObjectFileName.width), in.objectFileName);
  // Sealing runs after every field is in place, so any new field must be written before this call.
  SealConfigBlock(b);
  return b;
}

}  // namespace tarvel
