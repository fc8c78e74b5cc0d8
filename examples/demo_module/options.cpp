#include "options.h"

#include <shlobj.h>

namespace demo {
namespace {

bool IsBlank(wchar_t c) { return c != L'\0' && c <= L' '; }

// Where "/D=" starts a word, or null.
const wchar_t* FindTargetSwitch(const wchar_t* text) {
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if ((p == text || IsBlank(p[-1])) && p[0] == L'/' && p[1] == L'D' && p[2] == L'=') return p;
  }
  return nullptr;
}

// True when the words of text[0, end) include "/S".
bool HasSilentSwitch(const wchar_t* text, const wchar_t* end) {
  const wchar_t* p = text;
  while (p < end) {
    while (p < end && IsBlank(*p)) ++p;
    const wchar_t* word = p;
    while (p < end && !IsBlank(*p)) ++p;
    if (p - word == 2 && word[0] == L'/' && word[1] == L'S') return true;
  }
  return false;
}

bool IsAbsolute(const wchar_t* path) {
  bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
               path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  bool share = (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
  return drive || share;
}

// Room left below the target for the names of the installed files.
constexpr DWORD kLongestTarget = MAX_PATH - 40;

}  // namespace

OptionsResult ParseOptions(const wchar_t* command_tail, Options& options) {
  options.target[0] = L'\0';
  const wchar_t* target_switch = FindTargetSwitch(command_tail);
  const wchar_t* end = target_switch;
  if (end == nullptr) {
    end = command_tail;
    while (*end != L'\0') ++end;
  }
  options.silent = HasSilentSwitch(command_tail, end);

  wchar_t requested[MAX_PATH];
  if (target_switch != nullptr) {
    // Everything after "/D=" up to the end, less trailing blanks.
    const wchar_t* first = target_switch + 3;
    const wchar_t* last = first;
    while (*last != L'\0') ++last;
    while (last > first && IsBlank(last[-1])) --last;
    size_t length = static_cast<size_t>(last - first);
    if (length >= MAX_PATH) return OptionsResult::kTargetTooLong;
    for (size_t i = 0; i < length; ++i) requested[i] = first[i];
    requested[length] = L'\0';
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

}  // namespace demo
