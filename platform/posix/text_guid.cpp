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
namespace {

// One code point read at s[i]: its value, U+FFFD for a malformed sequence,
// and the bytes it takes (a malformed sequence takes the bytes up to the
// first that cannot continue it).
struct Decoded {
  char32_t code_point;
  std::uint32_t size_bytes;
};

Decoded DecodeAt(const unsigned char* s, std::uint32_t i, std::uint32_t size_bytes) {
  const unsigned char lead = s[i];
  if (lead < 0x80) return {lead, 1};
  const int count = ContinuationCount(lead);
  if (count < 0) return {0xFFFD, 1};
  const auto more = static_cast<std::uint32_t>(count);
  if (size_bytes - i - 1 < more) return {0xFFFD, size_bytes - i};
  if (!IsContinuation(s[i + 1])) return {0xFFFD, 1};
  if (!SecondByteInRange(lead, s[i + 1])) return {0xFFFD, 2};
  char32_t cp = lead & (0x3F >> more);
  std::uint32_t k = 1;
  for (; k <= more && IsContinuation(s[i + k]); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  if (k <= more) return {0xFFFD, k};
  return {cp, more + 1};
}

// The units written, or only counted when there is no output; overflow
// once a unit does not fit.
struct Utf16Output {
  char16_t* output;
  std::uint32_t capacity_units;
  std::uint32_t units = 0;
  bool overflow = false;

  void PutUnit(char16_t unit) {
    if (output != nullptr) {
      if (units >= capacity_units) {
        overflow = true;
        return;
      }
      output[units] = unit;
    }
    ++units;
  }
  void Put(char32_t cp) {
    if (cp < 0x10000) {
      PutUnit(static_cast<char16_t>(cp));
      return;
    }
    PutUnit(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    PutUnit(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
  }
};

}  // namespace

std::uint32_t Utf8ToUtf16(const char* utf8, std::uint32_t size_bytes, char16_t* output,
                          std::uint32_t capacity_units) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  Utf16Output out{output, capacity_units};
  for (std::uint32_t i = 0; i < size_bytes && !out.overflow;) {
    const Decoded decoded = DecodeAt(s, i, size_bytes);
    out.Put(decoded.code_point);
    i += decoded.size_bytes;
  }
  return out.overflow ? 0 : out.units;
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
