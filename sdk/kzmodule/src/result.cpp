// The module's result and the export the launcher asks for it. Both live in
// this one object file: a module that calls kzm_set_result links it and so
// exports InstallerModuleResult; a module that never calls it does not, and
// the launcher then exits with 0.
#define KZ_INSTALLER_MODULE_BUILD
#include "kz_installer_module.h"
#include "kzmodule/result.h"

namespace {

// Written by kzm_set_result, read by the launcher's thread after the entry
// point has returned, by which time every thread of the module has ended.
volatile LONG result_code = 0;

}  // namespace

extern "C" void kzm_set_result(DWORD exit_code) {
  InterlockedExchange(&result_code, static_cast<LONG>(exit_code));
}

extern "C" DWORD __cdecl InstallerModuleResult(void) { return static_cast<DWORD>(result_code); }

// The export as the linkers of both conventions find it. The compiler asks
// for it in the object's linker directives as -export:InstallerModuleResult,
// a name without the underscore that a cdecl symbol has on 32-bit x86: GNU
// linkers add the underscore and find _InstallerModuleResult, linkers of the
// Microsoft convention (link.exe, lld-link) take the name as written. This
// second name for the same function, InstallerModuleResult itself, is what
// the latter find; the export is the one function either way.
asm(".globl InstallerModuleResult\n.set InstallerModuleResult, _InstallerModuleResult");
