#include <fcntl.h>
#include <unistd.h>

#include "platform/environment.h"

namespace platform {

namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Number of continuation bytes a lead byte announces; -1 for a byte that
// cannot start a sequence (continuations, C0 and C1, F5 to FF).
int ContinuationCount(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return -1;
}

// Whether the byte after a lead lies in the range that excludes overlong
// forms, encoded surrogates and code points above U+10FFFF.
bool SecondByteInRange(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0;
    case 0xED: return second <= 0x9F;
    case 0xF0: return second >= 0x90;
    case 0xF4: return second <= 0x8F;
    default: return true;
  }
}

}  // namespace

// Decodes the way Windows' MultiByteToWideChar(CP_UTF8, 0) does, which is
// not the Unicode "maximal subpart" rule in every case; the table of
// malformed names in the tests holds this conversion and the system's to
// the same output. Each malformed stretch gives one U+FFFD:
// - a byte that cannot start a sequence: that byte alone;
// - a lead whose sequence would run past the end of the input: everything
//   from the lead to the end, whatever those bytes are;
// - a lead followed by a non-continuation byte: the lead alone;
// - a lead whose second byte is a continuation outside the allowed range:
//   the lead and that byte;
// - a sequence cut short by a non-continuation byte later on: the bytes
//   before it.
std::uint32_t Utf8ToUtf16(const char* utf8, std::uint32_t size_bytes, char16_t* output,
                          std::uint32_t capacity_units) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  std::uint32_t units = 0;
  bool overflow = false;
  auto put = [&](char16_t unit) {
    if (output != nullptr) {
      if (units >= capacity_units) {
        overflow = true;
        return;
      }
      output[units] = unit;
    }
    ++units;
  };

  std::uint32_t i = 0;
  while (i < size_bytes && !overflow) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      put(lead);
      ++i;
      continue;
    }
    const int count = ContinuationCount(lead);
    if (count < 0) {
      put(0xFFFD);
      ++i;
      continue;
    }
    const auto more = static_cast<std::uint32_t>(count);
    if (size_bytes - i - 1 < more) {
      put(0xFFFD);
      i = size_bytes;
      continue;
    }
    if (!IsContinuation(s[i + 1])) {
      put(0xFFFD);
      i += 1;
      continue;
    }
    if (!SecondByteInRange(lead, s[i + 1])) {
      put(0xFFFD);
      i += 2;
      continue;
    }
    char32_t cp = lead & (0x3F >> more);
    std::uint32_t k = 1;
    for (; k <= more && IsContinuation(s[i + k]); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    if (k <= more) {
      put(0xFFFD);
      i += k;
      continue;
    }
    if (cp >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
    i += more + 1;
  }
  return overflow ? 0 : units;
}

bool CreateGuid(Guid* guid) {
  std::uint8_t bytes[16];
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof bytes)) return false;
  *guid = GuidFromRandomBytes(bytes);
  return true;
}

}  // namespace platform
