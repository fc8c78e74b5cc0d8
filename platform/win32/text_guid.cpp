#include <windows.h>
#include <ntsecapi.h>

#include <climits>

#include "platform/environment.h"

namespace platform {

std::uint32_t Utf8ToUtf16(const char* utf8, std::uint32_t size_bytes, char16_t* output,
                          std::uint32_t capacity_units) {
  if (size_bytes == 0 || size_bytes > static_cast<std::uint32_t>(INT_MAX)) return 0;
  // A zero capacity would turn the call into a size query.
  if (output != nullptr && capacity_units == 0) return 0;
  const int capacity =
      output == nullptr ? 0
                        : static_cast<int>(capacity_units > static_cast<std::uint32_t>(INT_MAX)
                                               ? static_cast<std::uint32_t>(INT_MAX)
                                               : capacity_units);
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8, static_cast<int>(size_bytes),
                                          reinterpret_cast<wchar_t*>(output), capacity);
  return units > 0 ? static_cast<std::uint32_t>(units) : 0;
}

// RtlGenRandom (advapi32's SystemFunction036, on every system since XP)
// rather than CoCreateGuid: ole32 would bring user32 and the graphics DLLs
// into every run at start, and CoCreateGuid's GUIDs are version 4 random
// ones as well.
bool CreateGuid(Guid* guid) {
  std::uint8_t bytes[16];
  if (!::RtlGenRandom(bytes, sizeof bytes)) return false;
  *guid = GuidFromRandomBytes(bytes);
  return true;
}

}  // namespace platform
