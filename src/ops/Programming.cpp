// The operations the host drives unit by unit: the fan-out of user commands, the download, the
// programming sequence and the serial numbers it writes.
#include <algorithm>

#include "base/Format.h"
#include "base/Numbers.h"
#include "chips/FamilyProfile.h"
#include "image/Checksums.h"
#include "link/StatusCodes.h"
#include "ops/Commands.h"
#include "ops/UnitOperations.h"

namespace tarvel {
namespace {

uint16_t KiB(uint32_t bytes) { return static_cast<uint16_t>(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0)); }

constexpr const char* kDownloadDone = "数据下载成功！";
constexpr const char* kProgramDone = "编程操作成功！";

UnitOperation OperationOf(UnitCommand command) {
  switch (command) {
    case UnitCommand::Download: return UnitOperation::Download;
    case UnitCommand::AutoProgram: return UnitOperation::AutoProgram;
    case UnitCommand::BlankCheck: return UnitOperation::BlankCheck;
    case UnitCommand::Erase: return UnitOperation::Erase;
    case UnitCommand::Program: return UnitOperation::Program;
    case UnitCommand::Verify: return UnitOperation::Verify;
    case UnitCommand::WriteOption: return UnitOperation::WriteOption;
    case UnitCommand::WriteEep: return UnitOperation::WriteEep;
  }
  return UnitOperation::None;
}

}  // namespace

// ---- fan-out ------------------------------------------------------------------------------------------

bool UnitOperations::FanOut(UnitCommand command, const FanOutContext& context, std::string* refusal) {
  // The station checked the chip and the file; without them nothing may start.
  const bool needsFile = command != UnitCommand::BlankCheck && command != UnitCommand::Erase &&
                         command != UnitCommand::WriteOption;
  if (!context.chipSelected || (needsFile && !context.fileLoaded)) return false;
  // The settings are captured first (Program keeps the last ones), so that even the first automatic
  // sequence of a run writes its number.
  serialInImage_ = false;
  if (command != UnitCommand::Program) ApplyWindowSettings(context.window, chip_, image_, settings);
  std::string why;
  if (!reserveSerialNumbers(command, context, why)) {
    if (refusal) *refusal = why;
    return false;
  }
  fileLoaded = context.fileLoaded;
  objectFileName = context.objectFileName;

  for (int i = 0; i < unitCount && i < kChannelCount; ++i) {
    ProgrammerChannel& c = channel(i);
    c.link.ResetReceive();
    if (command == UnitCommand::AutoProgram)
      c.autoSequence = true;
    else if (command != UnitCommand::Download)
      c.autoSequence = false;
    if (!c.connected || c.busy) continue;
    if (command != UnitCommand::Download) beginOperation(i, OperationOf(command));
    if (serialInImage_) c.operationSerial = serialOfRun_ + static_cast<uint32_t>(i) * settings.Gain;
    if (command == UnitCommand::Download) {
      c.numbering = downloadNumbering_;
      if (c.numbering) c.numbering->first = c.numbering->start + static_cast<uint64_t>(i) * settings.Gain;
    }
    switch (command) {
      case UnitCommand::Download: StartDownload(i); break;
      case UnitCommand::AutoProgram: startBlankCheck(i, true); break;
      case UnitCommand::BlankCheck: startBlankCheck(i, false); break;
      case UnitCommand::Erase: startErase(i, "执行芯片擦除......"); break;
      case UnitCommand::Program: startProgramFlash(i); break;
      case UnitCommand::Verify: startVerifyFlash(i); break;
      case UnitCommand::WriteOption: startWriteOption(i); break;
      case UnitCommand::WriteEep: startProgramEep(i); break;
    }
  }
  // The numbers of this run are given out: the window shows the next free one.
  if (serialInImage_) {
    settings.Serial = reservedNext_;
    if (onSerialChanged) onSerialChanged(reservedNext_);
  }
  return true;
}

