// SHA-256 (FIPS 180-4), for naming the exact bytes of a file in the production records.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tarvel {

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
// The digest as 64 lower-case hex digits.
std::string Sha256Hex(std::span<const uint8_t> data);

}  // namespace tarvel
