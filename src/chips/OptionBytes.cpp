#include "chips/OptionBytes.h"

#include "base/Format.h"
#include "chips/OptionDialogAbov.h"
#include "chips/OptionDialogChipOn.h"
#include "chips/OptionDialogHc8at.h"
#include "chips/OptionDialogKf32.h"
#include "chips/OptionDialogSc92.h"
#include "chips/OptionDialogSc95.h"
#include "chips/OptionDialogZ51f.h"
#include "chips/OptionFields.h"

namespace tarvel {

std::unique_ptr<OptionDialog> MakeOptionDialog(uint8_t vendor, ChipSettings& chip, MemoryImage& image) {
  const std::span<uint8_t> option = image.OptionData;
  switch (vendor) {
    case 0: return std::make_unique<OptionDialogZ51f>(chip, option);
    case 1:
      if (chip.ChipSubtype > 15) return std::make_unique<OptionDialogSc92>(chip, option);
      return std::make_unique<OptionDialogSc95>(chip, option);
    case 3:
      if (!AbovOptionPosition(chip.PageSize)) return nullptr;
      return std::make_unique<OptionDialogAbov>(chip, option);
    case 5:
      if (chip.ChipSubtype & 0x80) return std::make_unique<OptionDialogKf32>(chip, option);
      return std::make_unique<OptionDialogChipOn>(chip);
    case 6: return std::make_unique<OptionDialogHc8at>(chip, option);
    default: return nullptr;
  }
}

OptionDialogResult OpenOptionDialog(uint8_t vendor, ChipSettings& chip, MemoryImage& image, DialogService& dialogs,
                                    bool optionChecked) {
  OptionDialogResult r;
  r.optionChanged = optionChecked;
  r.refreshOptionView = vendor != 5;
  r.refreshKf32View = vendor == 5 && (chip.ChipSubtype & 0x80) != 0;
  const std::unique_ptr<OptionDialog> dialog = MakeOptionDialog(vendor, chip, image);
  if (!dialog) return r;
  r.shown = true;
  r.accepted = dialogs.showModal(*dialog) == Button::OK;
  if (!r.accepted) return r;
  r.optionChanged = dialog->OptionChanged;
  r.setsOptionEnabled = vendor == 1;
  return r;
}

size_t OptionReportBytes(uint8_t vendor, const ChipSettings& chip) {
  switch (vendor) {
    case 0:
    case 3:
      return kOptionPage64ReportBytes;
    case 1:
      return kSc9xReportBytes;
    case 5:
      return (chip.ChipSubtype & 0x80) != 0 ? kKf32ReportBytes : kKf8ReportBytes;
    case 6:
      return kHc8atReportBytes;
    default:
      return 2;
  }
}

void ReportOptionBytes(uint8_t vendor, const ChipSettings& chip, int channel, std::span<const uint8_t> payload,
                       InfoLog& log) {
  switch (vendor) {
    case 0:
    case 3: ReportOptionPage64(channel, payload, log); break;
    case 1: ReportSc9xOptionBytes(channel, payload, log); break;
    case 5: ReportChipOnOptionBytes(chip, channel, payload, log); break;
    case 6: ReportHc8atOptionPage(channel, payload, log); break;
    default:
      if (!OptionReplyComplete(channel, payload, 2, log)) return;
      log.MainMessage(Format("Read Chip %d Option Byte : 0x%0.2x%0.2x.", channel + 1, payload[1], payload[0]));
      break;
  }
}

}  // namespace tarvel
