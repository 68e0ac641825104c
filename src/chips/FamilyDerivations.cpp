/*
 * Fills the chip-dependent fields of a ChipSettings from its ChipName and, for some families,
 * writes default option bytes into the caller's span. Each Derive function reads the name through
 * prefix tests, character tests and ordered name-rule tables kept in the anonymous namespace, then
 * computes sizes, address windows and identification words from them. They run after the family
 * profile's fields are set, and some depend on that: DeriveKf32 keeps the profile's ControlFlags1
 * for KF32F names and divides by the profile's PageSize. Both ChipON derivations end in
 * ChipOnWindows, which needs PageSize set before it runs.
 */
#include "chips/FamilyDerivations.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "chips/FamilyProfile.h"
#include "chips/NameTests.h"

namespace tarvel {
namespace {

// Marks an address window the chip does not have; written to both ends so start and end agree.
constexpr uint32_t kNoWindow = 0xFFFFFFFF;

// ---- SC9x ----------------------------------------------------------------------------------------------

struct Sc9xParams {
  uint8_t ChipSubtype;
  uint16_t ChipId;
  uint8_t EraseKey;
  uint8_t ProgTiming1;
  uint8_t ProgTiming2;
  uint8_t ExtraFlags;
  // The four bytes DeriveSc9x copies to the start of the option data when the chip is confirmed.
  uint8_t option[4];
};

// The SC92 sets carry subtypes 16 and 18, above the 15 that the family profile's option dialog
// choice uses to pick the SC92 dialog over the SC95 one.
constexpr Sc9xParams kSc95Fast = {8, 0xDE8C, 60, 1, 5, 4, {0x5A, 0x96, 0x89, 0x10}};
constexpr Sc9xParams kSc95 = {0, 0xC92F, 80, 2, 9, 0, {0x5A, 0x96, 0x89, 0x10}};
constexpr Sc9xParams kSc92F = {16, 0xDEA8, 80, 0, 0, 4, {0x5A, 0x96, 0x08, 0x32}};
constexpr Sc9xParams kSc92Other = {18, 0xDEA8, 80, 0, 0, 4, {0x5A, 0x96, 0x08, 0x32}};

// SC95 names starting "SC95F867" or with 'B' at position 9 get the fast set, other SC95 names the
// plain one; SC92 names get kSc92F when position 4 holds 'F', otherwise kSc92Other.
const Sc9xParams* Sc9xParamsFor(std::string_view name) {
  if (HasPrefix(name, "SC95")) return (HasPrefix(name, "SC95F867") || CharAt(name, 9) == 'B') ? &kSc95Fast : &kSc95;
  if (HasPrefix(name, "SC92")) return CharAt(name, 4) == 'F' ? &kSc92F : &kSc92Other;
  // With nullptr, DeriveSc9x leaves subtype, identification, timings and option bytes as they
  // were.
  return nullptr;  // not a name of this family's list
}

// EEP sizes in bytes, tried in order with the first matching entry deciding, so reordering changes
// the result for any name several entries match. A name matching none gets 0 in DeriveSc9x, which
// means no EEP window.
const std::vector<NameRule<uint16_t>> kSc9xEepSize = {
    {{"SC95F761xB"}, 6144},
    {{"SC95F751x", "SC95F761x"}, 0},
    {{"SC95F752x"}, 1024},
    {{"SC95F750x", "SC95F757x", "SC95F760x", "SC95F767x", "SC95F776x", "SC95F861xB"}, 6144},
    {{"SC95F851x", "SC95F861x"}, 0},
    {{"SC95F852x", "SC95F873x"}, 1024},
    {{"SC95F857x", "SC95F867x", "SC95F876x"}, 6144},
    {{"SC92F74xxB"}, 128},
    {{"SC92F748x", "SC92F759x"}, 1024},
    {{"SC92F53xx", "SC92F54xx"}, 0},
    {{"SC92F72xx", "SC92F73xx", "SC92F741x", "SC92F743x"}, 128},
    {{"SC92F63xx", "SC92F64xx"}, 0},
    {{"SC92F83xxB", "SC92F84xxB", "SC92F83xx"}, 128},
    {{"SC92F848x", "SC92F859x"}, 1024},
    {{"SC92F84xx", "SC92F854x"}, 128},
    {{"SC92L7", "SC92L8"}, 1024},
};

// ---- Abov ----------------------------------------------------------------------------------------------

const std::vector<NameRule<uint16_t>> kAbovFlashKB = {
    {{"MC96F6332", "MC96F6432", "MC96F6632"}, 32},
    {{"MC96F8316", "MC96F8216"}, 16},
    {{"MC96F8208"}, 8},
    {{"MC96F7416"}, 16},
};

// Identification words by full name including the suffix letter; a name matching none gets 0xEE0B
// in DeriveAbov.
const std::vector<NameRule<uint16_t>> kAbovChipId = {
    {{"MC96F6332S", "MC96F6432S"}, 0xEE02},
    {{"MC96F6632S"}, 0xEE01},
    {{"MC96F8316S", "MC96F8216S"}, 0xEE03},
    {{"MC96F8208S"}, 0xEE04},
    {{"MC96F7416S"}, 0xEE07},
    {{"MC96F6432A"}, 0xEE0A},
};

// Every Abov name not listed here gets ExtraFlags 0.
const std::vector<NameRule<uint8_t>> kAbovExtraFlags = {
    {{"MC96F6432A", "MC96F8316A", "MC96F8216A"}, 4},
};

// ---- KF32 ----------------------------------------------------------------------------------------------

const std::vector<NameRule<uint8_t>> kKf32SubtypeBits = {
    {{"KF32A136", "KF32A146", "KF32A156"}, 0x10},
    {{"KF32A150", "KF32A151", "KF32A152", "KF32A153", "KF32A140", "KF32A141", "KF32A250", "KF32L530",
      "KF32F130", "KF32F330", "KF32F530", "KF32LS500", "KF32LS201", "KF32LS200"},
     0x20},
};

// "KF32A250" has no series word of its own in the table the units were built from; it follows the
// scheme of its A-series siblings (0xA136 for KF32A136, ...).
const std::vector<NameRule<uint16_t>> kKf32ChipId2 = {
    {{"KF32A136"}, 0xA136}, {{"KF32A146"}, 0xA146}, {{"KF32A156"}, 0xA156}, {{"KF32A150"}, 0xA150},
    {{"KF32A151"}, 0xA151}, {{"KF32A152"}, 0xA152}, {{"KF32A153"}, 0xA153}, {{"KF32A140"}, 0xA140},
    {{"KF32A141"}, 0xA141}, {{"KF32A250"}, 0xA250}, {{"KF32L530"}, 0x1530}, {{"KF32F130"}, 0xF130},
    {{"KF32F330"}, 0xF330}, {{"KF32F350"}, 0xF350}, {{"KF32LS200"}, 0x2000}, {{"KF32LS201"}, 0x2201},
    {{"KF32LS500"}, 0x2500},
};

// ---- KF8 -----------------------------------------------------------------------------------------------

uint16_t Kf8A1SizeKB(std::string_view name) {
  // The character at position 7 doubles the size from 'C' (4 KB) to 'G' (64 KB); any other
  // character gives 64 KB.
  return ByChar<uint16_t>(name, 7, {{'C', 4}, {'D', 8}, {'E', 16}, {'F', 32}, {'G', 64}}, 64);
}

// Tries the KF8F and KF8A2 prefixes first, then the KF8A1 character rule, then the KF8L table,
// falling back to 64 KB; a "KF8F4..." name gets 16 KB from the first table.
uint16_t Kf8FlashSizeKB(std::string_view name) {
  static const std::vector<NameRule<uint16_t>> rules = {
      {{"KF8F1"}, 2},  {{"KF8F2"}, 4},  {{"KF8F3"}, 8},  {{"KF8F4"}, 16},
      {{"KF8F5"}, 32}, {{"KF8F6"}, 64}, {{"KF8A2"}, 64},
  };
  static const std::vector<NameRule<uint16_t>> lRules = {
      {{"KF8L10Z", "KF8L12Z", "KF8L121Z"}, 8},
      {{"KF8L15Z"}, 20},
      {{"KF8L20Z"}, 10},
      {{"KF8L22Z", "KF8L23Z"}, 20},
  };
  // An empty result lets the later tests run.
  if (auto kb = FindMatch(name, rules)) return *kb;
  if (HasPrefix(name, "KF8A1")) return Kf8A1SizeKB(name);
  return FirstMatch<uint16_t>(name, lRules, 64);
}

uint16_t Kf8EepSize(std::string_view name) {
  // "KF8F415" and "KF8F315" are compared over six characters, as the units' own tables do; this shadows
  // the 128-byte rule of "KF8F31"/"KF8F41" below, so those chips have no EEP.
  static const std::vector<NameRule<uint16_t>> head = {
      {{"KF8F207", "KF8F102", "KF8F100", "KF8F210", "KF8F212", "KF8F230"}, 256},
      {{{"KF8F415", 6}, {"KF8F315", 6}}, 0},
      {{"KF8F31", "KF8F41"}, 128},
      {{"KF8F423"}, 128},
      {{"KF8F513", "KF8F634"}, 256},
  };
  static const std::vector<NameRule<uint16_t>> tail = {
      {{"KF8L10", "KF8L12"}, 128},
      {{"KF8L15"}, 256},
      {{"KF8L2"}, 256},
  };
  if (auto size = FindMatch(name, head)) return *size;
  // KF8A1 chips with 'F' or 'G' at position 7, the 32 and 64 KB ones by Kf8A1SizeKB, get 256 bytes
  // of EEP; every other KF8A1 chip gets 128.
  if (HasPrefix(name, "KF8A1")) return (CharAt(name, 7) == 'F' || CharAt(name, 7) == 'G') ? 256 : 128;
  // Names left over get 0, no EEP, unless an L-series prefix matches.
  return FirstMatch<uint16_t>(name, tail, 0);
}

// Each prefix has its own table and fallback word: an unlisted "KF8F4..." name gets 0xB400, while
// KF8F1 and KF8F2 names fall through to the last table and get 0xC320 unless listed there.
uint16_t Kf8ChipId(std::string_view name) {
  static const std::vector<NameRule<uint16_t>> a1 = {
      {{"KF8A100ENG"}, 0xA12D}, {{"KF8A100DSD"}, 0xA10D}, {{"KF8A100ETN"}, 0xA128},
      {{"KF8A100DTD"}, 0xA11D}, {{"KF8A100ENP"}, 0xA132}, {{"KF8A100CSD"}, 0xA10C},
      {{"KF8A100EOG"}, 0xA10E}, {{"KF8A100ESB"}, 0xA10E}, {{"KF8A100FNG"}, 0xA501},
      {{"KF8A100FTN"}, 0xA502}, {{"KF8A100FNP"}, 0xA504}, {{"KF8A100GQS"}, 0xA148},
  };
  static const std::vector<NameRule<uint16_t>> l2 = {
      {{"KF8L23Z20"}, 0xA320}, {{"KF8L22Z20"}, 0xA22D}, {{"KF8L20Z04"}, 0xA204}, {{"KF8L20Z08"}, 0xA208},
  };
  static const std::vector<NameRule<uint16_t>> f4 = {
      {{"KF8F4110"}, 0xB410}, {{"KF8F4112"}, 0xB411}, {{"KF8F4120"}, 0xB420}, {{"KF8F4122"}, 0xB412},
      {{"KF8F4130"}, 0xB430}, {{"KF8F4132"}, 0xB432}, {{"KF8F4133"}, 0xB433}, {{"KF8F4142"}, 0xB442},
  };
  static const std::vector<NameRule<uint16_t>> f3 = {
      {{"KF8F3110"}, 0xB310}, {{"KF8F3112"}, 0xB311}, {{"KF8F3120"}, 0xB320},
      {{"KF8F3122"}, 0xB322}, {{"KF8F3130"}, 0xB330}, {{"KF8F3132"}, 0xB332},
  };
  static const std::vector<NameRule<uint16_t>> other = {
      {{"KF8F207"}, 0xF207}, {{"KF8F2020"}, 0xC220}, {{"KF8F2030"}, 0xC230}, {{"KF8F2320M4"}, 0xC324},
  };
  if (HasPrefix(name, "KF8A1")) return FirstMatch<uint16_t>(name, a1, 0xA100);
  if (HasPrefix(name, "KF8A2")) return 0xA200;
  if (HasPrefix(name, "KF8L2")) return FirstMatch<uint16_t>(name, l2, 0xA200);
  if (HasPrefix(name, "KF8L1")) return 0xA150;
  if (HasPrefix(name, "KF8F4")) return FirstMatch<uint16_t>(name, f4, 0xB400);
  if (HasPrefix(name, "KF8F3")) return FirstMatch<uint16_t>(name, f3, 0xB300);
  return FirstMatch<uint16_t>(name, other, 0xC320);
}

// Both ChipON families count their flash in units of 256 pages and keep no window for EEP data files.
void ChipOnWindows(ChipSettings& s) {
  // Example: 64 KB with a 32-byte page gives 64*4/32 = 8. PageSize must be set and nonzero before
  // this call; the arithmetic runs in int, so the product cannot wrap before the division.
  s.FlashUnits = static_cast<uint16_t>(s.FlashSizeKB * 4 / s.PageSize);
  s.EepFileBase = s.EepFileEnd = kNoWindow;
  s.ReadAddress = s.BinOffset = 0;
}

}  // namespace

// The option data is not touched for this family.
void DeriveZ51F(ChipSettings& s, OptionBytes) {
  static const std::vector<NameRule<uint16_t>> flashKB = {{{"Z51F04"}, 4}, {{"Z51F08"}, 8}, {{"Z51F32"}, 32}};
  s.FlashSizeKB = FirstMatch<uint16_t>(s.ChipName, flashKB, 64);
  s.ChipId = 0x0186;
  // Sixteen units per KB: 4 KB gives 64, the 64 KB default gives 1024.
  s.FlashUnits = static_cast<uint16_t>(s.FlashSizeKB * 16);
  s.EepStart = s.EepEnd = 0xFFFF;
}

void DeriveSc9x(ChipSettings& s, OptionBytes optionData) {
  const std::string_view name = s.ChipName;
  if (const Sc9xParams* p = Sc9xParamsFor(name)) {
    s.ChipSubtype = p->ChipSubtype;
    s.ChipId = p->ChipId;
    s.EraseKey = p->EraseKey;
    s.ProgTiming1 = p->ProgTiming1;
    s.ProgTiming2 = p->ProgTiming2;
    s.ExtraFlags = p->ExtraFlags;
    // The span must hold at least four bytes; only its first four are written.
    std::copy(std::begin(p->option), std::end(p->option), optionData.begin());
  }
  // The character at position 6 doubles the size from '2' (4 KB) to '6' (64 KB); anything else
  // gives 128 KB.
  s.FlashSizeKB = ByChar<uint16_t>(name, 6, {{'2', 4}, {'3', 8}, {'4', 16}, {'5', 32}, {'6', 64}}, 128);
  s.EepSize = FirstMatch<uint16_t>(name, kSc9xEepSize, 0);
  // Four units per KB, e.g. 32 KB gives 128.
  s.FlashUnits = static_cast<uint16_t>(s.FlashSizeKB * 4);
  if (s.EepSize != 0) {
    s.EepStart = 1024;
    // The window starts at 1024 and spans EepSize bytes: 1024 bytes give 1024..2047, 6144 give
    // 1024..7167.
    s.EepEnd = static_cast<uint32_t>(s.EepSize) + 1023;
  } else {
    s.EepStart = s.EepEnd = kNoWindow;
  }
}

void DeriveIte(ChipSettings& s, OptionBytes) {
  // Only these exact names are compared; every other ITE name gets 128 KB with subtype 0.
  if (s.ChipName == "IT8851FN-64") {
    s.FlashSizeKB = 64;
    s.ChipSubtype = 0x14;
  } else if (s.ChipName == "IT8851FN-128") {
    s.FlashSizeKB = 128;
    s.ChipSubtype = 0x10;
  } else {
    s.FlashSizeKB = 128;
    s.ChipSubtype = 0x00;
  }
  // 64 KB gives 256 units, 128 KB gives 512.
  s.FlashUnits = static_cast<uint16_t>(s.FlashSizeKB * 4);
  s.EepStart = s.EepEnd = 0xFFFFFF;
}

void DeriveAbov(ChipSettings& s, OptionBytes) {
  const std::string_view name = s.ChipName;
  s.FlashSizeKB = FirstMatch<uint16_t>(name, kAbovFlashKB, 32);
  s.ChipId = FirstMatch<uint16_t>(name, kAbovChipId, 0xEE0B);
  // Flash above 16 KB uses 64-byte pages, otherwise 32; the Abov profile leaves PageSize to this
  // rule.
  s.PageSize = s.FlashSizeKB > 16 ? 64 : 32;
  s.ExtraFlags = FirstMatch<uint8_t>(name, kAbovExtraFlags, 0);
  // Must follow the PageSize assignment: 32 KB gives 128/64 = 2, 16 KB gives 64/32 = 2, 8 KB gives
  // 32/32 = 1.
  s.FlashUnits = static_cast<uint16_t>(s.FlashSizeKB * 4 / s.PageSize);
  s.ReadAddress = s.BinOffset = 0;
  // The option page doubles as the EEP window and the window of EEP data files.
  const uint32_t pageEnd = static_cast<uint32_t>(s.PageSize) - 1;
  // With a 64-byte page all three windows become 0..63.
  s.EepFileBase = 0;
  s.EepFileEnd = pageEnd;
  s.OptionStart = 0;
  s.OptionEnd = pageEnd;
  s.EepStart = 0;
  s.EepEnd = pageEnd;
}

void DeriveAnalogix(ChipSettings& s, OptionBytes) {
  s.FlashSizeKB = 128;
  s.FlashUnits = 256;
  s.EepStart = s.EepEnd = kNoWindow;
}

void DeriveKf8(ChipSettings& s, OptionBytes) {
  const std::string_view name = s.ChipName;
  // The CSD chip alone gets KfClass 0, KfFlags 0x20, ControlFlags2 0x40 and no subtype bit 0x10.
  const bool csd = HasPrefix(name, "KF8A100CSD");
  // Set first and overwritten with kNoWindow below when the chip has no EEP.
  s.EepStart = 0;
  s.OptionStart = kNoWindow;
  s.OptionEnd = kNoWindow;
  // Resetting the subtype clears kKf32SubtypeBit left by an earlier KF32 selection, so FamilyOf
  // reads these settings as KF8.
  s.ChipSubtype = 0;
  s.ChipId2 = 0;
  s.FlashSizeKB = Kf8FlashSizeKB(name);
  s.EepSize = Kf8EepSize(name);
  if (s.EepSize > 0) {
    // 256 bytes of EEP give the window 0..255.
    s.EepEnd = static_cast<uint32_t>(s.EepSize) - 1;
  } else {
    s.EepStart = kNoWindow;
    s.EepEnd = kNoWindow;
  }
  s.ChipId = Kf8ChipId(name);
  // Every KF8 chip except the CSD and the KF8F2 ones gets bit 0x10.
  if (!csd && !HasPrefix(name, "KF8F2")) s.ChipSubtype |= 0x10;

  static const std::vector<NameRule<uint8_t>> kfClass = {
      {{"KF8A100CSD"}, 0},
      {{"KF8F3132OG", "KF8A100DTD", "KF8F3130", "KF8F3132", "KF8F4132"}, 3},
  };
  // First match decides: 0 for the CSD, 3 for the listed chips, 1 for the rest.
  s.KfClass = FirstMatch<uint8_t>(name, kfClass, 1);
  // These chips reserve 6 words at the top of flash, all others 8.
  const bool small = csd || HasPrefix(name, "KF8F20") || HasPrefix(name, "KF8F23");
  s.TopReservedWords = small ? 6 : 8;
  s.KfFlags = csd ? 0x20 : small ? 0x10 : 0;
  // The class picks page size and clock parameter; "KF8F4132" is class 3, so 64-byte pages, and
  // with 16 KB flash ChipOnWindows gives 16*4/64 = 1 unit.
  switch (s.KfClass) {
    case 0:
      s.PageSize = 8;
      s.ClockParam = 4500;
      break;
    case 3:
      s.PageSize = 64;
      s.ClockParam = 5800;
      break;
    default:
      s.PageSize = 32;
      s.ClockParam = 2200;
      break;
  }
  s.ControlFlags2 = csd ? 0x40 : 0;
  // Must come after the switch because it divides by PageSize.
  ChipOnWindows(s);
}

void DeriveKf32(ChipSettings& s, OptionBytes optionData) {
  const std::string_view name = s.ChipName;
  // LS names have a two-letter series, which moves the size letter and the package code one
  // position right.
  const bool ls = HasPrefix(name, "KF32LS");
  s.EepSize = 1024;
  s.EepStart = 0x0C001C00;
  s.EepEnd = 0x0C001FFF;
  s.OptionStart = 0x0C001000;
  s.OptionEnd = 0x0C001BFF;
  // The span must hold at least four bytes.
  optionData[0] = 0x5A;
  optionData[1] = 0x5A;
  optionData[2] = 0xA5;
  optionData[3] = 0xA5;
  // Size letter: 'G' 64 KB, 'I' 128, 'K' 256, anything else 512.
  s.FlashSizeKB = ByChar<uint16_t>(name, ls ? 9 : 8, {{'G', 64}, {'I', 128}, {'K', 256}}, 512);

  if (HasPrefix(name, "KF32F")) {
    // keeps the family's 0x81
  } else if (HasPrefix(name, "KF32L")) {  // also "KF32LS"
    s.ControlFlags1 = 0x80;
  } else if (HasPrefix(name, "KF32A")) {
    // KF32A chips with '6' at position 7 get 0x81, others 0x80; names with none of these prefixes
    // keep the profile's value.
    s.ControlFlags1 = CharAt(name, 7) == '6' ? 0x81 : 0x80;
  }

  // kKf32SubtypeBit is always set, which FamilyOf uses to map these vendor-5 settings to KF32;
  // KF32A136 gives 0x80 | 0x10 = 0x90.
  s.ChipSubtype = static_cast<uint8_t>(kKf32SubtypeBit | FirstMatch<uint8_t>(name, kKf32SubtypeBits, 0));
  // Unlisted names keep whatever ChipId2 already held.
  s.ChipId2 = FirstMatch<uint16_t>(name, kKf32ChipId2, s.ChipId2);

  // Any size other than 64, 128 or 256 KB uses 0xE000.
  const uint16_t base = s.FlashSizeKB == 64    ? 0x8000
                        : s.FlashSizeKB == 128 ? 0xA000
                        : s.FlashSizeKB == 256 ? 0xC000
                                               : 0xE000;
  // The two package characters follow the size letter.
  const size_t p = ls ? 10 : 9;
  const char pkg[3] = {CharAt(name, p), CharAt(name, p + 1), '\0'};
  const std::string_view pair(pkg, 2);
  // 128 KB with "NS" gives 0xA000 | 0xB2 = 0xA0B2; "QW" gives 0xE103 whatever the size; an
  // unlisted pair leaves the base alone.
  if (pair == "QW")
    s.ChipId = 0xE103;
  else if (pair == "NP")
    s.ChipId = base | 0x92;
  else if (pair == "NS")
    s.ChipId = base | 0xB2;
  else if (pair == "QS")
    s.ChipId = base | 0xB3;
  else if (pair == "QT")
    s.ChipId = base | 0xD3;
  else if (pair == "QV")
    s.ChipId = base | 0xF3;
  else
    s.ChipId = base;
  s.TopReservedWords = 0;
  s.ClockParam = 4200;
  // PageSize is not set here, so this uses the profile's 1024: 512 KB gives 512*4/1024 = 2 units.
  ChipOnWindows(s);
}

// Writes bytes 48 and 63, so the option span must hold at least 64 bytes.
void DeriveHc8at(ChipSettings& s, OptionBytes optionData) {
  s.OldPassword = 0;
  optionData[48] = 0x01;
  optionData[63] = 0xFF;
  s.FlashSizeKB = 32;
  s.FlashUnits = 128;
  s.EepStart = s.EepEnd = kNoWindow;
}

void DeriveLe(ChipSettings& s, OptionBytes) {
  s.ChipSubtype = 0;
  // Only these two exact names get 1024 KB, giving 4096 units; every other LE name gets 512 KB and
  // 2048.
  s.FlashSizeKB = (s.ChipName == "LE5010AIE" || s.ChipName == "LE5010BIE") ? 1024 : 512;
  s.FlashUnits = static_cast<uint16_t>(s.FlashSizeKB * 4);
  s.EepStart = s.EepEnd = 0xFFFFFF;
}

void DeriveImotion(ChipSettings& s, OptionBytes) {
  s.ChipSubtype = 0;
  s.FlashSizeKB = 256;
  s.FlashUnits = 1024;
  s.EepStart = s.EepEnd = 0xFFFFFF;
}

}  // namespace tarvel
