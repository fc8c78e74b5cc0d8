#include "tests/support/crc.h"

#include <zlib.h>

#include <algorithm>

namespace testing_setup {

std::uint32_t Crc32(const void* data, std::size_t size) { return Crc32Continue(0, data, size); }

std::uint32_t Crc32Continue(std::uint32_t previous, const void* data, std::size_t size) {
  // crc32 takes at most uInt bytes at a time.
  uLong crc = previous;
  const auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    const auto part = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = ::crc32(crc, p, part);
    p += part;
    size -= part;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace testing_setup
