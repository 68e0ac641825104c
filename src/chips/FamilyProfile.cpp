/*
 * Holds the table of family profiles, one constant FamilyProfile per Family in enum order, and
 * answers which profile applies to a settings record or a catalogue entry. A lookup goes from the
 * vendor byte to the first profile naming that vendor, splits the ChipON vendor into KF8 or KF32,
 * then indexes the table by the family's enum value. Compile-time checks keep each entry at its
 * enum position and make every vendor below kVendorCount reach some family. Each profile's
 * deriveChip points into FamilyDerivations, and its optionDialog lambda builds the family's option
 * dialog over the caller's settings and option data.
 */
#include "chips/FamilyProfile.h"

#include <array>
#include <string_view>

#include "chips/FamilyDerivations.h"
#include "chips/OptionDialogAbov.h"
#include "chips/OptionDialogChipOn.h"
#include "chips/OptionDialogHc8at.h"
#include "chips/OptionDialogKf32.h"
#include "chips/OptionDialogSc92.h"
#include "chips/OptionDialogSc95.h"
#include "chips/OptionDialogZ51f.h"

namespace tarvel {
namespace {

using Dialog = std::unique_ptr<OptionDialog>;
using Payload = std::span<const uint8_t>;

// Fields alternate description and pattern, separated by '|', with ';' between patterns inside one
// field.
constexpr const char* kObjectFileFilter =
    "All Files (*.*)|*.*|All Data Files (*.Bin,*.hex,*.s19)|*.Bin;.hex;*.s19;*.mot|All SoC Project "
    "Files(*.socprj)|*.socprj|All Hex/Binary Files (*.Hex,*.S1*,*.Bin,*.socprj)|*.Hex;*.S1*;*.Bin;*.socprj|All "
    "ELF Files(*.elf)|*.elf";
// Only the iMotion profile uses this filter, alongside its sectioned-firmware load.
constexpr const char* kSectionedFirmwareFilter = "All Files (*.*)|*.*|All iMotion Files (*.ldf)|*.ldf";

// Adapts ReportOptionPage64 to the reportOptionBytes signature, which also passes the settings
// this report does not need.
void ReportPage64(const ChipSettings&, int channel, Payload payload, InfoLog& log) {
  ReportOptionPage64(channel, payload, log);
}

// C++ requires designated initializers in the member order of FamilyProfile; omitted members take
// the struct defaults, so ITE, LE and iMotion keep their option data (kKeepsOptionData) and Abov
// and KF8 leave pageSize 0 for their derivations to set. KF8 and KF32 share vendor 5 and family
// code 0x04 and are told apart only by FamilyOf.
constexpr std::array<FamilyProfile, kFamilyCount> kProfiles = {{
    {.family = Family::Z51F,
     .vendor = 0,
     .familyCode = 0x00,
     .controlFlags1 = 0x01,
     .blankIsZero = true,
     .pageSize = 64,
     .optionFill = 0x00,
     .deriveChip = DeriveZ51F,
     .controls = {.optionPage = true, .optionPageCaption = "Option Data", .blankItem = 0},
     .mainFileFilter = kObjectFileFilter,
     .listedOptionRows = FamilyProfile::kPageRows,
     .optionDialog = [](ChipSettings& chip, std::span<uint8_t> option) -> Dialog {
       // Captureless lambdas convert to the plain function pointer optionDialog holds.
       return std::make_unique<OptionDialogZ51f>(chip, option);
     },
     .optionReportBytes = kOptionPage64ReportBytes,
     .reportOptionBytes = ReportPage64},
    {.family = Family::Sc9x,
     .vendor = 1,
     .familyCode = 0x20,
     .interfaceMode = 2,
     .controlFlags1 = 0x81,
     .controlFlags2 = 0x40,
     .blankIsZero = true,
     .pageSize = 128,
     .optionFill = 0x00,
     .deriveChip = DeriveSc9x,
     .controls = {.optionPage = true, .settingsPage = 0, .timingPage = true},
     .mainFileFilter = kObjectFileFilter,
     .listedOptionRows = 4,
     .showsReadProtection = true,
     .chipInfo = ChipInfoLayout::NumberAndOptionBlocks,
     .optionDialog = [](ChipSettings& chip, std::span<uint8_t> option) -> Dialog {
       // Subtypes above 15 are the SC92 lists.
       if (chip.ChipSubtype > 15) return std::make_unique<OptionDialogSc92>(chip, option);
       // Subtypes 0 and 8, the SC95 parameter sets.
       return std::make_unique<OptionDialogSc95>(chip, option);
     },
     .optionDialogSetsEnabled = true,
     .optionReportBytes = kSc9xReportBytes,
     .reportOptionBytes = [](const ChipSettings&, int channel, Payload payload, InfoLog& log) {
       ReportSc9xOptionBytes(channel, payload, log);
     }},
    {.family = Family::Ite,
     .vendor = 2,
     .familyCode = 0x08,
     .deviceAddress = 0x80,
     .controlFlags0 = 0x20,
     .controlFlags2 = 0x50,
     .extraFlags = 1,
     .pageSize = 256,
     .deriveChip = DeriveIte,
     .controls = {.optionControls = false, .ccx = true, .deviceAddress = true},
     .mainFileFilter = kObjectFileFilter,
     .listedOptionRows = FamilyProfile::kPageRows},
    {.family = Family::Abov,
     .vendor = 3,
     .familyCode = 0x10,
     .interfaceMode = 2,
     .controlFlags1 = 0x80,
     .optionFill = 0x00,
     .deriveChip = DeriveAbov,
     .controls = {.optionPage = true, .optionPageCaption = "Option Data", .supplyItem = 1},
     .mainFileFilter = kObjectFileFilter,
     .listedOptionRows = FamilyProfile::kPageRows,
     .chipInfo = ChipInfoLayout::OptionAndTrimRows,
     .optionDialog = [](ChipSettings& chip, std::span<uint8_t> option) -> Dialog {
       if (!AbovOptionPosition(chip.PageSize)) return nullptr;  // no room for the option bytes
       return std::make_unique<OptionDialogAbov>(chip, option);
     },
     .optionReportBytes = kOptionPage64ReportBytes,
     .reportOptionBytes = ReportPage64},
    {.family = Family::Analogix,
     .vendor = 4,
     .familyCode = 0xF0,
     .deviceAddress = 0x7E,
     .controlFlags1 = 0x81,
     .controlFlags2 = 0x40,
     .pageSize = 512,
     .optionFill = 0x00,
     .deriveChip = DeriveAnalogix,
     .controls = {.optionControls = false, .checkCommands = false, .programCommand = false, .readChipData = true},
     .mainFileFilter = kObjectFileFilter},
    {.family = Family::Kf8,
     .vendor = 5,
     .familyCode = 0x04,
     .interfaceMode = 2,
     .controlFlags1 = 0x81,
     .optionFill = 0xFF,
     .deriveChip = DeriveKf8,
     .controls = {.optionPageCaption = "Config Data", .supplyItem = FamilyControls::kSupplyOfChip},
     .mainFileFilter = kObjectFileFilter,
     .configBlockFollowsFlash = true,
     .reservesTopWords = true,
     .optionDialog = [](ChipSettings& chip, std::span<uint8_t>) -> Dialog {
       // The KF8 dialog gets only the settings; the option span is ignored.
       return std::make_unique<OptionDialogChipOn>(chip);
     },
     .optionView = OptionView::None,
     .optionReportBytes = kKf8ReportBytes,
     .reportOptionBytes = ReportChipOnOptionBytes},
    {.family = Family::Kf32,
     .vendor = 5,
     .familyCode = 0x04,
     .interfaceMode = 0x80,
     .controlFlags1 = 0x81,
     .pageSize = 1024,
     .optionFill = 0xFF,
     .deriveChip = DeriveKf32,
     .controls = {.optionPage = true,
                  .optionPageCaption = "Config Data",
                  .supplyItem = FamilyControls::kSupplyOfChip},
     .mainFileFilter = kObjectFileFilter,
     .reservesTopWords = true,
     .optionDialog = [](ChipSettings& chip, std::span<uint8_t> option) -> Dialog {
       return std::make_unique<OptionDialogKf32>(chip, option);
     },
     .optionView = OptionView::Kf32Blocks,
     .optionReportBytes = kKf32ReportBytes,
     .reportOptionBytes = ReportChipOnOptionBytes},
    {.family = Family::Hc8at,
     .vendor = 6,
     .familyCode = 0x40,
     .interfaceMode = 0x80,
     .controlFlags1 = 0x01,
     .blankIsZero = true,
     .pageSize = 256,
     .optionFill = 0x00,
     .deriveChip = DeriveHc8at,
     .controls = {.serialNumbers = false, .polyPanel = true, .optionPage = true, .supplyItem = 1},
     .mainFileFilter = kObjectFileFilter,
     .optionViewRows = 15,
     .alwaysProgramsOption = true,
     .optionDialog = [](ChipSettings& chip, std::span<uint8_t> option) -> Dialog {
       return std::make_unique<OptionDialogHc8at>(chip, option);
     },
     .optionReportBytes = kHc8atReportBytes,
     .reportOptionBytes = [](const ChipSettings&, int channel, Payload payload, InfoLog& log) {
       ReportHc8atOptionPage(channel, payload, log);
     }},
    {.family = Family::Le,
     .vendor = 7,
     .familyCode = 0x09,
     .controlFlags2 = 0x10,
     .extraFlags = 1,
     .pageSize = 256,
     .flashStart = 0x18000000,
     .deriveChip = DeriveLe,
     .controls = {.bootDataLoad = true,
                  .optionControls = false,
                  .deviceAddress = true,
                  .checkCommands = false,
                  .programCommand = false,
                  .readCommand = false,
                  .powerTimes = 20},
     .mainFileFilter = kObjectFileFilter,
     .scansUsedFlash = true,
     .sendsBootData = true,
     .operationMask = 0x06,
     .takesBlankErrorChoice = false},
    {.family = Family::Imotion,
     .vendor = 8,
     .familyCode = 0xF1,
     .pageSize = 256,
     .deriveChip = DeriveImotion,
     .controls = {.optionControls = false,
                  .checkCommands = false,
                  .readCommand = false,
                  .supplyFixed = true,
                  .settingsPage = 3,
                  .powerTimes = 20,
                  .blankChoice = false,
                  .blankItem = 0,
                  .speedAndConfig = false},
     .mainFileFilter = kSectionedFirmwareFilter,
     .loadsSectionedFirmware = true},
    {.family = Family::Unknown,
     .vendor = kVendorCount,
     .controls = {.adapts = false},
     .mainFileFilter = kObjectFileFilter},
}};

// Compares each entry's family with its index, so inserting or reordering entries without matching
// the enum stops the build instead of mis-indexing ProfileOf.
constexpr bool EveryProfileInItsPlace() {
  for (size_t i = 0; i < kProfiles.size(); ++i)
    if (static_cast<size_t>(kProfiles[i].family) != i) return false;
  return true;
}
static_assert(EveryProfileInItsPlace(), "kProfiles is indexed by Family");

// Only vendors below kVendorCount are checked; the Unknown entry names kVendorCount itself and so
// falls outside the range.
constexpr bool EveryVendorHasAFamily() {
  for (size_t v = 0; v < kVendorCount; ++v) {
    bool found = false;
    for (const FamilyProfile& p : kProfiles) found = found || p.vendor == v;
    if (!found) return false;
  }
  return true;
}
static_assert(EveryVendorHasAFamily());

// The family of a vendor byte; the ChipON vendor answers with KF8 and leaves the choice to the caller.
Family FamilyOfVendor(uint8_t vendor) {
  // First match in array order: the KF8 entry stands before KF32, so vendor 5 always yields Kf8
  // here.
  for (const FamilyProfile& p : kProfiles)
    if (p.vendor == vendor) return p.family;
  return Family::Unknown;
}

}  // namespace

Family FamilyOf(const ChipSettings& s) {
  const Family f = FamilyOfVendor(s.VendorIndex);
  // The subtype bit is set by DeriveKf32 and cleared by DeriveKf8's reset of ChipSubtype.
  if (f == Family::Kf8 && (s.ChipSubtype & kKf32SubtypeBit) != 0) return Family::Kf32;
  return f;
}

Family FamilyOf(const ChipDescriptor& chip) {
  const Family f = FamilyOfVendor(chip.VendorIndex);
  // Works before any derivation has run: every vendor-5 name not starting with "KF8" counts as
  // KF32.
  if (f == Family::Kf8 && !std::string_view(chip.ChipName).starts_with("KF8")) return Family::Kf32;
  return f;
}

// Valid for every Family, Unknown included as the last entry, because the static_assert pins each
// entry to its enum value.
const FamilyProfile& ProfileOf(Family family) { return kProfiles[static_cast<size_t>(family)]; }
const FamilyProfile& ProfileOf(const ChipSettings& s) { return ProfileOf(FamilyOf(s)); }

}  // namespace tarvel
