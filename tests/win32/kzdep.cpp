// kzdep.dll: a DLL that an installer module imports by name through its
// import table (import_module.dll), for the test that such a dependency is
// resolved from the extraction directory and never from the setup file's
// folder. It tells where it was loaded from, and leaves a mark
// "dep-loaded-<pid>-<n>" holding its own path (UTF-8) in the directory
// named by KZ_MARKER_DIR whenever it is loaded, so that a planted copy that
// was loaded shows even when nothing calls it.
#include <windows.h>

#include <string>

#include "rig_text.h"

namespace {

HMODULE g_self = nullptr;

void Mark() {
  wchar_t dir[1024];
  DWORD units = GetEnvironmentVariableW(L"KZ_MARKER_DIR", dir, 1024);
  if (units == 0 || units >= 1024) return;
  wchar_t self[1024] = {};
  GetModuleFileNameW(g_self, self, 1024);
  const std::string content = rig::WideToUtf8(self);
  for (unsigned n = 0; n < 1000; ++n) {
    std::wstring path = std::wstring(dir) + L"\\dep-loaded-" + rig::Utf8ToWide(rig::Number(GetCurrentProcessId())) +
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

// Copies this DLL's own path into buffer (capacity units); returns its length.
extern "C" __declspec(dllexport) unsigned long __cdecl KzDependencyPath(wchar_t* buffer, unsigned long capacity) {
  return GetModuleFileNameW(g_self, buffer, capacity);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_self = instance;
    Mark();
  }
  return TRUE;
}
