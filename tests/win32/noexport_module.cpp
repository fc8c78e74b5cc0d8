// noexport_module.dll: a DLL without the installer module's export. It marks
// its load and its unload in KZ_MARKER_DIR ("loaded-<pid>-<n>"; on
// FreeLibrary "unloaded-<pid>-<n>", at process exit "exit-<pid>-<n>"), so a
// test sees that it was loaded and whether it was unloaded before the end.
#include <windows.h>

#include <string>

#include "rig_text.h"

extern "C" __declspec(dllexport) int __cdecl SomethingElse() { return 1; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) rig::LeaveMark(instance, L"loaded");
  if (reason == DLL_PROCESS_DETACH) rig::LeaveMark(instance, reserved == nullptr ? L"unloaded" : L"exit");
  return TRUE;
}
