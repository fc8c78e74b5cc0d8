#include "platform/environment.h"

#include <windows.h>

// windows.h maps this name to GetTempPathW; the platform function keeps its own.
#undef GetTempPath

namespace platform {

std::uint32_t GetTempPath(char16_t* buffer, std::uint32_t capacity_units) {
  return ::GetTempPathW(capacity_units, reinterpret_cast<wchar_t*>(buffer));
}

std::uint32_t GetTickCount() { return ::GetTickCount(); }

}  // namespace platform
