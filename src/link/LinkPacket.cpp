/*
 * Builds the link's command packets in the channel's packet buffer and checks the replies. Most
 * builders take two steps: StartPacket writes bytes 0..7 and returns the payload span for the
 * caller to fill, then SealPacket reads the length back from bytes 6..7 and appends the check word
 * over everything before it, so the payload must be final before sealing. RestartUnit,
 * FirmwareDone and FirmwareBlock write their header bytes directly instead. The file also holds
 * the config and firmware scramblings, the config block's own checks and the table of command
 * names.
 */
#include "link/LinkPacket.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "image/Checksums.h"

namespace tarvel {
namespace {

// These are packet offsets, except the two ReadRange offsets, which count from the payload's start
// and so fall at packet offsets 56 and 60.
constexpr size_t kArgumentOffset = 1;
constexpr size_t kSettingsOffset = 3;
constexpr size_t kLengthOffset = 6;
constexpr size_t kPayloadOffset = kPacketHeaderLength;
constexpr size_t kReadRangeStartOffset = 48;
constexpr size_t kReadRangeLengthOffset = 52;
// The upper bounds of the drawn DownloadConfig argument and the drawn FirmwareBlock key.
constexpr uint16_t kLargestConfigArgument = 65534;
constexpr uint16_t kLargestFirmwareKey = 65524;

// Bytes 0..7; the payload is the caller's to fill.
std::span<uint8_t> StartPacket(PacketSpan out, uint8_t command, uint16_t argument, LinkSettingsBytes settings,
                               size_t payloadLength) {
  // With the 6144-byte buffer, payloads of up to 6134 bytes fit. The payload area is not cleared
  // here; every caller in this file writes all of it before sealing.
  if (payloadLength > out.size() - kPacketOverhead) throw std::length_error("packet larger than its buffer");
  out[0] = command;
  WriteLe16(out, kArgumentOffset, argument);
  out[kSettingsOffset] = settings.settingsTag;
  out[kSettingsOffset + 1] = settings.familyCode;
  out[kSettingsOffset + 2] = settings.chipSubtype;
  WriteLe16(out, kLengthOffset, static_cast<uint16_t>(payloadLength));
  return out.subspan(kPayloadOffset, payloadLength);
}

// Draws uniformly from 0..limit.
uint16_t DrawUpTo(RandomSource& random, uint16_t limit) {
  // Values above the limit are drawn again rather than folded with %, which would favour small
  // values. With the limit 65534 only 65535 is rejected.
  uint16_t v;
  do v = random.word16();
  while (v > limit);
  return v;
}

size_t HeaderAndBlock(PacketSpan out, uint8_t command, LinkSettingsBytes settings, uint16_t position,
                      SettingsHeader header, DataBlock data) {
  // 80 header bytes plus a 4096-byte block make a 4176-byte payload and a 4186-byte packet.
  auto payload = StartPacket(out, command, position, settings, kSettingsHeaderLength + kDataBlockLength);
  std::copy(header.begin(), header.end(), payload.begin());
  std::copy(data.begin(), data.end(), payload.begin() + kSettingsHeaderLength);
  return SealPacket(out);
}

}  // namespace

uint16_t LinkChecksum(std::span<const uint8_t> buffer, uint32_t first, uint32_t last) {
  return ImageCrc16(buffer, first, last);
}

size_t SealPacket(PacketSpan out) {
  // n is read from the packet itself, so a builder that set bytes 6..7 directly is sealed the same
  // way. Example: n = 4096 puts the check word over bytes 0..4103 at 4104..4105 and returns 4106.
  const size_t n = ReadLe16(out, kLengthOffset);
  if (n > out.size() - kPacketOverhead) throw std::length_error("packet larger than its buffer");
  const size_t checkAt = kPayloadOffset + n;
  WriteLe16(out, checkAt, LinkChecksum(out, 0, static_cast<uint32_t>(checkAt - 1)));
  return checkAt + kCheckWordLength;
}

size_t BuildPacket(PacketSpan out, uint8_t command, uint16_t argument, LinkSettingsBytes settings,
                   std::span<const uint8_t> payload) {
  // StartPacket checks the size first, so an oversized payload throws before any byte is written.
  auto p = StartPacket(out, command, argument, settings, payload.size());
  std::copy(payload.begin(), payload.end(), p.begin());
  return SealPacket(out);
}

size_t BuildDownloadConfig(PacketSpan out, LinkSettingsBytes settings,
                           std::span<const uint8_t, kConfigBlockLength> configBlock, RandomSource& random) {
  // The argument travels in bytes 1..2 and is also the key of the scrambling, so
  // UnscrambleConfigPayload needs nothing but the packet.
  const uint16_t argument = DrawUpTo(random, kLargestConfigArgument);
  auto payload = StartPacket(out, LinkCommand::DownloadConfig, argument, settings, kConfigPayloadLength);
  // The 512-byte block is written at payload offsets 0 and 512 and then scrambled in place before
  // sealing, so the check word covers the scrambled bytes.
  std::copy(configBlock.begin(), configBlock.end(), payload.begin());
  std::copy(configBlock.begin(), configBlock.end(), payload.begin() + kConfigBlockLength);
  ScrambleConfigPayload(payload.first<kConfigPayloadLength>(), argument);
  return SealPacket(out);
}

size_t BuildDownloadFlashBlock(PacketSpan out, LinkSettingsBytes settings, uint16_t position,
                               DataBlock data) {
  // Download blocks carry the 4096 data bytes alone, with the position as the argument: a
  // 4106-byte packet.
  return BuildPacket(out, LinkCommand::DownloadFlashBlock, position, settings, data);
}

size_t BuildDownloadEepBlock(PacketSpan out, LinkSettingsBytes settings, uint16_t position, DataBlock data) {
  return BuildPacket(out, LinkCommand::DownloadEepBlock, position, settings, data);
}

size_t BuildChipCommand(PacketSpan out, LinkSettingsBytes settings, uint16_t subCommand,
                        SettingsHeader header) {
  return BuildPacket(out, LinkCommand::ChipCommand, subCommand, settings, header);
}

size_t BuildWriteOption(PacketSpan out, LinkSettingsBytes settings, SettingsHeader header,
                        std::span<const uint8_t, kOptionWriteDataLength> optionData) {
  auto payload = StartPacket(out, LinkCommand::ChipCommand, ChipSubCommand::WriteOption, settings,
                             kOptionWritePayloadLength);
  std::copy(header.begin(), header.end(), payload.begin());
  std::copy(optionData.begin(), optionData.end(), payload.begin() + kSettingsHeaderLength);
  // The second half carries no data; zeros rather than whatever the buffer held from the last reply.
  std::fill(payload.begin() + kSettingsHeaderLength + kOptionWriteDataLength, payload.end(), 0);
  return SealPacket(out);
}

size_t BuildReadRange(PacketSpan out, LinkSettingsBytes settings, SettingsHeader header, uint32_t start,
                      uint16_t length) {
  auto payload = StartPacket(out, LinkCommand::ChipCommand, ChipSubCommand::ReadRange, settings,
                             kReadRangePayloadLength);
  // Only the first 64 header bytes are copied, and payload bytes 48..53 are then overwritten with
  // the address and the length. The packet is 74 bytes.
  std::copy(header.begin(), header.begin() + kReadRangePayloadLength, payload.begin());
  WriteLe32(payload, kReadRangeStartOffset, start);
  WriteLe16(payload, kReadRangeLengthOffset, length);
  return SealPacket(out);
}

size_t BuildProgramFlashBlock(PacketSpan out, LinkSettingsBytes settings, uint16_t position,
                              SettingsHeader header, DataBlock data) {
  return HeaderAndBlock(out, LinkCommand::ProgramFlashBlock, settings, position, header, data);
}

size_t BuildProgramEepBlock(PacketSpan out, LinkSettingsBytes settings, uint16_t position,
                            SettingsHeader header, DataBlock data) {
  return HeaderAndBlock(out, LinkCommand::ProgramEepBlock, settings, position, header, data);
}

size_t BuildReadFlashBlock(PacketSpan out, LinkSettingsBytes settings, uint16_t position,
                           SettingsHeader header) {
  // Read requests send only the 80-byte settings header, which makes a 90-byte packet.
  return BuildPacket(out, LinkCommand::ReadFlashBlock, position, settings, header);
}

size_t BuildReadEepBlock(PacketSpan out, LinkSettingsBytes settings, uint16_t position,
                         SettingsHeader header) {
  return BuildPacket(out, LinkCommand::ReadEepBlock, position, settings, header);
}

namespace {
size_t FixedBytesPacket(PacketSpan out, uint8_t command, const std::array<uint8_t, 5>& bytes) {
  // Bytes 1..5 come from the fixed array instead of the argument and settings. The payload is two
  // zero bytes, which makes a 12-byte packet. PacketSpan fixes the buffer at 6144 bytes, so no
  // size check is done here.
  out[0] = command;
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  WriteLe16(out, kLengthOffset, 2);
  out[kPayloadOffset] = 0;
  out[kPayloadOffset + 1] = 0;
  return SealPacket(out);
}
}  // namespace

size_t BuildRestartUnit(PacketSpan out) {
  return FixedBytesPacket(out, LinkCommand::RestartUnit, kRestartUnitBytes);
}

size_t BuildFirmwareDone(PacketSpan out) {
  return FixedBytesPacket(out, LinkCommand::FirmwareDone, kFirmwareDoneBytes);
}

size_t BuildFirmwareBlock(PacketSpan out, uint16_t index,
                          std::span<const uint8_t, kFirmwareImageBlockLength> imageBlock,
                          RandomSource& random) {
  const uint16_t key = DrawUpTo(random, kLargestFirmwareKey);
  out[0] = LinkCommand::FirmwareBlock;
  // Byte 1 holds the block index times four, of which the cast keeps the low eight bits (index 3
  // gives 12).
  out[1] = static_cast<uint8_t>(index * 4);
  // Bytes 2..3 carry the key and bytes 4..5 two random bytes, so this packet has no settings
  // bytes.
  WriteLe16(out, 2, key);
  out[4] = random.byte();
  out[5] = random.byte();
  WriteLe16(out, kLengthOffset, static_cast<uint16_t>(kFirmwarePayloadLength));
  // The payload is 4128 bytes and the packet 4138. The key, bytes 4..5 and the pad are drawn from
  // one source in that order.
  ScrambleFirmwareBlock(imageBlock, key, out.subspan<kPayloadOffset, kFirmwarePayloadLength>(), random);
  return SealPacket(out);
}

uint8_t CheckReply(std::span<const uint8_t> packet) {
  const size_t length = packet.size();
  // At least one byte besides the check word is needed for the checksum to cover.
  if (length < kCheckWordLength + 1) return kPacketError;
  const uint16_t expected = ReadLe16(packet, length - kCheckWordLength);
  // The check word is taken from the last two bytes received, not from the length field, and is
  // tested first, so a corrupted header still reports a mismatch.
  if (LinkChecksum(packet, 0, static_cast<uint32_t>(length - kCheckWordLength - 1)) != expected) {
    return kStatusCheckMismatch;
  }
  // A reply shorter than 8 bytes cannot hold the length field.
  if (length < kPacketHeaderLength) return kPacketError;
  // A payload length below 3 marks a status reply. Example: an 11-byte packet with n = 1 returns
  // byte 8, while a 10-byte packet claiming n = 1 is a packet error.
  if (PacketPayloadLength(packet) < 3) {
    // The status byte must be a payload byte, not part of the check word or a byte behind the packet.
    return length > kPacketOverhead ? packet[kPayloadOffset] : kPacketError;
  }
  return kStatusOk;
}

std::span<const uint8_t> PacketPayload(std::span<const uint8_t> packet) {
  if (packet.size() < kPacketOverhead) return {};
  const size_t available = packet.size() - kPacketOverhead;
  // Example: a length field of 4096 in a 20-byte packet yields the 10 bytes before the check word.
  // A packet under 10 bytes yields an empty span.
  return packet.subspan(kPayloadOffset, std::min<size_t>(PacketPayloadLength(packet), available));
}

void SealConfigBlock(std::span<uint8_t, kConfigBlockLength> block) {
  // The check word over 0..507 is written first because the byte sum over 0..509 includes it; in
  // the other order the stored sum would not match the block.
  WriteLe16(block, kConfigCheckOffset, LinkChecksum(block, 0, kConfigCheckOffset - 1));
  uint16_t sum = 0;
  // The cast makes the sum wrap modulo 65536.
  for (size_t i = 0; i < kConfigSumOffset; ++i) sum = static_cast<uint16_t>(sum + block[i]);
  WriteLe16(block, kConfigSumOffset, sum);
}

bool ConfigBlockSound(std::span<const uint8_t, kConfigBlockLength> block) {
  if (!std::equal(kConfigMarker.begin(), kConfigMarker.end(), block.begin())) return false;
  if (ReadLe16(block, kConfigCheckOffset) != LinkChecksum(block, 0, kConfigCheckOffset - 1)) return false;
  uint16_t sum = 0;
  for (size_t i = 0; i < kConfigSumOffset; ++i) sum = static_cast<uint16_t>(sum + block[i]);
  return ReadLe16(block, kConfigSumOffset) == sum;
}

ConfigMasks ConfigScrambleMasks(uint16_t argument) {
  // OR with 0x80 sets each mask's top bit, so no mask is zero and every scrambled byte has bit 7
  // flipped. Example: argument 0x1234 gives m0 = (0x34 ^ 0x5D) | 0x80 = 0xE9 and m1 = (0x12 ^
  // 0x2B) | 0x80 = 0xB9.
  return {static_cast<uint8_t>(((argument & 0xFF) ^ kConfigKey0) | 0x80),
          static_cast<uint8_t>(((argument >> 8) ^ kConfigKey1) | 0x80)};
}

void ScrambleConfigPayload(std::span<uint8_t, kConfigPayloadLength> payload, uint16_t argument) {
  const ConfigMasks m = ConfigScrambleMasks(argument);
  // The payload length of 1024 is even, so i + 1 stays in range.
  for (size_t i = 0; i < payload.size(); i += 2) {
    payload[i] ^= m.m0;
    payload[i + 1] ^= m.m1;
  }
}

void ScrambleFirmwareBlock(std::span<const uint8_t, kFirmwareImageBlockLength> imageBlock, uint16_t key,
                           std::span<uint8_t, kFirmwarePayloadLength> payload, RandomSource& random) {
  const uint8_t lo = static_cast<uint8_t>(key), hi = static_cast<uint8_t>(key >> 8);
  // 512 groups of four: three image bytes XORed with the key bytes low, high, low, and a zero
  // fourth byte that replaces the image's fourth byte.
  for (size_t g = 0; g < kFirmwareImageBlockLength; g += 4) {
    payload[g] = imageBlock[g] ^ lo;
    payload[g + 1] = imageBlock[g + 1] ^ hi;
    payload[g + 2] = imageBlock[g + 2] ^ lo;
    payload[g + 3] = 0;
  }
  // Bytes 2048..4127 are 520 groups of random pad, each with a zero fourth byte as well.
  for (size_t g = kFirmwareImageBlockLength; g < kFirmwarePayloadLength; g += 4) {
    payload[g] = random.byte();
    payload[g + 1] = random.byte();
    payload[g + 2] = random.byte();
    payload[g + 3] = 0;
  }
  // Only the first 2048 pad bytes mask the data; pad bytes 4096..4127 travel without masking
  // anything. Every fourth byte stays zero because 0 XOR 0 is 0.
  for (size_t i = 0; i < kFirmwareImageBlockLength; ++i) payload[i] ^= payload[kFirmwareImageBlockLength + i];
}

void UnscrambleFirmwareBlock(std::span<const uint8_t, kFirmwarePayloadLength> payload, uint16_t key,
                             std::span<uint8_t, kFirmwareImageBlockLength> imageBlock) {
  const uint8_t lo = static_cast<uint8_t>(key), hi = static_cast<uint8_t>(key >> 8);
  for (size_t g = 0; g < kFirmwareImageBlockLength; g += 4) {
    // Both XORs are undone in a single pass per byte. XOR commutes, so their order does not
    // matter.
    imageBlock[g] = payload[g] ^ payload[kFirmwareImageBlockLength + g] ^ lo;
    imageBlock[g + 1] = payload[g + 1] ^ payload[kFirmwareImageBlockLength + g + 1] ^ hi;
    imageBlock[g + 2] = payload[g + 2] ^ payload[kFirmwareImageBlockLength + g + 2] ^ lo;
    imageBlock[g + 3] = 0;
  }
}

namespace {

struct NamedCommand {
  const char* name;
  uint8_t code;
};
// All codes and all names are distinct, so each lookup matches at most one entry.
constexpr NamedCommand kCommandNames[] = {
    {"DownloadConfig", LinkCommand::DownloadConfig},
    {"DownloadFlashBlock", LinkCommand::DownloadFlashBlock},
    {"DownloadEepBlock", LinkCommand::DownloadEepBlock},
    {"ChipCommand", LinkCommand::ChipCommand},
    {"ProgramFlashBlock", LinkCommand::ProgramFlashBlock},
    {"ProgramEepBlock", LinkCommand::ProgramEepBlock},
    {"ReadFlashBlock", LinkCommand::ReadFlashBlock},
    {"ReadEepBlock", LinkCommand::ReadEepBlock},
    {"RestartUnit", LinkCommand::RestartUnit},
    {"FirmwareBlock", LinkCommand::FirmwareBlock},
    {"FirmwareDone", LinkCommand::FirmwareDone},
};

}  // namespace

const char* CommandName(uint8_t code) {
  // A linear search over eleven entries; the first match is the only one.
  for (const auto& c : kCommandNames) {
    if (code == c.code) return c.name;
  }
  return nullptr;
}

std::optional<uint8_t> CommandByName(std::string_view name) {
  for (const auto& c : kCommandNames) {
    if (name == c.name) return c.code;
  }
  return std::nullopt;
}

}  // namespace tarvel
