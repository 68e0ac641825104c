/*
 * Maps a status byte to its message through a fixed table that is searched from the top.
 */
#include "link/StatusCodes.h"

#include "base/Format.h"

namespace tarvel {
namespace {

struct Entry {
  uint8_t code;
  const char* text;
};

constexpr Entry kMessages[] = {
    {kStatusArmFault, "芯片错误：Arm Fault响应!"},
    {kStatusArmFault2, "芯片错误：Arm Fault响应!"},
    {kStatusChipNoResponse, "芯片错误: 无响应!"},
    {kStatusWriteProtected, "芯片已被写保护！"},
    {kStatusReadProtected, "芯片已被读保护！"},
    {kStatusNotBlank, "命令执行失败!"},
    {kPacketError, "数据包错误！"},
    {kStatusUnknownCommand, "命令不正确或不认识!"},
    {kStatusFlashError, "Flash Memory错误！"},
    {kStatusVerifyError, "数据编程校验错误!"},
    {kStatusChecksumError, "芯片校验和不正确！"},
    {kStatusNoSuchChip, "芯片型号错误或不存在!"},
    {kStatusWrongVendor, "芯片型号与厂家不匹配!"},
    {kStatusCommandTimeout, "命令执行超时!"},
    {kStatusCommandError, "命令执行错误!"},
    {kStatusSerialWriteError, "写产品代码数据错误"},
    {kStatusInterfaceNoResponse, "编程接口错误：无响应!"},
    {kStatusUsbReceiveTimeout, "USB设备接收超时！"},
    {kStatusIdMismatch, "ID 检查错误或不匹配!"},
    {kStatusUsbError, "USB设备通讯错误！"},
    {kStatusSocketNotConnected, "Socket Detect Error or Not Connected!"},
    {kStatusSocketWornOut, "Socket Life Time is Out of Cycles!"},
    {kStatusSocketUnidentified, "Socket Is Not Identificated!"},
};

// A linear scan returns the first entry holding the code, or nullptr when none does.
const char* Find(uint8_t code) {
  for (const Entry& e : kMessages)
    if (e.code == code) return e.text;
  return nullptr;
}

}  // namespace

std::string StatusMessage(uint8_t code) {
  if (IsSuccess(code)) return "操作成功！";
  if (const char* text = Find(code)) return text;
  // This is the second try, with the top bit cleared: a code 0x80 | c that has no entry of its own
  // gets the message of c.
  if (const char* text = Find(code & 0x7F)) return text;
  // Neither lookup matched, so the full code is printed both in decimal and as two hex digits.
  return Format("操作失败！错误代码: 0%d/0x%0.2x", code, code);
}

}  // namespace tarvel
