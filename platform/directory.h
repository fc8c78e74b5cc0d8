// The extraction directory: created by the launcher itself, exclusively, and
// held open for the whole run so that nobody can swap it.
#ifndef KZ_PLATFORM_DIRECTORY_H
#define KZ_PLATFORM_DIRECTORY_H

#include "platform/handle.h"

namespace platform {

enum class CreateDirectoryResult { kCreated, kAlreadyExists, kFailed };

// Creates one directory that must not exist yet (its parent must). Win32:
// CreateDirectoryW with a protected DACL built from the process token (see
// directory_acl.h); posix: mkdir with mode 0700. kAlreadyExists when any
// entry of that name is already there (ERROR_ALREADY_EXISTS / EEXIST).
CreateDirectoryResult CreatePrivateDirectory(const char16_t* path);

// Opens the directory itself, not following a link, sharing read and write
// but not delete, so that it cannot be renamed or replaced while the handle
// is held. kInvalidHandle on failure or when path is a link.
NativeHandle OpenDirectoryHold(const char16_t* path);

// True when path still names the directory that held refers to, and is no
// link.
bool IsSameDirectory(NativeHandle held, const char16_t* path);

}  // namespace platform

#endif
