#include "options.h"

#include <shlobj.h>

#include "kzmodule/switches.h"

namespace demo {
namespace {

bool IsAbsolute(const wchar_t* path) {
  bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
               (path[2] == L'\\' || path[2] == L'/');
  bool share = (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
  return drive || share;
}

// A name that stays below the target: not empty, no drive or root, no ".."
// level.
bool StaysBelow(const wchar_t* name) {
  if (name[0] == L'\0' || name[0] == L'\\' || name[0] == L'/') return false;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p == L':') return false;
    bool level_start = p == name || p[-1] == L'\\' || p[-1] == L'/';
    bool level_end = p[2] == L'\0' || p[2] == L'\\' || p[2] == L'/';
    if (level_start && p[0] == L'.' && p[1] == L'.' && level_end) return false;
  }
  return true;
}

// Room left below the target for the names of the installed files.
constexpr DWORD kLongestTarget = MAX_PATH - 40;

const wchar_t* const kAskedSwitches[] = {L"RUN"};

OptionsResult FillOptions(const kzm_switches& switches, Options& options) {
  const kzm_switch* run = kzm_switches_find(&switches, L"RUN");
  if (run != nullptr) {
    if (run->value == nullptr || !StaysBelow(run->value)) return OptionsResult::kRunNotBelowTarget;
    if (lstrlenW(run->value) >= MAX_PATH) return OptionsResult::kTargetTooLong;
    lstrcpyW(options.run, run->value);
  }

  wchar_t requested[MAX_PATH];
  if (switches.install_dir != nullptr) {
    if (lstrlenW(switches.install_dir) >= MAX_PATH) return OptionsResult::kTargetTooLong;
    lstrcpyW(requested, switches.install_dir);
    if (!IsAbsolute(requested)) return OptionsResult::kTargetNotAbsolute;
  } else {
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, requested))) {
      return OptionsResult::kNoDefaultTarget;
    }
    size_t length = lstrlenW(requested);
    const wchar_t kDefaultName[] = L"\\NivraDemo";
    if (length + sizeof(kDefaultName) / sizeof(wchar_t) > MAX_PATH) return OptionsResult::kTargetTooLong;
    lstrcpyW(requested + length, kDefaultName);
  }

  // Resolves "." and "..", turns slashes into backslashes.
  wchar_t full[MAX_PATH];
  DWORD length = GetFullPathNameW(requested, MAX_PATH, full, nullptr);
  if (length == 0) return OptionsResult::kTargetNotAbsolute;
  if (length > kLongestTarget) return OptionsResult::kTargetTooLong;
  // A drive's root keeps its backslash; anything else loses it.
  while (length > 3 && full[length - 1] == L'\\') full[--length] = L'\0';
  lstrcpyW(options.target, full);
  return OptionsResult::kOk;
}

}  // namespace

OptionsResult ParseOptions(const wchar_t* command_tail, Options& options) {
  options.target[0] = L'\0';
  options.run[0] = L'\0';
  kzm_switches* switches = nullptr;
  int parsed =
      kzm_switches_parse(command_tail, kAskedSwitches, sizeof(kAskedSwitches) / sizeof(kAskedSwitches[0]), &switches);
  // Words the demo does not know are ignored.
  if (parsed != KZM_SWITCHES_OK && parsed != KZM_SWITCHES_UNKNOWN) {
    options.silent = true;
    return OptionsResult::kNoMemory;
  }
  options.silent = switches->silent != 0;
  OptionsResult result = FillOptions(*switches, options);
  kzm_switches_free(switches);
  if (result != OptionsResult::kOk) options.target[0] = L'\0';
  return result;
}

}  // namespace demo
