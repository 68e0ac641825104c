// What HEX and S-record readers share: the reader state, the routing of a data record into the image by
// its first address (flash, option, EEP window, in that order), and the line loop that reports bad lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "image/AddressWindows.h"
#include "image/BeyondFlash.h"
#include "image/MemoryImage.h"
#include "image/ReadIssue.h"

namespace tarvel {

// Result of parsing one line.
enum HexRecordResult : int {
  kRecordOk = 0,             // accepted or ignored
  kRecordBadStart = 1,       // does not begin with ':' (HEX) or 'S' (S-record)
  kRecordBadType = 2,        // S4, S6 or a type character other than '0'..'9'
  kRecordBadExtAddress = 3,  // extended address record whose address field is not 0000
  kRecordChecksum = 4,       // checksum mismatch; reported, and the data is kept when the user goes on
  kRecordUnknownType = 5,    // HEX record type 06..FF
  kRecordTruncated = 6,      // the line is shorter than its byte count says; nothing stored
  kRecordNoWindow = 21,      // data at an address in no window
};

// Where records go.
struct RecordTarget {
  std::span<uint8_t> buffer;  // receives flash-window data at (address - base)
  uint32_t base = 0;
  AddressWindows windows;
  MemoryImage* image = nullptr;  // OptionData, EepImage and the presence flags
  // Flash-window bytes past this address, or past the end of `buffer`, are counted in
  // RecordReadResult::beyond (those that fit the buffer are stored all the same). Unset: the window's end.
  std::optional<uint32_t> flashLimit;
};

struct RecordReadResult {
  uint32_t sum = 0;
  uint32_t lowest = 0xFFFFFFFF;
  uint32_t highest = 0;
  bool aborted = false;  // the issue sink said Stop: the read ended at the line it was told of
  BeyondFlash beyond;    // flash-window data past the target's flash limit
};

struct RecordReaderState {
  uint32_t segmentBase = 0;
  uint32_t linearBase = 0;
  int line = 0;  // the line being parsed, for the issues it reports (0 when lines are parsed on their own)
  RecordReadResult result;
};

enum class RecordWindow { Flash, Option, Eep, None };

// Decodes `count` (at most 255) hex digit pairs into `out`; returns the sum of the bytes.
uint32_t DecodeRecordData(std::string_view digits, uint32_t count, uint8_t* out);

// Stores the data bytes of a record at `address`, routed by the address of its first byte. Bytes whose
// index falls outside their buffer are dropped, never wrapped. Flash-window bytes past the target's flash
// limit are added to `beyond`. Returns the window used.
RecordWindow StoreRecordData(const RecordTarget& target, uint32_t address, std::span<const uint8_t> data,
                             BeyondFlash& beyond);

RecordWindow WindowOf(const AddressWindows& w, uint32_t address);

// Reads a text file line by line (LF or CR LF), numbering lines from 1 in state.line, and calls `parse`
// for every line of 3 or more characters. `stop(line)` may end the read early (the HEX end-of-file line).
// A parse result other than 0 is reported as a BadLine issue; Stop ends the read, as does a Stop the parse
// itself was given (state.result.aborted). A line is parsed (and its data stored) before it is reported, so
// going on keeps the line's data and stopping keeps what was read.
template <class Parse, class Stop>
void ReadRecordLines(std::string_view text, RecordReaderState& state, const ReadIssueSink& issues, Parse parse,
                     Stop stop);

}  // namespace tarvel

#include "image/RecordRouting.inl"
