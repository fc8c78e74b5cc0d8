#include "platform/mapped_file.h"

#include <windows.h>

#include <cstdint>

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

namespace {

// The view's alignment when it is at least this large: the span of one page
// table on x86-64 (and with PAE). Under wine a view is a Linux mapping of
// the file, and Linux keeps a file's pages in folios of up to some MiB,
// which a fault maps whole only when the folio lies inside one page table.
// At wine's own 64 KiB alignment a view can start off that span, and then
// every page of it is a fault of its own: writing the typical payload's
// stored 21 MB entry into its scratch view took 14 ms that way, and 1.5 ms
// from an aligned view.
constexpr std::uintptr_t kViewAlignment = 2 * 1024 * 1024;

// Where a view of size_bytes can start on kViewAlignment: found by reserving
// that much more address space and giving it back at once. Null when the
// view is smaller or no such room is there; the view then goes wherever
// the system puts it.
void* AlignedViewAddress(std::uint32_t size_bytes) {
  if (size_bytes < kViewAlignment) return nullptr;
  void* room = ::VirtualAlloc(nullptr, size_bytes + kViewAlignment, MEM_RESERVE, PAGE_NOACCESS);
  if (room == nullptr) return nullptr;
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(room) + kViewAlignment - 1) & ~(kViewAlignment - 1);
  ::VirtualFree(room, 0, MEM_RELEASE);
  return reinterpret_cast<void*>(start);
}

}  // namespace

// Length 0 maps the whole file; size_bytes is only recorded with the view,
// and sizes the room for an aligned one. The launcher runs one thread, so
// nothing takes that room between the reservation and the view; in a
// program where something does, the view goes where the system puts it.
ScopedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess access, OsError* error) {
  const DWORD desired = access == MapAccess::kReadWrite ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
  void* base = nullptr;
  if (void* aligned = AlignedViewAddress(size_bytes)) {
    base = ::MapViewOfFileEx(reinterpret_cast<HANDLE>(mapping), desired, 0, 0, 0, aligned);
  }
  if (base == nullptr) base = ::MapViewOfFile(reinterpret_cast<HANDLE>(mapping), desired, 0, 0, 0);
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
