#include "platform/mapped_file.h"

#include <windows.h>

// <windows.h> turns CreateFileMapping into CreateFileMappingW, which would
// rename the definition below away from the name the core calls.
#undef CreateFileMapping

namespace platform {

namespace {

HANDLE ToHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// A path that does not fit the buffer counts as a failure: GetModuleFileNameW
// then returns the buffer's size, with the text cut short.
std::uint32_t GetModuleFilePath(ModuleInstance instance, char16_t* buffer,
                                std::uint32_t capacity_units) {
  if (buffer == nullptr || capacity_units == 0) return 0;
  const DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(instance),
                                       reinterpret_cast<wchar_t*>(buffer), capacity_units);
  if (n == 0 || n >= capacity_units) {
    buffer[0] = u'\0';
    return 0;
  }
  return n;
}

NativeHandle OpenFileForRead(const char16_t* path) {
  HANDLE file = ::CreateFileW(reinterpret_cast<const wchar_t*>(path), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  return file == INVALID_HANDLE_VALUE ? kInvalidHandle : reinterpret_cast<NativeHandle>(file);
}

// The high part is read too, so that a file of 4 GiB or more is not taken
// for a small one.
bool GetFileSize(NativeHandle file, std::uint64_t* size_bytes) {
  DWORD high = 0;
  const DWORD low = ::GetFileSize(ToHandle(file), &high);
  if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return false;
  *size_bytes = (static_cast<std::uint64_t>(high) << 32) | low;
  return true;
}

// CreateFileMappingW reports failure with NULL, not INVALID_HANDLE_VALUE.
NativeHandle CreateFileMapping(NativeHandle file, MapAccess access) {
  const DWORD protection = access == MapAccess::kReadWrite ? PAGE_READWRITE : PAGE_READONLY;
  HANDLE mapping = ::CreateFileMappingW(ToHandle(file), nullptr, protection, 0, 0, nullptr);
  return mapping == nullptr ? kInvalidHandle : reinterpret_cast<NativeHandle>(mapping);
}

// Length 0 maps the whole file; size_bytes is only recorded with the view.
MappedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess access) {
  const DWORD desired = access == MapAccess::kReadWrite ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
  void* base = ::MapViewOfFile(ToHandle(mapping), desired, 0, 0, 0);
  if (base == nullptr) return MappedView{};
  return MappedView{static_cast<std::uint8_t*>(base), size_bytes};
}

void UnmapView(MappedView view) {
  if (view.base != nullptr) ::UnmapViewOfFile(view.base);
}

}  // namespace platform
