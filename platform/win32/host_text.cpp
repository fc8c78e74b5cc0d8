// The unit fold of platform/host/text.h by ntdll's RtlUpcaseUnicodeChar: the
// table the system compares file names by.
#include <windows.h>

#include "platform/host/text.h"
#include "platform/win32/look_up_function.h"

namespace platform::host {

char16_t FoldedAsWindows(char16_t unit) {
  using Upcase = WCHAR(WINAPI*)(WCHAR);
  // ntdll is in every process, and has no import library here.
  static const Upcase upcase =
      win32::LookUpFunction<Upcase>(::GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar");
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  if (upcase == nullptr) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
  return static_cast<char16_t>(upcase(static_cast<WCHAR>(unit)));
}

}  // namespace platform::host
