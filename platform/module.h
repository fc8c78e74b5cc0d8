// Loading the installer module (win32 backend only; tests use a double).
#ifndef KZ_PLATFORM_MODULE_H
#define KZ_PLATFORM_MODULE_H

namespace platform {

using ModuleHandle = void*;

// Restricts where DLLs are searched for the rest of the process: System32
// and directories added with AddModuleDirectory, never the application's
// folder or the current directory where the system allows it
// (SetDefaultDllDirectories); otherwise SetDllDirectoryW(L"") at least takes
// the current directory out.
void RestrictModuleSearch();

// Adds a directory to the module search path (AddDllDirectory) where the
// restricted search is in force; nothing otherwise.
void AddModuleDirectory(const char16_t* directory);

// Loads a DLL by its full path; null on failure.
ModuleHandle LoadModule(const char16_t* path);

// The address of an export by name; null when absent.
void* GetModuleExport(ModuleHandle module, const char* name);

// Unloads a module from LoadModule.
void FreeModule(ModuleHandle module);

}  // namespace platform

#endif
