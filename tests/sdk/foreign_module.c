/* An installer module for the link with the Microsoft-convention linker
 * (tests/sdk/foreign_link_test.py): it uses the SDK's switches and result,
 * and is linked with the whole of libkzmodule.a, so every object of the
 * archive must resolve against the system's import libraries alone. Run by
 * the launcher, it ends the setup file with 3010 when the command line
 * holds /S and with 1223 otherwise. */
#include <windows.h>

#include "kzmodule/kzmodule.h"

void __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t* extraction_directory,
                                  const wchar_t* command_tail) {
  static const wchar_t* const names[] = {L"COMPONENTS"};
  kzm_switches* switches = NULL;
  (void)instance;
  (void)extraction_directory;
  if (kzm_switches_parse(command_tail, names, 1, &switches) != KZM_SWITCHES_OK) {
    kzm_set_result(ERROR_INVALID_PARAMETER);
    return;
  }
  /* Two results that are not the launcher's own codes, so that the exit
   * code shows the module's InstallerModuleResult was asked. */
  kzm_set_result(switches->silent ? ERROR_SUCCESS_REBOOT_REQUIRED : ERROR_CANCELLED);
  kzm_switches_free(switches);
}

/* The entry the linker is told of: no C runtime starts this DLL. */
BOOL WINAPI ForeignModuleStart(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
