#include "platform/module_search.h"

namespace platform {

ModuleSearchPlan PlanModuleSearch(bool has_set_default_dll_directories, bool has_add_dll_directory) {
  ModuleSearchPlan plan;
  // Both came with the same system update; with only one of them the
  // restricted search could not reach the extraction directory.
  if (has_set_default_dll_directories && has_add_dll_directory) {
    plan.mode = ModuleSearchMode::kRestricted;
    plan.default_directory_flags = kLoadLibrarySearchSystem32 | kLoadLibrarySearchUserDirs;
    plan.load_flags = kLoadLibrarySearchDllLoadDir | kLoadLibrarySearchSystem32 | kLoadLibrarySearchUserDirs;
    plan.add_directory = true;
    plan.system_library_flags = kLoadLibrarySearchSystem32;
  }
  return plan;
}

ModuleSearchPlan SettleModuleSearch(ModuleSearchPlan plan, bool set_default_succeeded) {
  if (plan.mode == ModuleSearchMode::kRestricted && !set_default_succeeded) return ModuleSearchPlan{};
  return plan;
}

}  // namespace platform
