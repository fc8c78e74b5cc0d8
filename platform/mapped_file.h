// The launcher's own file, and files mapped into memory.
//
// Paths are null-terminated UTF-16 with backslashes or slashes as separators;
// the posix backend converts them to UTF-8 with slashes at its boundary.
#ifndef KZ_PLATFORM_MAPPED_FILE_H
#define KZ_PLATFORM_MAPPED_FILE_H

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// The module instance handle that the entry point receives (HINSTANCE).
using ModuleInstance = void*;

inline constexpr std::uint32_t kMaxPathUnits = 260;  // MAX_PATH, terminator included

// Writes the full path of the file that holds the given module into buffer
// (capacity_units UTF-16 units, terminated). Returns the number of units
// written without the terminator, 0 on failure. The posix backend, which has
// no module instances, names the running executable for a null instance.
std::uint32_t GetModuleFilePath(ModuleInstance instance, char16_t* buffer,
                                std::uint32_t capacity_units);

// Opens an existing file for reading, sharing read access only.
// Returns kInvalidHandle on failure.
NativeHandle OpenFileForRead(const char16_t* path);

// Reads the size of an open file into size_bytes. Returns false on failure.
bool GetFileSize(NativeHandle file, std::uint64_t* size_bytes);

enum class MapAccess { kReadOnly, kReadWrite };

// Creates a mapping object over the whole file (read-only or read-write).
// Returns kInvalidHandle on failure (Win32's NULL is translated).
NativeHandle CreateFileMapping(NativeHandle file, MapAccess access);

// A view of a whole mapped file. base is null when no view exists.
struct MappedView {
  std::uint8_t* base = nullptr;
  std::uint32_t size_bytes = 0;
};

// Maps the whole file behind the mapping object; size_bytes must be the
// file's size (the posix backend needs it; Win32 maps the whole file).
// The view stays valid after the mapping and file handles are closed.
// Returns a view with a null base on failure.
MappedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess access);

// Releases a view from MapView; a null base is ignored.
void UnmapView(MappedView view);

}  // namespace platform

#endif
