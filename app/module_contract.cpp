// The installer module's contract as module authors see it
// (examples/include/kz_installer_module.h) and as the launcher calls it
// (the entry-point type of platform/module.h, the names of package/format.h)
// held to each other when the launcher is built: a change to either side
// that the other does not follow stops the build. No code comes of this file.
//
// The platform headers come first: <windows.h> defines FreeModule as a
// macro, which platform/module.h must not see.
#include <cstdint>
#include <type_traits>

#include "launcher/run_launcher.h"
#include "package/format.h"
#include "platform/module.h"

#include <windows.h>

#include "kz_installer_module.h"

namespace {

// The launcher's side of a parameter type for the module header's: the
// instance handle is passed as void*, UTF-16 text as char16_t.
template <typename T>
struct LauncherSide {
  using Type = T;
};
template <>
struct LauncherSide<HINSTANCE> {
  using Type = void*;
};
template <>
struct LauncherSide<const wchar_t*> {
  using Type = const char16_t*;
};
template <>
struct LauncherSide<DWORD> {
  using Type = std::uint32_t;
};

template <typename Function>
struct LauncherEntry;
template <typename Result, typename... Parameters>
struct LauncherEntry<Result(KZ_CDECL*)(Parameters...)> {
  using Type = typename LauncherSide<Result>::Type(KZ_CDECL*)(typename LauncherSide<Parameters>::Type...);
};

static_assert(sizeof(HINSTANCE) == sizeof(void*) && sizeof(wchar_t) == sizeof(char16_t) &&
                  sizeof(DWORD) == sizeof(std::uint32_t),
              "handles, UTF-16 units and exit codes are passed unchanged");
static_assert(std::is_same<LauncherEntry<KZInstallerModuleEntryFunction>::Type,
                           platform::InstallerEntryPoint>::value,
              "the entry point's type: cdecl, void, (instance, directory, command tail)");

template <typename A, std::size_t kUnitsA, typename B, std::size_t kUnitsB>
constexpr bool SameText(const A (&a)[kUnitsA], const B (&b)[kUnitsB]) {
  if (kUnitsA != kUnitsB) return false;
  for (std::size_t i = 0; i < kUnitsA; ++i) {
    if (static_cast<char32_t>(a[i]) != static_cast<char32_t>(b[i])) return false;
  }
  return true;
}

static_assert(SameText(KZ_INSTALLER_MODULE_FILE, package::kInstallerModuleName), "the module's file name");
static_assert(SameText(KZ_INSTALLER_MODULE_ENTRY_NAME, package::kInstallerModuleExport), "the export's name");

static_assert(std::is_same<LauncherEntry<KZInstallerModuleResultFunction>::Type,
                           platform::InstallerResultFunction>::value,
              "the result export's type: cdecl, 32-bit exit code, no arguments");
static_assert(SameText(KZ_INSTALLER_MODULE_RESULT_NAME, package::kInstallerModuleResultExport),
              "the result export's name");
static_assert(KZ_LAUNCHER_EXIT_INCOMPLETE_PACKAGE == launcher::kIncompletePackageExitCode &&
                  KZ_LAUNCHER_EXIT_INCOMPLETE_PACKAGE == ERROR_FILE_CORRUPT,
              "the incomplete package's exit code");

}  // namespace
