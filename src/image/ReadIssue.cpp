/*
 * Turns each issue kind into the text it is told with. ELF header codes 4 and 5 get an explanatory
 * sentence appended after the code.
 */
#include "image/ReadIssue.h"

#include "base/Format.h"
#include "image/ElfFile.h"

namespace tarvel {
namespace {

constexpr std::string_view kBadLineFormat = "Line %d Data Error : %d.";
constexpr std::string_view kNoWindowFormat = "Unsupport Address=0x%0.8x.";
constexpr std::string_view kElfHeaderFormat = "File Error,Code=%d!";
constexpr std::string_view kNot32BitLittleEndianText = " Only 32-bit little-endian ELF files can be loaded.";
constexpr std::string_view kBadProgramHeaderTableText =
    " The program header table is malformed or too large.";
constexpr std::string_view kNotASocProjectText = "文件格式不对，请确认！";

}  // namespace

// Ignores the issue, so a read meant to stop only on fatal issues never stops early.
ReadDecision GoOnAfterEveryIssue(const ReadIssue&) { return ReadDecision::GoOn; }

std::string ReadIssueText(const ReadIssue& issue) {
  switch (issue.kind) {
    case ReadIssueKind::BadLine:
      return Format(kBadLineFormat, issue.line, issue.code);
    case ReadIssueKind::AddressInNoWindow:
      return Format(kNoWindowFormat, issue.address);
    case ReadIssueKind::BadElfHeader: {
      std::string text = Format(kElfHeaderFormat, issue.code);
      if (issue.code == kElfNot32BitLittleEndian) text += kNot32BitLittleEndianText;
      if (issue.code == kElfBadProgramHeaderTable) text += kBadProgramHeaderTableText;
      return text;
    }
    case ReadIssueKind::NotASocProject:
      return std::string(kNotASocProjectText);
  }
  // Reached only for a value outside the enum's listed kinds, which gets empty text.
  return {};
}

}  // namespace tarvel
