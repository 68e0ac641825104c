/*
 * Simulates one programming unit on a shared serial line, turning host frames into replies and,
 * when left to itself, into programming cycles with progress records. Bytes arrive through
 * Receive, the link decodes frames, and OnFrame parses each one into a Request; Handle and Execute
 * act on it and answer through SendStatus or SendData, and LogRequest then records it. Poll drives
 * everything that runs on time: babble, floods, late failures, unasked replies and standalone
 * insertions, each kept as an optional due time that NextEvent reports. Both Receive and Poll
 * store now_ first, so every time scheduled inside the handlers starts from that moment. Fault
 * settings in settings_ bend the replies on purpose.
 */
#include "unitsim/SimulatedUnit.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "image/Checksums.h"
#include "unitsim/CommandLog.h"

namespace tarvel::unitsim {
namespace {

constexpr uint8_t kRevision = 0x01;
constexpr size_t kMaxFirmwareBlocks = 512;
// Chip info reply: two id bytes, a revision byte and one zero byte, then the option bytes.
constexpr size_t kChipInfoLength = 4 + 2 * kOptionBytes;
// Babble and floods go out at the line's pace (11 us a byte), in pieces of about this many bytes.
constexpr size_t kBabblePiece = 1024;
constexpr size_t kFloodPiece = 1024;
constexpr std::chrono::nanoseconds kLineByteTime{11000};
constexpr std::chrono::milliseconds kLateFailureDelay{2};
constexpr std::chrono::milliseconds kSurplusEvery{5};

namespace Step = OperationMaskBits;  // the steps a unit runs on its own

// Rounds n up to a whole number of data blocks: 0 stays 0, 1 becomes one full block, and an exact
// multiple is unchanged.
uint32_t RoundUpToBlock(uint32_t n) {
  return (n + kDataBlockLength - 1) / kDataBlockLength * kDataBlockLength;
}

// Two lowercase hex digits per byte, high nibble first, so {0x3c, 0x05} gives "3c05".
std::string Hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace

// Reads the chip description out of a settings header; all multi-byte fields are little-endian.
ChipGeometry GeometryOf(std::span<const uint8_t> header) {
  ChipGeometry g;
  // A header too short to reach the ControlFlags1 byte yields a default-constructed geometry.
  if (header.size() <= HeaderField::ControlFlags1.offset) return g;
  // The header gives flash size in KB, so a field of 64 means 65536 bytes.
  g.flashBytes = uint32_t{ReadLe16(header, HeaderField::FlashSizeKB.offset)} * 1024;
  g.eepBytes = ReadLe16(header, HeaderField::EepSize.offset);
  g.flashStart = ReadLe32(header, HeaderField::FlashStart.offset);
  g.eepStart = ReadLe32(header, HeaderField::EepStart.offset);
  g.blank = ControlFlags1Bits::BlankIsZero.in(header[HeaderField::ControlFlags1.offset]) ? 0x00 : 0xFF;
  return g;
}

// One incoming frame as parsed by OnFrame, filled in further by Handle and Execute and finally
// written out by LogRequest.
struct SimulatedUnit::Request {
  bool discovery = false;
  bool decoded = false;
  bool checkGood = false;
  bool lengthGood = false;
  // Views into the link's packet buffer, valid only until the next frame is decoded.
  std::span<const uint8_t> packet;
  uint8_t command = 0;
  uint16_t argument = 0;
  LinkSettingsBytes settings;
  std::span<const uint8_t> payload;
  // Settings header bytes taken from the payload, or from the unscrambled config for
  // DownloadConfig.
  std::vector<uint8_t> header;  // as the log shows it
  // Command-specific fields that LogRequest merges into the log line.
  nlohmann::json extra = nlohmann::json::object();
  // The answer: "status", "data", "identification", or nothing.
  const char* reply = nullptr;
  uint8_t status = 0;
};

// The link counts down on countdown_, and its handlers capture this, so the unit must not be moved
// after construction.
SimulatedUnit::SimulatedUnit(UnitSettings settings, UnitLine& line, CommandLog* log, WireTrace* trace)
    : settings_(std::move(settings)),
      line_(line),
      log_(log),
      trace_(trace),
      link_(std::make_unique<ChannelLink>(countdown_)),
      model_(settings_.model),
      version_(settings_.version) {
  link_->setFrameHandler([this](std::span<const uint8_t> frame) {
    if (trace_) trace_->toUnit(settings_.number, frame);
    OnFrame(frame);
  });
  // A skip handler is installed only when tracing, so noise and overlong frames are otherwise
  // dropped silently.
  if (trace_)
    link_->setSkipHandler([this](std::span<const uint8_t> bytes, bool tooLong) {
      if (tooLong)
        trace_->tooLong(settings_.number, false, bytes);
      else
        trace_->noise(settings_.number, false, bytes);
    });
}

void SimulatedUnit::SendLine(std::span<const uint8_t> frame) {
  if (trace_) trace_->fromUnit(settings_.number, frame);
  line_.SendFrame(frame);
}

// The trace sees each whole frame of `each` bytes separately, while the line gets all bytes in one
// send; trailing bytes short of a whole frame are left out of the trace.
void SimulatedUnit::SendFlood(std::span<const uint8_t> frames, size_t each) {
  if (trace_)
    for (size_t at = 0; at + each <= frames.size(); at += each) trace_->fromUnit(settings_.number, frames.subspan(at, each));
  line_.SendFrame(frames);
}

// Drops any partly received frame so bytes from before plugging in cannot merge with new ones.
void SimulatedUnit::PluggedIn() { link_->ResetReceive(); }

void SimulatedUnit::Receive(std::span<const uint8_t> bytes, SimClock::time_point now) {
  // Saved before decoding, because OnFrame schedules timers relative to now_.
  now_ = now;
  link_->ReceiveData(bytes);
}

// A silent unit never answers; mute_ is set by the silentAfter and hangupAfter counts.
bool SimulatedUnit::dead() const {
  return settings_.silent || mute_;
}

// Earliest of the pending timers, or none when the unit is dead or nothing is scheduled.
std::optional<SimClock::time_point> SimulatedUnit::NextEvent() const {
  if (dead()) return std::nullopt;
  std::optional<SimClock::time_point> next = nextInsertion_;
  for (const auto& t : {nextBabble_, nextFlood_, lateFailureAt_, nextSurplus_, nextStatusFlood_})
    if (t && (!next || *t < *next)) next = t;
  return next;
}

void SimulatedUnit::OnFrame(std::span<const uint8_t> frame) {
  if (hungUp_) return;
  Request r;
  // A discovery frame is the signature with exactly one byte on each side, recognised before any
  // decoding is tried.
  r.discovery = frame.size() == 2 + kDiscoverySignature.size() &&
                std::equal(kDiscoverySignature.begin(), kDiscoverySignature.end(), frame.begin() + 1);
  if (!r.discovery) {
    const DecodedFrame d = link_->Decode(frame);
    if (d.status == kFrameGood) {
      r.decoded = true;
      r.packet = std::span<const uint8_t>(link_->packetBuffer.data(), d.length);
      r.command = r.packet[0];
      r.argument = PacketArgument(r.packet);
      r.settings = {r.packet[3], r.packet[4], r.packet[5]};
      const size_t n = d.length;
      // The check word sits in the last two bytes and covers every byte before it.
      r.checkGood = n >= kPacketOverhead &&
                    ReadLe16(r.packet, n - 2) == LinkChecksum(r.packet, 0, static_cast<uint32_t>(n - 3));
      r.lengthGood = n >= kPacketOverhead && PacketPayloadLength(r.packet) == n - kPacketOverhead;
      r.payload = PacketPayload(r.packet);
    }
  }

  // Every frame counts, including undecodable ones and discovery.
  ++requests_;
  // With silentAfter = N, the first N requests are handled and all later ones are ignored.
  if (settings_.silentAfter && requests_ > *settings_.silentAfter) mute_ = true;
  if (settings_.hangupAfter && requests_ > *settings_.hangupAfter) mute_ = true;  // N = 0: nothing answered
  // A babbling unit still answers discovery, but a decoded or undecodable request only starts the
  // babble timer and gets no reply.
  if (settings_.babble && !r.discovery && !dead()) {
    // Found like any unit, then every request gets bytes that never end a frame.
    if (!nextBabble_) nextBabble_ = now_;
  } else if (!dead()) {
    Handle(r);
    if (r.decoded) last_ = {r.command, r.argument, r.settings};
    // The unasked replies start once the unit has answered something.
    if (settings_.surplusReplies && !nextSurplus_) nextSurplus_ = now_ + kSurplusEvery;
    if (settings_.floodStatus && !nextStatusFlood_) nextStatusFlood_ = now_;
    if (settings_.floodRecordsAlways && !nextFlood_) nextFlood_ = now_;
  }
  LogRequest(r);
  // The hang-up comes after the Nth request was handled and logged, so with hangupAfter = 2
  // requests 1 and 2 are answered and then the line is dropped; later frames return at the hungUp_
  // check.
  if (settings_.hangupAfter && requests_ >= *settings_.hangupAfter && !hungUp_) {
    mute_ = hungUp_ = true;
    nextInsertion_.reset();
    line_.HangUp();
  }
}

// Answers a request: discovery first, then framing checks, then configured overrides, then the
// real command.
void SimulatedUnit::Handle(Request& r) {
  if (r.discovery) {
    AnswerDiscovery();
    r.reply = "identification";
    return;
  }
  // Checks run in this order, so a frame with both a bad check word and a bad length reports the
  // check mismatch.
  if (!r.decoded) return SendStatus(r, kPacketError);
  if (!r.checkGood) return SendStatus(r, kStatusCheckMismatch);
  if (!r.lengthGood) return SendStatus(r, kPacketError);

  // Any command takes the unit back from standalone work; RestartUnit sends it there again.
  standalone_ = false;
  nextInsertion_.reset();

  // The first override whose command matches wins; a sub-command filter only applies to
  // ChipCommand, where the argument holds the sub-command.
  for (const StatusOverride& o : settings_.statusOverrides) {
    if (o.command == r.command &&
        (!o.subCommand || (r.command == LinkCommand::ChipCommand && *o.subCommand == r.argument))) {
      return SendStatus(r, o.code);
    }
  }
  const std::optional<uint8_t> status = Execute(r);
  if (status) SendStatus(r, *status);
  // Execute returns no status when it replied itself; that counts as success only if the reply was
  // data, not a status sent from inside Execute.
  const bool answeredWell = status ? IsSuccess(*status) : r.reply != nullptr && std::string_view(r.reply) == "data";
  // With lateFailure set, a second status is queued kLateFailureDelay later for the last step of a
  // job, echoing this request's header.
  if (settings_.lateFailure && answeredWell && EndsWork(r)) {
    lateFailureAt_ = now_ + kLateFailureDelay;
    lateFailureTo_ = {r.command, r.argument, r.settings};
  }
}

// True when this request is the last step of a job, so a late failure arrives after the host
// thinks the work is done.
bool SimulatedUnit::EndsWork(const Request& r) const {
  const ChipGeometry& g = chip_.geometry();
  switch (r.command) {
    case LinkCommand::ChipCommand: return true;  // erase, blank check, option write, the reads of one reply
    case LinkCommand::ProgramFlashBlock:
    // The argument is a block index in KB, so a block is the last when its start plus one block
    // length reaches the chip's flash size.
    case LinkCommand::ReadFlashBlock: return uint64_t{r.argument} * 1024 + kDataBlockLength >= g.flashBytes;
    case LinkCommand::ProgramEepBlock:
    case LinkCommand::ReadEepBlock: return uint64_t{r.argument} * 1024 + kDataBlockLength >= g.eepBytes;
    case LinkCommand::DownloadFlashBlock:
      return uint64_t{r.argument} * 1024 + kDataBlockLength >= storedFlash_.size();
    case LinkCommand::DownloadEepBlock: return uint64_t{r.argument} * 1024 + kDataBlockLength >= storedEep_.size();
    default: return false;
  }
}

// Runs one decoded command; returns the status to send, or nothing when a reply was already sent
// here.
std::optional<uint8_t> SimulatedUnit::Execute(Request& r) {
  const auto payload = r.payload;
  switch (r.command) {
    case LinkCommand::DownloadConfig: {
      if (payload.size() != kConfigPayloadLength) return kStatusCommandError;
      std::array<uint8_t, kConfigPayloadLength> block{};
      std::copy(payload.begin(), payload.end(), block.begin());
      // The argument is the unscramble key, so the same payload sent under another argument
      // decodes differently.
      UnscrambleConfigPayload(block, r.argument);
      r.header.assign(block.begin() + ConfigField::Header.offset, block.begin() + ConfigField::Header.end());
      const auto first = std::span<const uint8_t>(block).first<kConfigBlockLength>();
      // The payload carries the config block twice; both copies must be identical and the first
      // must pass ConfigBlockSound.
      const bool sound = ConfigBlockSound(first) &&
                         std::equal(first.begin(), first.end(), block.begin() + kConfigBlockLength);
      // Logged before the size check, so a sound config for an oversized chip still logs
      // configGood = true.
      r.extra["configGood"] = sound;
      if (!sound) return kStatusCommandError;
      const std::span<const uint8_t> header(r.header);
      const ChipGeometry g = GeometryOf(header);
      // The EEPROM store is sized to the larger of the EEPROM size and the driver size field.
      const uint32_t eepArea =
          std::max<uint32_t>(g.eepBytes, ReadLe16(header, HeaderField::DriverSize.offset));
      if (g.flashBytes > kMaxChipFlashBytes) return kStatusNoSuchChip;
      // A new config discards the previously stored images and good-part count, and resets the
      // serial number to the configured first value.
      config_.emplace();
      std::copy(first.begin(), first.end(), config_->begin());
      storedFlash_.assign(RoundUpToBlock(g.flashBytes), g.blank);
      // Both images start filled with the chip's blank value; the EEPROM store is capped at
      // kMaxChipEepBytes.
      storedEep_.assign(std::min(RoundUpToBlock(eepArea), kMaxChipEepBytes), g.blank);
      goodParts_ = 0;
      serial_ = ReadLe32(*config_, ConfigField::FirstSerial.offset);
      return kStatusAck;
    }
    case LinkCommand::DownloadFlashBlock:
    case LinkCommand::DownloadEepBlock: {
      auto& stored = r.command == LinkCommand::DownloadFlashBlock ? storedFlash_ : storedEep_;
      const uint32_t offset = uint32_t{r.argument} * 1024;
      // Blocks are refused before any config has been accepted or when they start past the end of
      // the store.
      if (!config_ || payload.size() != kDataBlockLength || offset >= stored.size())
        return kStatusCommandError;
      // The last block may reach past the store and is then cut, so a store of 1.5 blocks keeps
      // only the first half of the second block.
      const size_t n = std::min<size_t>(kDataBlockLength, stored.size() - offset);
      std::copy(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(n), stored.begin() + offset);
      return kStatusAck;
    }
    case LinkCommand::ChipCommand:
      return ExecuteChipCommand(r);
    case LinkCommand::ProgramFlashBlock:
    case LinkCommand::ProgramEepBlock: {
      if (payload.size() != kSettingsHeaderLength + kDataBlockLength) return kStatusCommandError;
      r.header.assign(payload.begin(), payload.begin() + kSettingsHeaderLength);
      uint8_t status = 0;
      // The leading header describes the chip; a description that differs from the current one
      // swaps in a fresh chip before programming.
      if (!AdoptGeometry(payload.first(kSettingsHeaderLength), status)) return status;
      if (chip_.readProtected()) return kStatusReadProtected;
      const auto data = payload.subspan(kSettingsHeaderLength);
      const uint32_t offset = uint32_t{r.argument} * 1024;
      if (r.command == LinkCommand::ProgramFlashBlock) {
        chip_.ProgramFlash(offset, data);
      } else {
        chip_.ProgramEep(offset, data);
      }
      return kStatusAck;
    }
    case LinkCommand::ReadFlashBlock:
    case LinkCommand::ReadEepBlock: {
      if (payload.size() != kSettingsHeaderLength) return kStatusCommandError;
      r.header.assign(payload.begin(), payload.end());
      uint8_t status = 0;
      if (!AdoptGeometry(payload, status)) return status;
      if (chip_.readProtected()) return kStatusReadProtected;
      std::array<uint8_t, kDataBlockLength> data{};
      const uint32_t offset = uint32_t{r.argument} * 1024;
      if (r.command == LinkCommand::ReadFlashBlock) {
        chip_.ReadFlash(offset, data);
      } else {
        chip_.ReadEep(offset, data);
      }
      // The read block is sent as a data reply, so Execute returns no status.
      SendData(r, data);
      return std::nullopt;
    }
    case LinkCommand::RestartUnit:
      // The bytes after the command byte must match kRestartUnitBytes exactly.
      if (!std::equal(kRestartUnitBytes.begin(), kRestartUnitBytes.end(), r.packet.begin() + 1)) {
        return kStatusUnknownCommand;
      }
      // Marked so that a host listening for identification replies passes over it.
      SendStatus(r, kStatusAck, kIgnoredReplyMark);
      // Handle has already cleared standalone mode, so each restart starts a new standalone
      // session with its cycle count at zero.
      ++restarts_;
      EnterStandalone();
      return std::nullopt;
    case LinkCommand::FirmwareBlock: {
      if (payload.size() != kFirmwarePayloadLength) return kStatusCommandError;
      // Byte 1 carries the block index times four in 8 bits: after three blocks the next block
      // must come with 12, and a 0 instead restarts the image.
      const uint8_t indexByte = r.packet[1];
      size_t block = firmwareBlocks_;
      if (indexByte != static_cast<uint8_t>(block * 4)) {
        if (indexByte != 0) return kStatusCommandError;
        block = 0;  // the host started the upgrade over
      }
      // At most kMaxFirmwareBlocks blocks are accepted into one image.
      if (block >= kMaxFirmwareBlocks) return kStatusCommandError;
      if (block == 0) firmware_.clear();
      firmware_.resize((block + 1) * kFirmwareImageBlockLength);
      // The 16-bit word at packet offset 2 is passed to the unscrambler along with the payload.
      UnscrambleFirmwareBlock(
          payload.first<kFirmwarePayloadLength>(), ReadLe16(r.packet, 2),
          std::span(firmware_).subspan(block * kFirmwareImageBlockLength).first<kFirmwareImageBlockLength>());
      firmwareBlocks_ = static_cast<uint32_t>(block + 1);
      r.extra["block"] = block;
      return kStatusAck;
    }
    case LinkCommand::FirmwareDone: {
      if (!std::equal(kFirmwareDoneBytes.begin(), kFirmwareDoneBytes.end(), r.packet.begin() + 1)) {
        return kStatusUnknownCommand;
      }
      // Only counts as an upgrade when at least one block arrived; otherwise the reply is a
      // command error.
      const bool upgraded = firmwareBlocks_ > 0;
      if (upgraded) {
        version_ = settings_.upgradeTo;
        // A unit with the generic model takes on the host model once upgraded.
        if (model_ == kGenericModel) model_ = kHostModel;
      }
      firmwareBlocks_ = 0;
      SendStatus(r, upgraded ? kStatusAck : kStatusCommandError, kIgnoredReplyMark);
      return std::nullopt;
    }
    default:
      return kStatusUnknownCommand;
  }
}

// Handles the ChipCommand family, where the argument selects the sub-command.
std::optional<uint8_t> SimulatedUnit::ExecuteChipCommand(Request& r) {
  const auto payload = r.payload;
  const uint16_t sub = r.argument;
  // Most sub-commands carry only the settings header; option writes and range reads carry more.
  size_t expected = kSettingsHeaderLength;
  switch (sub) {
    case ChipSubCommand::Erase:
    case ChipSubCommand::BlankCheck:
    case ChipSubCommand::ReadChecksum:
    case ChipSubCommand::ReadOption:
    case ChipSubCommand::ReadChipInfo:
      break;
    case ChipSubCommand::WriteOption:
      expected = kOptionWritePayloadLength;
      break;
    case ChipSubCommand::ReadRange:
      expected = kReadRangePayloadLength;
      break;
    default:
      return kStatusUnknownCommand;
  }
  if (payload.size() != expected) return kStatusCommandError;
  // The header is the first kSettingsHeaderLength bytes, or the whole payload if it is shorter.
  const auto header = payload.first(std::min(payload.size(), kSettingsHeaderLength));
  r.header.assign(header.begin(), header.end());
  uint8_t status = 0;
  if (!AdoptGeometry(header, status)) return status;

  switch (sub) {
    case ChipSubCommand::Erase:
      chip_.Erase();
      return kStatusAck;
    case ChipSubCommand::BlankCheck:
      if (chip_.readProtected()) return kStatusReadProtected;
      // Blank check answers with a status only: OK when blank, not-blank otherwise.
      return chip_.IsBlank() ? kStatusOk : kStatusNotBlank;
    case ChipSubCommand::ReadChecksum: {
      if (chip_.readProtected()) return kStatusReadProtected;
      std::vector<uint8_t> flash(chip_.geometry().flashBytes);
      chip_.ReadFlash(0, flash);
      // The reply holds two words: the link checksum and the low 16 bits of the image sum, both
      // over all of flash and both little-endian; empty flash gives zeros.
      const uint32_t last = flash.empty() ? 0 : static_cast<uint32_t>(flash.size() - 1);
      const uint16_t crc = flash.empty() ? 0 : LinkChecksum(flash, 0, last);
      const uint16_t sum = flash.empty() ? 0 : static_cast<uint16_t>(ImageSum(flash, 0, last));
      std::array<uint8_t, 4> data{};
      WriteLe16(data, 0, crc);
      WriteLe16(data, 2, sum);
      SendData(r, data);
      return std::nullopt;
    }
    // The option bytes are readable even from a read-protected chip.
    case ChipSubCommand::ReadOption:
      SendData(r, chip_.option());
      return std::nullopt;
    case ChipSubCommand::WriteOption:
      if (chip_.readProtected()) return kStatusReadProtected;
      chip_.WriteOption(0, payload.subspan(kSettingsHeaderLength, kOptionWriteDataLength));
      return kStatusAck;
    case ChipSubCommand::ReadChipInfo: {
      std::array<uint8_t, kChipInfoLength> info{};
      // The chip id is read little-endian from the header but sent high byte first.
      const uint16_t id = ReadLe16(header, HeaderField::ChipId.offset);
      info[0] = static_cast<uint8_t>(id >> 8);
      info[1] = static_cast<uint8_t>(id);
      info[2] = kRevision;
      std::copy(chip_.option().begin(), chip_.option().end(), info.begin() + 4);
      SendData(r, info);
      return std::nullopt;
    }
    case ChipSubCommand::ReadRange: {
      if (chip_.readProtected()) return kStatusReadProtected;
      // The start address and length sit right after the header in the range-read payload, at
      // offsets 48 and 52.
      const uint32_t start = ReadLe32(payload, 48);
      const uint16_t length = ReadLe16(payload, 52);
      r.extra["address"] = start;
      r.extra["length"] = length;
      if (length == 0 || length > kDataBlockLength) return kStatusCommandError;
      // At least three bytes, or the reply would read as a status reply.
      std::vector<uint8_t> data(std::max<size_t>(length, 3), chip_.geometry().blank);
      chip_.ReadAddress(start, std::span(data).first(length));
      SendData(r, data);
      return std::nullopt;
    }
  }
  return kStatusUnknownCommand;
}

// Returns false with status set when the header describes a chip too large to support; otherwise
// ensures a chip matching the header is present.
bool SimulatedUnit::AdoptGeometry(std::span<const uint8_t> header, uint8_t& status) {
  const ChipGeometry g = GeometryOf(header);
  if (g.flashBytes > kMaxChipFlashBytes) {
    status = kStatusNoSuchChip;
    return false;
  }
  // The host describes the chip with every command; a different description is a different chip.
  if (!chip_.present() || !(chip_.geometry() == g)) InsertChip(g);
  return true;
}

void SimulatedUnit::InsertChip(const ChipGeometry& g) {
  ChipFaults f;
  f.readProtected = settings_.protectedChip;
  f.notBlank = settings_.notBlank;
  f.weakCellAddress = settings_.verifyCorruptAddress;
  // The seed mixes the unit number with the insertion count so every inserted chip gets a
  // different seed.
  chip_.Insert(g, f, static_cast<uint32_t>(settings_.number) * 100003u + ++chipsInserted_);
}

void SimulatedUnit::AnswerDiscovery() {
  const std::string text = identification();
  // The text is capped at 40 bytes below the packet buffer size, leaving room for the fixed
  // fields, terminator and check word.
  const size_t textLength = std::min<size_t>(text.size(), kPacketBufferSize - 40);
  auto& p = reply_;
  std::fill(p.begin(), p.begin() + kIdentificationTextOffset, 0);
  std::copy(kDiscoverySignature.begin(), kDiscoverySignature.end(), p.begin());
  // The text length goes at offset 6 and the text itself is NUL-terminated; the check word follows
  // the terminator and covers everything before it.
  WriteLe16(p, 6, static_cast<uint16_t>(textLength));
  std::memcpy(p.data() + kIdentificationTextOffset, text.data(), textLength);
  p[kIdentificationTextOffset + textLength] = 0;
  const size_t length = kIdentificationTextOffset + textLength + 1;
  WriteLe16(p, length, LinkChecksum(p, 0, static_cast<uint32_t>(length - 1)));
  SendPacket(length + kCheckWordLength);
}

// A non-zero mark replaces the echoed command byte, so the host does not take the reply for a
// normal answer.
void SimulatedUnit::SendStatus(Request& r, uint8_t status, uint8_t mark) {
  const size_t n = BuildStatus({mark ? mark : r.command, r.argument, r.settings}, status);
  r.reply = "status";
  r.status = status;
  SendPacket(n);
}

size_t SimulatedUnit::BuildStatus(const Echo& e, uint8_t status) {
  // Normally the payload is the status byte and a zero byte.
  if (!settings_.lieLength) {
    const std::array<uint8_t, 2> payload = {status, 0};
    return BuildPacket(reply_, e.command, e.argument, e.settings, payload);
  }
  // The status byte alone, behind a length field that claims more (or less); the check word is sound.
  const std::array<uint8_t, 1> payload = {status};
  const size_t n = BuildPacket(reply_, e.command, e.argument, e.settings, payload);
  // The length field is overwritten after building, so the check word has to be recomputed to stay
  // valid.
  WriteLe16(reply_, 6, *settings_.lieLength);
  WriteLe16(reply_, n - kCheckWordLength,
            LinkChecksum(reply_, 0, static_cast<uint32_t>(n - kCheckWordLength - 1)));
  return n;
}

void SimulatedUnit::SendData(Request& r, std::span<const uint8_t> data) {
  // shortReads cuts data replies to at most that many bytes, with the length field matching the
  // cut data.
  if (settings_.shortReads && data.size() > *settings_.shortReads) data = data.first(*settings_.shortReads);
  const size_t n = BuildPacket(reply_, r.command, r.argument, r.settings, data);
  if (settings_.lieLength) {
    // The data as it is, behind a length field that says otherwise; the check word fits the bytes sent.
    WriteLe16(reply_, 6, *settings_.lieLength);
    WriteLe16(reply_, n - kCheckWordLength,
              LinkChecksum(reply_, 0, static_cast<uint32_t>(n - kCheckWordLength - 1)));
  }
  r.reply = "data";
  SendPacket(n);
}

void SimulatedUnit::SendPacket(size_t length) {
  const size_t n = EncodeReply(length);
  SendLine(std::span<const uint8_t>(frame_.data(), n));
  // doubleReplies sends the identical frame twice.
  if (settings_.doubleReplies) SendLine(std::span<const uint8_t>(frame_.data(), n));
}

size_t SimulatedUnit::EncodeReply(size_t length) {
  // badCheck inverts one byte of the check word, so every reply fails the host's check.
  if (settings_.badCheck) reply_[length - 2] ^= 0xFF;
  return EncodeFrame(std::span<const uint8_t>(reply_.data(), length), frame_);
}

// Progress record: marker, stage, code, two little-endian 16-bit values, and a final byte chosen
// so that all bytes sum to zero modulo 256.
void SimulatedUnit::SendRecord(uint8_t stage, uint8_t code, uint16_t value, uint16_t value2) {
  std::array<uint8_t, kProgressRecordLength> record = {kProgressRecordMark,
                                                       stage,
                                                       code,
                                                       static_cast<uint8_t>(value),
                                                       static_cast<uint8_t>(value >> 8),
                                                       static_cast<uint8_t>(value2),
                                                       static_cast<uint8_t>(value2 >> 8),
                                                       0};
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < record.size(); ++i) sum = static_cast<uint8_t>(sum + record[i]);
  // If the other bytes sum to 0x37, the last byte is 0xC9, since 0x37 + 0xC9 = 0x100.
  record.back() = static_cast<uint8_t>(-sum);
  const size_t n = EncodeFrame(record, frame_);
  SendLine(std::span<const uint8_t>(frame_.data(), n));
}

// Writes one JSON line per request; fields from r.extra overwrite fields of the same name set
// above.
void SimulatedUnit::LogRequest(const Request& r) {
  if (!log_) return;
  nlohmann::json j;
  j["unit"] = settings_.number;
  j["request"] = requests_;
  if (r.discovery) {
    j["name"] = "Discovery";
    j["command"] = kDiscoverySignature[0];
  } else if (!r.decoded) {
    j["name"] = "Undecodable";
    j["command"] = nullptr;
  } else {
    const char* name = CommandName(r.command);
    j["name"] = name ? name : "Unknown";
    j["command"] = r.command;
    j["argument"] = r.argument;
    j["payloadLength"] = PacketPayloadLength(r.packet);
    j["checkGood"] = r.checkGood;
    j["header"] = r.header.empty() ? nlohmann::json(nullptr) : nlohmann::json(Hex(r.header));
  }
  j.update(r.extra);
  j["reply"] = r.reply ? nlohmann::json(r.reply) : nlohmann::json(nullptr);
  // The status code is logged only for status replies, not for data or identification.
  if (r.reply && std::strcmp(r.reply, "status") == 0) j["status"] = r.status;
  log_->Write(j.dump());
}

// Starts a standalone session and resets its cycle count.
void SimulatedUnit::EnterStandalone() {
  standalone_ = true;
  sessionCycles_ = 0;
  nextInsertion_.reset();
  if (settings_.floodRecords) nextFlood_ = now_;
  // Cycles run only when the stored config has auto-detect on; the first insertion then comes one
  // insertion interval from now.
  if (config_ && (*config_)[InConfigBlock(HeaderField::AutoDetect)] == kAutoDetectOn) {
    nextInsertion_ = now_ + std::chrono::milliseconds(settings_.insertEveryMs);
  }
}

void SimulatedUnit::Poll(SimClock::time_point now) {
  now_ = now;
  // Record floods that belong to standalone work stop as soon as the host takes the unit back,
  // unless floodRecordsAlways keeps them going.
  if (!standalone_ && !settings_.floodRecordsAlways) nextFlood_.reset();
  if (!dead() && nextBabble_ && *nextBabble_ <= now) Babble();
  if (!dead() && nextFlood_ && *nextFlood_ <= now) FloodRecords();
  if (!dead() && nextStatusFlood_ && *nextStatusFlood_ <= now) FloodStatus();
  if (!dead() && lateFailureAt_ && *lateFailureAt_ <= now) {
    lateFailureAt_.reset();
    // The late status echoes the stored request, not the latest one.
    SendPacket(BuildStatus(lateFailureTo_, *settings_.lateFailure));
  }
  if (!dead() && nextSurplus_ && *nextSurplus_ <= now) {
    // The surplus timer keeps ticking in standalone mode but sends nothing there.
    if (!standalone_) SendPacket(BuildStatus(last_, kStatusOk));
    *nextSurplus_ += kSurplusEvery;
    // If the unit fell behind, it skips ahead instead of catching up: due at 10 ms and polled at
    // 23 ms with a 5 ms step, the next one is due at 28 ms.
    if (*nextSurplus_ <= now) *nextSurplus_ = now + kSurplusEvery;
  }
  // At most one cycle runs per call, because the next insertion is always moved past now before
  // the loop tests it again.
  while (!dead() && nextInsertion_ && *nextInsertion_ <= now) {
    RunCycle();
    // cycles = 0 means no limit on cycles per session.
    if (settings_.cycles != 0 && sessionCycles_ >= settings_.cycles) {
      nextInsertion_.reset();
      break;
    }
    // On the insertion grid, unless the unit fell behind it.
    const auto every = std::chrono::milliseconds(settings_.insertEveryMs);
    *nextInsertion_ += every;
    if (*nextInsertion_ <= now) *nextInsertion_ = now + every;
  }
}

// Sends one piece of bytes that never close a frame, so the receiving link keeps filling one
// frame.
void SimulatedUnit::Babble() {
  std::array<uint8_t, kBabblePiece> bytes;
  size_t n = 0;
  // The first piece opens a frame that is never closed.
  if (!babbleOpened_) bytes[n++] = kSlipEnd;
  babbleOpened_ = true;
  while (n < bytes.size()) {
    // The counter skips the frame-end value, so no babble byte can end the open frame; it wraps
    // through the other byte values.
    if (++babbleByte_ == kSlipEnd) ++babbleByte_;
    bytes[n++] = babbleByte_;
  }
  if (trace_) trace_->noise(settings_.number, true, bytes);
  line_.SendFrame(bytes);
  // At the line's pace; a unit that fell behind does not catch up in one burst.
  const auto piece = kLineByteTime * static_cast<int64_t>(kBabblePiece);
  *nextBabble_ += piece;
  if (*nextBabble_ < now_) *nextBabble_ = now_ + piece;
}

void SimulatedUnit::FloodRecords() {
  // One encoded completion record, sent back to back with itself.
  std::array<uint8_t, kProgressRecordLength> record = {
      kProgressRecordMark, ProgressStage::Result, kStatusAck, 0, 0, 0, 0, 0};
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < record.size(); ++i) sum = static_cast<uint8_t>(sum + record[i]);
  record.back() = static_cast<uint8_t>(-sum);
  // The encoded record must fit in these 32 bytes.
  std::array<uint8_t, 32> frame;
  const size_t one = EncodeFrame(record, frame);
  std::vector<uint8_t> bytes;
  // Only whole copies of the frame fill the piece, so the piece can be a little shorter than
  // kFloodPiece.
  while (bytes.size() + one <= kFloodPiece)
    bytes.insert(bytes.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(one));
  SendFlood(bytes, one);
  // The next piece is due once this piece's bytes would have crossed the line.
  const auto piece = kLineByteTime * static_cast<int64_t>(bytes.size());
  *nextFlood_ += piece;
  if (*nextFlood_ < now_) *nextFlood_ = now_ + piece;
}

