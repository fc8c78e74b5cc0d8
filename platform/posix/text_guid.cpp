#include <fcntl.h>
#include <unistd.h>

#include "platform/environment.h"

namespace platform {

// First version: well-formed UTF-8 decoded; each byte that does not start a
// valid sequence becomes one U+FFFD.
std::uint32_t Utf8ToUtf16(const char* utf8, std::uint32_t size_bytes, char16_t* output,
                          std::uint32_t capacity_units) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  std::uint32_t units = 0;
  auto put = [&](char16_t u) -> bool {
    if (output != nullptr) {
      if (units >= capacity_units) return false;
      output[units] = u;
    }
    ++units;
    return true;
  };
  std::uint32_t i = 0;
  while (i < size_bytes) {
    unsigned char b = s[i];
    char32_t cp = 0xFFFD;
    std::uint32_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      std::uint32_t need = 0;
      char32_t min = 0;
      if (b >= 0xC2 && b <= 0xDF) { need = 1; cp = b & 0x1F; min = 0x80; }
      else if (b >= 0xE0 && b <= 0xEF) { need = 2; cp = b & 0x0F; min = 0x800; }
      else if (b >= 0xF0 && b <= 0xF4) { need = 3; cp = b & 0x07; min = 0x10000; }
      bool ok = need != 0 && i + need < size_bytes + 1 && size_bytes - i > need;
      for (std::uint32_t k = 1; ok && k <= need; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) ok = false; else cp = (cp << 6) | (s[i + k] & 0x3F);
      }
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok) len = need + 1; else cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      if (!put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10))) ||
          !put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)))) return 0;
    } else if (!put(static_cast<char16_t>(cp))) {
      return 0;
    }
    i += len;
  }
  return units;
}

bool CreateGuid(Guid* guid) {
  unsigned char bytes[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof bytes)) return false;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant
  guid->data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
                static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int k = 0; k < 8; ++k) guid->data4[k] = bytes[8 + k];
  return true;
}

}  // namespace platform