bool UnitOperations::reserveSerialNumbers(UnitCommand command, const FanOutContext& context, std::string& why) {
  const WindowSettings& w = context.window;
  const bool hostWrites = (command == UnitCommand::AutoProgram || command == UnitCommand::Program) &&
                          w.serialEnabled && w.hostSerial;
  const bool unitsCount = command == UnitCommand::Download && w.serialEnabled;
  downloadNumbering_.reset();
  if (!hostWrites && !unitsCount) return true;
  if (command == UnitCommand::Program) {
    // Program sends the settings captured last time, but its number is the one the window shows now.
    const int64_t serial = StrToInt(w.serialText), gain = StrToInt(w.gainText), address = StrToInt(w.addressText);
    settings.Serial = static_cast<uint32_t>(serial);
    settings.Gain = static_cast<uint16_t>(gain);
    settings.SerialAddress = static_cast<uint32_t>(address);
    settings.BigEndian = w.bigEndian;
    settings.SerialEnabled = settings.HostSerial = true;
  }
  const int units = std::min(unitCount, kChannelCount);
  const std::string key = SerialNumberingKey(chip_.ChipName, settings.SerialAddress);
  const uint64_t floor = settings.Serial, round = static_cast<uint64_t>(units) * settings.Gain;
  const bool countLimited = unitsCount && settings.CountLimited && settings.MaxCount > 0;
  const bool lineWide = serialStore && serialStore->lineWide();
  // Units counting on their own give out numbers while no host program watches. Across a line only a
  // count limit bounds how many: then every number they can give out is reserved at the download, and no
  // other station can be given one of them.
  if (unitsCount && lineWide && !countLimited) {
    why = Format(
        "The serial numbers are shared by the line (%s): units that number their parts on their own "
        "need a count limit, so that every number they can give out is reserved before they start. "
        "Set the count limit (CheckBoxCtrl, with the number of parts in SpinEditNum), or let the host "
        "write the numbers (ChkBoxPCSN, auto).",
        serialStore->describe());
    return false;
  }
  // Units counting on their own with a count limit give out at most that many numbers each: all of them
  // are reserved at once, so that parts done while no host program watches cannot be numbered again.
  const uint64_t rounds = countLimited ? settings.MaxCount : 1;
  SerialBlock block{floor, true};
  uint64_t reserved = round * rounds;
  try {
    if (serialStore) {
      block = serialStore->take(key, floor, reserved);
      // A station alone that cannot reserve the whole limit keeps one round ahead as parts come, as it does
      // without a limit; a line cannot.
      if (!block.taken && rounds > 1 && !lineWide) {
        reserved = round;
        block = serialStore->take(key, floor, reserved);
      }
    } else {
      if (rounds > 1 && floor + reserved > kSerialNumbersEnd) reserved = round;
      block.taken = floor + reserved <= kSerialNumbersEnd;
    }
    if (!block.taken) {
      why = Format("Serial numbers from 0x%0.8x for %d units run past 0xFFFFFFFF.",
                   static_cast<uint32_t>(std::min(block.first, kSerialNumbersEnd)), units);
      return false;
    }
  } catch (const std::exception& e) {
    why = std::string("The serial numbers cannot be kept: ") + e.what();
    return false;
  }
  const uint64_t start = block.first;
  if (start > floor)
    log_.MainMessage(
        Format("Serial numbers below 0x%0.8x were given out before: numbering goes on from there.",
               static_cast<uint32_t>(start)));
  // Reserved before anything is sent: a run that ends half way never hands its numbers out again.
  reservedNext_ = static_cast<uint32_t>(start + reserved);
  settings.Serial = static_cast<uint32_t>(start);
  if (hostWrites) {
    WriteSerialIntoImage();
    // Each unit's settings header carries the checksums of the image that unit receives.
    const uint32_t last = chip_.FlashEnd - chip_.FlashStart;
    const uint64_t first = static_cast<uint64_t>(settings.SerialAddress) - chip_.FlashStart;
    for (int i = 0; i < kChannelCount; ++i) {
      ProgrammerChannel& c = channel(i);
      c.flashChecksums.reset();
      if (i == 0 || i >= units || settings.SerialAddress < chip_.FlashStart || first + 4 > image_.FlashImage.size()) continue;
      std::array<uint8_t, 4> kept;
      for (uint32_t k = 0; k < 4; ++k) {
        kept[k] = image_.FlashImage[first + k];
        image_.FlashImage[first + k] = flashByteFor(i, first + k);
      }
      c.flashChecksums = std::make_pair(ImageCrc16(image_.FlashImage, 0, last),
                                        static_cast<uint16_t>(ImageSum(image_.FlashImage, 0, last)));
      for (uint32_t k = 0; k < 4; ++k) image_.FlashImage[first + k] = kept[k];
    }
  } else {
    // Units that program on their own number their parts themselves, from the numbers the download gives
    // them (unit k: start + k x gain, then every units x gain).
    ProgrammerChannel::StandaloneNumbering n;
    n.key = key;
    n.start = start;
    n.step = round;
    n.end = start + reserved;
    n.lineWide = lineWide;
    downloadNumbering_ = n;
    if (onSerialChanged) onSerialChanged(reservedNext_);
  }
  return true;
}

