// Walking and removing a directory tree: enumeration, removal of files,
// empty directories and links, and what counts as an absolute path.
//
// Paths are null-terminated UTF-16; backslash and slash both separate.
#ifndef KZ_PLATFORM_FILES_TREE_H
#define KZ_PLATFORM_FILES_TREE_H

#include <cstdint>

#include "platform/handle.h"
#include "platform/path_limits.h"

namespace platform {

// Deletes one file (_wremove). Returns true when it was deleted.
bool RemoveFile(const char16_t* path);

// Removes one empty directory, or a directory link itself without touching
// its target. Returns true when it was removed.
bool RemoveDirectory(const char16_t* path);

// True when the path text is absolute for this system ("C:\..." or a UNC
// path on Windows, "/..." on posix).
bool IsAbsolutePath(const char16_t* path);

// Directory enumeration (FindFirstFileW / FindNextFileW / FindClose).
inline constexpr std::uint32_t kAttributeDirectory = 0x10;     // FILE_ATTRIBUTE_DIRECTORY
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400; // FILE_ATTRIBUTE_REPARSE_POINT

struct FindData {
  std::uint32_t attributes = 0;      // the kAttribute* bits; posix: a symlink is a reparse point
  char16_t name[kMaxPathUnits] = {};  // bare entry name, terminated
};

// No enumeration: FindFirstFileW's INVALID_HANDLE_VALUE on Win32; on posix,
// where an enumeration is a pointer to its state, null.
#if defined(_WIN32)
inline constexpr NativeHandle kInvalidFind = -1;
#else
inline constexpr NativeHandle kInvalidFind = 0;
#endif

// Closes an enumeration.
void FindCloseEntry(NativeHandle find);

using FindTraits = NativeHandleTraits<kInvalidFind, FindCloseEntry>;
using ScopedFind = UniqueHandle<FindTraits>;

// Opens the enumeration of pattern ("dir\*": every entry of dir) and fills
// data with the first entry, "." and ".." included where the system lists
// them. An empty owner when nothing matches or the directory cannot be
// read, with the system's error in *error (when error is not null).
ScopedFind FindFirstEntry(const char16_t* pattern, FindData* data, OsError* error);

// Fills data with the next entry; false when no entry remains.
bool FindNextEntry(NativeHandle find, FindData* data);

}  // namespace platform

#endif
