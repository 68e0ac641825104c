// Reads of the chip in the first unit's socket: main memory, EEP, option bytes, checksums, chip
// information and an address range.
#include <algorithm>

#include "base/Format.h"
#include "chips/FamilyProfile.h"
#include "chips/OptionBytes.h"
#include "image/Checksums.h"
#include "link/StatusCodes.h"
#include "ops/Commands.h"
#include "ops/UnitOperations.h"

namespace tarvel {
namespace {

// Maps each read command to the unit operation that beginOperation records for channel 0. The
// fall-through to None is reached only for a value outside the six enumerators.
UnitOperation ReadOperationOf(ChipRead command) {
  switch (command) {
    case ChipRead::MainMemory: return UnitOperation::ReadFlash;
    case ChipRead::EepMemory: return UnitOperation::ReadEep;
    case ChipRead::OptionSetting: return UnitOperation::ReadOption;
    case ChipRead::CheckSum: return UnitOperation::ReadChecksum;
    case ChipRead::ChipInformation: return UnitOperation::ReadInfo;
    case ChipRead::SpecificAddress: return UnitOperation::ReadRange;
  }
  return UnitOperation::None;
}

// Rounds up to whole KiB and narrows to 16 bits. For example, 1536 bytes gives 1 + 1 = 2, 1024
// gives 1, and 0 gives 0.
uint16_t KiB(uint32_t bytes) { return static_cast<uint16_t>(bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0)); }

// "  0x%0.2x :" and sixteen " %0.2x" per row, for `rows` rows of `bytes` from `from` (which holds them).
void DumpRows(InfoLog& log, std::span<const uint8_t> bytes, size_t from, size_t rows) {
  for (size_t r = 0; r < rows; ++r) {
    // The row label is the offset within the dump, not a chip address, so row 2 reads "  0x20 :".
    // The span must hold at least from + rows * 16 bytes.
    std::string line = Format("  0x%0.2x :", static_cast<uint32_t>(r * 16));
    for (size_t i = 0; i < 16; ++i) line += Format(" %0.2x", bytes[from + r * 16 + i]);
    log.Line(line);
  }
}

}  // namespace