// ---- download -----------------------------------------------------------------------------------------

void UnitOperations::StartDownload(int ch) {
  ProgrammerChannel& c = channel(ch);
  beginOperation(ch, UnitOperation::Download);
  c.state = OperationState::DownloadConfig;
  c.gaugeAdvance = true;
  ChannelMessage(ch, "开始下载芯片数据......");
  BeginChannelOperation(ch, kFirstReplyTicks, chip_.FlashSizeKB, false);
  ConfigBlockInput in;
  in.channel = ch;
  in.unitCount = unitCount;
  in.fileLoaded = fileLoaded;
  in.objectFileName = objectFileName;
  const ConfigBlock block = BuildConfigBlock(chip_, image_, settings, random_, in);
  SendDownloadConfig(c, chip_, random_, block);
}

void UnitOperations::onDownload(int ch, uint8_t status) {
  ProgrammerChannel& c = channel(ch);
  if (!IsSuccess(status)) {
    ReportResult(status, ch);
    return;
  }
  switch (c.state) {
    case OperationState::DownloadConfig:
      c.state = OperationState::DownloadFlash;
      c.gaugeAdvance = false;
      ChannelMessage(ch, "开始下载Main Flash数据......");
      BeginChannelOperation(ch, kFirstReplyTicks, chip_.FlashSizeKB, true);
      SendDataBlock(c, chip_, false, 0, image_.FlashImage, 0);
      return;
    case OperationState::DownloadFlash: {
      const bool more = c.stepTransfer();
      if (c.gauge) c.gauge->progress = c.position + 1;
      blockDone(ch, kBlockSize, c.position * 1024ull, c.endPosition * 1024ull);
      if (more) {
        SendDataBlock(c, chip_, false, c.position, image_.FlashImage, c.position * 1024ull);
        return;
      }
      nextDownloadStage(ch);
      return;
    }
    case OperationState::DownloadEep: {
      const bool more = c.stepTransfer();
      if (c.gauge) c.gauge->progress = c.position + 1;
      blockDone(ch, kBlockSize, c.position * 1024ull, c.endPosition * 1024ull);
      if (more) {
        SendDataBlock(c, chip_, true, c.position, image_.EepImage, c.position * 1024ull);
        return;
      }
      break;
    }
    default:
      return;
  }
  downloadDone(ch);
}

// The download is complete: once it stands, it counts and the unit is restarted to work on its own.
void UnitOperations::downloadDone(int ch) {
  FinishChannelOperation(ch, false, 0, kDownloadDone, {}, [this, ch] {
    ++downloadCount;
    if (!noRestart) SendRestartUnit(channel(ch));
  });
  ChannelMessage(ch, kDownloadDone);
}

void UnitOperations::nextDownloadStage(int ch) {
  ProgrammerChannel& c = channel(ch);
  uint32_t bytes = 0;
  if (settings.EepEnabled) {
    ChannelMessage(ch, "开始下载EEP Data数据......");
    bytes = chip_.EepSize;
  } else if (ProfileOf(chip_).sendsBootData) {
    ChannelMessage(ch, "开始下载SBL Driver Data......");
    bytes = image_.BootDataSize;
  } else {
    downloadDone(ch);
    return;
  }
  c.state = OperationState::DownloadEep;
  BeginChannelOperation(ch, kFirstReplyTicks, KiB(bytes), true);
  SendDataBlock(c, chip_, true, 0, image_.EepImage, 0);
}

