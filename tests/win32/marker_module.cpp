// marker_module.dll: a DLL that leaves a mark whenever it is loaded or its
// entry point is called, for tests that must prove a module was never
// loaded (planted next to or in place of the real one). The marks are empty
// files in the directory named by KZ_MARKER_DIR, "loaded-<pid>-<n>" from
// DllMain and "called-<pid>-<n>" from InstallerModuleEntry; each holds the
// module's own path in UTF-8.
#include <windows.h>

#include <string>

#include "rig_text.h"

namespace {

HMODULE g_module = nullptr;

void Mark(const wchar_t* what) {
  wchar_t dir[1024];
  DWORD units = GetEnvironmentVariableW(L"KZ_MARKER_DIR", dir, 1024);
  if (units == 0 || units >= 1024) return;
  wchar_t self[1024] = {};
  GetModuleFileNameW(g_module, self, 1024);
  std::string content = rig::WideToUtf8(self);
  for (unsigned n = 0; n < 1000; ++n) {
    std::wstring path = std::wstring(dir) + L"\\" + what + L"-" + rig::Utf8ToWide(rig::Number(GetCurrentProcessId())) +
                        L"-" + rig::Utf8ToWide(rig::Number(n));
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return;
    }
    DWORD written = 0;
    WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(file);
    return;
  }
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t*, const wchar_t*) {
  Mark(L"called");
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    Mark(L"loaded");
  }
  return TRUE;
}
