// Writing files and creating directories: the calls extraction makes, with
// the flags it makes them with.
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include "platform/files.h"

namespace platform {

namespace {

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

NativeHandle FromFileHandle(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<NativeHandle>(h);
}

}  // namespace

// No sharing and delete-on-close: no other process can open the file, and
// the system deletes it when the handle closes, also if the process dies.
NativeHandle CreateScratchFile(const char16_t* path) {
  return FromFileHandle(::CreateFileW(Wide(path), GENERIC_ALL, 0, nullptr, CREATE_ALWAYS,
                                      FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY, nullptr));
}

bool SetFileLength(NativeHandle file, std::int32_t distance_bytes) {
  if (file == kInvalidHandle) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  if (::SetFilePointer(h, static_cast<LONG>(distance_bytes), nullptr, FILE_BEGIN) ==
      INVALID_SET_FILE_POINTER) {
    return false;
  }
  return ::SetEndOfFile(h) != FALSE;
}

NativeHandle CreateFileForWrite(const char16_t* path) {
  return FromFileHandle(::CreateFileW(Wide(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::uint32_t WriteFile(NativeHandle file, const void* data, std::uint32_t size_bytes) {
  if (file == kInvalidHandle) return 0;
  DWORD written = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(file), data, size_bytes, &written, nullptr)) return 0;
  return written;
}

bool PathExists(const char16_t* path) { return ::PathFileExistsW(Wide(path)) != FALSE; }

// SHCreateDirectory takes absolute paths only; the walk's paths are.
bool CreateDirectoryTree(const char16_t* path) {
  const int status = ::SHCreateDirectory(nullptr, Wide(path));
  return status == ERROR_SUCCESS || status == ERROR_ALREADY_EXISTS;
}

}  // namespace platform
