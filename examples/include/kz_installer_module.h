/* The installer module: the DLL that a setup file carries as
 * "KZInstaller.dll" at the top of its package, and that performs the
 * installation. This header is all a module author needs from the launcher.
 *
 * The launcher extracts the package into a fresh extraction directory under
 * the user's temporary directory, loads the module from there by its full
 * path, calls its export InstallerModuleEntry, asks the optional export
 * InstallerModuleResult for the exit code, unloads the module and removes
 * the directory. The call is the whole installation:
 *
 *  - instance: the launcher's instance handle. GetModuleFileNameW(instance)
 *    names the setup file, so the module can open it and read any further
 *    data that follows the package. During the call the launcher holds no
 *    handle and no view of the setup file.
 *  - extraction_directory: absolute, no trailing backslash, every extracted
 *    file below it (the module itself included). The text is the launcher's;
 *    it stays valid during the call and must not be changed.
 *  - command_tail: the setup file's command line after the program's name,
 *    untouched (quotes and inner blanks kept); empty, never null.
 *  - It returns nothing. The module reports to the user itself, and to
 *    whatever started the setup file through its result (below).
 *
 * Exit code: the process ends with what InstallerModuleResult returns,
 * called once after InstallerModuleEntry has returned and before the
 * module is unloaded; a module without that export ends it with 0. Windows
 * system error codes are what deployment tools read best (0 success, 1602
 * cancelled by the user, 1603 a fatal error, 3010 success but a restart is
 * needed); 259 (STILL_ACTIVE) is taken by GetExitCodeProcess for a running
 * process and is best left alone. The module must return from its entry
 * point rather than end the process (ExitProcess, exit): then the launcher
 * never regains control, and the extraction directory, the module in it,
 * stays in the temporary directory.
 *
 * When the package is incomplete (no package, a damaged one, no module or
 * no entry point) the launcher calls nothing, shows its notice and exits
 * with KZ_LAUNCHER_EXIT_INCOMPLETE_PACKAGE, 1392 (ERROR_FILE_CORRUPT, "The
 * file or directory is corrupted and unreadable."). The notice is not shown
 * when the command tail holds /S as an argument of its own (either letter
 * case, read as kzmodule's switch parser reads it), nor when the process's
 * window station is not visible (a service, session 0, a task run with no
 * desktop): the exit code alone reports then.
 *
 * Lifetime: the call runs on the launcher's only thread, which has no window
 * and no message loop of its own; a module with a user interface runs its
 * own loop inside the call. As soon as the call returns, the launcher unloads
 * the module and deletes the extraction directory, so by then every thread
 * the module started must have ended, every file under the directory must be
 * closed, and every window class it registered must be unregistered.
 *
 * The process runs elevated (the setup file's manifest asks for
 * administrator rights) and binds Common Controls version 6.
 *
 * DLL search: where the system has SetDefaultDllDirectories, the launcher
 * limits the search to System32 and the extraction directory. Elsewhere only
 * the module's own imports are looked for next to it first; a later
 * LoadLibrary by bare name may search the setup file's folder. Load any DLL
 * the module brings along by its full path under extraction_directory.
 */
#ifndef KZ_INSTALLER_MODULE_H
#define KZ_INSTALLER_MODULE_H

#include <windows.h>

/* The file name the launcher loads, and the exports it looks up by name. */
#define KZ_INSTALLER_MODULE_FILE L"KZInstaller.dll"
#define KZ_INSTALLER_MODULE_ENTRY_NAME "InstallerModuleEntry"
#define KZ_INSTALLER_MODULE_RESULT_NAME "InstallerModuleResult"

/* The launcher's exit code for an incomplete package: ERROR_FILE_CORRUPT. */
#define KZ_LAUNCHER_EXIT_INCOMPLETE_PACKAGE 1392

/* cdecl: arguments pushed from last to first, removed by the caller. With
 * extern "C" and __declspec(dllexport), both mingw and MSVC export the name
 * undecorated. */
typedef void(__cdecl* KZInstallerModuleEntryFunction)(HINSTANCE instance,
                                                      const wchar_t* extraction_directory,
                                                      const wchar_t* command_tail);

/* The optional result export: no arguments, cdecl, returns the exit code. */
typedef DWORD(__cdecl* KZInstallerModuleResultFunction)(void);

/* In the module, define KZ_INSTALLER_MODULE_BUILD before including this
 * header: the declarations below then export the entry point and, where
 * the module defines it, the result, and the definitions are
 *   void __cdecl InstallerModuleEntry(HINSTANCE instance, ...) { ... }
 *   DWORD __cdecl InstallerModuleResult(void) { return result; }
 * A module built on kzmodule defines no InstallerModuleResult of its own:
 * kzm_set_result (kzmodule/result.h) gives it one. A program that loads a
 * module uses the function types above with GetProcAddress(module,
 * KZ_INSTALLER_MODULE_ENTRY_NAME) and KZ_INSTALLER_MODULE_RESULT_NAME
 * instead. */
#ifdef KZ_INSTALLER_MODULE_BUILD
#ifdef __cplusplus
extern "C"
#endif
    __declspec(dllexport) void __cdecl InstallerModuleEntry(HINSTANCE instance,
                                                            const wchar_t* extraction_directory,
                                                            const wchar_t* command_tail);
#ifdef __cplusplus
extern "C"
#endif
    __declspec(dllexport) DWORD __cdecl InstallerModuleResult(void);
#endif

#endif