void SimulatedUnit::FloodStatus() {
  // One status reply (OK) to the last request, encoded once and sent back to back with itself.
  const size_t one = EncodeReply(BuildStatus(last_, kStatusOk));
  std::vector<uint8_t> bytes;
  while (bytes.size() + one <= kFloodPiece)
    bytes.insert(bytes.end(), frame_.begin(), frame_.begin() + static_cast<ptrdiff_t>(one));
  SendFlood(bytes, one);
  const auto piece = kLineByteTime * static_cast<int64_t>(bytes.size());
  *nextStatusFlood_ += piece;
  if (*nextStatusFlood_ < now_) *nextStatusFlood_ = now_ + piece;
}

// One standalone cycle: insert a fresh chip, program it from the stored config, report the result,
// and count the part.
void SimulatedUnit::RunCycle() {
  ++sessionCycles_;
  // Only scheduled after a config was accepted, so config_ holds a value here.
  const std::span<const uint8_t> header(config_->data() + ConfigField::Header.offset, kSettingsHeaderLength);
  const ChipGeometry g = GeometryOf(header);
  const bool limited = CountSerialBits::CountLimited.in((*config_)[ConfigField::CountSerialFlags.offset]);
  // With the count limit on, once goodParts_ reaches the configured maximum every later cycle only
  // reports a command error.
  if (limited && goodParts_ >= ReadLe32(*config_, ConfigField::MaxCount.offset)) {
    // The configured number of parts is done; further chips are refused without being touched.
    SendRecord(ProgressStage::Result, kStatusCommandError, 0, 0);
    return;
  }
  InsertChip(g);
  const uint8_t result = ProgramInsertedChip();
  SendRecord(ProgressStage::Result, result, 0, 0);
  if (result == kStatusAck) {
    ++goodParts_;
    // The serial number advances by the configured step only after a good part, so a failed part's
    // number is reused.
    if (CountSerialBits::SerialNumbers.in((*config_)[ConfigField::CountSerialFlags.offset]))
      serial_ += ReadLe16(*config_, ConfigField::SerialStep.offset);
  }
}

