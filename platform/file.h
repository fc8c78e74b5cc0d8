// Open files: their owner, and opening an existing file for reading.
//
// Paths are null-terminated UTF-16 with backslashes or slashes as separators;
// the posix backend converts them to UTF-8 with slashes at its boundary.
#ifndef KZ_PLATFORM_FILE_H
#define KZ_PLATFORM_FILE_H

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// No open file: INVALID_HANDLE_VALUE on Win32, no descriptor on posix.
inline constexpr NativeHandle kInvalidFile = -1;

// Closes an open file (CloseHandle / close).
void CloseFile(NativeHandle file);

using FileTraits = NativeHandleTraits<kInvalidFile, CloseFile>;
using ScopedFile = UniqueHandle<FileTraits>;

// Opens an existing regular file for reading, sharing read access only.
// An empty owner on failure, with the system's error in *error (when error
// is not null).
ScopedFile OpenFileForRead(const char16_t* path, OsError* error);

// Reads the size of an open file into size_bytes. Returns false on failure.
bool GetFileSize(NativeHandle file, std::uint64_t* size_bytes);

}  // namespace platform

#endif
