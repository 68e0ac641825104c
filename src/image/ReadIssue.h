// What an object-file reader meets on its way that the user should hear of, reported as a value: the
// reader hands each issue to the caller's sink and goes on or stops as the sink decides. How an issue is
// told (a box, a line on the console) is the caller's business; its text is here, with the codes it names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarvel {

enum class ReadIssueKind {
  BadLine,            // a HEX or S-record line that was not taken whole; `code` is its HexRecordResult
  AddressInNoWindow,  // a data record at `address` in no window; its line follows as a BadLine (code 21)
  BadElfHeader,       // `code` is one of the ELF header error codes; nothing is loaded
  NotASocProject,     // the file lacks the SoC project signature; nothing is loaded
};

struct ReadIssue {
  ReadIssueKind kind = ReadIssueKind::BadLine;
  int line = 0;          // record files: the line, counted from 1 (0 when a line is parsed on its own)
  uint32_t address = 0;  // AddressInNoWindow: the record's first address
  int code = 0;          // BadLine: the line's result; BadElfHeader: the header error code
  uint32_t length = 0;   // AddressInNoWindow: the record's data bytes

  bool operator==(const ReadIssue&) const = default;
};

// Stop ends a record file's read at the line reported (what was read until then stays, and the result
// says the read was aborted). An issue after which nothing can be read ends the read whatever the answer.
enum class ReadDecision { GoOn, Stop };

using ReadIssueSink = std::function<ReadDecision(const ReadIssue&)>;

// A sink for readers whose caller tells nobody: reads on past every issue.
ReadDecision GoOnAfterEveryIssue(const ReadIssue& issue);

// The text an issue is told with: "Line 3 Data Error : 4.", "Unsupport Address=0x01000100.",
// "File Error,Code=4! Only 32-bit little-endian ELF files can be loaded.", ...
std::string ReadIssueText(const ReadIssue& issue);

}  // namespace tarvel
