// Files and directories: what extraction and removal do on disk.
//
// Paths are null-terminated UTF-16; backslash and slash both separate.
#ifndef KZ_PLATFORM_FILES_H
#define KZ_PLATFORM_FILES_H

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// Creates (or truncates) a scratch file that no other process can open and
// that disappears when its handle is closed, even if the process dies:
// Win32: GENERIC_ALL, share mode 0, CREATE_ALWAYS, DELETE_ON_CLOSE|TEMPORARY;
// posix: created with O_EXCL and unlinked at once. kInvalidHandle on failure.
NativeHandle CreateScratchFile(const char16_t* path);

// Sets the file's length to distance_bytes, a signed 32-bit position from the
// start as SetFilePointer takes it (no high part), then ends the file there.
// Growing also takes the file's blocks on the disk, so that writing into a
// view of it cannot fail later; when they cannot be had, the file is left at
// length 0 (win32) or its old length (posix). A negative distance fails.
// Returns false on failure.
bool SetFileLength(NativeHandle file, std::int32_t distance_bytes);

// Creates or replaces a file for writing, unshared (CREATE_ALWAYS,
// FILE_ATTRIBUTE_NORMAL). kInvalidHandle on failure. posix: a link at the
// path is not followed; beneath an extraction root the file is written
// under a temporary name and takes its own when closed
// (platform/posix/extraction_root.h).
NativeHandle CreateFileForWrite(const char16_t* path);

// Writes size_bytes bytes. Win32: one WriteFile call; posix: as many write
// calls as it takes (one moves at most 0x7FFFF000 bytes on Linux), again
// after EINTR, until one writes nothing. Returns the number of bytes written
// (0 on failure); fewer than size_bytes is a short write.
std::uint32_t WriteFile(NativeHandle file, const void* data, std::uint32_t size_bytes);

// True when something (file or directory) exists at path.
bool PathExists(const char16_t* path);

// Creates the directory and every missing parent (SHCreateDirectory).
// Returns true when the directory exists afterwards.
bool CreateDirectoryTree(const char16_t* path);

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
  std::uint32_t attributes = 0;  // the kAttribute* bits; posix: a symlink is a reparse point
  char16_t name[260] = {};       // bare entry name, terminated
};

// An open enumeration; kInvalidHandle when none.
using FindHandle = std::intptr_t;

// Opens the enumeration of pattern ("dir\*": every entry of dir) and fills
// data with the first entry, "." and ".." included where the system lists
// them. Returns kInvalidHandle when nothing matches or the directory cannot
// be read.
FindHandle FindFirstEntry(const char16_t* pattern, FindData* data);

// Fills data with the next entry; false when no entry remains.
bool FindNextEntry(FindHandle find, FindData* data);

// Closes an enumeration; kInvalidHandle is ignored.
void FindCloseEntry(FindHandle find);

}  // namespace platform

#endif
