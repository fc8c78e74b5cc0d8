#include "platform/win32/system_library.h"

namespace platform {
namespace win32 {

namespace {

const wchar_t kUser32[] = L"\\user32.dll";

HMODULE LoadUser32() {
  wchar_t path[MAX_PATH];
  const UINT units = sizeof kUser32 / sizeof kUser32[0];  // the terminator included
  const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
  if (length == 0 || length + units > MAX_PATH) return nullptr;
  for (UINT k = 0; k < units; ++k) path[length + k] = kUser32[k];
  // A full path: found there or not at all.
  return ::LoadLibraryExW(path, nullptr, SystemLibraryLoadFlags());
}

}  // namespace

HMODULE User32() {
  static HMODULE user32 = nullptr;
  if (user32 == nullptr) user32 = LoadUser32();
  return user32;
}

}  // namespace win32
}  // namespace platform
