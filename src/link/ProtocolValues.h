// The values both ends of the link agree on, beyond the packet envelope: the status codes, the marks in
// byte 0 of what a unit sends, and the kinds of a unit's progress records. The host, the simulated unit
// and the tests take them from here, so that no end keeps a copy of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tarvel {

// ---- status codes -------------------------------------------------------------------------------------
// Byte 8 of a status reply, and the result code of a completion record. 0 and 6 both mean success (6 is
// the unit's acknowledge, 0 also the status of a data reply). StatusMessage (StatusCodes.h) has the texts.
inline constexpr uint8_t kStatusOk = 0x00;
inline constexpr uint8_t kStatusArmFault = 0x04;
inline constexpr uint8_t kStatusAck = 0x06;
inline constexpr uint8_t kStatusArmFault2 = 0x07;  // the same message as kStatusArmFault
inline constexpr uint8_t kStatusChipNoResponse = 0x0B;
inline constexpr uint8_t kStatusWriteProtected = 0x10;
inline constexpr uint8_t kStatusReadProtected = 0x13;
inline constexpr uint8_t kStatusNotBlank = 0x15;
inline constexpr uint8_t kPacketError = 0x20;  // also the frame layer's result for an undecodable frame
inline constexpr uint8_t kStatusCheckMismatch = 0x23;  // a check word that does not fit the packet
inline constexpr uint8_t kStatusUnknownCommand = 0x25;
inline constexpr uint8_t kStatusFlashError = 0x2C;
inline constexpr uint8_t kStatusVerifyError = 0x31;
inline constexpr uint8_t kStatusChecksumError = 0x34;
inline constexpr uint8_t kStatusNoSuchChip = 0x36;
inline constexpr uint8_t kStatusWrongVendor = 0x38;
inline constexpr uint8_t kStatusCommandTimeout = 0x40;
inline constexpr uint8_t kStatusCommandError = 0x45;
inline constexpr uint8_t kStatusSerialWriteError = 0x47;  // the product code (serial number) was not written
inline constexpr uint8_t kStatusChipLocked = 0x5A;        // protected, with no message of its own
inline constexpr uint8_t kStatusInterfaceNoResponse = 0x60;
// Codes above 0x7F.
inline constexpr uint8_t kStatusUsbReceiveTimeout = 0xA6;
inline constexpr uint8_t kStatusIdMismatch = 0xB2;
inline constexpr uint8_t kStatusUsbError = 0xE0;
inline constexpr uint8_t kStatusSocketNotConnected = 0xFA;
inline constexpr uint8_t kStatusSocketWornOut = 0xFB;
inline constexpr uint8_t kStatusSocketUnidentified = 0xFD;

constexpr bool IsSuccess(uint8_t code) {
  return code == kStatusOk || code == kStatusAck;
}
// A chip that refuses to be read or written until it is erased.
constexpr bool IsChipProtectedStatus(uint8_t code) {
  return code == kStatusWriteProtected || code == kStatusReadProtected || code == kStatusChipLocked;
}

// ---- marks in byte 0 of a unit's packets ---------------------------------------------------------------
// A progress record, which a unit sends by itself at any time.
inline constexpr uint8_t kProgressRecordMark = 0xFD;
// A reply nobody waits for (to a restart, to the end of an upgrade): discovery and dispatch pass over it.
inline constexpr uint8_t kIgnoredReplyMark = 0xFA;
// Bytes 0..2 of the discovery request's decoded content and of the identification reply.
inline constexpr std::array<uint8_t, 3> kDiscoverySignature = {0xA3, 0xA5, 0x35};
// Where the identification text starts; its length less one is the packet's length field (bytes 6..7).
inline constexpr size_t kIdentificationTextOffset = 28;

// ---- progress records ---------------------------------------------------------------------------------
// Mark, stage, sub-code, value (16 bits), second value (16 bits), and a byte that makes the sum 0.
inline constexpr size_t kProgressRecordLength = 8;

// Byte 1: the step the unit is at.
namespace ProgressStage {
inline constexpr uint8_t Interface = 0x10;
inline constexpr uint8_t BlankCheck = 0x20;
inline constexpr uint8_t Erase = 0x30;
inline constexpr uint8_t ProgramFlash = 0x40;  // value: KiB done, second value: KiB in all
inline constexpr uint8_t ProgramDataSection = 0x49;
inline constexpr uint8_t ProgramEep = 0x50;  // as ProgramFlash
inline constexpr uint8_t VerifyFlash = 0x70;
inline constexpr uint8_t VerifyEep = 0x80;
inline constexpr uint8_t Option = 0xA0;
inline constexpr uint8_t Result = 0xF0;  // byte 2 is the part's status code: kStatusAck for a good part
}  // namespace ProgressStage

// Byte 2 of the stages that have sub-codes.
namespace ProgressSubCode {
inline constexpr uint8_t InterfaceReady = 0x00;     // Interface
inline constexpr uint8_t ChipIdRead = 0x13;         // Interface: value and second value are the chip's ids
inline constexpr uint8_t ParametersSection = 0x01;  // ProgramDataSection; any other is the script section
}  // namespace ProgressSubCode

}  // namespace tarvel