// ---- the programming sequence -------------------------------------------------------------------------

void UnitOperations::startBlankCheck(int ch, bool automatic) {
  ProgrammerChannel& c = channel(ch);
  c.state = OperationState::BlankCheck;
  c.gaugeAdvance = true;
  ChannelMessage(ch, automatic ? "开始自动编程，执行芯片查空......" : "开始芯片查空......");
  BeginChannelOperation(ch, kFirstReplyTicks, chip_.FlashSizeKB, false);
  SendChipCommand(c, chip_, ChipSubCommand::BlankCheck, header(c.index));
}

void UnitOperations::startErase(int ch, const char* message) {
  ProgrammerChannel& c = channel(ch);
  c.state = OperationState::Erase;
  c.gaugeAdvance = true;
  ChannelMessage(ch, message);
  BeginChannelOperation(ch, kEraseReplyTicks, chip_.FlashSizeKB, false);
  SendChipCommand(c, chip_, ChipSubCommand::Erase, header(c.index));
}

void UnitOperations::startProgramFlash(int ch) {
  ProgrammerChannel& c = channel(ch);
  c.state = OperationState::ProgramFlash;
  c.gaugeAdvance = false;
  ChannelMessage(ch, "开始Main Flash编程......");
  BeginChannelOperation(ch, kFirstReplyTicks, chip_.FlashSizeKB, true);
  sendFlashProgramBlock(ch, 0);
}

void UnitOperations::startProgramEep(int ch) {
  ProgrammerChannel& c = channel(ch);
  c.state = OperationState::ProgramEep;
  c.gaugeAdvance = false;
  ChannelMessage(ch, "开始EEP数据编程......");
  BeginChannelOperation(ch, kFirstReplyTicks, KiB(chip_.EepSize), true);
  SendProgramBlock(c, chip_, true, 0, header(c.index), image_.EepImage, 0);
}

void UnitOperations::startVerifyFlash(int ch) {
  ProgrammerChannel& c = channel(ch);
  c.state = OperationState::VerifyFlash;
  c.gaugeAdvance = false;
  ChannelMessage(ch, "开始Main Flash数据校验......");
  BeginChannelOperation(ch, kFirstReplyTicks, chip_.FlashSizeKB, true);
  SendReadBlock(c, chip_, false, 0, header(c.index));
}

void UnitOperations::startVerifyEep(int ch) {
  ProgrammerChannel& c = channel(ch);
  c.state = OperationState::VerifyEep;
  c.gaugeAdvance = false;
  ChannelMessage(ch, "开始EEP Data数据校验......");
  BeginChannelOperation(ch, kFirstReplyTicks, KiB(chip_.EepSize), true);
  SendReadBlock(c, chip_, true, 0, header(c.index));
}

void UnitOperations::startWriteOption(int ch) {
  ProgrammerChannel& c = channel(ch);
  c.state = OperationState::WriteOption;
  c.gaugeAdvance = true;
  ChannelMessage(ch, "写芯片Option Data......");
  BeginChannelOperation(ch, kFirstReplyTicks, chip_.FlashSizeKB, false);
  // The first 512 option bytes; the second half of the payload carries no data.
  SendWriteOption(c, chip_, header(c.index), image_.OptionData);
}

void UnitOperations::onBlankCheck(int ch, uint8_t status) {
  ProgrammerChannel& c = channel(ch);
  if (IsSuccess(status)) {
    ChannelMessage(ch, "芯片为空！");
    if (c.autoSequence)
      startProgramFlash(ch);
    else
      FinishChannelOperation(ch, false, 0, "芯片为空！");
    return;
  }
  if (status == kStatusNotBlank) {
    if (c.autoSequence) {
      startErase(ch, "芯片不为空! 擦除芯片...");
    } else {
      ChannelMessage(ch, "芯片不为空！");
      FinishChannelOperation(ch, true, kStatusNotBlank, "芯片不为空！");
    }
    return;
  }
  if (IsChipProtectedStatus(status)) {
    if (c.autoSequence) {
      startErase(ch, "芯片已保护，擦除芯片...");
    } else {
      ChannelMessage(ch, "芯片已保护！");
      ReportResult(status, ch);
    }
    return;
  }
  ReportResult(status, ch);
}

