#include "platform/environment.h"

namespace platform {

Guid GuidFromRandomBytes(const std::uint8_t (&bytes)[16]) {
  Guid guid;
  guid.data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
               static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  // Version 4 in the top bits of data3, the RFC 4122 variant in data4[0].
  guid.data3 = static_cast<std::uint16_t>((bytes[6] & 0x0F) << 8 | 0x4000 | bytes[7]);
  guid.data4[0] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  for (int k = 1; k < 8; ++k) guid.data4[k] = bytes[8 + k];
  return guid;
}

}  // namespace platform
