/* kzmodule result: the module's exit code for whatever started the setup
 * file (a script, a management agent, an installer of installers).
 *
 * The launcher ends its process with the module's result: after
 * InstallerModuleEntry has returned, and before it unloads the module, it
 * calls the module's export InstallerModuleResult. A module that calls
 * kzm_set_result gets that export from kzmodule: it returns the last code
 * set, 0 when none was. A module that never calls kzm_set_result has no
 * such export and ends the process with 0, as does one that does not link
 * kzmodule. (A module that defines InstallerModuleResult itself must not
 * call kzm_set_result as well: the linker then finds the export twice.)
 *
 * Return from InstallerModuleEntry to end the installation; never end the
 * process from inside the module (ExitProcess, exit, TerminateProcess of
 * the own process). The launcher would not regain control: the extraction
 * directory, the module in it, would stay in the temporary directory, and
 * the exit code would be whatever the module passed to ExitProcess.
 *
 * Windows system error codes are what deployment tools show best:
 *   0     ERROR_SUCCESS
 *   1602  ERROR_INSTALL_USEREXIT        the user cancelled
 *   1603  ERROR_INSTALL_FAILURE         the installation failed
 *   1641  ERROR_SUCCESS_REBOOT_INITIATED
 *   3010  ERROR_SUCCESS_REBOOT_REQUIRED  installed; a restart completes it
 * Leave 259 (STILL_ACTIVE) alone: GetExitCodeProcess gives it for a process
 * that is still running. 1392 (ERROR_FILE_CORRUPT) is the launcher's own
 * code for an incomplete package (kz_installer_module.h).
 */
#ifndef KZMODULE_RESULT_H
#define KZMODULE_RESULT_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the exit code the launcher ends the process with once the entry
 * point has returned. May be called any number of times, from any thread
 * the module runs; the last call before the entry point returns counts. */
void kzm_set_result(DWORD exit_code);

#ifdef __cplusplus
}
#endif

#endif
