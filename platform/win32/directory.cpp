// The extraction directory on Windows: created with a protected DACL, held
// open without delete sharing so that it cannot be renamed or replaced while
// the run uses it, and compared by volume serial and file index.
#include "platform/directory.h"

#include <windows.h>

#include "platform/win32/directory_security.h"

namespace platform {
namespace {

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

bool IsPlainDirectory(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// Opens the directory entry itself: BACKUP_SEMANTICS to open a directory at
// all, OPEN_REPARSE_POINT so that a junction or symbolic link is opened as
// the link instead of its target. No delete sharing: while this handle is
// open, the directory cannot be renamed, moved or removed. A link is
// refused by the handle's attributes and, once it is open, by the path's:
// wine opens a Unix directory link as its target and reports plain
// directory attributes for the handle, while the path's attributes show
// the reparse point.
HANDLE OpenDirectoryEntry(const char16_t* path, BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE handle = ::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (!::GetFileInformationByHandle(handle, info) || !IsPlainDirectory(info->dwFileAttributes) ||
      !IsPlainDirectory(::GetFileAttributesW(Wide(path)))) {
    ::CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

}  // namespace

CreateDirectoryResult CreatePrivateDirectory(const char16_t* path) {
  win32::DirectorySecurity security;
  if (path == nullptr || !win32::ReadProcessTokenSecurity(&security)) return CreateDirectoryResult::kFailed;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &security.descriptor, FALSE};
  if (::CreateDirectoryW(Wide(path), &attributes)) return CreateDirectoryResult::kCreated;
  // A file of that name takes the name as much as a directory does.
  DWORD error = ::GetLastError();
  return (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) ? CreateDirectoryResult::kAlreadyExists
                                                                       : CreateDirectoryResult::kFailed;
}

NativeHandle OpenDirectoryHold(const char16_t* path) {
  if (path == nullptr) return kInvalidHandle;
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE handle = OpenDirectoryEntry(path, &info);
  return handle == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<NativeHandle>(handle);
}

bool IsSameDirectory(NativeHandle held, const char16_t* path) {
  if (held == kInvalidHandle || path == nullptr) return false;
  BY_HANDLE_FILE_INFORMATION held_info;
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(held), &held_info)) return false;
  BY_HANDLE_FILE_INFORMATION fresh_info;
  HANDLE fresh = OpenDirectoryEntry(path, &fresh_info);
  if (fresh == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(fresh);
  return fresh_info.dwVolumeSerialNumber == held_info.dwVolumeSerialNumber &&
         fresh_info.nFileIndexHigh == held_info.nFileIndexHigh &&
         fresh_info.nFileIndexLow == held_info.nFileIndexLow;
}

}  // namespace platform
