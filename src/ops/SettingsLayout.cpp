/*
 * Writes and reads the fields of a layout table that carry exactly one setting. Each such field
 * holds a pointer to a member of ChipSettings, MemoryImage or OperationSettings. The owner record
 * is found from the pointer's type at compile time, and the value is copied little-endian at the
 * field's offset. PutMembers fills a header or block before a builder adds its worked-out fields;
 * TakeMembers runs on a project load.
 */
#include "ops/SettingsLayout.h"

#include <type_traits>

namespace tarvel {
namespace {

// Gives the class a pointer-to-member belongs to, e.g. uint16_t MemoryImage::* gives MemoryImage.
template <class>
struct OwnerOf;
template <class Owner, class T>
struct OwnerOf<T Owner::*> {
  using type = Owner;
};

// Picks the record the member lives in; const is stripped so the read and write passes match
// alike. Any owner other than ChipSettings or MemoryImage falls to op.
template <class Owner, class Chip, class Image, class Op>
Owner& Pick(Chip& chip, Image& image, Op& op) {
  if constexpr (std::is_same_v<std::remove_const_t<Owner>, ChipSettings>)
    return chip;
  else if constexpr (std::is_same_v<std::remove_const_t<Owner>, MemoryImage>)
    return image;
  else
    return op;
}

}  // namespace

void PutMembers(std::span<const LayoutField> layout, std::span<uint8_t> out, const ChipSettings& chip,
                const MemoryImage& image, const OperationSettings& op) {
  for (const LayoutField& f : layout) {
    // Built fields that name a member, such as DriverSize or SerialStep, are skipped here and left
    // to their builder.
    if (f.sent != Sent::Member) continue;
    std::visit(
        [&](auto member) {
          using Member = decltype(member);
          if constexpr (!std::is_same_v<Member, std::monostate>) {
            const auto& owner = Pick<const typename OwnerOf<Member>::type>(chip, image, op);
            const uint32_t value = owner.*member;
            // Width equals the member's size (checked by Tiles), so a uint16_t 0x1234 at offset 48
            // gives out[48]=0x34 and out[49]=0x12.
            for (size_t i = 0; i < f.width; ++i) out[f.offset + i] = static_cast<uint8_t>(value >> (8 * i));
          }
        },
        f.member);
  }
}

void TakeMembers(std::span<const LayoutField> layout, std::span<const uint8_t> in, ChipSettings& chip,
                 MemoryImage& image, OperationSettings& op) {
  for (const LayoutField& f : layout) {
    // Restored fields without a member (Header, CountSerialFlags, OptionLow) pass this test but
    // are dropped by the monostate check below; they are read by hand.
    if (f.restore != Restore::Restored) continue;
    std::visit(
        [&](auto member) {
          using Member = decltype(member);
          if constexpr (!std::is_same_v<Member, std::monostate>) {
            auto& owner = Pick<typename OwnerOf<Member>::type>(chip, image, op);
            uint32_t value = 0;
            for (size_t i = 0; i < f.width; ++i) value |= static_cast<uint32_t>(in[f.offset + i]) << (8 * i);
            // Because the width matches the member's type, the cast back loses no stored byte.
            owner.*member = static_cast<std::remove_reference_t<decltype(owner.*member)>>(value);
          }
        },
        f.member);
  }
}

}  // namespace tarvel
