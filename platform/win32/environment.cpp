#include "platform/environment.h"

#include <windows.h>

#include "platform/win32/look_up_function.h"
#include "platform/win32/temp_path.h"

// windows.h maps this name to GetTempPathW; the platform function keeps its own.
#undef GetTempPath

namespace platform {

namespace win32 {

std::uint32_t GetTempPathFrom(void* kernel_module, char16_t* buffer, std::uint32_t capacity_units) {
  using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
  GetTempPathFunction get_temp_path = ::GetTempPathW;
  auto get_temp_path2 = LookUpFunction<GetTempPathFunction>(static_cast<HMODULE>(kernel_module), "GetTempPath2W");
  if (get_temp_path2 != nullptr) get_temp_path = get_temp_path2;
  return get_temp_path(capacity_units, reinterpret_cast<wchar_t*>(buffer));
}

}  // namespace win32

std::uint32_t GetTempPath(char16_t* buffer, std::uint32_t capacity_units) {
  return win32::GetTempPathFrom(::GetModuleHandleW(L"kernel32.dll"), buffer, capacity_units);
}

std::uint32_t GetTickCount() { return ::GetTickCount(); }

}  // namespace platform
