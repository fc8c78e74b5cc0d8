/* The installer module: the DLL that a setup file carries as
 * "KZInstaller.dll" at the top of its package, and that performs the
 * installation. This header is all a module author needs from the launcher.
 *
 * The launcher extracts the package into a fresh extraction directory under
 * the user's temporary directory, loads the module from there by its full
 * path, calls its one export, InstallerModuleEntry, unloads the module and
 * removes the directory. The call is the whole installation:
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
 *  - The result is not read. The module reports to the user itself.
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

/* The file name the launcher loads, and the export it looks up by name. */
#define KZ_INSTALLER_MODULE_FILE L"KZInstaller.dll"
#define KZ_INSTALLER_MODULE_ENTRY_NAME "InstallerModuleEntry"

/* cdecl: arguments pushed from last to first, removed by the caller. With
 * extern "C" and __declspec(dllexport), both mingw and MSVC export the name
 * undecorated. */
typedef void(__cdecl* KZInstallerModuleEntryFunction)(HINSTANCE instance,
                                                      const wchar_t* extraction_directory,
                                                      const wchar_t* command_tail);

/* In the module, define KZ_INSTALLER_MODULE_BUILD before including this
 * header: the declaration below then exports the entry point, and the
 * definition is
 *   void __cdecl InstallerModuleEntry(HINSTANCE instance, ...) { ... }
 * A program that loads a module uses the function type above with
 * GetProcAddress(module, KZ_INSTALLER_MODULE_ENTRY_NAME) instead. */
#ifdef KZ_INSTALLER_MODULE_BUILD
#ifdef __cplusplus
extern "C"
#endif
    __declspec(dllexport) void __cdecl InstallerModuleEntry(HINSTANCE instance,
                                                            const wchar_t* extraction_directory,
                                                            const wchar_t* command_tail);
#endif

#endif
