#include "platform/module_path.h"

#include <windows.h>

#include "platform/path_limits.h"

namespace platform {

static_assert(kMaxPathUnits == MAX_PATH, "MAX_PATH");

// A path that does not fit the buffer counts as a failure: GetModuleFileNameW
// then returns the buffer's size, with the text cut short.
std::uint32_t GetModuleFilePath(ModuleInstance instance, char16_t* buffer,
                                std::uint32_t capacity_units) {
  if (buffer == nullptr || capacity_units == 0) return 0;
  const DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(instance),
                                       reinterpret_cast<wchar_t*>(buffer), capacity_units);
  if (n == 0 || n >= capacity_units) {
    buffer[0] = u'\0';
    return 0;
  }
  return n;
}

}  // namespace platform
