// The next free serial number of each numbering, kept where every program that numbers parts finds it, so
// that no number is given out twice: not by a later run, not by a second run of the same project, not by
// the other front end on the same directory and, with the numbering in the line's database, not by
// another station of the line. A numbering is a chip and the address its number goes to.
//
// A station alone keeps them in its program directory: the file, SerialNumbers.txt, holds one line per
// numbering, "CHIP@0xADDRESS=NEXT" (decimal), and may be edited by hand: deleting a line starts that
// numbering afresh from the window's number. A line's stations keep them in the records database
// (records/PostgresRecordStore.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tarvel {

inline constexpr const char* kSerialNumberFile = "SerialNumbers.txt";
// Serial numbers are 32 bits: the next free number never passes this.
inline constexpr uint64_t kSerialNumbersEnd = 0xFFFFFFFFull;

std::string SerialNumberingKey(const std::string& chipName, uint32_t address);

// A block of numbers: [first, first + count). `taken` is false when it would have run past
// kSerialNumbersEnd: nothing was taken then, and `first` says where it would have begun.
struct SerialBlock {
  uint64_t first = 0;
  bool taken = false;
};

class SerialNumbering {
 public:
  virtual ~SerialNumbering() = default;
  // Where the numbers are kept, for messages.
  virtual std::string describe() const = 0;
  // Other stations draw from the same numbers: only a block taken here may be given out, and the next free
  // number is never raised past one.
  virtual bool lineWide() const = 0;
  // Takes `count` numbers of a numbering at once: the block begins at the next free number or at `floor`,
  // whichever is higher, and no other taker ever gets a number of it. A count of 0 only raises the next
  // free number to `floor`. Throws std::runtime_error saying why nothing could be taken.
  virtual SerialBlock take(const std::string& key, uint64_t floor, uint64_t count) = 0;
};

// The numbering of one station, in its program directory.
class SerialNumberStore : public SerialNumbering {
 public:
  explicit SerialNumberStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  std::filesystem::path file() const { return directory_ / kSerialNumberFile; }
  std::string describe() const override { return file().string(); }
  bool lineWide() const override { return false; }
  // The next free number of a numbering, when one was stored. Throws when the file cannot be read.
  std::optional<uint64_t> next(const std::string& key) const;
  // Read, changed and written under a lock on the directory, atomically (another program may take numbers
  // meanwhile). Throws on a file error.
  SerialBlock take(const std::string& key, uint64_t floor, uint64_t count) override;

 private:
  std::map<std::string, uint64_t> read() const;
  std::filesystem::path directory_;
};

}  // namespace tarvel
