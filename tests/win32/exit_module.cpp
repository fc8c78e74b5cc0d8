// exit_module.dll: a module that ends the process from its entry point
// with ExitProcess(3), as a module must not: the launcher never regains
// control, so nothing is unloaded or removed.
#define KZ_INSTALLER_MODULE_BUILD
#include <windows.h>

#include "kz_installer_module.h"

void __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t*, const wchar_t*) { ExitProcess(3); }
