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

}  // namespace

extern "C" __declspec(dllexport) int __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t*, const wchar_t*) {
  rig::LeaveMark(g_module, L"called");
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    rig::LeaveMark(g_module, L"loaded");
  }
  return TRUE;
}