// Only channel 0 is used. Returns false, with nothing sent, when no chip is selected or channel 0
// is not connected. Otherwise it sets channel 0's state, starts the operation, sends the first
// request and returns true. The reply comes back through onRead.
bool UnitOperations::StartRead(ChipRead command, const FanOutContext& context, uint32_t rangeStart,
                               uint16_t rangeLength) {
  if (!context.chipSelected) return false;
  // Every read but the chip information captures the window's settings once the chip check passed.
  if (command != ChipRead::ChipInformation && command != ChipRead::SpecificAddress)
    ApplyWindowSettings(context.window, chip_, image_, settings);
  if (!channel(0).connected) return false;
  // A range read captures the window's settings only after the connection check passes, whereas
  // the memory, option and checksum reads capture them before it.
  if (command == ChipRead::SpecificAddress) ApplyWindowSettings(context.window, chip_, image_, settings);
  ProgrammerChannel& c = channel(0);
  c.link.ResetReceive();
  beginOperation(0, ReadOperationOf(command));
  // This header goes only with the first request. Each later block request in onRead takes
  // header(c.index) afresh.
  const OperationHeader h = header(c.index);
  switch (command) {
    case ChipRead::MainMemory: {
      // Whole blocks, as far as the image reaches; bytes no block replaces stay as the image has them.
      const uint64_t bytes = (uint64_t{chip_.FlashSizeKB} + 3) / 4 * 4096;
      readBuffer_.assign(
          image_.FlashImage.begin(),
          image_.FlashImage.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(bytes, kFlashImageSize)));
      c.state = OperationState::ReadFlash;
      c.gaugeAdvance = false;
      ChannelMessage(0, "读取芯片Main Flash Data......");
      BeginChannelOperation(0, kFirstReplyTicks, chip_.FlashSizeKB, true);
      SendReadBlock(c, chip_, false, 0, h);
      break;
    }
    case ChipRead::EepMemory:
      readBuffer_.assign(image_.EepImage.begin(),
                         image_.EepImage.begin() + std::min<size_t>(chip_.EepSize, kEepImageSize));
      c.state = OperationState::ReadEep;
      c.gaugeAdvance = false;
      ChannelMessage(0, "读取芯片EEP Data......");
      // EEP passes its size in KiB, rounded up by KiB, where flash passes FlashSizeKB. For
      // example, an EepSize of 512 gives 1.
      BeginChannelOperation(0, kFirstReplyTicks, KiB(chip_.EepSize), true);
      SendReadBlock(c, chip_, true, 0, h);
      break;
    case ChipRead::OptionSetting:
      c.state = OperationState::ReadOption;
      c.gaugeAdvance = false;
      log_.Line();
      ChannelMessage(0, "读取芯片Option Data ......");
      BeginChannelOperation(0, kFirstReplyTicks, chip_.FlashSizeKB, false);
      SendChipCommand(c, chip_, ChipSubCommand::ReadOption, h);
      break;
    case ChipRead::CheckSum:
      c.state = OperationState::ReadChecksum;
      c.gaugeAdvance = true;
      ChannelMessage(0, "读取芯片校验和数据......");
      BeginChannelOperation(0, kFirstReplyTicks, chip_.FlashSizeKB, false);
      SendChipCommand(c, chip_, ChipSubCommand::ReadChecksum, h);
      break;
    case ChipRead::ChipInformation:
      c.state = OperationState::ReadChipInfo;
      c.gaugeAdvance = false;
      log_.MainMessage("读取芯片信息数据......");
      BeginChannelOperation(0, kFirstReplyTicks, chip_.FlashSizeKB, false);
      SendChipCommand(c, chip_, ChipSubCommand::ReadChipInfo, h);
      break;
    case ChipRead::SpecificAddress: {
      // Both values are kept because onRead requires a reply of exactly rangeLength_ bytes and
      // labels the dump rows from rangeStart_.
      rangeStart_ = rangeStart;
      rangeLength_ = rangeLength;
      c.state = OperationState::ReadRange;
      c.gaugeAdvance = false;
      BeginChannelOperation(0, kFirstReplyTicks, chip_.FlashSizeKB, false);
      if (c.gauge) c.gauge->progress = 250;
      SendReadRange(c, chip_, h, rangeStart, rangeLength);
      break;
    }
  }
  return true;
}

// Accepts a reply that is well formed and whose size lies in [least, most]. Otherwise it reports a
// detail through replyMismatch and returns false. For example, with least = most = 4, a reply
// claiming 2 bytes reports "checksums: 4 bytes of data were expected; a status reply came".
bool UnitOperations::replyFits(int ch, const ReplyPayload& reply, size_t least, size_t most, const char* what,
                               std::optional<uint32_t> address) {
  const size_t n = reply.bytes.size();
  if (reply.wellFormed() && n >= least && n <= most) return true;
  const std::string where = address ? Format("%s at 0x%0.8x", what, *address) : std::string(what);
  const std::string expected = least == most ? Format("%u bytes", least) : Format("%u to %u bytes", least, most);
  std::string detail;
  if (!reply.wellFormed())
    detail = Format("%s: the reply's length field says %u, it holds %u bytes", where, reply.claimed, n);
  else if (reply.claimed <= 2)
    detail = Format("%s: %s of data were expected; a status reply came", where, expected);
  else
    detail = Format("%s: %s were expected; %u came", where, expected, n);
  replyMismatch(ch, detail);
  return false;
}

