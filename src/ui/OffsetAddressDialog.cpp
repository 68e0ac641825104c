/*
 * Turns an address the user types into the chip's BIN file offset, measured from the flash start.
 */
#include "ui/OffsetAddressDialog.h"

#include "base/Format.h"
#include "base/Numbers.h"

namespace tarvel {

void OffsetAddressDialog::FormShow() {
  chip_.BinOffset = chip_.FlashStart;
  EditOfsAddr.text = Format("0x%0.8x", chip_.FlashStart);
}

bool OffsetAddressDialog::setControl(std::string_view control, std::string_view value) {
  if (control != EditOfsAddr.name) return false;
  EditOfsAddr.text = value;
  return true;
}

void OffsetAddressDialog::OkClick() {
  const int64_t address = StrToInt(EditOfsAddr.text);
  // Example: FlashStart 0x08000000 and text 0x08001000 give 0x1000.
  chip_.BinOffset = static_cast<uint32_t>(address) - chip_.FlashStart;
}

}  // namespace tarvel
