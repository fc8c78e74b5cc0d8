// Directory enumeration and removal on posix, shaped like the Win32 calls
// the launcher makes: an enumeration lists "." and "..", and a symbolic
// link is reported as a reparse point, with the directory attribute too
// when it points at a directory (as Windows lists a directory link), so
// that the core treats links here as it does on Windows.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/files_tree.h"
#include "platform/posix/native_path.h"

namespace platform {

namespace {

struct Enumeration {
  DIR* dir = nullptr;
};

// The directory a pattern enumerates. Only the pattern "every entry" is
// supported: "*" alone (the current directory) or a path ending in a
// separator and "*".
bool PatternDirectory(const char16_t* pattern, std::string* directory) {
  std::string native;
  if (!posix::ToNativePath(pattern, &native)) return false;
  if (native == "*") {
    *directory = ".";
    return true;
  }
  if (native.size() < 2 || native.compare(native.size() - 2, 2, "/*") != 0) return false;
  native.resize(native.size() - 1);  // keeps the slash: "/*" enumerates "/"
  *directory = native;
  return true;
}

// Fills data from the entry that readdir gave; false when the entry is gone
// or its name does not fit.
bool FillEntry(DIR* dir, const dirent* entry, FindData* data) {
  std::u16string name = posix::FromNativeName(entry->d_name);
  if (name.size() >= sizeof(data->name) / sizeof(data->name[0])) return false;
  struct stat info;
  if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  std::uint32_t attributes = 0;
  if (S_ISLNK(info.st_mode)) {
    attributes |= kAttributeReparsePoint;
    struct stat target;
    if (::fstatat(::dirfd(dir), entry->d_name, &target, 0) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= kAttributeDirectory;
    }
  } else if (S_ISDIR(info.st_mode)) {
    attributes |= kAttributeDirectory;
  }
  data->attributes = attributes;
  name.copy(data->name, name.size());
  data->name[name.size()] = u'\0';
  return true;
}

// Reads entries until one can be reported; false at the end.
bool ReadEntry(DIR* dir, FindData* data) {
  while (const dirent* entry = ::readdir(dir)) {
    if (FillEntry(dir, entry, data)) return true;
  }
  return false;
}

}  // namespace

// A directory that lists no entry at all (not even "." and "..") is
// ENOENT, as FindFirstFileW reports ERROR_FILE_NOT_FOUND.
ScopedFind FindFirstEntry(const char16_t* pattern, FindData* data, OsError* error) {
  std::string directory;
  if (!PatternDirectory(pattern, &directory)) {
    SetError(error, EINVAL);
    return ScopedFind();
  }
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    SetError(error, static_cast<OsError>(errno));
    return ScopedFind();
  }
  errno = 0;
  if (!ReadEntry(dir, data)) {
    SetError(error, errno != 0 ? static_cast<OsError>(errno) : ENOENT);
    ::closedir(dir);
    return ScopedFind();
  }
  Enumeration* enumeration = new (std::nothrow) Enumeration;
  if (enumeration == nullptr) {
    SetError(error, ENOMEM);
    ::closedir(dir);
    return ScopedFind();
  }
  enumeration->dir = dir;
  return ScopedFind(reinterpret_cast<NativeHandle>(enumeration));
}

bool FindNextEntry(NativeHandle find, FindData* data) {
  if (find == kInvalidFind) return false;
  return ReadEntry(reinterpret_cast<Enumeration*>(find)->dir, data);
}

void FindCloseEntry(NativeHandle find) {
  Enumeration* enumeration = reinterpret_cast<Enumeration*>(find);
  ::closedir(enumeration->dir);
  delete enumeration;
}

bool RemoveFile(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native)) return false;
  // unlink removes a symbolic link itself and refuses a directory, as
  // _wremove does.
  return ::unlink(native.c_str()) == 0;
}

bool RemoveDirectory(const char16_t* path) {
  std::string native;
  if (!posix::ToNativePath(path, &native)) return false;
  // A symbolic link is removed as itself: rmdir would refuse it, and its
  // target is never touched. (With a trailing slash lstat follows the link;
  // rmdir then refuses the link, so the target is still safe.)
  struct stat info;
  if (::lstat(native.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return ::unlink(native.c_str()) == 0;
  }
  return ::rmdir(native.c_str()) == 0;
}

bool IsAbsolutePath(const char16_t* path) {
  // The backend turns backslashes into slashes, so both start a path at the
  // root.
  return path != nullptr && (path[0] == u'/' || path[0] == u'\\');
}

}  // namespace platform
