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

ScopedDirectoryHold OpenDirectoryNoFollow(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) {
    errno = ENOENT;
    return ScopedDirectoryHold();
  }
  return ScopedDirectoryHold(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

void CloseDirectoryHold(NativeHandle hold) { ::close(static_cast<int>(hold)); }

CreateDirectoryResult CreateHeldDirectory(const char16_t* path, ScopedDirectoryHold* hold, OsError* error) {
  std::string native;
  if (!posix::ToNativePath(path, &native) || native.empty()) {
    SetError(error, ENOENT);
    return CreateDirectoryResult::kFailed;
  }
  if (::mkdir(native.c_str(), 0700) != 0) {
    if (errno == EEXIST) return CreateDirectoryResult::kAlreadyExists;
    SetError(error, static_cast<OsError>(errno));
    return CreateDirectoryResult::kFailed;
  }
  ScopedDirectoryHold held = OpenDirectoryNoFollow(path);
  if (!held.IsValid()) {
    SetError(error, static_cast<OsError>(errno));
    // Not held, so not to be trusted: taken back while it is still empty.
    ::rmdir(native.c_str());
    return CreateDirectoryResult::kFailed;
  }
  *hold = static_cast<ScopedDirectoryHold&&>(held);
  return CreateDirectoryResult::kCreated;
}

bool IsSameDirectory(const ScopedDirectoryHold& hold, const char16_t* path) {
  if (!hold.IsValid()) return false;
  struct stat held_stat {};
  if (::fstat(static_cast<int>(hold.Get()), &held_stat) != 0) return false;
  const ScopedDirectoryHold fresh = OpenDirectoryNoFollow(path);
  if (!fresh.IsValid()) return false;
  struct stat fresh_stat {};
  return ::fstat(static_cast<int>(fresh.Get()), &fresh_stat) == 0 && S_ISDIR(fresh_stat.st_mode) &&
         fresh_stat.st_dev == held_stat.st_dev && fresh_stat.st_ino == held_stat.st_ino;
}

}  // namespace platform
