// Whole-file reading and crash-safe writing. Every file the program writes goes through
// WriteFileAtomically, so a failure never leaves a half-written file where a good one stood.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvel {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

// Why `path` cannot be read as a file ("Cannot open file \"...\": reason"), or nothing when it can: it
// must exist, be a regular file (not a directory, device or FIFO) and open for reading. Never blocks.
std::optional<std::string> WhyUnreadable(const std::filesystem::path& path);

// The directory of the running executable (the program directory unless --dir names another).
std::filesystem::path ExecutableDirectory();

// Writes to a temporary file beside `path`, flushes it to disk and renames it over `path`.
// Throws FileError; on failure the previous file (if any) is left as it was.
void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);
void WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

// Writes a file that replaces none: under `path` if that name is free, else under the first free one of
// "stem_2.ext", "stem_3.ext" ... up to kMaxNumberedNames; also when another process picks a name at the
// same moment. The file appears under its name complete and on disk. Returns the name it got; throws
// FileError.
inline constexpr int kMaxNumberedNames = 1000;
std::filesystem::path WriteNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::filesystem::path WriteNewFile(const std::filesystem::path& path, std::string_view text);

}  // namespace tarvel
