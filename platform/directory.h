// The extraction directory: created by the launcher itself, exclusively, and
// held open from its creation for the whole run so that nobody can swap it.
#ifndef KZ_PLATFORM_DIRECTORY_H
#define KZ_PLATFORM_DIRECTORY_H

#include "platform/handle.h"

namespace platform {

// No hold: INVALID_HANDLE_VALUE on Win32, no descriptor on posix.
inline constexpr NativeHandle kInvalidDirectoryHold = -1;

// Ends a hold (CloseHandle / close); the directory can be removed then.
void CloseDirectoryHold(NativeHandle hold);

using DirectoryHoldTraits = NativeHandleTraits<kInvalidDirectoryHold, CloseDirectoryHold>;
using ScopedDirectoryHold = UniqueHandle<DirectoryHoldTraits>;

enum class CreateDirectoryResult { kCreated, kAlreadyExists, kFailed };

// Creates one directory that must not exist yet (its parent must) and holds
// it: on kCreated, *hold owns a handle to the new directory itself that
// shares read and write but not delete, so that while it is held nobody can
// rename or replace it. kAlreadyExists when any entry of that name is
// already there (ERROR_ALREADY_EXISTS / STATUS_OBJECT_NAME_COLLISION /
// EEXIST); kFailed for every other failure, after which nothing of that
// name was made by this call (a directory made but not held is removed
// again), with the system's error in *error (when error is not null).
// *hold is left untouched unless kCreated.
// Win32: NtCreateFile with FILE_CREATE and the protected DACL built from the
// process token (see directory_acl.h), so that creation and hold are one
// step; where ntdll lacks it, CreateDirectoryW and then a
// hold. posix: mkdir with mode 0700, then a descriptor opened without
// following a link (Linux cannot refuse a rename of a held directory).
CreateDirectoryResult CreateHeldDirectory(const char16_t* path, ScopedDirectoryHold* hold,
                                          OsError* error);

// True when path still names the directory that hold holds, and is no link.
// False for an empty hold.
bool IsSameDirectory(const ScopedDirectoryHold& hold, const char16_t* path);

}  // namespace platform

#endif
