// Mapping a setup file and finding its package: the one way the launcher
// (LocatePackage, locate.h) and the host tool open a setup file.
//
// MapSetupFile takes a file that the caller has opened for reading (the
// launcher by its own path, the host tool after its own checks on the open
// descriptor) and maps the whole of it read-only as one view, then finds the
// package in the view (FindPackageOffset, locate_span.h). The file handle
// stays the caller's. The mapping handle is closed before MapSetupFile
// returns; the view outlives it and belongs to out->view, which unmaps it
// when it is destroyed or reset.
//
// before_reading, when given, is called with the view right after it is
// made and before any byte of it is read (the host tool guards its reads
// there against a file that shrinks while it is mapped).
//
// What it gives:
//   kPackageFound  view, size and package_offset (of the magic) are set;
//   kNoPackage     view and size are set: no package by the launcher's rules;
//   kEmpty         a file of 0 bytes: size set, nothing mapped;
//   kTooLarge      a file above kMaxSetupFileBytes: size set, nothing mapped;
//   kNoSize        the file's size cannot be read: nothing mapped;
//   kCannotMap     no mapping or no view could be made: nothing mapped.
#ifndef KZ_PACKAGE_SETUP_FILE_H
#define KZ_PACKAGE_SETUP_FILE_H

#include <cstdint>

#include "package/format.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/mapped_file.h"

namespace package {

enum class SetupFileStatus { kPackageFound, kNoPackage, kEmpty, kTooLarge, kNoSize, kCannotMap };

struct MappedSetupFile {
  platform::ScopedView view;
  std::uint64_t size_bytes = 0;
  std::uint32_t package_offset = 0;  // of the magic; the PackageHeader follows it
  // For kNoSize and kCannotMap: the system's error of the call that failed.
  platform::OsError error = 0;

  ByteSpan bytes() const { return ByteSpan{view.Get().base, view.Get().size_bytes}; }
};

using BeforeReading = void (*)(void* context, platform::MappedView view);

// out must be freshly made (no view held).
SetupFileStatus MapSetupFile(platform::NativeHandle file, MappedSetupFile* out,
                             BeforeReading before_reading = nullptr, void* context = nullptr);

}  // namespace package

#endif