// Runs the steps chosen by the operation mask on the inserted chip, sending a progress record per
// step, and returns the result code.
uint8_t SimulatedUnit::ProgramInsertedChip() {
  const auto& config = *config_;
  const std::span<const uint8_t> header(config.data() + ConfigField::Header.offset, kSettingsHeaderLength);
  const ChipGeometry& g = chip_.geometry();
  const uint8_t mask = header[HeaderField::OperationMask.offset];
  // failCycles maps a cycle number within the session to the status that cycle should fail with.
  const auto injected = settings_.failCycles.find(sessionCycles_);
  const std::optional<uint8_t> failure =
      injected == settings_.failCycles.end() ? std::nullopt : std::optional<uint8_t>(injected->second);
  // An injected failure strikes at the step it belongs to: not blank at the blank check, a verify error
  // at the verification, anything else when the unit talks to the chip.
  const bool failsBlank = failure == kStatusNotBlank;
  const bool failsVerify = failure == kStatusVerifyError;

  SendRecord(ProgressStage::Interface, ProgressSubCode::InterfaceReady, 0, 0);
  SendRecord(ProgressStage::Interface, ProgressSubCode::ChipIdRead,
             ReadLe16(header, HeaderField::ChipId.offset), ReadLe16(header, HeaderField::ChipId2.offset));
  // Any other injected failure ends the cycle right after the interface records.
  if (failure && !failsBlank && !failsVerify) return *failure;

  bool erase = false;
  if (Step::BlankCheck.in(mask)) {
    SendRecord(ProgressStage::BlankCheck, 0, 0, 0);
    if (failsBlank) return *failure;
    const bool protectedChip = chip_.readProtected();
    // A read-protected chip always needs erasing; a readable chip that is not blank is refused
    // outright only when StopWhenNotBlank is set.
    if (protectedChip || !chip_.IsBlank()) {
      if (!protectedChip && ControlFlags1Bits::StopWhenNotBlank.in(header[HeaderField::ControlFlags1.offset]))
        return kStatusNotBlank;
      // Without the erase step, a chip that needs erasing fails the cycle.
      if (!Step::Erase.in(mask)) return protectedChip ? kStatusReadProtected : kStatusNotBlank;
      erase = true;
    }
  } else if (Step::Erase.in(mask)) {
    erase = true;
  }
  // Also catches an injected not-blank failure when the blank-check step is off.
  if (failsBlank) return *failure;
  if (erase) {
    SendRecord(ProgressStage::Erase, 0, 0, 0);
    chip_.Erase();
  }

  // What goes into the chip: the stored image, with this part's serial number.
  std::vector<uint8_t> flash(g.flashBytes, g.blank);
  std::copy_n(storedFlash_.begin(), std::min(flash.size(), storedFlash_.size()), flash.begin());
  // The serial number's low bytes are stored first, or last when big-endian: 0x012345 in three
  // bytes gives 45 23 01, or 01 23 45 big-endian.
  if (CountSerialBits::SerialNumbers.in(config[ConfigField::CountSerialFlags.offset])) {
    const uint8_t length = config[ConfigField::SerialLength.offset];
    const uint32_t address = ReadLe32(config, ConfigField::SerialAddress.offset);
    const uint64_t offset = uint64_t{address} - g.flashStart;
    // The serial field must be 1 to 4 bytes long and lie wholly inside flash, measured from the
    // flash start address.
    if (length < 1 || length > 4 || address < g.flashStart || offset + length > flash.size()) {
      return kStatusSerialWriteError;
    }
    const bool bigEndian = CountSerialBits::BigEndian.in(config[ConfigField::CountSerialFlags.offset]);
    for (size_t k = 0; k < length; ++k) {
      flash[offset + (bigEndian ? length - 1 - k : k)] = static_cast<uint8_t>(serial_ >> (8 * k));
    }
  }
  std::vector<uint8_t> eep(g.eepBytes, g.blank);
  std::copy_n(storedEep_.begin(), std::min(eep.size(), storedEep_.size()), eep.begin());

  const bool doesProgram =
      (mask & (Step::ProgramFlash.mask | Step::ProgramEep.mask | Step::ProgramOption.mask)) != 0;
  // Any programming step on a read-protected chip fails the whole cycle before writing anything.
  if (doesProgram && chip_.readProtected()) return kStatusReadProtected;
  const uint16_t flashKB = static_cast<uint16_t>(g.flashBytes / 1024);
  if (Step::ProgramFlash.in(mask)) {
    // Each record reports the KB reached and the total, and the last chunk is cut to what is left
    // of flash.
    for (uint32_t kb = 0; kb < flashKB; kb += 4) {
      SendRecord(ProgressStage::ProgramFlash, 0, static_cast<uint16_t>(kb), flashKB);
      chip_.ProgramFlash(
          kb * 1024,
          std::span(flash).subspan(kb * 1024, std::min<size_t>(kDataBlockLength, flash.size() - kb * 1024)));
    }
  }
  // EEPROM size rounds up to whole KB, so 512 bytes counts as 1 KB.
  const uint16_t eepKB = static_cast<uint16_t>((g.eepBytes + 1023) / 1024);
  if (Step::ProgramEep.in(mask) && !eep.empty()) {
    for (uint32_t kb = 0; kb < eepKB; kb += 4) {
      SendRecord(ProgressStage::ProgramEep, 0, static_cast<uint16_t>(kb), eepKB);
      chip_.ProgramEep(kb * 1024, std::span(eep).subspan(
                                      kb * 1024, std::min<size_t>(kDataBlockLength, eep.size() - kb * 1024)));
    }
  }
  if (Step::VerifyFlash.in(mask)) {
    SendRecord(ProgressStage::VerifyFlash, 0, 0, 0);
    if (failsVerify) return *failure;
    std::vector<uint8_t> read(flash.size());
    chip_.ReadFlash(0, read);
    // Verification compares every byte of flash with the image built above, serial number
    // included.
    if (read != flash) return kStatusVerifyError;
  }
  if (Step::VerifyEep.in(mask) && !eep.empty()) {
    SendRecord(ProgressStage::VerifyEep, 0, 0, 0);
    std::vector<uint8_t> read(eep.size());
    chip_.ReadEep(0, read);
    if (read != eep) return kStatusVerifyError;
  }
  // An injected verify error still fails the cycle when verification is off, after programming.
  if (failsVerify) return *failure;
  if (Step::ProgramOption.in(mask)) {
    SendRecord(ProgressStage::Option, 0, 0, 0);
    using ConfigField::OptionLow, ConfigField::OptionHigh;
    // The option bytes come from two config fields, the low part at option offset 0 and the high
    // part right after it.
    chip_.WriteOption(0, std::span(config).subspan(OptionLow.offset, OptionLow.width));
    chip_.WriteOption(OptionLow.width, std::span(config).subspan(OptionHigh.offset, OptionHigh.width));
  }
  return kStatusAck;
}

}  // namespace tarvel::unitsim
