// Bytes a main load was given that the chip will not get: they lie past the end of its flash, or past what
// the image can hold. Kept as a count and the span of addresses they cover, so that the load can say so.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tarvel {

struct BeyondFlash {
  uint64_t count = 0;
  uint32_t first = 0xFFFFFFFF;
  uint32_t last = 0;

  // `n` bytes from `address` on. Bytes past 0xFFFFFFFF have no address of their own: they count, and the
  // span ends at the last address.
  void add(uint64_t address, uint64_t n) {
    if (n == 0) return;
    count += n;
    first = static_cast<uint32_t>(std::min<uint64_t>({first, address, 0xFFFFFFFF}));
    last = static_cast<uint32_t>(std::max<uint64_t>(last, std::min<uint64_t>(address + n - 1, 0xFFFFFFFF)));
  }
};

}  // namespace tarvel
