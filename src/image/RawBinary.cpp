/*
 * Moves bytes between a file and an indexed buffer without addresses. A read is capped and may
 * start before or past the buffer, while still counting and summing every byte taken. A write
 * clamps the range to the buffer.
 */
#include "image/RawBinary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/Files.h"

namespace tarvel {

BinaryReadResult ReadBinaryFile(const std::filesystem::path& path, std::span<uint8_t> buffer,
                                int64_t startIndex, uint32_t maxLength) {
  const UniqueFd fd = OpenRegularFile(path, kObjectFileKind.limit, kObjectFileKind.what);
  BinaryReadResult r;
  uint8_t chunk[65536];
  // Reads in 64 KB chunks until the cap is reached or the file ends.
  while (r.length < maxLength) {
    const size_t want = std::min<size_t>(sizeof chunk, maxLength - r.length);
    const ssize_t n = ::read(fd.get(), chunk, want);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a failed read ends the loop
    for (ssize_t i = 0; i < n; ++i) {
      // A negative startIndex skips the file's first bytes from storage, but they still count
      // toward length and sum.
      const int64_t index = startIndex + r.length + i;
      if (index >= 0 && index < static_cast<int64_t>(buffer.size())) buffer[static_cast<size_t>(index)] = chunk[i];
      r.sum += chunk[i];
    }
    r.length += static_cast<uint32_t>(n);
  }
  struct stat st {};
  const bool sized = ::fstat(fd.get(), &st) == 0;
  // The larger of the bytes read and the size fstat gives; only the read length when fstat fails.
  r.fileLength = std::max<uint64_t>(r.length, sized ? static_cast<uint64_t>(st.st_size) : 0);
  return r;
}

void WriteBinaryFile(const std::filesystem::path& path, std::span<const uint8_t> buffer, int64_t first,
                     int64_t last) {
  // A negative start also gives an empty file.
  if (last < first || first < 0) {
    WriteFileAtomically(path, std::span<const uint8_t>());
    return;
  }
  // Clamps `last` to the buffer: with a 100-byte buffer, 90..200 writes 10 bytes.
  const int64_t end = std::min<int64_t>(last, static_cast<int64_t>(buffer.size()) - 1);
  WriteFileAtomically(path, buffer.subspan(static_cast<size_t>(first), static_cast<size_t>(end - first + 1)));
}

}  // namespace tarvel
