// Loading the installer module with a restricted DLL search. The functions
// that restrict it arrived with a system update, so they are looked up at
// run time; the choice between the two ways is module_search.h's.
#include "platform/module.h"

#include <windows.h>

#include "platform/module_search.h"
#include "platform/win32/look_up_function.h"
#include "platform/win32/system_library.h"

// winbase.h keeps a 16-bit-era macro of this name (for FreeLibrary).
#undef FreeModule

namespace platform {

static_assert(kLoadWithAlteredSearchPath == LOAD_WITH_ALTERED_SEARCH_PATH, "LOAD_WITH_ALTERED_SEARCH_PATH");
static_assert(kLoadLibrarySearchDllLoadDir == LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR, "DLL_LOAD_DIR");
static_assert(kLoadLibrarySearchUserDirs == LOAD_LIBRARY_SEARCH_USER_DIRS, "USER_DIRS");
static_assert(kLoadLibrarySearchSystem32 == LOAD_LIBRARY_SEARCH_SYSTEM32, "SYSTEM32");

namespace {

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
using AddDllDirectoryFunction = void*(WINAPI*)(PCWSTR);
using SetDllDirectoryFunction = BOOL(WINAPI*)(PCWSTR);

// The process-wide decision, made once by RestrictModuleSearch. Until then
// (and in the fallback) modules load with LOAD_WITH_ALTERED_SEARCH_PATH.
ModuleSearchPlan search_plan;
AddDllDirectoryFunction add_dll_directory = nullptr;

}  // namespace

void RestrictModuleSearch() {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  auto set_default = win32::LookUpFunction<SetDefaultDllDirectoriesFunction>(kernel32, "SetDefaultDllDirectories");
  add_dll_directory = win32::LookUpFunction<AddDllDirectoryFunction>(kernel32, "AddDllDirectory");
  ModuleSearchPlan plan = PlanModuleSearch(set_default != nullptr, add_dll_directory != nullptr);
  if (plan.mode == ModuleSearchMode::kRestricted) {
    plan = SettleModuleSearch(plan, set_default(plan.default_directory_flags) != FALSE);
  }
  if (plan.mode == ModuleSearchMode::kEmptyDllDirectory) {
    add_dll_directory = nullptr;
    // Looked up too: the oldest systems the image runs on lack it, and
    // there is nothing better to do there.
    auto set_dll_directory = win32::LookUpFunction<SetDllDirectoryFunction>(kernel32, "SetDllDirectoryW");
    if (set_dll_directory != nullptr) set_dll_directory(L"");
  }
  search_plan = plan;
}

void AddModuleDirectory(const char16_t* directory) {
  if (search_plan.add_directory && add_dll_directory != nullptr && directory != nullptr) {
    add_dll_directory(reinterpret_cast<const wchar_t*>(directory));
  }
}

namespace win32 {

DWORD SystemLibraryLoadFlags() { return search_plan.system_library_flags; }

}  // namespace win32

ScopedModule LoadModule(const char16_t* path, OsError* error) {
  if (path == nullptr) {
    SetError(error, ERROR_INVALID_PARAMETER);
    return ScopedModule();
  }
  HMODULE module = ::LoadLibraryExW(reinterpret_cast<const wchar_t*>(path), nullptr, search_plan.load_flags);
  if (module == nullptr) SetError(error, ::GetLastError());
  return ScopedModule(module);
}

void* GetModuleExport(ModuleHandle module, const char* name) {
  if (name == nullptr) return nullptr;
  return reinterpret_cast<void*>(win32::LookUpFunction<void (*)()>(static_cast<HMODULE>(module), name));
}

void FreeModule(ModuleHandle module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

}  // namespace platform
