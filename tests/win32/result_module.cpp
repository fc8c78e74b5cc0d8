// result_module.dll: a module on kzmodule that reports its result with
// kzm_set_result. The result is KZ_MODULE_RESULT (decimal or 0x
// hexadecimal), set when the entry point runs; with KZ_MODULE_RESULT unset
// it never calls kzm_set_result. The tail it received is written, as UTF-16
// hexadecimal, to KZ_MARKER_DIR\tail.
#define KZ_INSTALLER_MODULE_BUILD
#include <windows.h>

#include <cwchar>
#include <string>

#include "kz_installer_module.h"
#include "kzmodule/result.h"
#include "rig_text.h"

void __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t*, const wchar_t* command_tail) {
  const std::wstring dir = rig::Env(L"KZ_MARKER_DIR");
  if (!dir.empty()) rig::WriteWholeFile(dir + L"\\tail", rig::WideToHex(command_tail) + "\n");
  const std::wstring result = rig::Env(L"KZ_MODULE_RESULT");
  if (!result.empty()) kzm_set_result(static_cast<DWORD>(std::wcstoul(result.c_str(), nullptr, 0)));
}
