/*
 * Turns a catalogue choice in the chip dialog into chip settings, and turns those settings into
 * changes to the main window's controls. The dialog fills its list box from the catalogue for the
 * selected vendor, and setControl() drives it by control name. OkClick() hands the chosen entry to
 * SelectChip(), which resets the settings, applies the family's profile and its deriveChip hook,
 * and sets the flash range. FamilySetup() reads the settings back through the same profile to
 * build the shows, enables, checks and values. UsedFlashScan() narrows the flash size to what an
 * image uses.
 */
#include "chips/ChipDialog.h"

#include <algorithm>
#include <charconv>

#include "base/Format.h"
#include "chips/FamilyProfile.h"

namespace tarvel {

void SelectChip(ChipSettings& s, std::span<uint8_t> optionData, const ChipDescriptor& chip) {
  // Common reset.
  s.ChipSelected = true;
  s.ChipSubtype = 0;
  s.EepSize = 0;
  s.ControlFlags0 = s.ControlFlags1 = s.ControlFlags2 = 0;
  s.OperationMask = s.ExtraFlags = s.Reserved37 = s.KfClass = s.KfFlags = 0;
  s.FamilyByte8 = s.FamilyByte9 = 0;
  s.InterfaceMode = s.ConfigByte0 = s.ConfigByte1 = s.DeviceAddress = 0;
  s.EraseKey = s.ProgTiming1 = s.ProgTiming2 = 0;
  s.VendorIndex = chip.VendorIndex;
  s.ChipSubtype = chip.ListIndex;
  s.ChipName = chip.ChipName;

  // Family preamble.
  s.SettingsTag = 0x53;
  s.OperationMask = 0x17;
  s.FamilyByte8 = s.FamilyByte9 = 0;
  s.ExtraFlags = s.Reserved37 = s.KfClass = s.KfFlags = 0;

  const FamilyProfile& p = ProfileOf(FamilyOf(chip));
  // Without a deriveChip hook only the reset and the preamble apply; FlashStart, FlashSizeKB and
  // the other profile fields keep whatever the settings held before.
  if (p.deriveChip) {
    s.FamilyCode = p.familyCode;
    s.InterfaceMode = p.interfaceMode;
    s.DeviceAddress = p.deviceAddress;
    s.ControlFlags0 = p.controlFlags0;
    s.ControlFlags1 = p.controlFlags1;
    s.ControlFlags2 = p.controlFlags2;
    s.ExtraFlags = p.extraFlags;
    s.BlankValueIsZero = p.blankIsZero;
    s.PageSize = p.pageSize;
    s.FlashStart = p.flashStart;
    // The option bytes are filled before the hook runs, so the hook starts from the family's fill
    // value and may overwrite parts of it.
    if (p.optionFill != FamilyProfile::kKeepsOptionData)
      std::fill(optionData.begin(), optionData.end(), static_cast<uint8_t>(p.optionFill));
    p.deriveChip(s, optionData);
    // Computed after the hook, which may change FlashStart or FlashSizeKB: a start of 0 and 64 KB
    // give FlashEnd 65535.
    s.FlashEnd = s.FlashStart + static_cast<uint32_t>(s.FlashSizeKB) * 1024 - 1;
  }
  // The flash data sits at the family's own flash start inside the image.
  s.ImageOffset = s.FlashStart;
  // ChipFlashSizeKB keeps the chip's whole size; UsedFlashScan() later lowers FlashSizeKB and uses
  // this value as its limit.
  s.ChipFlashSizeKB = s.FlashSizeKB;
}

void ChipDialog::FormShow() {
  // Vendor 8 is the starting selection, and fillList() loads its list.
  RadioGrpSelMF.itemIndex = 8;
  RadioGrpSelMF.visible = false;
  RadioGrpKFX.visible = false;
  ListBoxCP.left = 8;
  BitBtnOK.left = 250;
  BitBtnNO.left = 250;
  formWidth = 400;
  fillList();
}

void ChipDialog::fillList() {
  const uint8_t vendor = static_cast<uint8_t>(RadioGrpSelMF.itemIndex);
  // RadioGrpKFX.itemIndex only matters for vendor 5; ListForVendor() ignores it for other vendors.
  const CatalogueList& list = ListForVendor(vendor, RadioGrpKFX.itemIndex);
  ListBoxCP.items.assign(list.names.begin(), list.names.end());
  // Every refill selects the first name, so changing the vendor or sub-list drops the previous
  // choice.
  ListBoxCP.itemIndex = 0;
  RadioGrpKFX.visible = vendor == 5;
}

void ChipDialog::RadioGrpSelMFClick() { fillList(); }
void ChipDialog::RadioGrpKFXClick() { fillList(); }

bool ChipDialog::setControl(std::string_view control, std::string_view value) {
  int n = -1;
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A value counts as a number only if all of it parses, so "3x" is no index; for the radio groups
  // it is refused, and for the list box it is looked up as a name.
  const bool number = ec == std::errc() && p == value.data() + value.size();
  if (control == RadioGrpSelMF.name && number && n >= 0 && n < kVendorCount) {
    RadioGrpSelMF.itemIndex = n;
    RadioGrpSelMFClick();
  } else if (control == RadioGrpKFX.name && number && (n == 0 || n == 1)) {
    RadioGrpKFX.itemIndex = n;
    RadioGrpKFXClick();
  } else if (control == ListBoxCP.name) {
    // A number in range is a position; anything else, including a number out of range, is looked
    // up as a name, and the first match wins.
    if (number && n >= 0 && static_cast<size_t>(n) < ListBoxCP.items.size()) {
      ListBoxCP.itemIndex = n;
    } else {
      auto it = std::find(ListBoxCP.items.begin(), ListBoxCP.items.end(), value);
      if (it == ListBoxCP.items.end()) return false;
      ListBoxCP.itemIndex = static_cast<int>(it - ListBoxCP.items.begin());
    }
  } else {
    return false;
  }
  return true;
}

void ChipDialog::OkClick() {
  // With no valid selection nothing happens, and the settings stay unchanged.
  if (ListBoxCP.itemIndex < 0 || static_cast<size_t>(ListBoxCP.itemIndex) >= ListBoxCP.items.size()) return;
  // The list-box position equals the catalogue ListIndex because fillList() copies the list in
  // order.
  const ChipDescriptor chip{ListBoxCP.items[static_cast<size_t>(ListBoxCP.itemIndex)],
                            static_cast<uint8_t>(RadioGrpSelMF.itemIndex), static_cast<uint8_t>(ListBoxCP.itemIndex)};
  SelectChip(settings_, optionData_, chip);
}

std::string FlashSizeText(const ChipSettings& s) {
  if (s.EepSize != 0) return Format("%d KB,EEP=%dB.", s.FlashSizeKB, s.EepSize);
  return Format("%d KB, No EEP.", s.FlashSizeKB);
}

std::vector<ControlChange> FamilySetup(const ChipSettings& s) {
  const FamilyProfile& p = ProfileOf(s);
  const FamilyControls& f = p.controls;
  const bool eep = s.EepSize > 0;
  // kSupplyOfChip takes the supply item from bit 0 of ControlFlags1; any other value is the item
  // number itself.
  const int supply = f.supplyItem == FamilyControls::kSupplyOfChip ? (s.ControlFlags1 & 1) : f.supplyItem;
  // A chip whose blank value is zero selects item 0, and any other chip selects item 1.
  const int blank = f.blankItem == FamilyControls::kBlankOfChip ? (s.BlankValueIsZero ? 0 : 1) : f.blankItem;
  std::vector<ControlChange> c = {
      Show("ButtonCfgSN", f.serialNumbers),
      Show("PanelPOLY", f.polyPanel),
      Show("BitBtnLdBSL", f.bootDataLoad),
      Show("BtnOptionCfg", f.optionControls),
      Enable("CheckBoxOpt"),
      Show("SpdBtnWrtOPB", f.optionControls),
      Show("SpdBtnProg", f.programCommand),
      Show("ReadChipData", f.readChipData),
      SelectItem("RadioGpVolt", supply),
      Enable("RadioGpVolt", !f.supplyFixed),
      Check("ChkBoxEEP", false),
      Enable("ChkBoxEEP", eep),
      ShowPage("PageControlSet", f.settingsPage),
      Show("TabSheetCP", f.timingPage),
      // What an earlier family's set-up disabled or hid comes back, so that switching families (through
      // project files) never leaves the window half usable.
      Enable("ReadCommand", f.readCommand),
      Enable("RadioGrpSpdF", f.speedAndConfig),
      Enable("GroupBoxCfg", f.speedAndConfig),
      Show("ChkBoxBlkEr", f.blankChoice),
      Show("RadioGrpBKF", f.blankChoice),
      SelectItem("RadioGrpBKF", blank),
  };
  for (const char* name : {"AutoSpdBtn", "SpdBtnErase", "SpdBtnVerify", "SpdBtnBlankChk"})
    c.push_back(Show(name, f.checkCommands));
  for (const char* name : {"TabSheetEEP", "ReadEEPMemory1", "LoadEepDataFile1", "WriteEepDataMemory1", "SaveEepDatatoFile1"})
    c.push_back(Show(name, eep));
  // The timing spin edits are only set when the timing page is shown.
  if (f.timingPage) {
    c.push_back(SetValue("SpinEditEST", s.EraseKey));
    c.push_back(SetValue("SpinEditPGTM1", s.ProgTiming1));
    c.push_back(SetValue("SpinEditPGTM2", s.ProgTiming2));
  }
  if (f.powerTimes != 0) {
    c.push_back(SetValue("SpinEditVddTim", f.powerTimes));
    c.push_back(SetValue("SpinEditPWDTim", f.powerTimes));
  }
  // Only adapting families change the option page and address controls; for the others these
  // controls stay as the previous setup left them.
  if (f.adapts) {
    if (f.optionPageCaption) c.push_back(SetCaption("TabSheetCfg", f.optionPageCaption));
    c.push_back(Show("TabSheetCfg", f.optionPage));
    c.push_back(Show("ChkBoxCCX", f.ccx));
    c.push_back(Show("LabelDEVA", f.deviceAddress));
    c.push_back(Show("EditDevAdr", f.deviceAddress));
    for (const char* name : {"CheckBoxOpt", "ReadOptionByte1", "WriteOptionByte1"}) c.push_back(Show(name, f.optionControls));
    // Hidden option controls are also unchecked, and a family that always programs the option
    // bytes gets the box checked.
    if (!f.optionControls)
      c.push_back(Check("CheckBoxOpt", false));
    else if (p.alwaysProgramsOption)
      c.push_back(Check("CheckBoxOpt", true));
  }
  // The address text and the flash size text are refreshed for every family.
  c.push_back(SetText("EditDevAdr", Format("0x%0.2x", s.DeviceAddress)));
  c.push_back(SetText("lbFlashSize", FlashSizeText(s)));
  return c;
}

void UsedFlashScan(ChipSettings& s, const MemoryImage& image) {
  // The scan is bounded by the chip's whole size rather than the current FlashSizeKB, so a later
  // scan can raise the used size as well as lower it.
  const uint32_t kb = UsedFlashSizeKB(image, {s.ChipFlashSizeKB, s.ImageOffset, s.BlankValueIsZero});
  s.FlashSizeKB = static_cast<uint16_t>(kb);
  // For example, 16 KB used from FlashStart 0 gives FlashEnd 16383.
  s.FlashEnd = s.FlashStart + kb * 1024 - 1;
}

}  // namespace tarvel
