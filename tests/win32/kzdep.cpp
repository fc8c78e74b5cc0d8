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

}  // namespace

// Copies this DLL's own path into buffer (capacity units); returns its length.
extern "C" __declspec(dllexport) unsigned long __cdecl KzDependencyPath(wchar_t* buffer, unsigned long capacity) {
  return GetModuleFileNameW(g_self, buffer, capacity);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_self = instance;
    rig::LeaveMark(g_self, L"dep-loaded");
  }
  return TRUE;
}
