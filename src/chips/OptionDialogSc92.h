// OptionDialogSc92 (the form TSC92XxOpbForm): the SC9x option-byte dialog for SC92 chips (ChipSubtype 16 and 18). Same bytes and
// bits as the SC95 dialog; the reset pin, LDROM and IAP lists name the SC92 parts' own ranges.
#pragma once

#include "chips/OptionDialogSc95.h"

namespace tarvel {

std::span<const BitField> Sc92Layout();

class OptionDialogSc92 : public OptionDialogSc9x {
 public:
  OptionDialogSc92(ChipSettings& chip, std::span<uint8_t> optionData) : OptionDialogSc9x(chip, optionData, Sc92Layout()) {}
  std::string_view formName() const override { return "TSC92XxOpbForm"; }
};

}  // namespace tarvel
