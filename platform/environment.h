// What the system tells the launcher: temporary path, tick count, GUIDs and
// text conversion.
#ifndef KZ_PLATFORM_ENVIRONMENT_H
#define KZ_PLATFORM_ENVIRONMENT_H

#include <cstdint>

namespace platform {

// The temporary directory, ending in a separator, written into buffer: on
// Windows from GetTempPath2W where the system has it (for SYSTEM the
// system's private one), else from GetTempPathW. Returns its length in units
// without the terminator, 0 on failure, or the required size (more than
// capacity_units) when it does not fit, in which case the buffer holds
// nothing useful.
std::uint32_t GetTempPath(char16_t* buffer, std::uint32_t capacity_units);

// Milliseconds since the system started, wrapping at 2^32 (GetTickCount).
std::uint32_t GetTickCount();

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};

// A new random GUID, version 4: 122 bits from the system's random source
// (RtlGenRandom on Windows, /dev/urandom elsewhere). False on failure, guid
// untouched.
bool CreateGuid(Guid* guid);

// The version 4 GUID made of 16 random bytes, in the order they fill
// data1 (big-endian), data2, data3 and data4, with the version and variant
// bits set over them.
Guid GuidFromRandomBytes(const std::uint8_t (&bytes)[16]);

// Converts size_bytes bytes of UTF-8 (not terminated; NUL bytes convert to
// NUL units) to UTF-16 exactly as MultiByteToWideChar(CP_UTF8, 0, ...) does:
// each malformed sequence becomes U+FFFD. With a null output it returns the
// number of units needed; otherwise it writes at most capacity_units units
// and returns the number written, 0 when they do not fit or on failure.
std::uint32_t Utf8ToUtf16(const char* utf8, std::uint32_t size_bytes, char16_t* output,
                          std::uint32_t capacity_units);

}  // namespace platform

#endif
