// Writing files and creating directories on Linux: the posix counterparts of
// the Win32 calls extraction makes.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files_write.h"
#include "platform/posix/fault_injection.h"
#include "platform/posix/native_path.h"

namespace platform {

// O_EXCL instead of CREATE_ALWAYS: nothing that is already there (a file or
// a link planted under the same name) is ever opened. Unlinking at once
// gives delete-on-close: the file is gone from the directory while it is
// in use and its space is freed when the descriptor closes, also when the
// process dies.
ScopedFile CreateScratchFile(const char16_t* path, OsError* error) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) {
    SetError(error, ENOENT);
    return ScopedFile();
  }
  if (posix::NextScratchFileFails()) {
    SetError(error, ENOSPC);
    return ScopedFile();
  }
  ScopedFile file(::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.IsValid()) {
    SetError(error, static_cast<OsError>(errno));
  } else if (::unlink(native.c_str()) != 0) {
    SetError(error, static_cast<OsError>(errno));
    file.Reset();
  }
  return file;
}

// Growing reserves the blocks as well, as SetEndOfFile does: a file that was
// only made longer (sparse) maps fine, but writing into the view then ends
// the process with SIGBUS when the file system is full. When the blocks
// cannot be had, the file keeps its length and false is returned.
bool SetFileLength(NativeHandle file, std::int32_t distance_bytes) {
  if (file == kInvalidFile || distance_bytes < 0) return false;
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
ScopedFile CreateFileForWrite(const char16_t* path, OsError* error) {
  std::string native;
  if (!posix::ToNativePath(path, &native)) {
    SetError(error, EINVAL);
    return ScopedFile();
  }
  if (native.empty()) {
    SetError(error, ENOENT);
    return ScopedFile();
  }
  ScopedFile file(::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.IsValid()) SetError(error, static_cast<OsError>(errno));
  return file;
}

// As many write() calls as it takes: Linux moves at most 0x7FFFF000 bytes
// per call, and a call may also stop short on a signal or a full disk. A
// call that writes nothing ends the loop, so a full disk is a short write
// and never a hang.
std::uint32_t WriteFile(NativeHandle file, const void* data, std::uint32_t size_bytes) {
  if (file == kInvalidFile) return 0;
  std::uint32_t size = size_bytes;
  switch (posix::NextWriteFault()) {
    case posix::WriteFault::kFail:
      size = 0;
      break;
    case posix::WriteFault::kShort:
      size /= 2;
      break;
    case posix::WriteFault::kNone:
      break;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(static_cast<int>(file), bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::uint32_t>(n);
  }
  return written;
}

bool PathExists(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native)) return false;
  if (native.empty()) return false;
  struct stat st;
  return ::lstat(native.c_str(), &st) == 0;
}

// mkdir -p: every missing level, each with mode 0777 less the umask.
bool CreateDirectoryTree(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native)) return false;
  if (native.empty()) return false;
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
