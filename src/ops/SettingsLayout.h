// Where every setting lies in the 80-byte operation settings header and in the 512-byte configuration
// block that opens with it, written down once. The header and block builders, the project file's
// restore of a stored block and the simulated units all take their places from here.
//
// Each table lists every byte of its record in order, so that no place is given twice or left out
// (checked at compile time). A field names the setting it carries where it carries exactly one; the
// builders write the plain ones in one pass (PutMembers) and a project restore reads them back in one
// pass (TakeMembers); what is worked out from several settings is filled in by hand at the field's
// place. Flag bytes name their bits below the tables. Multi-byte fields are little-endian.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "chips/ChipSettings.h"
#include "image/MemoryImage.h"
#include "link/LinkPacket.h"
#include "ops/SettingsHeader.h"

namespace tarvel {

// The setting a field carries; std::monostate for a field that carries none.
using LayoutMember =
    std::variant<std::monostate, uint8_t ChipSettings::*, uint16_t ChipSettings::*, uint32_t ChipSettings::*,
                 uint16_t MemoryImage::*, uint32_t MemoryImage::*, uint8_t OperationSettings::*,
                 uint16_t OperationSettings::*, uint32_t OperationSettings::*>;

// What a builder writes at a field's place.
enum class Sent : uint8_t {
  Zero,    // always 0
  Member,  // the member's value (PutMembers)
  Built,   // filled in by the builder: per packet, or worked out from the member and other settings
};

// Whether a project load takes the field back from the stored configuration block. Fields restored
// with a member are read by TakeMembers; the others are read by hand.
enum class Restore : uint8_t { NotRestored, Restored };

struct LayoutField {
  uint16_t offset;
  uint16_t width;  // bytes
  Sent sent;
  Restore restore;
  LayoutMember member{};

