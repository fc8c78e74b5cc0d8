// import_module.dll: an installer module that imports kzdep.dll through its
// import table, so that the system resolves that name while it loads the
// module. Its entry point writes to the file named by KZ_REPORT_FILE, as
// JSON with the texts as UTF-16LE hex: self_file_hex (where this module was
// loaded from) and dep_file_hex (where kzdep.dll was).
#include <windows.h>

#include <string>

#include "rig_text.h"

extern "C" __declspec(dllimport) unsigned long __cdecl KzDependencyPath(wchar_t* buffer, unsigned long capacity);

namespace {

HMODULE g_self = nullptr;

}  // namespace

extern "C" __declspec(dllexport) int __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t*, const wchar_t*) {
  const std::wstring report = rig::Env(L"KZ_REPORT_FILE");
  if (report.empty()) return 0;
  wchar_t self[1024] = {}, dep[1024] = {};
  DWORD self_units = GetModuleFileNameW(g_self, self, 1024);
  unsigned long dep_units = KzDependencyPath(dep, 1024);
  std::string json = "{\"self_file_hex\":\"" + rig::WideToHex(self, self_units) + "\",\"dep_file_hex\":\"" +
                     rig::WideToHex(dep, dep_units) + "\"}\n";
  rig::WriteWholeFile(report, json);
  return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}
