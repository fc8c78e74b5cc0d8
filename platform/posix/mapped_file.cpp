#include "platform/mapped_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/native_path.h"

namespace platform {

namespace {

std::uint32_t CopyOut(const std::string& native, char16_t* buffer, std::uint32_t capacity_units) {
  const std::u16string wide = posix::FromNativeName(native);
  if (wide.empty() || wide.size() + 1 > capacity_units) return 0;
  for (std::size_t i = 0; i < wide.size(); ++i) buffer[i] = wide[i];
  buffer[wide.size()] = u'\0';
  return static_cast<std::uint32_t>(wide.size());
}

}  // namespace

// There are no module instances here: a null instance names the running
// executable, any other the shared object or program that holds that
// address.
std::uint32_t GetModuleFilePath(ModuleInstance instance, char16_t* buffer,
                                std::uint32_t capacity_units) {
  if (buffer == nullptr || capacity_units == 0) return 0;
  if (instance != nullptr) {
    Dl_info info{};
    if (::dladdr(instance, &info) == 0 || info.dli_fname == nullptr) return 0;
    return CopyOut(info.dli_fname, buffer, capacity_units);
  }
  std::string target(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return 0;
  target.resize(static_cast<std::size_t>(n));
  return CopyOut(target, buffer, capacity_units);
}

// Only regular files: CreateFileW without backup semantics does not open a
// directory either. O_NONBLOCK lets a FIFO open at once, to be refused,
// instead of waiting for a writer; it changes nothing for a regular file.
NativeHandle OpenFileForRead(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native)) return kInvalidHandle;
  const int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kInvalidHandle;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kInvalidHandle;
  }
  return fd;
}

bool GetFileSize(NativeHandle file, std::uint64_t* size_bytes) {
  struct stat st {};
  if (file == kInvalidHandle || ::fstat(static_cast<int>(file), &st) != 0) return false;
  *size_bytes = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// A mapping object is a second descriptor of the file, so that it can be
// closed apart from the file as on Win32. Like CreateFileMappingW over the
// whole file, it cannot be made for an empty file.
NativeHandle CreateFileMapping(NativeHandle file, MapAccess) {
  struct stat st {};
  if (file == kInvalidHandle || ::fstat(static_cast<int>(file), &st) != 0 || st.st_size == 0) {
    return kInvalidHandle;
  }
  const int fd = ::fcntl(static_cast<int>(file), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kInvalidHandle : fd;
}

// The mapping stays valid after every descriptor of the file is closed.
MappedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess access) {
  if (mapping == kInvalidHandle || size_bytes == 0) return MappedView{};
  const int protection = access == MapAccess::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = ::mmap(nullptr, size_bytes, protection, MAP_SHARED, static_cast<int>(mapping), 0);
  if (base == MAP_FAILED) return MappedView{};
  return MappedView{static_cast<std::uint8_t*>(base), size_bytes};
}

void UnmapView(MappedView view) {
  if (view.base != nullptr) ::munmap(view.base, view.size_bytes);
}

}  // namespace platform