void UnitOperations::onErase(int ch, uint8_t status) {
  if (!IsSuccess(status)) {
    ReportResult(status, ch);
    return;
  }
  ChannelMessage(ch, "擦除芯片操作成功！");
  if (channel(ch).autoSequence)
    startProgramFlash(ch);
  else
    FinishChannelOperation(ch, false, 0, "擦除芯片操作成功！");
}

void UnitOperations::onProgram(int ch, uint8_t status, bool eep) {
  ProgrammerChannel& c = channel(ch);
  if (!IsSuccess(status)) {
    ReportResult(status, ch);
    return;
  }
  const bool more = c.stepTransfer();
  if (c.gauge) c.gauge->progress = c.position + 1;
  blockDone(ch, kBlockSize, c.position * 1024ull, c.endPosition * 1024ull);
  if (more) {
    if (eep)
      SendProgramBlock(c, chip_, true, c.position, header(c.index), image_.EepImage, c.position * 1024ull);
    else
      sendFlashProgramBlock(ch, c.position);
    return;
  }
  if (!eep) {
    afterFlashProgrammed(ch);
    return;
  }
  ChannelMessage(ch, "EEP数据编程操作成功！");
  // The automatic sequence verifies what it programmed: the main flash, then (chained) the EEP.
  if (c.autoSequence)
    startVerifyFlash(ch);
  else
    FinishChannelOperation(ch, false, 0, "EEP数据编程操作成功！");
}

void UnitOperations::afterFlashProgrammed(int ch) {
  if (settings.EepEnabled) {
    startProgramEep(ch);
    return;
  }
  ChannelMessage(ch, kProgramDone);
  if (channel(ch).autoSequence)
    startVerifyFlash(ch);
  else
    FinishChannelOperation(ch, false, 0, kProgramDone);
}

void UnitOperations::onVerify(int ch, uint8_t status, bool eep, const ReplyPayload& reply) {
  ProgrammerChannel& c = channel(ch);
  if (!IsSuccess(status)) {
    ReportResult(status, ch);
    return;
  }
  const uint32_t start = eep ? chip_.EepStart : chip_.FlashStart;
  uint32_t end = eep ? chip_.EepEnd : chip_.FlashEnd;
  if (!eep && ProfileOf(chip_).reservesTopWords) end -= 2u * chip_.TopReservedWords;
  const std::span<const uint8_t> image = eep ? std::span<const uint8_t>(image_.EepImage) : std::span<const uint8_t>(image_.FlashImage);
  const uint64_t block = static_cast<uint64_t>(start) + c.position * 1024ull;
  const size_t compared =
      block <= end ? static_cast<size_t>(std::min<uint64_t>(kBlockSize, end - block + 1)) : 0;
  // Bytes the chip did not send are not a difference in its data: the block did not come.
  if (!replyFits(ch, reply, kBlockSize, kBlockSize, eep ? "EEP block" : "flash block", static_cast<uint32_t>(block)))
    return;
  const std::span<const uint8_t> data = reply.bytes;
  for (size_t i = 0; i < compared; ++i) {
    const uint64_t offset = block + i - start;
    const uint8_t mine = eep ? (offset < image.size() ? image[offset] : 0xFF) : flashByteFor(ch, offset);
    if (data[i] == mine) continue;
    MessageBox box;
    box.kind = BoxKind::Error;
    box.text = Format("Chip %d: Address=0x%0.8x,Buffer=0x%0.2x,Chip=0x%0.2x", ch + 1,
                      static_cast<uint32_t>(block + i), mine, data[i]);
    box.buttons = {Button::Yes, Button::Abort};
    // The unit's result is fixed before the box is shown: the box is modal while the loop runs on, and
    // neither the watchdog nor a late reply may turn a verify error into something else meanwhile.
    ReportResult(kStatusVerifyError, ch, box.text);
    dialogs_.messageBox(box);
    return;
  }
  const bool more = c.stepTransfer();
  if (c.gauge) c.gauge->progress = c.position + 1;
  blockDone(ch, kBlockSize, c.position * 1024ull, c.endPosition * 1024ull);
  if (more) {
    SendReadBlock(c, chip_, eep, c.position, header(c.index));
    return;
  }
  afterVerified(ch, eep);
}

