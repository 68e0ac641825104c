/*
 * Two modal dialogs write typed data into the memory image. SerialNumberDialog writes to the flash
 * or EEP image at a typed chip address, and UserDataDialog writes to the option data at an offset.
 * Both turn the data field into bytes with SerialDataBytes, as GBK text or as hexadecimal groups.
 * setControl sets controls by name, with the same rules a user's input would follow. OkClick sets
 * `written`, which okAccepted reports, and an empty data field leaves it unaccepted.
 */
#include "ops/SerialNumberDialogs.h"

#include <cctype>
#include <charconv>

#include "base/Format.h"
#include "base/GbkText.h"
#include "base/Numbers.h"

namespace tarvel {
namespace {

constexpr const char* kNoData = "请输入有效的序列号数据!";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Sets the address, data or format control by name. A format value other than "0" or "1", or an
// unknown name, returns false and changes nothing.
bool SetCommon(std::string_view control, std::string_view value, EditControl& address, RadioGroup& format,
               EditControl& data) {
  if (control == address.name) {
    address.text = value;
  } else if (control == data.name) {
    data.text = Upper(value);  // the field shows what is typed in upper case
  } else if (control == format.name && (value == "0" || value == "1")) {
    format.itemIndex = value == "1" ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> SerialDataBytes(const std::string& text, bool hexadecimal) {
  if (!hexadecimal) {
    std::string gbk;
    try {
      gbk = Utf8ToGbk(text);
    } catch (const TextConversionError&) {
      for (unsigned char c : text) gbk.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return std::vector<uint8_t>(gbk.begin(), gbk.end());
  }
  std::vector<uint8_t> bytes;
  unsigned value = 0;
  bool inGroup = false;
  // Groups are split only at blanks, and digits accumulate modulo 256. For example, "1f  2 abc"
  // gives 0x1F, 0x02 and 0xBC, because 0xAB * 16 + 12 = 0xABC, masked to 0xBC. Repeated blanks add
  // nothing. Any other character counts as digit 0, so "x" gives 0x00.
  for (char c : text) {
    if (c == ' ') {
      if (inGroup) bytes.push_back(static_cast<uint8_t>(value));
      value = 0;
      inGroup = false;
      continue;
    }
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    value = (value * 16 + digit) & 0xFF;
    inGroup = true;
  }
  if (inGroup) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

void SerialNumberDialog::FormShow() {
  // Each showing starts over at the flash area's start address with string format, and nothing
  // counts as written.
  AddrEditSN.text = Format("0x%0.8x", chip_.FlashStart);
  RadioGroupFM.itemIndex = 0;
  RadioGrpSN.itemIndex = 0;
  written = -1;
}

void SerialNumberDialog::RadioGrpSNClick() {
  AddrEditSN.text = Format("0x%0.8x", RadioGrpSN.itemIndex == 0 ? chip_.FlashStart : chip_.EepStart);
}

bool SerialNumberDialog::setControl(std::string_view control, std::string_view value) {
  if (control == RadioGrpSN.name) {
    if (value != "0" && value != "1") return false;
    RadioGrpSN.itemIndex = value == "1" ? 1 : 0;
    // The area choice rewrites the address, as a click would. Set the area before the address, or
    // the address will be replaced.
    RadioGrpSNClick();
    return true;
  }
  return SetCommon(control, value, AddrEditSN, RadioGroupFM, EditDataSN);
}

void SerialNumberDialog::OkClick() {
  // Cleared first, so an empty field or an address that fails to parse leaves the dialog
  // unaccepted.
  written = -1;
  if (EditDataSN.text.empty()) {
    dialogs_.plain(kNoData);
    return;
  }
  const uint32_t d = static_cast<uint32_t>(StrToInt(AddrEditSN.text));
  const std::vector<uint8_t> bytes = SerialDataBytes(EditDataSN.text, RadioGroupFM.itemIndex == 1);
  if (RadioGrpSN.itemIndex == 0) {
    for (size_t i = 0; i < bytes.size(); ++i)
      image_.FlashImage[(d + static_cast<uint32_t>(i) - chip_.FlashStart) & kFlashRowIndexMask] = bytes[i];
    written = 0;
  } else {
    // Data for the EEP area goes into the EEP image, where the units take their EEP data from.
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Signed arithmetic makes an address below EepStart negative, so such bytes are skipped
      // along with any past the image's end.
      const int64_t at = static_cast<int64_t>(d) + static_cast<int64_t>(i) - chip_.EepStart;
      if (at >= 0 && at < static_cast<int64_t>(image_.EepImage.size())) image_.EepImage[static_cast<size_t>(at)] = bytes[i];
    }
    written = 1;
  }
}

bool UserDataDialog::setControl(std::string_view control, std::string_view value) {
  return SetCommon(control, value, AddrEditSN, RadioGroupFM, EditDataSN);
}

void UserDataDialog::OkClick() {
  written = false;
  if (EditDataSN.text.empty()) {
    dialogs_.plain(kNoData);
    return;
  }
  const uint32_t address = static_cast<uint32_t>(StrToInt(AddrEditSN.text));
  const std::vector<uint8_t> bytes = SerialDataBytes(EditDataSN.text, RadioGroupFM.itemIndex == 1);
  for (size_t i = 0; i < bytes.size(); ++i)
    if (address + i < image_.OptionData.size()) image_.OptionData[address + i] = bytes[i];
  written = true;
}

}  // namespace tarvel
