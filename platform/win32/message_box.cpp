#include "platform/message_box.h"

#include <windows.h>

#include "platform/win32/look_up_function.h"
#include "platform/win32/system_library.h"

namespace platform {

void ShowMessageBox(const char16_t* text, const char16_t* caption, std::uint32_t style) {
  using MessageBoxFunction = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto message_box = win32::LookUpFunction<MessageBoxFunction>(win32::User32(), "MessageBoxW");
  if (message_box == nullptr) return;
  message_box(nullptr, reinterpret_cast<const wchar_t*>(text), reinterpret_cast<const wchar_t*>(caption), style);
}

bool IsWindowStationVisible() {
  using GetStationFunction = HWINSTA(WINAPI*)();
  using GetInformationFunction = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
  HMODULE user32 = win32::User32();
  auto get_station = win32::LookUpFunction<GetStationFunction>(user32, "GetProcessWindowStation");
  auto get_information = win32::LookUpFunction<GetInformationFunction>(user32, "GetUserObjectInformationW");
  if (get_station == nullptr || get_information == nullptr) return false;
  HWINSTA station = get_station();
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  if (station == nullptr || !get_information(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return false;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace platform
