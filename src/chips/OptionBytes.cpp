/*
 * Builds, runs and reports each chip family's option bytes by looking up its family profile.
 * MakeOptionDialog uses the profile's dialog factory. OpenOptionDialog runs that dialog modally
 * and turns its outcome into flags for the main window. ReportOptionBytes hands a reply to the
 * family's own printer, or else prints the default two-byte line.
 */
#include "chips/OptionBytes.h"

#include "base/Format.h"
#include "chips/FamilyProfile.h"

namespace tarvel {

std::unique_ptr<OptionDialog> MakeOptionDialog(ChipSettings& chip, MemoryImage& image) {
  const FamilyProfile& p = ProfileOf(chip);
  if (!p.optionDialog) return nullptr;
  return p.optionDialog(chip, image.OptionData);
}

OptionDialogResult OpenOptionDialog(ChipSettings& chip, MemoryImage& image, DialogService& dialogs,
                                    bool optionChecked) {
  const FamilyProfile& p = ProfileOf(chip);
  OptionDialogResult r;
  // Without a dialog, or after Cancel, the caller's checkbox state comes back unchanged.
  r.optionChanged = optionChecked;
  r.refreshOptionView = p.optionView == OptionView::Rows;
  r.refreshKf32View = p.optionView == OptionView::Kf32Blocks;
  const std::unique_ptr<OptionDialog> dialog = MakeOptionDialog(chip, image);
  if (!dialog) return r;
  r.shown = true;
  r.accepted = dialogs.showModal(*dialog) == Button::OK;
  if (!r.accepted) return r;
  r.optionChanged = dialog->OptionChanged;
  r.setsOptionEnabled = p.optionDialogSetsEnabled;
  return r;
}

size_t OptionReportBytes(const ChipSettings& chip) { return ProfileOf(chip).optionReportBytes; }

void ReportOptionBytes(const ChipSettings& chip, int channel, std::span<const uint8_t> payload, InfoLog& log) {
  const FamilyProfile& p = ProfileOf(chip);
  if (p.reportOptionBytes) {
    p.reportOptionBytes(chip, channel, payload, log);
    return;
  }
  // The default report prints only a reply that OptionReplyComplete accepts, high byte first:
  // payload {0x34, 0x12} on channel 0 prints "Read Chip 1 Option Byte : 0x1234."
  if (!OptionReplyComplete(channel, payload, p.optionReportBytes, log)) return;
  log.MainMessage(Format("Read Chip %d Option Byte : 0x%0.2x%0.2x.", channel + 1, payload[1], payload[0]));
}

}  // namespace tarvel
