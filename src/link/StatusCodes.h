// The messages of the status codes (ProtocolValues.h names the codes).
#pragma once

#include <cstdint>
#include <string>

#include "link/LinkPacket.h"
#include "link/ProtocolValues.h"

namespace tarvel {

// "操作成功！" for a success; otherwise the code's message. The whole byte is looked up first (the codes
// above 0x7F have messages of their own), then its low seven bits, then the default text
// "操作失败！错误代码: 0%d/0x%0.2x" with the full code.
std::string StatusMessage(uint8_t code);

}  // namespace tarvel
