/*
 * Edits, decodes and reports the KF32 configuration area. The two radio groups use indexes 0..3,
 * which are positions in kKf32Levels and kKf32Modes. FormShow selects them from ConfigByte0 and
 * ConfigByte1. OkClick stores the indexes back into those bytes and writes the chosen level word,
 * its fill bytes and the mode word into OptionData. DecodeKf32Config goes the other way, turning
 * the words in OptionData into the two bytes, and ReportChipOnOptionBytes logs a read-back reply
 * for either ChipON family.
 */
#include "chips/OptionDialogKf32.h"

#include <algorithm>

#include "base/Format.h"
#include "chips/FamilyProfile.h"
#include "chips/OptionDialogChipOn.h"

namespace tarvel {

// Table order is the radio item order and the value kept in ConfigByte0; only entry 1 has a fill
// other than 0xFF.
const std::array<Kf32Level, 4> kKf32Levels = {{
    {"不加密: 0xA5A5_5A5A", 0xA5A55A5A, 0xFF, "不加密！", "没有加密, "},
    {"加密A : 0xF1A5_0E5A 必须先MASE 擦除FLASH，才能解锁读/写操作", 0xF1A50E5A, 0x5A, "加密A！", "加密A, "},
    {"加密C : 0xF4F3_F2F1 必须先MASE 擦除FLASH，才能解锁读/写操作", 0xF4F3F2F1, 0xFF, "加密C！", "加密C, "},
    {"加密D : 0x4321_BCDE 必须先MASE 擦除FLASH，才能解锁读/写操作", 0x4321BCDE, 0xFF, "加密D！", "加密D, "},
}};

// Table order is the radio item order and the value kept in ConfigByte1.
const std::array<Kf32Mode, 4> kKf32Modes = {{
    {"NO_SET : 0xFFFF_FFFF", 0xFFFFFFFF, "NO_SET", "MODE = NO_SET."},
    {"NO_ISP : 0x8765_4321", 0x87654321, " NO_ISP.", "MODE = No_ISP."},
    {"ODMOD  : 0x1234_5678", 0x12345678, " ODMOD.", "MODE = ODMOD."},
    {"ODMOD+NO_ISP : 0x4321_8765", 0x43218765, "ODMOD+NO_ISP.", "MODE = ODMOD+NO_ISP."},
}};

namespace {

constexpr char kDecodedPrefix[] = "芯片模式和加密设置为：";
constexpr char kReportPrefix[] = "Chip %d 加密和模式设置为 ：";
constexpr char kUnknownModeReport[] = "MODE = 0x%0.8x.";

// Little-endian: bytes 5A 5A A5 A5 read as 0xA5A55A5A, the unencrypted word.
uint32_t Word(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutWord(std::span<uint8_t> b, size_t at, uint32_t w) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(w >> (8 * i));
}

// The table entry holding `word`; -1 when none does.
template <class Table>
int FindWord(const Table& table, uint32_t word) {
  // A linear scan that returns the first matching entry.
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i].word == word) return static_cast<int>(i);
  return -1;
}

template <class Table>
std::vector<std::string> Items(const Table& table) {
  std::vector<std::string> items;
  // The radio item texts, in table order.
  for (const auto& e : table) items.emplace_back(e.item);
  return items;
}

// A configuration byte from a project or an older selection may hold anything; outside the table it
// shows the first item, as an unknown word decodes.
int ItemOf(uint8_t configByte) { return configByte < 4 ? configByte : 0; }

}  // namespace

OptionDialogKf32::OptionDialogKf32(ChipSettings& chip, std::span<uint8_t> optionData)
    : OptionDialog(kChipOnCaption),
      RadioGrpEncry("RadioGrpEncry", "加密控制", Items(kKf32Levels), 0),
      RadioGrpCpMod("RadioGrpCpMod", "芯片模式", Items(kKf32Modes), 0),
      chip_(chip),
      option_(optionData) {}

void OptionDialogKf32::FormShow() {
  // Both groups are put back on item 0 with OptionChanged clear, so the setControl calls below
  // count as a change only when a configuration byte is non-zero.
  OptionChanged = false;
  RadioGrpEncry.itemIndex = 0;
  RadioGrpCpMod.itemIndex = 0;
  // Going through setControl rather than setting itemIndex runs the click handler. For example,
  // ConfigByte0 = 2 moves Encry from 0 to 2 and sets OptionChanged.
  setControl(RadioGrpEncry.name, std::to_string(ItemOf(chip_.ConfigByte0)));
  setControl(RadioGrpCpMod.name, std::to_string(ItemOf(chip_.ConfigByte1)));
}