  constexpr uint16_t end() const { return static_cast<uint16_t>(offset + width); }
};

inline constexpr uint8_t kAutoDetectOn = 15;

// ---- the operation settings header: every operation command's payload opens with it
namespace HeaderField {
using enum Sent;
using enum Restore;
using C = ChipSettings;
using M = MemoryImage;
using O = OperationSettings;
inline constexpr LayoutField Zero0{0, 1, Zero, NotRestored};
inline constexpr LayoutField InterfaceMode{1, 1, Member, Restored, &C::InterfaceMode};
// The window's EditDevAdr; projects do not keep it.
inline constexpr LayoutField DeviceAddress{2, 1, Member, NotRestored, &C::DeviceAddress};
inline constexpr LayoutField SettingsTag{3, 1, Member, Restored, &C::SettingsTag};
inline constexpr LayoutField FamilyCode{4, 1, Member, Restored, &C::FamilyCode};
inline constexpr LayoutField ChipSubtype{5, 1, Member, Restored, &C::ChipSubtype};
inline constexpr LayoutField RandomByte{6, 1, Built, NotRestored};  // drawn per packet
// kAutoDetectOn when ChkBoxAuto is checked, else 0.
inline constexpr LayoutField AutoDetect{7, 1, Member, Restored, &O::AutoDetect};
inline constexpr LayoutField FamilyByte8{8, 1, Member, Restored, &C::FamilyByte8};
inline constexpr LayoutField FamilyByte9{9, 1, Member, Restored, &C::FamilyByte9};
// 0 in operation commands, a random word in the configuration block.
inline constexpr LayoutField Parameter{10, 2, Built, NotRestored};
inline constexpr LayoutField Zero12{12, 4, Zero, NotRestored};
inline constexpr LayoutField FlashSizeKB{16, 2, Member, Restored, &C::FlashSizeKB};
inline constexpr LayoutField FlashUnits{18, 2, Member, Restored, &C::FlashUnits};
inline constexpr LayoutField EepSize{20, 2, Member, Restored, &C::EepSize};
inline constexpr LayoutField ProjectWord{22, 2, Member, Restored, &C::ProjectWord};
// The three start addresses come back from the project file's own header, not from the block.
inline constexpr LayoutField FlashStart{24, 4, Member, NotRestored, &C::FlashStart};
inline constexpr LayoutField EepStart{28, 4, Member, NotRestored, &C::EepStart};
inline constexpr LayoutField ControlFlags0{32, 1, Member, Restored, &C::ControlFlags0};
inline constexpr LayoutField ControlFlags1{33, 1, Member, Restored, &C::ControlFlags1};
inline constexpr LayoutField ControlFlags2{34, 1, Member, Restored, &C::ControlFlags2};
inline constexpr LayoutField OperationMask{35, 1, Member, Restored, &C::OperationMask};
inline constexpr LayoutField ExtraFlags{36, 1, Member, Restored, &C::ExtraFlags};
// Always sent as 0; a stored block's byte is taken back all the same.
inline constexpr LayoutField Reserved37{37, 1, Zero, Restored, &C::Reserved37};
inline constexpr LayoutField KfClass{38, 1, Member, Restored, &C::KfClass};
inline constexpr LayoutField KfFlags{39, 1, Member, Restored, &C::KfFlags};
inline constexpr LayoutField VddTime10{40, 1, Member, Restored, &O::VddTime10};
inline constexpr LayoutField ResetTime10{41, 1, Member, Restored, &O::ResetTime10};
inline constexpr LayoutField InsertTime30{42, 1, Member, Restored, &O::InsertTime30};
inline constexpr LayoutField RemoveTime30{43, 1, Member, Restored, &O::RemoveTime30};
inline constexpr LayoutField PageSize{44, 2, Member, Restored, &C::PageSize};
inline constexpr LayoutField ChipId2{46, 2, Member, Restored, &C::ChipId2};
inline constexpr LayoutField FlashCrc16{48, 2, Member, Restored, &M::FlashCrc16};
inline constexpr LayoutField FlashAcc16{50, 2, Member, Restored, &M::FlashAcc16};
inline constexpr LayoutField EepCrc16{52, 2, Member, Restored, &M::EepCrc16};
inline constexpr LayoutField EepAcc16{54, 2, Member, Restored, &M::EepAcc16};
inline constexpr LayoutField OptionCrc16{56, 2, Member, Restored, &M::OptionCrc16};
inline constexpr LayoutField OptionAcc16{58, 2, Member, Restored, &M::OptionAcc16};
inline constexpr LayoutField OptionStart{60, 4, Member, NotRestored, &C::OptionStart};
inline constexpr LayoutField ConfigByte0{64, 1, Member, Restored, &C::ConfigByte0};
inline constexpr LayoutField ConfigByte1{65, 1, Member, Restored, &C::ConfigByte1};
inline constexpr LayoutField ChipId{66, 2, Member, Restored, &C::ChipId};
inline constexpr LayoutField EraseKey{68, 1, Member, Restored, &C::EraseKey};
inline constexpr LayoutField ProgTiming1{69, 1, Member, Restored, &C::ProgTiming1};
inline constexpr LayoutField ProgTiming2{70, 1, Member, Restored, &C::ProgTiming2};
inline constexpr LayoutField TopReservedWords{71, 1, Member, Restored, &C::TopReservedWords};
inline constexpr LayoutField ClockParam{72, 2, Member, Restored, &C::ClockParam};
inline constexpr LayoutField OldPassword{74, 4, Member, Restored, &C::OldPassword};
// The boot-loader driver's size for families that send one after the flash, else 0.
inline constexpr LayoutField DriverSize{78, 2, Built, NotRestored, &M::BootDataSize};

// Every field in order.
inline constexpr std::array kLayout = {
    Zero0,         InterfaceMode, DeviceAddress, SettingsTag,      FamilyCode,   ChipSubtype,
    RandomByte,    AutoDetect,    FamilyByte8,   FamilyByte9,      Parameter,    Zero12,
    FlashSizeKB,   FlashUnits,    EepSize,       ProjectWord,      FlashStart,   EepStart,
    ControlFlags0, ControlFlags1, ControlFlags2, OperationMask,    ExtraFlags,   Reserved37,
    KfClass,       KfFlags,       VddTime10,     ResetTime10,      InsertTime30, RemoveTime30,
    PageSize,      ChipId2,       FlashCrc16,    FlashAcc16,       EepCrc16,     EepAcc16,
    OptionCrc16,   OptionAcc16,   OptionStart,   ConfigByte0,      ConfigByte1,  ChipId,
    EraseKey,      ProgTiming1,   ProgTiming2,   TopReservedWords, ClockParam,   OldPassword,
    DriverSize,
};
}  // namespace HeaderField

// ---- the configuration block of a download (and of a project file, which stores it twice)
inline constexpr uint8_t kSerialNumberLength = 4;  // bytes; the only length the units are given

namespace ConfigField {
using enum Sent;
using enum Restore;
using M = MemoryImage;
using O = OperationSettings;
inline constexpr LayoutField Marker{0, kConfigMarker.size(), Built, NotRestored};  // "ZWLP"
// The settings header, with a random word as its parameter; a header field at h lies at 4 + h.
inline constexpr LayoutField Header{4, kSettingsHeaderLength, Built, Restored};
// CountSerialBits below; taken back as it is stored.
inline constexpr LayoutField CountSerialFlags{84, 1, Built, Restored};
inline constexpr LayoutField SerialLength{85, 1, Built, Restored};  // kSerialNumberLength
inline constexpr LayoutField MaxCount{86, 4, Member, Restored, &O::MaxCount};
// Units x gain: how far a unit advances its number per part. A project keeps the gain in its own header.
inline constexpr LayoutField SerialStep{90, 2, Built, NotRestored, &O::Gain};
inline constexpr LayoutField SerialAddress{92, 4, Member, Restored, &O::SerialAddress};
// This unit's first number: the entered one plus channel x gain (a project's block is unit 1's).
inline constexpr LayoutField FirstSerial{96, 4, Built, Restored, &O::Serial};
inline constexpr LayoutField FlashAcc16Copy{100, 2, Member, NotRestored, &M::FlashAcc16};  // as in the header
// The loaded file's byte sum, 0 without a loaded file.
inline constexpr LayoutField FileByteSum{102, 4, Built, NotRestored, &M::FileByteSum};
inline constexpr LayoutField Zero106{106, 6, Zero, NotRestored};
inline constexpr LayoutField OptionLow{112, 128, Built, Restored};         // OptionData[0..127]
inline constexpr LayoutField ChipName{240, 16, Built, NotRestored};        // GBK, "?" when empty
inline constexpr LayoutField ObjectFileName{256, 48, Built, NotRestored};  // as ChipName
// OptionData[128..331].
inline constexpr LayoutField OptionHigh{304, 204, Built, Restored};
inline constexpr LayoutField Check{kConfigCheckOffset, 2, Built, NotRestored};  // SealConfigBlock
inline constexpr LayoutField Sum{kConfigSumOffset, 2, Built, NotRestored};

// Every field in order.
inline constexpr std::array kLayout = {
    Marker,        Header,         CountSerialFlags, SerialLength, MaxCount, SerialStep,
    SerialAddress, FirstSerial,    FlashAcc16Copy,   FileByteSum,  Zero106,  OptionLow,
    ChipName,      ObjectFileName, OptionHigh,       Check,        Sum,
};
}  // namespace ConfigField

// Where a header field lies inside the configuration block.
constexpr size_t InConfigBlock(const LayoutField& headerField) {
  return ConfigField::Header.offset + headerField.offset;
}

// ---- bits of the flag bytes

// Bits of a flag byte, by mask. A group of adjacent bits holds a number.
struct FlagBits {
  const LayoutField* byte;  // the flag byte they belong to
  uint8_t mask;

