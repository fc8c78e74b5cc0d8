// Open files on Windows: closing them and opening one for reading.
#include "platform/file.h"

#include <windows.h>

namespace platform {

// INVALID_HANDLE_VALUE is (HANDLE)-1.
static_assert(kInvalidFile == -1, "INVALID_HANDLE_VALUE");

void CloseFile(NativeHandle file) {
  ::CloseHandle(reinterpret_cast<HANDLE>(file));
}

ScopedFile OpenFileForRead(const char16_t* path, OsError* error) {
  HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(path), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) SetError(error, ::GetLastError());
  return ScopedFile(reinterpret_cast<NativeHandle>(file));
}

// The high part is read too, so that a file of 4 GiB or more is not taken
// for a small one.
bool GetFileSize(NativeHandle file, std::uint64_t* size_bytes) {
  DWORD high = 0;
  const DWORD low = ::GetFileSize(reinterpret_cast<HANDLE>(file), &high);
  if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return false;
  *size_bytes = (static_cast<std::uint64_t>(high) << 32) | low;
  return true;
}

}  // namespace platform
