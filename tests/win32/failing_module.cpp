// failing_module.dll: a well-formed DLL whose initialisation fails, so that
// LoadLibraryW returns null for it. It marks the attempt in KZ_MARKER_DIR
// ("refused-<pid>") so a test can tell that the load was tried.
#include <windows.h>

#include <string>

#include "rig_text.h"

extern "C" __declspec(dllexport) int __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t*, const wchar_t*) {
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  const std::wstring dir = rig::Env(L"KZ_MARKER_DIR");
  if (!dir.empty()) {
    rig::WriteWholeFile(dir + L"\\refused-" + rig::Utf8ToWide(rig::Number(GetCurrentProcessId())),
                        "refused");
  }
  return FALSE;
}
