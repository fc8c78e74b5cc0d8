// The CRC-32 of the setup file's fields (BodyCrc32, each record's Crc32):
// zlib's crc32 from 0, over any buffer of bytes.
#ifndef KZ_TESTS_SUPPORT_CRC_H
#define KZ_TESTS_SUPPORT_CRC_H

#include <cstddef>
#include <cstdint>

namespace testing_setup {

std::uint32_t Crc32(const void* data, std::size_t size);

// The CRC-32 of what previous was the CRC-32 of, followed by data: for
// content read in parts (Crc32Continue(0, ...) is Crc32).
std::uint32_t Crc32Continue(std::uint32_t previous, const void* data, std::size_t size);

// Any contiguous buffer of 8-bit values: std::string, std::vector<std::uint8_t>, ...
template <typename Buffer>
std::uint32_t Crc32(const Buffer& bytes) {
  return Crc32(bytes.data(), bytes.size());
}

}  // namespace testing_setup

#endif
