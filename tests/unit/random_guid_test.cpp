// The version 4 GUID made of random bytes: byte order into the fields, and
// the version and variant bits set over whatever the bytes hold.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/environment.h"

namespace {

struct GuidCase {
  const char* name;
  std::uint8_t bytes[16];
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

const GuidCase kCases[] = {
    {"all zero: only the version and variant bits",
     {0},
     0x00000000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0}},
    {"all ones: the version nibble and the variant's two bits are forced",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     0xFFFFFFFF, 0xFFFF, 0x4FFF, {0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {"distinct bytes land in order, data1 to data3 big-endian",
     {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE},
     0x01234567, 0x89AB, 0x4DEF, {0x90, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}},
};

TEST(GuidFromRandomBytes, FieldsAndVersionBits) {
  for (const GuidCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const platform::Guid guid = platform::GuidFromRandomBytes(c.bytes);
    EXPECT_EQ(guid.data1, c.data1);
    EXPECT_EQ(guid.data2, c.data2);
    EXPECT_EQ(guid.data3, c.data3);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(guid.data4[k], c.data4[k]) << "data4[" << k << "]";
  }
}

}  // namespace
