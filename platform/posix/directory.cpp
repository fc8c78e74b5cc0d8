// The extraction directory on Linux. mkdir with mode 0700 stands in for the
// protected DACL; the held descriptor is opened right after, without
// following a link.
// Linux cannot stop another process from renaming a directory that is held
// open, so IsSameDirectory is what catches a swap here.
#include "platform/directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/native_path.h"

namespace platform {
namespace {

int OpenDirectoryNoFollow(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) return -1;
  return ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

CreateDirectoryResult CreateHeldDirectory(const char16_t* path, ScopedHandle* hold) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) return CreateDirectoryResult::kFailed;
  if (::mkdir(native.c_str(), 0700) != 0) {
    return errno == EEXIST ? CreateDirectoryResult::kAlreadyExists : CreateDirectoryResult::kFailed;
  }
  const int fd = OpenDirectoryNoFollow(path);
  if (fd < 0) {
    // Not held, so not to be trusted: taken back while it is still empty.
    ::rmdir(native.c_str());
    return CreateDirectoryResult::kFailed;
  }
  *hold = ScopedHandle(static_cast<NativeHandle>(fd));
  return CreateDirectoryResult::kCreated;
}

bool IsSameDirectory(NativeHandle held, const char16_t* path) {
  if (held == kInvalidHandle) return false;
  struct stat held_stat {};
  if (::fstat(static_cast<int>(held), &held_stat) != 0) return false;
  int fd = OpenDirectoryNoFollow(path);
  if (fd < 0) return false;
  struct stat fresh_stat {};
  bool same = ::fstat(fd, &fresh_stat) == 0 && S_ISDIR(fresh_stat.st_mode) &&
              fresh_stat.st_dev == held_stat.st_dev && fresh_stat.st_ino == held_stat.st_ino;
  ::close(fd);
  return same;
}

}  // namespace platform
