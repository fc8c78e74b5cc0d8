// Writing files and creating directories on Linux: the posix counterparts of
// the Win32 calls extraction makes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "platform/posix/fault_injection.h"
#include "platform/posix/native_path.h"

namespace platform {

// O_EXCL instead of CREATE_ALWAYS: nothing that is already there (a file or
// a link planted under the same name) is ever opened. Unlinking at once
// gives delete-on-close: the file is gone from the directory while it is
// in use and its space is freed when the descriptor closes, also when the
// process dies.
NativeHandle CreateScratchFile(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) return kInvalidHandle;
  if (posix::NextScratchFileFails()) return kInvalidHandle;
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kInvalidHandle;
  if (::unlink(native.c_str()) != 0) {
    ::close(fd);
    return kInvalidHandle;
  }
  return fd;
}

// Growing reserves the blocks as well, as SetEndOfFile does: a file that was
// only made longer (sparse) maps fine, but writing into the view then ends
// the process with SIGBUS when the file system is full. When the blocks
// cannot be had, the file keeps its length and false is returned.
bool SetFileLength(NativeHandle file, std::int32_t distance_bytes) {
  if (file == kInvalidHandle || distance_bytes < 0) return false;
  const int fd = static_cast<int>(file);
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (distance_bytes <= st.st_size) return ::ftruncate(fd, distance_bytes) == 0;
  if (::posix_fallocate(fd, 0, distance_bytes) == 0) return true;
  // Back to the old length: the reservation may have grown the file partly.
  const bool restored = ::ftruncate(fd, st.st_size) == 0;
  static_cast<void>(restored);
  return false;
}

// O_NOFOLLOW: a link at the destination is not written through.
NativeHandle CreateFileForWrite(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) return kInvalidHandle;
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  return fd < 0 ? kInvalidHandle : fd;
}

// One write() call, as WriteFile is one call on Windows. Linux moves at most
// 0x7FFFF000 bytes per call, so a larger write is reported short.
std::uint32_t WriteFile(NativeHandle file, const void* data, std::uint32_t size_bytes) {
  if (file == kInvalidHandle) return 0;
  std::uint32_t size = size_bytes;
  switch (posix::NextWriteFault()) {
    case posix::WriteFault::kFail:
      return 0;
    case posix::WriteFault::kShort:
      if (size == 0) return 0;
      size /= 2;
      break;
    case posix::WriteFault::kNone:
      break;
  }
  const ssize_t written = ::write(static_cast<int>(file), data, size);
  return written < 0 ? 0 : static_cast<std::uint32_t>(written);
}

bool PathExists(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) return false;
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0;
}

// mkdir -p: every missing level, each with mode 0777 less the umask.
bool CreateDirectoryTree(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) return false;
  for (std::size_t i = 1; i <= native.size(); ++i) {
    if (i < native.size() && native[i] != '/') continue;
    if (native[i - 1] == '/') continue;
    const std::string level = native.substr(0, i);
    if (::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
