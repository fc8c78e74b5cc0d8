// Files mapped into memory: the mapping object over a whole file and the
// view of it, each with its owner.
#ifndef KZ_PLATFORM_MAPPED_FILE_H
#define KZ_PLATFORM_MAPPED_FILE_H

#include <cstdint>

#include "platform/handle.h"

namespace platform {

// No mapping object: CreateFileMappingW's NULL on Win32; on posix, where a
// mapping object is a descriptor of its own, no descriptor.
#if defined(_WIN32)
inline constexpr NativeHandle kInvalidMapping = 0;
#else
inline constexpr NativeHandle kInvalidMapping = -1;
#endif

// Closes a mapping object; views made from it stay valid.
void CloseMapping(NativeHandle mapping);

using MappingTraits = NativeHandleTraits<kInvalidMapping, CloseMapping>;
using ScopedMapping = UniqueHandle<MappingTraits>;

enum class MapAccess { kReadOnly, kReadWrite };

// Creates a mapping object over the whole file (read-only or read-write).
// An empty owner on failure, with the system's error in *error (when error
// is not null); an empty file cannot be mapped.
ScopedMapping CreateFileMapping(NativeHandle file, MapAccess access, OsError* error);

// A view of a whole mapped file. base is null when no view exists.
struct MappedView {
  std::uint8_t* base = nullptr;
  std::uint32_t size_bytes = 0;
};

// Releases a view from MapView; a null base is ignored.
void UnmapView(MappedView view);

struct ViewTraits {
  using Value = MappedView;
  static constexpr Value Invalid() { return MappedView{}; }
  static bool IsValid(const Value& view) { return view.base != nullptr; }
  static void Close(const Value& view) { UnmapView(view); }
};
using ScopedView = UniqueHandle<ViewTraits>;

// Maps the whole file behind the mapping object; size_bytes must be the
// file's size (the posix backend needs it; Win32 maps the whole file).
// The view stays valid after the mapping and file handles are closed.
// An empty owner on failure, with the system's error in *error (when error
// is not null).
ScopedView MapView(NativeHandle mapping, std::uint32_t size_bytes, MapAccess access, OsError* error);

}  // namespace platform

#endif
