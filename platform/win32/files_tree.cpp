// Directory enumeration and removal with the Win32 calls. Path text is
// UTF-16 in the core as in Windows, so char16_t texts are handed to the W
// functions as they are.
#include "platform/files_tree.h"

#include <windows.h>
#include <winternl.h>

#include <stdio.h>
#include <wchar.h>

#include "platform/win32/look_up_function.h"

// <windows.h> maps RemoveDirectory to RemoveDirectoryW; the platform
// function of that name is meant here.
#undef RemoveDirectory

namespace platform {

namespace {

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

using SetFileInformationByHandleFunction = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);

// FILE_INFORMATION_CLASS's FileDispositionInformation, whose record is one
// BOOLEAN, DeleteFile.
constexpr ULONG kFileDispositionInformation = 13;

// Marks the open file for deletion when its handle closes. Windows XP has
// no SetFileInformationByHandle (Vista+), so it is looked up; where it is
// missing, ntdll's NtSetInformationFile sets the same record.
bool MarkForDeletion(HANDLE file) {
  auto set_information =
      win32::LookUpFunction<SetFileInformationByHandleFunction>(::GetModuleHandleW(L"kernel32.dll"),
                                                                "SetFileInformationByHandle");
  if (set_information != nullptr) {
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return set_information(file, FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
  }
  auto nt_set_information =
      win32::LookUpFunction<NtSetInformationFileFunction>(::GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile");
  if (nt_set_information == nullptr) return false;
  BOOLEAN delete_file = TRUE;
  IO_STATUS_BLOCK status_block = {};
  return nt_set_information(file, &status_block, &delete_file, sizeof delete_file, kFileDispositionInformation) >= 0;
}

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

// INVALID_HANDLE_VALUE is (HANDLE)-1.
static_assert(kInvalidFind == -1, "FindFirstFileW fails with INVALID_HANDLE_VALUE");

ScopedFind FindFirstEntry(const char16_t* pattern, FindData* data, OsError* error) {
  WIN32_FIND_DATAW found;
  HANDLE find = ::FindFirstFileW(Wide(pattern), &found);
  if (find == INVALID_HANDLE_VALUE) {
    SetError(error, ::GetLastError());
    return ScopedFind();
  }
  Fill(found, data);
  return ScopedFind(reinterpret_cast<NativeHandle>(find));
}

bool FindNextEntry(NativeHandle find, FindData* data) {
  if (find == kInvalidFind) return false;
  WIN32_FIND_DATAW found;
  if (!::FindNextFileW(reinterpret_cast<HANDLE>(find), &found)) return false;
  Fill(found, data);
  return true;
}

void FindCloseEntry(NativeHandle find) { ::FindClose(reinterpret_cast<HANDLE>(find)); }

bool RemoveFile(const char16_t* path) {
  return ::_wremove(Wide(path)) == 0;
}

// Removes a link (a junction or a directory symbolic link) itself, through a
// handle opened on the reparse point rather than on its target. Windows
// honours FILE_FLAG_OPEN_REPARSE_POINT, and marking that handle for deletion
// removes the link. Wine 8 ignores the flag and opens the target, and its
// RemoveDirectoryW on a link removes an empty target and leaves the link: so
// the handle's own attributes are checked, and a handle that does not show a
// reparse point is never used to delete anything.
bool RemoveLinkItself(const char16_t* path) {
  HANDLE link = ::CreateFileW(Wide(path), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (link == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool removed = false;
  if (::GetFileInformationByHandle(link, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    removed = MarkForDeletion(link);
  }
  ::CloseHandle(link);
  return removed;
}

bool RemoveDirectory(const char16_t* path) {
  DWORD attributes = ::GetFileAttributesW(Wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return RemoveLinkItself(path);
  return ::RemoveDirectoryW(Wide(path)) != FALSE;
}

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