  constexpr uint8_t flag(bool on) const { return on ? mask : 0; }
  constexpr bool in(uint8_t value) const { return (value & mask) != 0; }
  // The number the group holds, and a number placed in the group (cut to its width).
  constexpr unsigned get(uint8_t value) const { return (value & mask) >> std::countr_zero(mask); }
  constexpr uint8_t put(unsigned number) const {
    return static_cast<uint8_t>((number << std::countr_zero(mask)) & mask);
  }
};

namespace ControlFlags0Bits {
inline constexpr FlagBits SlowClock{&HeaderField::ControlFlags0, 0x10};   // RadioGrpSpdF item 0
inline constexpr FlagBits CcAsI2c{&HeaderField::ControlFlags0, 0x20};     // ChkBoxCCX
inline constexpr FlagBits RunAndShut{&HeaderField::ControlFlags0, 0x40};  // ChkBoxRunSHT
// Every other bit comes from the family set-up.
}  // namespace ControlFlags0Bits

namespace ControlFlags1Bits {
// RadioGpVolt: item 0 gives 0, item 1 gives 1, any other index 2; a project reads 2 and 3 back as no item.
inline constexpr FlagBits InterfaceLevel{&HeaderField::ControlFlags1, 0x03};
inline constexpr FlagBits StopWhenNotBlank{&HeaderField::ControlFlags1, 0x08};  // ChkBoxBlkEr
inline constexpr FlagBits BlankIsZero{&HeaderField::ControlFlags1, 0x10};  // ChipSettings::BlankValueIsZero
// Kept from the family set-up; the capture clears bits 2, 5 and 6.
inline constexpr FlagBits FamilyKept{&HeaderField::ControlFlags1, 0x80};
}  // namespace ControlFlags1Bits

namespace ControlFlags2Bits {
// RadioGrpRST item; no item (-1) is stored as 3 and reads back as no item.
inline constexpr FlagBits ResetMode{&HeaderField::ControlFlags2, 0x03};
inline constexpr FlagBits RunAfter{&HeaderField::ControlFlags2, 0x04};  // CheckBoxRun
inline constexpr FlagBits FamilyKept{&HeaderField::ControlFlags2, 0x78};
// Set when ChkBoxVDD ("power off when done") is NOT checked.
inline constexpr FlagBits PowerStaysOn{&HeaderField::ControlFlags2, 0x80};
}  // namespace ControlFlags2Bits

// The steps a unit runs on a chip, one bit each.
namespace OperationMaskBits {
inline constexpr FlagBits BlankCheck{&HeaderField::OperationMask, 0x01};
inline constexpr FlagBits Erase{&HeaderField::OperationMask, 0x02};
inline constexpr FlagBits ProgramFlash{&HeaderField::OperationMask, 0x04};
inline constexpr FlagBits ProgramEep{&HeaderField::OperationMask, 0x08};
inline constexpr FlagBits VerifyFlash{&HeaderField::OperationMask, 0x10};
inline constexpr FlagBits VerifyEep{&HeaderField::OperationMask, 0x20};
inline constexpr FlagBits ProgramOption{&HeaderField::OperationMask, 0x40};  // CheckBoxOpt

// For families that leave the steps to the window (FamilyProfile::operationMask 0): the flash steps
// always, the EEP steps with ChkBoxEEP (not read back from projects), the option step with CheckBoxOpt.
inline constexpr uint8_t kFlashSteps = BlankCheck.mask | Erase.mask | ProgramFlash.mask | VerifyFlash.mask;
inline constexpr uint8_t kEepSteps = ProgramEep.mask | VerifyEep.mask;
}  // namespace OperationMaskBits

namespace ExtraFlagsBits {
inline constexpr FlagBits ProgramOption{&HeaderField::ExtraFlags, 0x02};  // CheckBoxOpt
}  // namespace ExtraFlagsBits

namespace CountSerialBits {
inline constexpr FlagBits SerialNumbers{&ConfigField::CountSerialFlags, 0x01};  // CheckBoxSN
inline constexpr FlagBits BigEndian{&ConfigField::CountSerialFlags, 0x04};      // SNOrderChk
// ChkBoxSNDP: a project load reads it, but no capture sets it, so every block we write holds it clear.
inline constexpr FlagBits DecimalSerial{&ConfigField::CountSerialFlags, 0x08};
inline constexpr FlagBits CountLimited{&ConfigField::CountSerialFlags, 0x40};  // CheckBoxCtrl
}  // namespace CountSerialBits

inline constexpr std::array kFlagBits = {
    ControlFlags0Bits::SlowClock,      ControlFlags0Bits::CcAsI2c,          ControlFlags0Bits::RunAndShut,
    ControlFlags1Bits::InterfaceLevel, ControlFlags1Bits::StopWhenNotBlank, ControlFlags1Bits::BlankIsZero,
    ControlFlags1Bits::FamilyKept,     ControlFlags2Bits::ResetMode,        ControlFlags2Bits::RunAfter,
    ControlFlags2Bits::FamilyKept,     ControlFlags2Bits::PowerStaysOn,     OperationMaskBits::BlankCheck,
    OperationMaskBits::Erase,          OperationMaskBits::ProgramFlash,     OperationMaskBits::ProgramEep,
    OperationMaskBits::VerifyFlash,    OperationMaskBits::VerifyEep,        OperationMaskBits::ProgramOption,
    ExtraFlagsBits::ProgramOption,     CountSerialBits::SerialNumbers,      CountSerialBits::BigEndian,
    CountSerialBits::DecimalSerial,    CountSerialBits::CountLimited,
};

// ---- reading and writing the plain fields

// Writes every Member field of `layout` into `out` (offsets relative to `out`).
void PutMembers(std::span<const LayoutField> layout, std::span<uint8_t> out, const ChipSettings& chip,
                const MemoryImage& image, const OperationSettings& op);
// Reads every restored field that names a member back from `in`.
void TakeMembers(std::span<const LayoutField> layout, std::span<const uint8_t> in, ChipSettings& chip,
                 MemoryImage& image, OperationSettings& op);

// ---- compile-time checks of the tables

namespace layout_detail {
template <class>
struct MemberWidth;
template <class Owner, class T>
struct MemberWidth<T Owner::*> {
  static constexpr size_t value = sizeof(T);
};

constexpr bool Tiles(std::span<const LayoutField> layout, size_t size) {
  size_t at = 0;
  for (const LayoutField& f : layout) {
    if (f.offset != at || f.width == 0) return false;
    const bool named = !std::holds_alternative<std::monostate>(f.member);
    if (f.sent == Sent::Member && !named) return false;
    if (named && std::visit(
                     [&](auto m) {
                       if constexpr (std::is_same_v<decltype(m), std::monostate>)
                         return false;
                       else
                         return MemberWidth<decltype(m)>::value != f.width;
                     },
                     f.member))
      return false;
    at = f.end();
  }
  return at == size;
}

// Every group lies in a one-byte field, and no two groups of a byte share a bit.
constexpr bool Disjoint(std::span<const FlagBits> all) {
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].byte->width != 1 || all[i].mask == 0) return false;
    for (size_t j = i + 1; j < all.size(); ++j)
      // Fields tile their layout: one offset is one field (and pointers to two objects do not compare in
      // a constant expression of every build).
      if (all[i].byte->offset == all[j].byte->offset && (all[i].mask & all[j].mask)) return false;
  }
  return true;
}
}  // namespace layout_detail

static_assert(layout_detail::Tiles(HeaderField::kLayout, kSettingsHeaderSize),
              "the header layout must list every byte once, in order");
static_assert(layout_detail::Tiles(ConfigField::kLayout, kConfigBlockSize),
              "the configuration block layout must list every byte once, in order");
static_assert(layout_detail::Disjoint(kFlagBits), "flag bits must lie in a flag byte, each bit in one group");

}  // namespace tarvel
