// Where the installer module and the DLLs it loads may come from: the choice
// between the restricted search and the fallback, made from what the running
// system offers. Pure: the win32 backend looks the system's functions up at
// run time and acts on the plan; native tests check the choice.
//
// Restricted search (kernel32 has SetDefaultDllDirectories and
// AddDllDirectory, and SetDefaultDllDirectories succeeded): DLLs come from
// System32 and the directories added with AddDllDirectory only, and the
// module is loaded by full path from its own directory, System32 and the
// added directories. Never from the setup file's folder or the current
// directory.
//
// Fallback (either function missing, or SetDefaultDllDirectories failed):
// SetDllDirectoryW(L"") takes the current directory out, and the module is
// loaded with LOAD_WITH_ALTERED_SEARCH_PATH so that its own imports are found
// next to it first. A later load by bare name still searches the setup
// file's folder first; those systems have no call that removes it.
#ifndef KZ_PLATFORM_MODULE_SEARCH_H
#define KZ_PLATFORM_MODULE_SEARCH_H

#include <cstdint>

namespace platform {

// The values of the Win32 flags (the win32 backend checks them against the
// system headers).
inline constexpr std::uint32_t kLoadWithAlteredSearchPath = 0x00000008;
inline constexpr std::uint32_t kLoadLibrarySearchDllLoadDir = 0x00000100;
inline constexpr std::uint32_t kLoadLibrarySearchUserDirs = 0x00000400;
inline constexpr std::uint32_t kLoadLibrarySearchSystem32 = 0x00000800;

enum class ModuleSearchMode {
  kRestricted,       // SetDefaultDllDirectories + AddDllDirectory
  kEmptyDllDirectory // SetDllDirectoryW(L"") + LOAD_WITH_ALTERED_SEARCH_PATH
};

struct ModuleSearchPlan {
  ModuleSearchMode mode = ModuleSearchMode::kEmptyDllDirectory;
  // For SetDefaultDllDirectories; 0 in the fallback.
  std::uint32_t default_directory_flags = 0;
  // For LoadLibraryExW of the module by its full path.
  std::uint32_t load_flags = kLoadWithAlteredSearchPath;
  // Whether the extraction directory is added with AddDllDirectory.
  bool add_directory = false;
  // For LoadLibraryExW of a system DLL by its full path in the system
  // directory (user32 for the notice): its own imports then come from
  // System32 alone, or, in the fallback, from beside it first.
  std::uint32_t system_library_flags = kLoadWithAlteredSearchPath;
};

// The plan before SetDefaultDllDirectories is called: restricted when both
// functions are there, the fallback otherwise.
ModuleSearchPlan PlanModuleSearch(bool has_set_default_dll_directories, bool has_add_dll_directory);

// The plan after SetDefaultDllDirectories was called under a restricted
// plan: unchanged when it succeeded, the fallback when it failed. A fallback
// plan stays as it is.
ModuleSearchPlan SettleModuleSearch(ModuleSearchPlan plan, bool set_default_succeeded);

}  // namespace platform

#endif
