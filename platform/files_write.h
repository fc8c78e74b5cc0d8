// Writing files and creating directories: what extraction does on disk.
//
// Paths are null-terminated UTF-16; backslash and slash both separate.
#ifndef KZ_PLATFORM_FILES_WRITE_H
#define KZ_PLATFORM_FILES_WRITE_H

#include <cstdint>

#include "platform/file.h"
#include "platform/handle.h"

namespace platform {

// Creates (or truncates) a scratch file that no other process can open and
// that disappears when its handle is closed, even if the process dies:
// Win32: GENERIC_ALL, share mode 0, DELETE_ON_CLOSE|TEMPORARY, created as
// CREATE_ALWAYS creates (with CREATE_NEW, and CREATE_ALWAYS only when the
// name is taken);
// posix: created with O_EXCL and unlinked at once. An empty owner on
// failure, with the system's error in *error (when error is not null).
ScopedFile CreateScratchFile(const char16_t* path, OsError* error);

// Sets the file's length to distance_bytes, a signed 32-bit position from the
// start as SetFilePointer takes it (no high part), then ends the file there.
// Growing also takes the file's blocks on the disk, so that writing into a
// view of it cannot fail later; when they cannot be had, the file is left at
// length 0 (win32) or its old length (posix). A negative distance fails.
// Returns false on failure.
bool SetFileLength(NativeHandle file, std::int32_t distance_bytes);

// Creates or replaces a file for writing, unshared, FILE_ATTRIBUTE_NORMAL,
// as CREATE_ALWAYS does (with CREATE_NEW, and CREATE_ALWAYS only when the
// name is taken). An empty owner on failure, with the system's
// error in *error (when error is not null). posix: a link at the path is
// not followed.
ScopedFile CreateFileForWrite(const char16_t* path, OsError* error);

// Writes size_bytes bytes. Win32: one WriteFile call; posix: as many write
// calls as it takes (one moves at most 0x7FFFF000 bytes on Linux), again
// after EINTR, until one writes nothing. Returns the number of bytes written
// (0 on failure); fewer than size_bytes is a short write.
std::uint32_t WriteFile(NativeHandle file, const void* data, std::uint32_t size_bytes);

// True when something (file or directory) exists at path.
bool PathExists(const char16_t* path);

// Creates the directory and every missing parent (with CreateDirectoryW
// alone on Windows; an absolute path shorter than MAX_PATH there).
// Returns true when the directory exists afterwards.
bool CreateDirectoryTree(const char16_t* path);

}  // namespace platform

#endif