void UnitOperations::afterVerified(int ch, bool eep) {
  ProgrammerChannel& c = channel(ch);
  const char* verified = eep ? "EEP数据校验成功！" : "Flash数据校验成功！";
  ChannelMessage(ch, verified);
  if (!eep && settings.EepEnabled) {
    startVerifyEep(ch);
    return;
  }
  if (!c.autoSequence) {
    FinishChannelOperation(ch, false, 0, verified);
  } else if (settings.OptionEnabled) {
    startWriteOption(ch);
  } else {
    ChannelMessage(ch, kProgramDone);
    FinishChannelOperation(ch, false, 0, kProgramDone);
  }
}

void UnitOperations::onWriteOption(int ch, uint8_t status) {
  if (!IsSuccess(status)) {
    ReportResult(status, ch);
    return;
  }
  // The part's serial number was reserved when the run started (for every unit, whatever its outcome).
  ChannelMessage(ch, "写Option Byte操作成功！");
  FinishChannelOperation(ch, false, 0, "写Option Byte操作成功！");
}

// ---- serial numbers -----------------------------------------------------------------------------------

uint8_t UnitOperations::flashByteFor(int ch, uint64_t offset) const {
  const uint8_t stored = offset < image_.FlashImage.size() ? image_.FlashImage[offset] : 0xFF;
  if (!serialInImage_ || ch == 0) return stored;
  const uint64_t first = static_cast<uint64_t>(settings.SerialAddress) - chip_.FlashStart;
  if (settings.SerialAddress < chip_.FlashStart || offset < first || offset >= first + 4) return stored;
  const uint32_t k = static_cast<uint32_t>(offset - first);
  const uint32_t number = serialOfRun_ + static_cast<uint32_t>(ch) * settings.Gain;
  return static_cast<uint8_t>(number >> (8 * (settings.BigEndian ? 3 - k : k)));
}

bool UnitOperations::sendFlashProgramBlock(int ch, uint16_t position) {
  std::array<uint8_t, kBlockSize> block;
  const uint64_t offset = position * 1024ull;
  for (size_t i = 0; i < kBlockSize; ++i) block[i] = flashByteFor(ch, offset + i);
  return SendProgramBlock(channel(ch), chip_, false, position, header(ch), block, 0);
}

void UnitOperations::WriteSerialIntoImage() {
  const uint32_t v = settings.Serial;
  serialOfRun_ = v;
  serialInImage_ = true;
  const uint32_t a = settings.SerialAddress;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t address = settings.BigEndian ? a + 3 - k : a + k;
    const uint64_t offset = static_cast<uint64_t>(address) - chip_.FlashStart;
    if (address >= chip_.FlashStart && offset < image_.FlashImage.size())
      image_.FlashImage[offset] = static_cast<uint8_t>(v >> (8 * k));
  }
  if (onFlashRowsChanged) onFlashRowsChanged(a);
  image_.UpdateFlashChecksums(chip_.FlashStart, chip_.FlashEnd);
  log_.MainMessage(Format("Main Flash SN CRC/ACC CheckSum = 0x%0.4x/0x%0.4x", image_.FlashCrc16, image_.FlashAcc16));
}

void UnitOperations::AdvanceSerial() {
  if (!settings.SerialEnabled || !settings.HostSerial) return;
  settings.Serial += settings.Gain;
  if (onSerialChanged) onSerialChanged(settings.Serial);
}

}  // namespace tarvel
