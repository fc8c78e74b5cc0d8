// The extraction directory on Windows: created with a protected DACL by the
// very call that opens the handle which holds it (NtCreateFile), so that no
// other process can rename or replace it while the run uses it; compared by
// volume serial and file index.
#include "platform/directory.h"

#include <windows.h>
#include <winternl.h>

#include "platform/path_limits.h"
#include "platform/win32/directory_security.h"
#include "platform/win32/look_up_function.h"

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
// The error, read at the failed call, is ERROR_DIRECTORY for an entry that
// is no plain directory.
ScopedDirectoryHold OpenDirectoryEntry(const char16_t* path, BY_HANDLE_FILE_INFORMATION* info, DWORD* error) {
  ScopedDirectoryHold handle(reinterpret_cast<NativeHandle>(
      ::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (!handle.IsValid()) {
    *error = ::GetLastError();
    return handle;
  }
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle.Get()), info)) {
    *error = ::GetLastError();
    handle.Reset();
  } else if (!IsPlainDirectory(info->dwFileAttributes) || !IsPlainDirectory(::GetFileAttributesW(Wide(path)))) {
    *error = ERROR_DIRECTORY;
    handle.Reset();
  }
  return handle;
}

bool IsTakenError(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFunction = ULONG(NTAPI*)(NTSTATUS);


// The NT name of a DOS path: "\??\" before "C:\...", "\??\UNC\" in place of
// the "\\" of "\\server\share\...", "\??\" in place of "\\?\". False when it
// does not fit.
bool ToNtPath(const char16_t* path, wchar_t* nt_path, int capacity_units) {
  const wchar_t* rest = Wide(path);
  const wchar_t* prefix = L"\\??\\";
  if (rest[0] == L'\\' && rest[1] == L'\\') {
    const bool verbatim = rest[2] == L'?' && rest[3] == L'\\';
    prefix = verbatim ? L"\\??\\" : L"\\??\\UNC\\";
    rest += verbatim ? 4 : 2;
  }
  const int prefix_units = ::lstrlenW(prefix), rest_units = ::lstrlenW(rest);
  if (prefix_units + rest_units >= capacity_units) return false;
  ::lstrcpyW(nt_path, prefix);
  ::lstrcpyW(nt_path + prefix_units, rest);
  return true;
}

// Creates the directory and opens the handle that holds it in one call: its
// share mode leaves out FILE_SHARE_DELETE, so from the moment the name exists
// nobody can rename it. The hold asks for read access only: a handle with
// DELETE access would make every other open of the directory that does not
// share delete fail, wine's FindFirstFileW among them. The error is a Win32
// code, as GetLastError gives it.
HANDLE CreateHeld(const char16_t* path, SECURITY_DESCRIPTOR* descriptor, NtCreateFileFunction create,
                  StatusToErrorFunction to_error, DWORD* error) {
  wchar_t nt_path[kMaxPathUnits + 8];
  if (!ToNtPath(path, nt_path, sizeof nt_path / sizeof nt_path[0])) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING name;
  name.Length = static_cast<USHORT>(::lstrlenW(nt_path) * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  name.Buffer = nt_path;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, descriptor);
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      create(&handle, FILE_GENERIC_READ, &attributes, &status_block, nullptr, FILE_ATTRIBUTE_NORMAL,
             FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT,
             nullptr, 0);
  if (status >= 0) return handle;
  *error = to_error(status);
  return INVALID_HANDLE_VALUE;
}

}  // namespace

// INVALID_HANDLE_VALUE is (HANDLE)-1.
static_assert(kInvalidDirectoryHold == -1, "INVALID_HANDLE_VALUE");

void CloseDirectoryHold(NativeHandle hold) { ::CloseHandle(reinterpret_cast<HANDLE>(hold)); }

CreateDirectoryResult CreateHeldDirectory(const char16_t* path, ScopedDirectoryHold* hold, OsError* error_out) {
  win32::DirectorySecurity security;
  if (path == nullptr) {
    SetError(error_out, ERROR_INVALID_PARAMETER);
    return CreateDirectoryResult::kFailed;
  }
  DWORD error = ERROR_SUCCESS;
  if (!win32::ReadProcessTokenSecurity(&security, &error)) {
    SetError(error_out, error);
    return CreateDirectoryResult::kFailed;
  }
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto create = win32::LookUpFunction<NtCreateFileFunction>(ntdll, "NtCreateFile");
  auto to_error = win32::LookUpFunction<StatusToErrorFunction>(ntdll, "RtlNtStatusToDosError");
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (create != nullptr && to_error != nullptr) {
    handle = CreateHeld(path, &security.descriptor, create, to_error, &error);
  } else {
    // Without NtCreateFile: created first, held right after, which leaves a
    // moment in which another process could rename it; the checks before
    // each removal still keep the run off a replacement.
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &security.descriptor, FALSE};
    if (!::CreateDirectoryW(Wide(path), &attributes)) {
      error = ::GetLastError();
    } else {
      BY_HANDLE_FILE_INFORMATION info;
      ScopedDirectoryHold entry = OpenDirectoryEntry(path, &info, &error);
      // Not held, so not to be trusted: taken back while it is still empty.
      if (!entry.IsValid()) ::RemoveDirectoryW(Wide(path));
      handle = reinterpret_cast<HANDLE>(entry.Take());
    }
  }
  if (handle != INVALID_HANDLE_VALUE) {
    hold->Reset(reinterpret_cast<NativeHandle>(handle));
    return CreateDirectoryResult::kCreated;
  }
  // A file of that name takes the name as much as a directory does.
  if (IsTakenError(error)) return CreateDirectoryResult::kAlreadyExists;
  SetError(error_out, error);
  return CreateDirectoryResult::kFailed;
}

bool IsSameDirectory(const ScopedDirectoryHold& hold, const char16_t* path) {
  if (!hold.IsValid() || path == nullptr) return false;
  BY_HANDLE_FILE_INFORMATION held_info;
  if (!::GetFileInformationByHandle(reinterpret_cast<HANDLE>(hold.Get()), &held_info)) return false;
  BY_HANDLE_FILE_INFORMATION fresh_info;
  DWORD error = ERROR_SUCCESS;
  if (!OpenDirectoryEntry(path, &fresh_info, &error).IsValid()) return false;
  return fresh_info.dwVolumeSerialNumber == held_info.dwVolumeSerialNumber &&
         fresh_info.nFileIndexHigh == held_info.nFileIndexHigh &&
         fresh_info.nFileIndexLow == held_info.nFileIndexLow;
}

}  // namespace platform
