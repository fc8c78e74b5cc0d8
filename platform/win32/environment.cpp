#include "platform/environment.h"

#include <windows.h>

// <windows.h> turns GetTempPath into GetTempPathW, which would rename the
// platform function defined here.
#undef GetTempPath

namespace platform {

std::uint32_t GetTempPath(char16_t* buffer, std::uint32_t capacity_units) {
  return ::GetTempPathW(capacity_units, reinterpret_cast<wchar_t*>(buffer));
}

std::uint32_t GetTickCount() { return ::GetTickCount(); }

}  // namespace platform
