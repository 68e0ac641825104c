#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "chips/Catalogue.h"
#include "chips/ChipDialog.h"
#include "chips/FamilyProfile.h"
#include "chips/OptionBytes.h"
#include "image/MemoryImage.h"

namespace tarvel {
namespace {

// A chip's family is told twice: from the catalogue entry when it is confirmed (the ChipON lists by name)
// and from the confirmed settings ever after (by the KF32 subtype bit). If the two disagreed, a KF32 chip
// would load, verify and report as a KF8 one.
TEST(FamilyProfiles, AConfirmedChipKeepsTheFamilyItWasConfirmedAs) {
  ChipSettings s = StartupChipSettings();
  std::array<uint8_t, 4096> option{};
  for (const CatalogueEntry& e : AllCatalogueEntries()) {
    SelectChip(s, option, e.chip);
    EXPECT_EQ(FamilyOf(s), FamilyOf(e.chip)) << e.chip.ChipName;
    EXPECT_EQ(ProfileOf(s).vendor, e.chip.VendorIndex) << e.chip.ChipName;
  }
}

// A project file may hold a vendor byte no family has: the family set-up leaves the family's own controls
// as they were, and the option commands fall back to the plain two-byte word.
TEST(FamilyProfiles, AVendorByteWithoutAFamilyAdaptsNothing) {
  ChipSettings s = StartupChipSettings();
  s.ChipSelected = true;
  s.VendorIndex = 200;
  ASSERT_EQ(FamilyOf(s), Family::Unknown);
  for (const ControlChange& c : FamilySetup(s))
    for (const char* own : {"TabSheetCfg", "ChkBoxCCX", "LabelDEVA", "ReadOptionByte1", "WriteOptionByte1"})
      EXPECT_NE(c.control, own);
  auto image = std::make_unique<MemoryImage>();
  EXPECT_EQ(MakeOptionDialog(s, *image), nullptr);
  EXPECT_EQ(OptionReportBytes(s), 2u);
}

}  // namespace
}  // namespace tarvel