bool OptionDialogKf32::setControl(std::string_view control, std::string_view value) {
  // Only the two groups are known; any other name returns false.
  RadioGroup* group = control == RadioGrpEncry.name ? &RadioGrpEncry : control == RadioGrpCpMod.name ? &RadioGrpCpMod : nullptr;
  if (!group) return false;
  const int item = ListItemFromText(group->items, value);
  if (item < 0) return false;
  // Choosing the current item again is accepted but does not count as a change.
  if (item == group->itemIndex) return true;
  group->itemIndex = item;
  if (group == &RadioGrpEncry)
    RadioGrpEncryClick();
  else
    RadioGrpCpModClick();
  return true;
}

void OptionDialogKf32::OkClick() {
  const Kf32Level& level = kKf32Levels[static_cast<size_t>(RadioGrpEncry.itemIndex)];
  const Kf32Mode& mode = kKf32Modes[static_cast<size_t>(RadioGrpCpMod.itemIndex)];
  chip_.ConfigByte0 = static_cast<uint8_t>(RadioGrpEncry.itemIndex);
  chip_.ConfigByte1 = static_cast<uint8_t>(RadioGrpCpMod.itemIndex);
  // The level word goes at 0..3, four copies of its fill at 1024..1027, and the mode word at
  // 2048..2051. For example, level 1 writes 5A 0E A5 F1 and then 5A 5A 5A 5A.
  PutWord(option_, kKf32EncryptionPosition, level.word);
  std::fill_n(option_.begin() + kKf32FillPosition, 4, level.fill);
  PutWord(option_, kKf32ModePosition, mode.word);
}

std::vector<Control*> OptionDialogKf32::Controls() { return {&RadioGrpEncry, &RadioGrpCpMod, &BitBtnOK, &BitBtnCNL}; }

bool DecodeKf32Config(ChipSettings& chip, std::span<const uint8_t> optionData, InfoLog& log) {
  // A non-KF32 chip, or OptionData shorter than 2052 bytes (the end of the mode word), leaves
  // everything untouched.
  if (FamilyOf(chip) != Family::Kf32 || optionData.size() < kKf32ModePosition + 4) return false;
  // max turns FindWord's -1 into 0, so an unknown word reads as level 0 or mode 0.
  chip.ConfigByte0 = static_cast<uint8_t>(std::max(0, FindWord(kKf32Levels, Word(optionData, kKf32EncryptionPosition))));
  chip.ConfigByte1 = static_cast<uint8_t>(std::max(0, FindWord(kKf32Modes, Word(optionData, kKf32ModePosition))));
  std::string line = kDecodedPrefix;
  line += kKf32Levels[chip.ConfigByte0].decoded;
  line += kKf32Modes[chip.ConfigByte1].decoded;
  log.MainMessage(line);
  return true;
}

void ReportChipOnOptionBytes(const ChipSettings& chip, int channel, std::span<const uint8_t> payload, InfoLog& log) {
  // The reply must be 68 bytes for KF32 and 2 for KF8.
  const bool kf32 = FamilyOf(chip) == Family::Kf32;
  log.Line();
  // The empty line is logged even when the reply turns out to be short.
  if (!OptionReplyComplete(channel, payload, kf32 ? kKf32ReportBytes : kKf8ReportBytes, log)) return;
  if (!kf32) {
    // Byte 1 is printed before byte 0, so a reply of 34 12 shows as 0x1234.
    log.MainMessage(Format("Read Chip %d Option Byte : 0x%0.2x%0.2x.", channel + 1, payload[1], payload[0]));
    return;
  }
  // An unknown level word falls back to level 0, as in DecodeKf32Config, while the mode keeps -1.
  const int level = std::max(0, FindWord(kKf32Levels, Word(payload, 0)));
  // In the reply the mode word sits at offset 64, not at 2048 as in OptionData.
  const uint32_t modeWord = Word(payload, 64);
  const int mode = FindWord(kKf32Modes, modeWord);
  std::string line = Format(kReportPrefix, channel + 1);
  line += kKf32Levels[static_cast<size_t>(level)].reported;
  // A mode word outside the table is shown as it is rather than named as a mode the chip is not in.
  line += mode >= 0 ? std::string(kKf32Modes[static_cast<size_t>(mode)].reported) : Format(kUnknownModeReport, modeWord);
  log.MainMessage(line);
}

}  // namespace tarvel
