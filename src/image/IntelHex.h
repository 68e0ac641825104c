// Intel HEX: reading into the image windows, and writing a flash window in the 16-bit or 32-bit form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "image/RecordRouting.h"

namespace tarvel {

// Parses one line and stores its data. Data in no window is reported as an AddressInNoWindow issue
// before the line's result (21) is returned; Stop sets state.result.aborted.
int ParseHexLine(std::string_view line, RecordReaderState& state, const RecordTarget& target,
                 const ReadIssueSink& issues);

// Reads a whole HEX file (throws FileError when it cannot be read). The read ends at the physical end of
// the file, at an end line ":00000001FF" / ":00FFFF0101", or where `issues` says Stop.
RecordReadResult ReadHexFile(const std::filesystem::path& path, const RecordTarget& target,
                             const ReadIssueSink& issues);
RecordReadResult ReadHexText(std::string_view text, const RecordTarget& target, const ReadIssueSink& issues);

// The HEX text of buffer[first - base .. last - base] for addresses first..last: records of 16 bytes
// when last < 0x10000, else records of 32 bytes with extended linear address records. CR LF line ends.
std::string HexText(std::span<const uint8_t> buffer, uint32_t base, uint32_t first, uint32_t last);
void WriteHexFile(const std::filesystem::path& path, std::span<const uint8_t> buffer, uint32_t base,
                  uint32_t first, uint32_t last);

}  // namespace tarvel
