/*
 * Edits a read range kept between uses: showing fills the controls from it, and OK writes back the
 * parsed start, rounded down to 16 bytes, and the length.
 */
#include "ui/ReadAddressDialog.h"

#include <charconv>

#include "base/Format.h"
#include "base/Numbers.h"

namespace tarvel {

void ReadAddressDialog::FormShow() {
  SpinEditRD.maxValue = familyCode_ != 0 ? 1024 : 256;
  SpinEditRD.value = SpinEditRD.clamp(range_.length);
  EditAddr.text = Format("0x%0.8x", range_.start);
}

bool ReadAddressDialog::setControl(std::string_view control, std::string_view value) {
  if (control == EditAddr.name) {
    EditAddr.text = value;
    return true;
  }
  if (control == SpinEditRD.name) {
    int64_t v = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // Partial or empty text such as "64k" is refused, and the spin edit keeps its value.
    if (ec != std::errc() || p != value.data() + value.size()) return false;
    SpinEditRD.value = SpinEditRD.clamp(v);  // a spin edit keeps its value inside its range
    return true;
  }
  return false;
}

void ReadAddressDialog::OkClick() {
  const int64_t start = StrToInt(EditAddr.text);
  // 0x08000123 becomes 0x08000120.
  range_.start = static_cast<uint32_t>(start) & ~0xFu;
  range_.length = SpinEditRD.value;
}

}  // namespace tarvel
