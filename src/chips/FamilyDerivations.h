// What a chip's name and list position decide within its family: sizes, windows, identification and
// the chip-specific option bytes. Each runs after SelectChip has set what the family's profile holds for
// every chip of the family, and sets only the fields its family names; every other field keeps its value.
#pragma once

#include <cstdint>
#include <span>

#include "chips/ChipSettings.h"

namespace tarvel {

using OptionBytes = std::span<uint8_t>;

void DeriveZ51F(ChipSettings& s, OptionBytes optionData);
void DeriveSc9x(ChipSettings& s, OptionBytes optionData);
void DeriveIte(ChipSettings& s, OptionBytes optionData);
void DeriveAbov(ChipSettings& s, OptionBytes optionData);
void DeriveAnalogix(ChipSettings& s, OptionBytes optionData);
void DeriveKf8(ChipSettings& s, OptionBytes optionData);
void DeriveKf32(ChipSettings& s, OptionBytes optionData);
void DeriveHc8at(ChipSettings& s, OptionBytes optionData);
void DeriveLe(ChipSettings& s, OptionBytes optionData);
void DeriveImotion(ChipSettings& s, OptionBytes optionData);

}  // namespace tarvel
