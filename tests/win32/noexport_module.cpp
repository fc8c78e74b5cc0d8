// noexport_module.dll: a DLL without the installer module's export. It marks
// its load and its unload in KZ_MARKER_DIR ("loaded-<pid>-<n>"; on
// FreeLibrary "unloaded-<pid>-<n>", at process exit "exit-<pid>-<n>"), so a
// test sees that it was loaded and whether it was unloaded before the end.
#include <windows.h>

#include <string>

#include "rig_text.h"

namespace {

void Mark(HMODULE self, const wchar_t* what) {
  wchar_t dir[1024];
  DWORD units = GetEnvironmentVariableW(L"KZ_MARKER_DIR", dir, 1024);
  if (units == 0 || units >= 1024) return;
  wchar_t file[1024] = {};
  GetModuleFileNameW(self, file, 1024);
  for (unsigned n = 0; n < 1000; ++n) {
    std::wstring path = std::wstring(dir) + L"\\" + what + L"-" +
                        rig::Utf8ToWide(rig::Number(GetCurrentProcessId())) + L"-" + rig::Utf8ToWide(rig::Number(n));
    if (rig::FileExists(path)) continue;
    rig::WriteWholeFile(path, rig::WideToUtf8(file));
    return;
  }
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl SomethingElse() { return 1; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) Mark(instance, L"loaded");
  if (reason == DLL_PROCESS_DETACH) Mark(instance, reserved == nullptr ? L"unloaded" : L"exit");
  return TRUE;
}
