// The consumer example's installer module: copies every file the setup file
// carries (all but the module itself) to the same place below the target
// directory, the setup file's command line after the program's name (a full
// path; surrounding blanks and quotes are dropped). Without a target it
// does nothing. It reports nothing: the copied files are its result.
#define KZ_INSTALLER_MODULE_BUILD
#include "kz_installer_module.h"

#include <string>

namespace {

std::wstring TargetOf(const wchar_t* tail) {
  std::wstring text(tail);
  const wchar_t* blanks = L" \t\"";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::wstring::npos) return std::wstring();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Copies the tree below from (a directory) to below to, which exists.
bool CopyTree(const std::wstring& from, const std::wstring& to, bool top) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    if (top && lstrcmpiW(name.c_str(), KZ_INSTALLER_MODULE_FILE) == 0) continue;
    std::wstring source = from + L"\\" + name;
    std::wstring target = to + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ok = (CreateDirectoryW(target.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) &&
           CopyTree(source, target, false) && ok;
    } else {
      ok = CopyFileW(source.c_str(), target.c_str(), FALSE) && ok;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return ok;
}

}  // namespace

extern "C" void __cdecl InstallerModuleEntry(HINSTANCE, const wchar_t* extraction_directory,
                                             const wchar_t* command_tail) {
  std::wstring target = TargetOf(command_tail);
  if (target.empty()) return;
  CreateDirectoryW(target.c_str(), nullptr);
  CopyTree(extraction_directory, target, true);
}
