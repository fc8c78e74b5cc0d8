#include "platform/message_box.h"

#include <windows.h>

namespace platform {

void ShowMessageBox(const char16_t* text, const char16_t* caption, std::uint32_t style) {
  ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text), reinterpret_cast<const wchar_t*>(caption),
                style);
}

bool IsWindowStationVisible() {
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  if (station == nullptr || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return false;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace platform
