#include <windows.h>
#include <objbase.h>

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

bool CreateGuid(Guid* guid) {
  GUID g;
  if (FAILED(::CoCreateGuid(&g))) return false;
  guid->data1 = g.Data1;
  guid->data2 = g.Data2;
  guid->data3 = g.Data3;
  for (int k = 0; k < 8; ++k) guid->data4[k] = g.Data4[k];
  return true;
}

}  // namespace platform
