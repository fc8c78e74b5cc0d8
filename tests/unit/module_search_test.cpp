#include "platform/module_search.h"

#include <gtest/gtest.h>

namespace {

using platform::ModuleSearchMode;

constexpr std::uint32_t kRestrictedLoad = platform::kLoadLibrarySearchDllLoadDir |
                                          platform::kLoadLibrarySearchSystem32 |
                                          platform::kLoadLibrarySearchUserDirs;
constexpr std::uint32_t kRestrictedDefault = platform::kLoadLibrarySearchSystem32 |
                                             platform::kLoadLibrarySearchUserDirs;

struct SearchCase {
  const char* description;
  bool has_set_default;
  bool has_add_directory;
  bool set_default_succeeds;
  ModuleSearchMode mode;
  std::uint32_t default_flags;
  std::uint32_t load_flags;
  bool add_directory;
  std::uint32_t system_library_flags;
};

// LOAD_LIBRARY_SEARCH_* flags make LoadLibraryExW fail outright on a system
// without the update, and LOAD_WITH_ALTERED_SEARCH_PATH combined with them is
// invalid: each system must get exactly one of the two sets.
TEST(ModuleSearch, RestrictsWhereTheSystemAllowsAndFallsBackOtherwise) {
  const SearchCase cases[] = {
      {"both functions, restriction accepted", true, true, true, ModuleSearchMode::kRestricted,
       kRestrictedDefault, kRestrictedLoad, true, platform::kLoadLibrarySearchSystem32},
      {"both functions, restriction refused", true, true, false, ModuleSearchMode::kEmptyDllDirectory, 0,
       platform::kLoadWithAlteredSearchPath, false, platform::kLoadWithAlteredSearchPath},
      {"no SetDefaultDllDirectories", false, true, true, ModuleSearchMode::kEmptyDllDirectory, 0,
       platform::kLoadWithAlteredSearchPath, false, platform::kLoadWithAlteredSearchPath},
      {"no AddDllDirectory", true, false, true, ModuleSearchMode::kEmptyDllDirectory, 0,
       platform::kLoadWithAlteredSearchPath, false, platform::kLoadWithAlteredSearchPath},
      {"neither (older system)", false, false, false, ModuleSearchMode::kEmptyDllDirectory, 0,
       platform::kLoadWithAlteredSearchPath, false, platform::kLoadWithAlteredSearchPath},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.description);
    platform::ModuleSearchPlan plan = platform::PlanModuleSearch(c.has_set_default, c.has_add_directory);
    plan = platform::SettleModuleSearch(plan, c.set_default_succeeds);
    EXPECT_EQ(plan.mode, c.mode);
    EXPECT_EQ(plan.default_directory_flags, c.default_flags);
    EXPECT_EQ(plan.load_flags, c.load_flags);
    EXPECT_EQ(plan.add_directory, c.add_directory);
    EXPECT_EQ(plan.system_library_flags, c.system_library_flags);
  }
}

}  // namespace
