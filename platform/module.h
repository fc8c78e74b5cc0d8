// Loading the installer module (win32 backend only; tests use a double).
//
// The search restriction is process-wide: RestrictModuleSearch decides once,
// at the start of the run, between the restricted search and the fallback
// (see module_search.h) and the other calls follow that decision.
#ifndef KZ_PLATFORM_MODULE_H
#define KZ_PLATFORM_MODULE_H

#include <cstdint>

#include "platform/handle.h"

namespace platform {

using ModuleHandle = void*;

// Unloads a module from LoadModule (FreeLibrary); the result is not read.
void FreeModule(ModuleHandle module);

struct ModuleTraits {
  using Value = ModuleHandle;
  static constexpr Value Invalid() { return nullptr; }
  static bool IsValid(Value module) { return module != nullptr; }
  static void Close(Value module) { FreeModule(module); }
};
using ScopedModule = UniqueHandle<ModuleTraits>;

// The installer module's entry point, called with the cdecl convention:
// arguments pushed from last to first, removed by the caller. Its result is
// not read.
#if defined(__i386__)
#define KZ_CDECL __attribute__((cdecl))
#else
#define KZ_CDECL
#endif
using InstallerEntryPoint = void(KZ_CDECL*)(void* instance, const char16_t* directory,
                                            const char16_t* command_tail);

// The module's optional result export, cdecl without arguments: the exit
// code the module asks the process to end with.
using InstallerResultFunction = std::uint32_t(KZ_CDECL*)();

// Restricts where DLLs are searched for the rest of the process: System32
// and directories added with AddModuleDirectory, never the application's
// folder or the current directory where the system allows it
// (SetDefaultDllDirectories, looked up at run time); otherwise
// SetDllDirectoryW(L"") at least takes the current directory out.
void RestrictModuleSearch();

// Adds a directory to the module search path (AddDllDirectory) where the
// restricted search is in force; nothing otherwise. A failure is not
// reported: the module's own imports are found next to it all the same.
void AddModuleDirectory(const char16_t* directory);

// Loads a DLL by its full path (LoadLibraryExW with the flags of the search
// in force). An empty owner on failure, with the system's error in *error
// (when error is not null).
ScopedModule LoadModule(const char16_t* path, OsError* error);

// The address of an export by name; null when absent.
void* GetModuleExport(ModuleHandle module, const char* name);

}  // namespace platform

#endif
