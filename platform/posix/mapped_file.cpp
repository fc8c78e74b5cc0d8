#include "platform/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

void CloseMapping(NativeHandle mapping) { ::close(static_cast<int>(mapping)); }

// A mapping object is a second descriptor of the file, so that it can be
// closed apart from the file as on Win32. Like CreateFileMappingW over the
// whole file, it cannot be made for an empty file (EINVAL, as mmap gives
// for a length of 0).
ScopedMapping CreateFileMapping(NativeHandle file, MapAccess, OsError* error) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) {
    SetError(error, static_cast<OsError>(errno));
    return ScopedMapping();
  }
  if (st.st_size == 0) {
    SetError(error, EINVAL);
    return ScopedMapping();
  }
  ScopedMapping mapping(::fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0));
  if (!mapping.IsValid()) SetError(error, static_cast<OsError>(errno));
  return mapping;
}

// The mapping stays valid after every descriptor of the file is closed.
ScopedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess access, OsError* error) {
  if (mapping == kInvalidMapping || size_bytes == 0) {
    SetError(error, EINVAL);
    return ScopedView();
  }
  const int protection = access == MapAccess::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = ::mmap(nullptr, size_bytes, protection, MAP_SHARED, static_cast<int>(mapping), 0);
  if (base == MAP_FAILED) {
    SetError(error, static_cast<OsError>(errno));
    return ScopedView();
  }
  return ScopedView(MappedView{static_cast<std::uint8_t*>(base), size_bytes});
}

void UnmapView(MappedView view) {
  if (view.base != nullptr) ::munmap(view.base, view.size_bytes);
}

}  // namespace platform
