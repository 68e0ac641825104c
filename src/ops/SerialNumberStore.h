// The next free serial number of each numbering, kept in the program directory so that no number is
// given out twice: not by a later run, not by a second run of the same project, not by the other front
// end on the same directory. A numbering is a chip and the address its number goes to.
//
// The file, SerialNumbers.txt, holds one line per numbering, "CHIP@0xADDRESS=NEXT" (decimal), and may be
// edited by hand: deleting a line starts that numbering afresh from the window's number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarvel {

inline constexpr const char* kSerialNumberFile = "SerialNumbers.txt";

std::string SerialNumberingKey(const std::string& chipName, uint32_t address);

class SerialNumberStore {
 public:
  explicit SerialNumberStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path file() const { return directory_ / kSerialNumberFile; }
  // The next free number of a numbering, when one was stored. Throws when the file cannot be read.
  std::optional<uint64_t> next(const std::string& key) const;
  // Numbers below `next` are given out: stores it unless a higher one is stored already (another program
  // may have given out more meanwhile). Read, changed and written under a lock, atomically. Throws on a
  // file error.
  void reserve(const std::string& key, uint64_t next);

 private:
  std::map<std::string, uint64_t> read() const;
  std::filesystem::path directory_;
};

}  // namespace tarvel
