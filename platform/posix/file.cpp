// Open files on Linux: closing a descriptor and opening one for reading.
#include "platform/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/native_path.h"

namespace platform {

void CloseFile(NativeHandle file) {
  ::close(static_cast<int>(file));
}

// Only regular files: CreateFileW without backup semantics does not open a
// directory either (EISDIR for one, ENXIO for a FIFO or device). O_NONBLOCK
// lets a FIFO open at once, to be refused, instead of waiting for a writer;
// it changes nothing for a regular file.
ScopedFile OpenFileForRead(const char16_t* path, OsError* error) {
  std::string native;
  if (!posix::ToNativePath(path, &native)) {
    SetError(error, EINVAL);
    return ScopedFile();
  }
  ScopedFile file(::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.IsValid()) {
    SetError(error, static_cast<OsError>(errno));
    return file;
  }
  struct stat st {};
  if (::fstat(static_cast<int>(file.Get()), &st) != 0) {
    SetError(error, static_cast<OsError>(errno));
    file.Reset();
  } else if (!S_ISREG(st.st_mode)) {
    SetError(error, S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
    file.Reset();
  }
  return file;
}

bool GetFileSize(NativeHandle file, std::uint64_t* size_bytes) {
  struct stat st {};
  if (file == kInvalidFile || ::fstat(static_cast<int>(file), &st) != 0) return false;
  *size_bytes = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace platform
