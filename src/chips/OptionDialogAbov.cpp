/*
 * Edits the two Abov option bytes L and H through combo lists described by a bit-field table.
 * FormShow decodes the bytes at the page's end into the lists. OkClick encodes the lists into a
 * fresh zeroed pair, then writes it both into OptionData and into the chip's two configuration
 * bytes. The constructor needs a page size that AbovOptionPosition accepts, because it calls
 * value() on the position.
 */
#include "chips/OptionDialogAbov.h"

#include <array>

#include "image/MemoryImage.h"

namespace tarvel {
namespace {

constexpr std::string_view kCrpItems[] = {"0 : Disable Read Protection", "1 : Enable Read Protectionp"};
constexpr std::string_view kCwpItems[] = {"0 : Disable Write Protection ", "1 : Enable Write Protection "};
constexpr std::string_view kProtectionItems[] = {"0 : Disable Protection (Erasable by instruction)",
                                                 "1 : Enable Protection (Not erasable by instruction)"};
constexpr std::string_view kRstpItems[] = {"0 : Disable RESETB pin (P55)", "1 : Enable RESETB pin with a pull-up resistor"};
constexpr std::string_view kSsawpItems[] = {
    "0 0 0: 0.7k Bytes (Address 0100H -03FFH)",  "0 0 1: 1.7k Bytes (Address 0100H -07FFH)",
    "0 1 0: 2.7k Bytes (Address 0100H -0BFFH)",  "0 1 1: 3.7k Bytes (Address 0100H -0FFFH)",
    "1 0 0: 29.7k Bytes (Address 0100H -77FFH)", "1 0 1: 30.7k Bytes (Address 0100H -7BFFH)",
    "1 1 0: 31.2k Bytes (Address 0100H -7DFFH)", "1 1 1: 31.5k Bytes (Address 0100H -7EFFH)"};

// Byte indices into the two-byte pair: 0 is L and 1 is H, matching their order in OptionData.
constexpr uint16_t kL = 0, kH = 1;
// Each list sits at a bit offset and width in one byte; the 3-bit SSAWP list at bit 0 of L has all
// eight of its items.
constexpr BitField kAbovLayout[] = {
    {"ComBoxCRP", "Code Read Protection:   ", kH, 7, 1, kCrpItems},
    {"ComBoxCWP", "Code Write Protection:   ", kH, 6, 1, kCwpItems},
    {"ComBoxVAP", "Vectoe Area Protection:  ", kH, 4, 1, kProtectionItems},
    {"ComBoxRSTP", "Select RESETB Pin:  ", kH, 0, 1, kRstpItems},
    {"ComBoxSAWP", "Specific Area Write Protection:  ", kL, 3, 1, kProtectionItems},
    {"ComBoxSSAWP", "Select Specific Area for Write Protection:  ", kL, 0, 3, kSsawpItems},
};

}  // namespace

std::optional<size_t> AbovOptionPosition(uint16_t pageSize) {
  // Both bytes must fit in OptionData: pageSize 2 puts L at 0 and H at 1, while pageSize 0 or 1
  // gives no position.
  if (pageSize < 2 || pageSize > kOptionDataSize) return std::nullopt;
  return pageSize - 2u;
}

std::span<const BitField> AbovLayout() { return kAbovLayout; }

OptionDialogAbov::OptionDialogAbov(ChipSettings& chip, std::span<uint8_t> optionData)
    : BitFieldForm("Config Abov Chip Options", kAbovLayout, "BitBtn2", "BitBtn1"),
      chip_(chip),
      bytes_(optionData.subspan(AbovOptionPosition(chip.PageSize).value(), 2)) {}

void OptionDialogAbov::FormShow() {
  OptionChanged = false;
  decodeLists(bytes_);
}

void OptionDialogAbov::OkClick() {
  // Bits without a list are written as 0.
  std::array<uint8_t, 2> b{};
  encodeLists(b);
  // Only sets the flag; FormShow clears it, so an all-zero pair leaves it false.
  if (b[kH] != 0 || b[kL] != 0) OptionChanged = true;
  bytes_[kL] = b[kL];
  bytes_[kH] = b[kH];
  chip_.ConfigByte0 = b[kL];
  chip_.ConfigByte1 = b[kH];
}

}  // namespace tarvel
