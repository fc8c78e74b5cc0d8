// Directory enumeration and removal with the Win32 calls. Path text is
// UTF-16 in the core as in Windows, so char16_t texts are handed to the W
// functions as they are.
#include "platform/files.h"

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

// <windows.h> maps RemoveDirectory to RemoveDirectoryW; the platform
// function of that name is meant here.
#undef RemoveDirectory

namespace platform {

namespace {

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

void Fill(const WIN32_FIND_DATAW& found, FindData* data) {
  data->attributes = found.dwFileAttributes & (kAttributeDirectory | kAttributeReparsePoint);
  // cFileName holds MAX_PATH units, terminator included, as data->name does.
  static_assert(sizeof(found.cFileName) == sizeof(data->name), "name buffers differ");
  const std::size_t capacity = sizeof(data->name) / sizeof(data->name[0]);
  std::size_t i = 0;
  for (; i + 1 < capacity && found.cFileName[i] != L'\0'; ++i) {
    data->name[i] = static_cast<char16_t>(found.cFileName[i]);
  }
  data->name[i] = u'\0';
}

}  // namespace

FindHandle FindFirstEntry(const char16_t* pattern, FindData* data) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(Wide(pattern), &found);
  if (find == INVALID_HANDLE_VALUE) return kInvalidHandle;
  Fill(found, data);
  return reinterpret_cast<FindHandle>(find);
}

bool FindNextEntry(FindHandle find, FindData* data) {
  if (find == kInvalidHandle) return false;
  WIN32_FIND_DATAW found;
  if (!::FindNextFileW(reinterpret_cast<HANDLE>(find), &found)) return false;
  Fill(found, data);
  return true;
}

void FindCloseEntry(FindHandle find) {
  if (find != kInvalidHandle) ::FindClose(reinterpret_cast<HANDLE>(find));
}

bool RemoveFile(const char16_t* path) { return ::_wremove(Wide(path)) == 0; }

bool RemoveDirectory(const char16_t* path) { return ::RemoveDirectoryW(Wide(path)) != FALSE; }

bool IsAbsolutePath(const char16_t* path) {
  if (path == nullptr) return false;
  auto separator = [](char16_t unit) { return unit == u'\\' || unit == u'/'; };
  // "\\server\share\..." and "\\?\..." start with two separators.
  if (separator(path[0])) return separator(path[1]);
  // "X:\...": "X:name" is relative to the current directory of drive X.
  const bool letter = (path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z');
  return letter && path[1] == u':' && separator(path[2]);
}

}  // namespace platform
