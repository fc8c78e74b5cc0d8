#include "platform/own_strings.h"

#include <windows.h>

#include "platform/win32/look_up_function.h"
#include "platform/win32/system_library.h"

namespace platform {

bool LoadOwnString(std::uint16_t id, char16_t* buffer, std::uint32_t capacity_units) {
  if (capacity_units == 0) return false;
  buffer[0] = u'\0';
  // The launcher is the process's executable, so its image is the module
  // of no name.
  using LoadStringFunction = int(WINAPI*)(HINSTANCE, UINT, LPWSTR, int);
  auto load_string = win32::LookUpFunction<LoadStringFunction>(win32::User32(), "LoadStringW");
  if (load_string == nullptr) return false;
  const int length = load_string(::GetModuleHandleW(nullptr), id, reinterpret_cast<wchar_t*>(buffer),
                                 static_cast<int>(capacity_units > 0x7FFFFFFF ? 0x7FFFFFFF : capacity_units));
  if (length <= 0) {
    buffer[0] = u'\0';
    return false;
  }
  return true;
}

}  // namespace platform
