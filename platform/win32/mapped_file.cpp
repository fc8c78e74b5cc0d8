#include "platform/mapped_file.h"

#include <windows.h>

// <windows.h> turns CreateFileMapping into CreateFileMappingW, which would
// rename the definition below away from the name the core calls.
#undef CreateFileMapping

namespace platform {

static_assert(kInvalidMapping == 0, "CreateFileMappingW fails with NULL");

void CloseMapping(NativeHandle mapping) { ::CloseHandle(reinterpret_cast<HANDLE>(mapping)); }

// CreateFileMappingW reports failure with NULL, not INVALID_HANDLE_VALUE.
ScopedMapping CreateFileMapping(NativeHandle file, MapAccess access, OsError* error) {
  const DWORD protection = access == MapAccess::kReadWrite ? PAGE_READWRITE : PAGE_READONLY;
  HANDLE mapping = ::CreateFileMappingW(reinterpret_cast<HANDLE>(file), nullptr, protection, 0, 0, nullptr);
  if (mapping == nullptr) SetError(error, ::GetLastError());
  return ScopedMapping(reinterpret_cast<NativeHandle>(mapping));
}

// Length 0 maps the whole file; size_bytes is only recorded with the view.
ScopedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess access, OsError* error) {
  const DWORD desired = access == MapAccess::kReadWrite ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
  void* base = ::MapViewOfFile(reinterpret_cast<HANDLE>(mapping), desired, 0, 0, 0);
  if (base == nullptr) {
    SetError(error, ::GetLastError());
    return ScopedView();
  }
  return ScopedView(MappedView{static_cast<std::uint8_t*>(base), size_bytes});
}

void UnmapView(MappedView view) {
  if (view.base != nullptr) ::UnmapViewOfFile(view.base);
}

}  // namespace platform
