/*
 * Implements the bit-field machinery shared by the option dialogs. A BitField names a list control
 * and a bit range (byte, shift and width) within a byte buffer, and DecodeField and EncodeField
 * move an item index into and out of that range. BitFieldForm builds one ComboBoxControl per
 * layout entry, in layout order, so Lists[i] is paired with layout_[i] by index. The OptionDialog
 * helpers separate a form's controls from its OK and Cancel buttons, and OptionReplyComplete
 * checks a reply's length before any report prints it.
 */
#include "chips/OptionFields.h"

#include <charconv>

#include "base/Format.h"

namespace tarvel {

int DecodeField(const BitField& f, std::span<const uint8_t> bytes) {
  // A field past the end of the buffer reads as item 0 instead of indexing out of range.
  if (f.byte >= bytes.size()) return 0;
  // For example, ROP (shift 7) on an H byte of 0x80 gives item 1.
  return (bytes[f.byte] >> f.shift) & f.mask();
}

void EncodeField(const BitField& f, int item, std::span<uint8_t> bytes) {
  if (f.byte >= bytes.size()) return;
  // Only the field's bits are cleared and replaced, so other fields in the same byte keep their
  // values. An item too large for the field keeps only its low bits.
  const uint8_t bits = static_cast<uint8_t>(f.mask() << f.shift);
  const uint8_t value = static_cast<uint8_t>((static_cast<unsigned>(item) & f.mask()) << f.shift);
  bytes[f.byte] = static_cast<uint8_t>((bytes[f.byte] & ~bits) | value);
}

void SelectListItem(ComboBoxControl& list, int item) {
  list.itemIndex = item;
  // An index out of range, such as -1, is kept, but the list shows empty text.
  list.text = item >= 0 && static_cast<size_t>(item) < list.items.size() ? list.items[static_cast<size_t>(item)] : "";
}

int ListItemFromText(const std::vector<std::string>& items, std::string_view value, bool emptySelectable) {
  int n = -1;
  // A value that parses completely as a decimal integer is taken as an index. Anything else, such
  // as 12abc, is matched against the item texts, and the last equal item wins.
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size()) {
    n = -1;
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == value) n = static_cast<int>(i);
  }
  // Both paths then reject an index outside the list and, unless allowed, an empty item, returning
  // -1.
  if (n < 0 || static_cast<size_t>(n) >= items.size()) return -1;
  if (items[static_cast<size_t>(n)].empty() && !emptySelectable) return -1;
  return n;
}

BitFieldForm::BitFieldForm(std::string c, std::span<const BitField> layout, std::string okName, std::string cancelName)
    : OptionDialog(std::move(c)), OkButton(std::move(okName), "OK"), CancelButton(std::move(cancelName), "Cancel"),
      layout_(layout) {
  Lists.reserve(layout.size());
  for (const BitField& f : layout) {
    ComboBoxControl& list = Lists.emplace_back(std::string(f.control), std::string(f.caption), std::string());
    list.items.assign(f.items.begin(), f.items.end());
    // Every list starts on item 0 until decodeLists or setControl moves it.
    SelectListItem(list, 0);
  }
}

ComboBoxControl* BitFieldForm::list(std::string_view name) {
  for (ComboBoxControl& l : Lists)
    if (l.name == name) return &l;
  return nullptr;
}

const ComboBoxControl* BitFieldForm::list(std::string_view name) const {
  // The const overload reuses the non-const search, which changes nothing.
  return const_cast<BitFieldForm*>(this)->list(name);
}

int BitFieldForm::itemOf(std::string_view name) const {
  const ComboBoxControl* l = list(name);
  return l ? l->itemIndex : -1;
}

bool BitFieldForm::setControl(std::string_view control, std::string_view value) {
  for (size_t i = 0; i < Lists.size(); ++i) {
    if (Lists[i].name != control) continue;
    // Whether an empty item may be chosen is decided per field; for example, SC9x allows it for
    // ComBoxLDSZ.
    const int item = ListItemFromText(Lists[i].items, value, emptyItemsSelectable(layout_[i]));
    if (item < 0) return false;
    const bool changed = item != Lists[i].itemIndex;
    SelectListItem(Lists[i], item);
    // ListChange runs only on a real change, after the new item is shown.
    if (changed) ListChange(layout_[i]);
    return true;
  }
  // An unknown name returns false, so subclasses can call the base after their own controls.
  return false;
}

std::vector<Control*> OptionDialog::controls() {
  std::vector<Control*> all = Controls();
  const auto buttons = okCancel();
  // Whatever okCancel names is removed here and offered through closeButtons instead.
  std::erase_if(all, [&](const Control* c) { return c == buttons.first || c == buttons.second; });
  return all;
}

std::vector<std::pair<Button, std::string>> OptionDialog::closeButtons() const {
  const auto [ok, cancel] = okCancel();
  return {{Button::OK, ok->caption}, {Button::Cancel, cancel->caption}};
}

std::vector<Control*> BitFieldForm::Controls() {
  std::vector<Control*> all;
  for (ComboBoxControl& l : Lists) all.push_back(&l);
  all.push_back(&OkButton);
  all.push_back(&CancelButton);
  return all;
}

void BitFieldForm::decodeLists(std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < Lists.size(); ++i) SelectListItem(Lists[i], DecodeField(layout_[i], bytes));
}

void BitFieldForm::encodeLists(std::span<uint8_t> bytes) const {
  for (size_t i = 0; i < Lists.size(); ++i) EncodeField(layout_[i], Lists[i].itemIndex, bytes);
}

void BitFieldForm::addLists(std::span<uint8_t> bytes) const {
  for (size_t i = 0; i < Lists.size(); ++i) {
    const BitField& f = layout_[i];
    // Unlike EncodeField, nothing is cleared or masked: item << shift is added to the byte as it
    // stands. The caller must zero the bytes first, or a second call adds the items again.
    if (f.byte >= bytes.size() || Lists[i].itemIndex < 0) continue;
    bytes[f.byte] =
        static_cast<uint8_t>(bytes[f.byte] + (static_cast<unsigned>(Lists[i].itemIndex) << f.shift));
  }
}

bool OptionReplyComplete(int channel, std::span<const uint8_t> payload, size_t need, InfoLog& log) {
  if (payload.size() >= need) return true;
  // Logs the received and expected counts, for example 2 bytes read, 68 expected, and returns
  // false so the caller prints nothing more.
  log.MainMessage(Format("Read Chip %d Option Byte : %d bytes read, %d expected.", channel + 1, payload.size(), need));
  return false;
}

}  // namespace tarvel
