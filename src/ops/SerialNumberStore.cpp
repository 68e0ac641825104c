/*
 * Keeps the next free serial number of each numbering in a text file in the program directory.
 * read parses the file into a map from key to number, and a missing file yields an empty map. next
 * reads without locking. take locks the directory, reads, raises the stored number past the block
 * it hands out, and rewrites the whole file.
 */
#include "ops/SerialNumberStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/Files.h"
#include "base/Format.h"

namespace tarvel {
namespace {

// Holds an exclusive lock on the program directory while the file is read, changed and written.
class DirectoryLock {
 public:
  // The directory is opened only to hold the flock, and the lock is retried when a signal
  // interrupts it. Closing the descriptor in the destructor releases the lock.
  explicit DirectoryLock(const std::filesystem::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("Cannot open directory \"" + dir.string() + "\": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirectoryLock() { ::close(fd_); }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_;
};

}  // namespace

// For example, chip "ABC" at 0x100 gives the key "ABC@0x00000100".
std::string SerialNumberingKey(const std::string& chipName, uint32_t address) {
  return Format("%s@0x%0.8x", chipName, address);
}

std::map<std::string, uint64_t> SerialNumberStore::read() const {
  std::map<std::string, uint64_t> out;
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadRegularFile(file(), kSettingsFileKind);
  } catch (const FileError& e) {
    if (e.error() == ENOENT) return out;  // no number given out yet
    throw;
  }
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The last '=' splits a line, so a key may itself contain '='. Lines with no key, or with a
    // value that is not wholly a decimal number fitting 64 bits, are skipped. A later duplicate
    // key wins.
    const size_t eq = line.rfind('=');
    if (eq == std::string::npos || eq == 0) continue;
    uint64_t value = 0;
    const char* first = line.data() + eq + 1;
    const char* last = line.data() + line.size();
    const auto [p, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || p != last) continue;
    out[line.substr(0, eq)] = value;
  }
  return out;
}

std::optional<uint64_t> SerialNumberStore::next(const std::string& key) const {
  const auto all = read();
  const auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

SerialBlock SerialNumberStore::take(const std::string& key, uint64_t floor, uint64_t count) {
  DirectoryLock lock(directory_);
  auto all = read();
  uint64_t& stored = all[key];
  // A numbering not yet stored counts as 0. For example, with stored 100, floor 50 and count 10,
  // first is 100 and the file then holds 110. A block that would pass kSerialNumbersEnd returns
  // untaken and leaves the file unchanged.
  SerialBlock block{std::max(stored, floor), false};
  if (block.first > kSerialNumbersEnd || count > kSerialNumbersEnd - block.first) return block;
  block.taken = true;
  // Only a count of 0 with a stored number already at or above floor reaches this, and then there
  // is nothing to write.
  if (stored >= block.first + count) return block;
  stored = block.first + count;
  std::ostringstream text;
  // The file is rewritten in key order with CRLF line ends. Lines that read skipped, hand-written
  // ones included, are not kept.
  for (const auto& [k, v] : all) text << k << '=' << v << "\r\n";
  WriteFileAtomically(file(), text.str());
  return block;
}

}  // namespace tarvel