// Dispatches on channel state. Each read state checks the status, checks the reply's size, then
// either requests the next block or ends through FinishChannelOperation. Data reaches the image or
// the log only in the callback passed there. States that are not reads are ignored.
void UnitOperations::onRead(int ch, uint8_t status, const ReplyPayload& reply) {
  ProgrammerChannel& c = channel(ch);
  const std::span<const uint8_t> data = reply.bytes;
  switch (c.state) {
    case OperationState::ReadFlash: {
      if (!IsSuccess(status)) return ReportResult(status, ch);
      // The offset is taken before stepTransfer, so it is the place of the block this reply
      // answers, counted in 1024-byte steps.
      const uint64_t offset = c.position * 1024ull;
      // A block read answers with a whole block, the last one of the area too.
      if (!replyFits(ch, reply, kBlockSize, kBlockSize, "flash block", static_cast<uint32_t>(chip_.FlashStart + offset)))
        return;
      for (size_t i = 0; i < std::min<size_t>(data.size(), kBlockSize); ++i)
        if (offset + i < readBuffer_.size()) readBuffer_[offset + i] = data[i];
      // After stepTransfer, c.position names the next block, and that position is the one
      // requested below when more remain.
      const bool more = c.stepTransfer();
      if (c.gauge) c.gauge->progress = c.position + 1;
      blockDone(ch, kBlockSize, c.position * 1024ull, c.endPosition * 1024ull);
      if (more) {
        SendReadBlock(c, chip_, false, c.position, header(c.index));
        return;
      }
      // Every block has come: only once the read stands does the image hold the chip's data.
      FinishChannelOperation(ch, false, 0, "Main Flash读取成功！", {}, [this, ch] {
        // The image and its checksums change only here, so the CRC/ACC logged next are those of
        // the data just read.
        std::copy(readBuffer_.begin(), readBuffer_.end(), image_.FlashImage.begin());
        ChannelMessage(ch, "Main Flash读取成功！");
        image_.UpdateFlashChecksums(chip_.FlashStart, chip_.FlashEnd);
        log_.MainMessage(
            Format("Read Chip Data CRC/ACC CheckSum = 0x%0.4x/0x%0.4x", image_.FlashCrc16, image_.FlashAcc16));
        if (onFlashRead) onFlashRead();
      });
      return;
    }
    case OperationState::ReadEep: {
      if (!IsSuccess(status)) return ReportResult(status, ch);
      const uint64_t offset = c.position * 1024ull;
      // Only the bytes still inside EEP are kept, though a whole block is required in the reply.
      // For example, EepSize 1536 at position 1 leaves 512, so need is the smaller of kBlockSize
      // and 512. blockDone is given need, not kBlockSize.
      const uint64_t left = chip_.EepSize > offset ? chip_.EepSize - offset : 0;
      const size_t need = static_cast<size_t>(std::min<uint64_t>(kBlockSize, left));
      if (!replyFits(ch, reply, kBlockSize, kBlockSize, "EEP block", static_cast<uint32_t>(chip_.EepStart + offset)))
        return;
      for (size_t i = 0; i < need; ++i)
        if (offset + i < readBuffer_.size()) readBuffer_[offset + i] = data[i];
      const bool more = c.stepTransfer();
      blockDone(ch, need, c.position * 1024ull, c.endPosition * 1024ull);
      if (more) {
        SendReadBlock(c, chip_, true, c.position, header(c.index));
        return;
      }
      FinishChannelOperation(ch, false, 0, "读取EEP数据成功！", {}, [this, ch] {
        std::copy(readBuffer_.begin(), readBuffer_.end(), image_.EepImage.begin());
        ChannelMessage(ch, "读取EEP数据成功！");
        if (onEepRead) onEepRead();
      });
      return;
    }
    case OperationState::ReadOption:
      if (!IsSuccess(status)) return ReportResult(status, ch);
      // The unit sends its option area, whose size no table gives: at least what the report shows, at
      // most a block (and at least three bytes, or it would be a status reply).
      if (!replyFits(ch, reply, std::max<size_t>(OptionReportBytes(chip_), 3), kBlockSize, "option bytes"))
        return;
      // The bytes are copied into the callback, so it does not depend on reply after onRead
      // returns.
      FinishChannelOperation(ch, false, 0, {}, {}, [this, ch, bytes = std::vector<uint8_t>(data.begin(), data.end())] {
        if (onOptionRead) onOptionRead(ch, bytes);
      });
      return;
    case OperationState::ReadChecksum: {
      // Checksum and chip information reads accept only kStatusOk, while the other reads accept
      // any status IsSuccess allows.
      if (status != kStatusOk) return ReportResult(status, ch);
      if (!replyFits(ch, reply, 4, 4, "checksums")) return;
      const std::string line =
          Format("读取芯片校验和CRC/ACC : 0x%0.4x/0x%0.4x", data[0] | data[1] << 8, data[2] | data[3] << 8);
      FinishChannelOperation(ch, false, 0, line, {}, [this, ch, line] { ChannelMessage(ch, line); });
      return;
    }
    case OperationState::ReadChipInfo: {
      if (status != kStatusOk) return ReportResult(status, ch);
      // The identification, then the rows printed below.
      const size_t rows = std::max<size_t>(1, chip_.PageSize / 16);
      const ChipInfoLayout layout = ProfileOf(chip_).chipInfo;
      size_t need = 4 + rows * 16;
      if (layout == ChipInfoLayout::NumberAndOptionBlocks) need = 144 + 8 * 16;
      if (layout == ChipInfoLayout::OptionAndTrimRows) need = 4 + chip_.PageSize + rows * 16;
      if (!replyFits(ch, reply, need, kBlockSize, "chip information")) return;
      FinishChannelOperation(ch, false, 0, {}, {},
                             [this, layout, rows, info = std::vector<uint8_t>(data.begin(), data.end())] {
                               showChipInfo(info, layout, rows);
                             });
      return;
    }
    case OperationState::ReadRange: {
      if (!IsSuccess(status)) return ReportResult(status, ch);
      if (!replyFits(ch, reply, rangeLength_, rangeLength_, "address range", rangeStart_)) return;
      FinishChannelOperation(ch, false, 0, {}, {},
                             [this, start = rangeStart_, bytes = std::vector<uint8_t>(data.begin(), data.end())] {
                               log_.Line("> Read Address Memory Data below: ");
                               // Only whole rows of 16 are printed, so a length of 40 shows 2 rows
                               // and its last 8 bytes are not printed. Labels are chip addresses,
                               // start + 16 * r.
                               for (uint32_t r = 0; r < bytes.size() / 16u; ++r) {
                                 std::string line = Format("0x%0.8x : ", start + 16 * r);
                                 for (uint32_t i = 0; i < 16; ++i) line += Format("%0.2x ", bytes[16 * r + i]);
                                 log_.Line(line);
                               }
                             });
      return;
    }
    default:
      return;
  }
}

// The device ID is big-endian in bytes 0–1, and the revision is byte 2. The dumps begin where the
// minimum lengths in onRead count from: 16 and 144 for number and option blocks, or 4 and 4 +
// PageSize for option and trim rows.
void UnitOperations::showChipInfo(std::span<const uint8_t> data, ChipInfoLayout layout, size_t rows) {
  log_.Line();
  log_.Line(Format(">     Chip Device ID is 0x%0.4x,Revsion is 0x%0.2x.", data[0] * 256 + data[1], data[2]));
  log_.Line();
  if (layout == ChipInfoLayout::NumberAndOptionBlocks) {
    log_.Line(">     Chip Number Block Data as Below: ");
    DumpRows(log_, data, 16, 8);
    log_.Line(">     Chip Option Block Data as Below: ");
    DumpRows(log_, data, 144, 8);
  } else {
    log_.Line(">     Chip Option Data as Below: ");
    DumpRows(log_, data, 4, rows);
    if (layout == ChipInfoLayout::OptionAndTrimRows) {
      log_.Line(">     Chip Trim Data as Below: ");
      DumpRows(log_, data, 4 + chip_.PageSize, rows);
    }
  }
}

}  // namespace tarvel
