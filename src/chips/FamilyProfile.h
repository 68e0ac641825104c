// Chip families as data: one profile per family holds what sets it apart, from the settings every chip
// of the family gets to the controls the main window shows for it. Code that depends on the family asks
// the profile; only the catalogue and the stored vendor byte (ChipSettings::VendorIndex, project files,
// the configuration block) speak in vendor numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "chips/Catalogue.h"
#include "chips/ChipSettings.h"

namespace tarvel {

class InfoLog;
class OptionDialog;

// The ChipON vendor has two families, told apart by bit 7 of the chip subtype (set for KF32 chips).
// Unknown stands for a vendor byte no family has (a project file may hold any); it adapts nothing.
enum class Family : uint8_t { Z51F, Sc9x, Ite, Abov, Analogix, Kf8, Kf32, Hc8at, Le, Imotion, Unknown };
inline constexpr size_t kFamilyCount = 11;

inline constexpr uint8_t kKf32SubtypeBit = 0x80;

Family FamilyOf(const ChipSettings& s);
// A catalogue entry's family; the ChipON lists are told apart by the name ("KF8..." or not).
Family FamilyOf(const ChipDescriptor& chip);

// How the family's option data shows in the option view after a load or the option dialog.
enum class OptionView : uint8_t {
  Rows,        // the option page as rows of bytes
  Kf32Blocks,  // the decoded configuration blocks of KF32 chips
  None,        // KF8 chips: their two configuration bytes go to the panel only
};

// What a unit's chip information reply holds after the identification.
enum class ChipInfoLayout : uint8_t {
  OptionRows,             // the option page
  NumberAndOptionBlocks,  // SC9x: the number block and the option block, 8 rows each
  OptionAndTrimRows,      // Abov: the option page and the trim page
};

// The main window's controls as the family's set-up leaves them (see FamilySetup).
struct FamilyControls {
  bool adapts = true;            // false: the family's own controls keep their state
  bool serialNumbers = true;     // ButtonCfgSN
  bool polyPanel = false;        // PanelPOLY
  bool bootDataLoad = false;     // BitBtnLdBSL
  bool optionControls = true;    // option button, "Program Option Byte", option read/write commands
  bool optionPage = false;       // TabSheetCfg
  const char* optionPageCaption = nullptr;  // nullptr: keeps its caption
  bool ccx = false;              // ChkBoxCCX
  bool deviceAddress = false;    // LabelDEVA, EditDevAdr
  bool checkCommands = true;     // AutoSpdBtn, SpdBtnErase, SpdBtnVerify, SpdBtnBlankChk
  bool programCommand = true;    // SpdBtnProg
  bool readChipData = false;     // ReadChipData
  bool readCommand = true;       // ReadCommand enabled
  int8_t supplyItem = 0;         // RadioGpVolt; kSupplyOfChip: bit 0 of the chip's ControlFlags1
  bool supplyFixed = false;      // RadioGpVolt disabled
  int8_t settingsPage = 2;       // PageControlSet
  bool timingPage = false;       // TabSheetCP with the chip's erase key and timings
  uint8_t powerTimes = 0;        // SpinEditVddTim and SpinEditPWDTim; 0: kept
  bool blankChoice = true;       // ChkBoxBlkEr, RadioGrpBKF shown
  int8_t blankItem = kBlankOfChip;  // RadioGrpBKF
  bool speedAndConfig = true;    // RadioGrpSpdF, GroupBoxCfg enabled

  static constexpr int8_t kSupplyOfChip = -1;
  static constexpr int8_t kBlankOfChip = -1;  // the chip's blank value
};

struct FamilyProfile {
  Family family;
  uint8_t vendor;  // the stored vendor byte

  // ---- settings every chip of the family gets when it is confirmed, before its own rules run
  uint8_t familyCode = 0;
  uint8_t interfaceMode = 0;
  uint8_t deviceAddress = 0;
  uint8_t controlFlags0 = 0;
  uint8_t controlFlags1 = 0;
  uint8_t controlFlags2 = 0;
  uint8_t extraFlags = 0;
  bool blankIsZero = false;  // erased flash reads 0x00
  uint16_t pageSize = 0;     // 0: the chip's rules decide
  uint32_t flashStart = 0;
  int16_t optionFill = kKeepsOptionData;  // the default option data, every byte
  // What the chip's name and list position decide: sizes, windows, identification.
  void (*deriveChip)(ChipSettings& s, std::span<uint8_t> optionData) = nullptr;

  // ---- main window
  FamilyControls controls;
  const char* mainFileFilter = nullptr;
  bool loadsSectionedFirmware = false;  // the main load reads any file as sectioned firmware
  int8_t listedOptionRows = 0;          // rows "Show Option Data" prints; kPageRows: the page's rows
  uint8_t optionViewRows = 0;           // rows of the option view; 0: as many as the page fills
  bool showsReadProtection = false;     // the option dialog's close says whether the chip is protected

  // ---- loads
  bool configBlockFollowsFlash = false;  // the object file carries configuration bytes behind the flash
  bool scansUsedFlash = false;           // a main load shrinks the download to the used flash
  bool alwaysProgramsOption = false;     // "Program Option Byte" is checked whatever the file holds

  // ---- units
  bool sendsBootData = false;        // the download sends boot-loader driver data after the flash
  uint8_t operationMask = 0;         // 0: from the window's choices
  bool takesBlankErrorChoice = true;
  bool reservesTopWords = false;     // verify leaves out the chip's reserved words at the top of flash
  ChipInfoLayout chipInfo = ChipInfoLayout::OptionRows;

  // ---- option bytes
  std::unique_ptr<OptionDialog> (*optionDialog)(ChipSettings& chip, std::span<uint8_t> optionData) = nullptr;
  bool optionDialogSetsEnabled = false;  // OK sets the captured option-enabled flag itself
  OptionView optionView = OptionView::Rows;
  size_t optionReportBytes = 2;
  void (*reportOptionBytes)(const ChipSettings& chip, int channel, std::span<const uint8_t> payload,
                            InfoLog& log) = nullptr;

  static constexpr int16_t kKeepsOptionData = -1;
  static constexpr int8_t kPageRows = -1;
};

const FamilyProfile& ProfileOf(Family family);
const FamilyProfile& ProfileOf(const ChipSettings& s);

}  // namespace tarvel
