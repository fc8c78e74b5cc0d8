// What the walk writes through: a table of functions and their context,
// handed to ExtractPackage as minizip hands its reader an I/O table.
//
// Every path the walk gives a target is the entry's path relative to the
// extraction directory, as NormalizeEntryPath (entry_name.h) forms it from a
// name that CheckEntryName accepted: levels joined by one backslash, with no
// empty, "." or ".." level and no separator at either end; the empty text
// is the extraction directory itself. It is the only name a target is
// given. The walk opens one file at a time and closes it before it opens
// the next.
//
// DirectWriteTarget is the launcher's: it appends the path to the
// extraction directory and makes the platform's calls (files_write.h).
#ifndef KZ_PACKAGE_WRITE_TARGET_H
#define KZ_PACKAGE_WRITE_TARGET_H

#include <cstdint>

#include "platform/file.h"
#include "platform/handle.h"
#include "platform/path_limits.h"

namespace package {

struct WriteTarget {
  // Makes the directory at relative and every level above it that is
  // missing. What it returns is not acted on: a file in a directory that
  // could not be made fails to be created.
  bool (*make_directories)(void* context, const char16_t* relative) = nullptr;
  // Creates (or replaces) the file at relative for writing: an open file,
  // or platform::kInvalidFile with the system's error in *error (error is
  // never null).
  platform::NativeHandle (*create_file)(void* context, const char16_t* relative,
                                        platform::OsError* error) = nullptr;
  // Writes size_bytes bytes; returns how many were written.
  std::uint32_t (*write)(void* context, platform::NativeHandle file, const std::uint8_t* data,
                         std::uint32_t size_bytes) = nullptr;
  // Closes the file. keep false (a failed or short write): the file is
  // deleted. Returns true when the file stands under its name afterwards.
  bool (*close)(void* context, platform::NativeHandle file, bool keep) = nullptr;
  void* context = nullptr;
};

// Writes beneath directory (terminated UTF-16, no trailing separator) by
// the full paths the platform takes: the directory, a backslash and the
// relative path. A directory that is not absolute, or too long to take a
// name, gets nothing: a path beneath it would name a file beside the
// process's current directory, or not fit.
class DirectWriteTarget : public WriteTarget {
 public:
  explicit DirectWriteTarget(const char16_t* directory);
  DirectWriteTarget(const DirectWriteTarget&) = delete;
  DirectWriteTarget& operator=(const DirectWriteTarget&) = delete;

 private:
  // path_ holds the directory and a backslash in its first prefix_units_
  // units; each call writes its relative path after them.
  const char16_t* PathOf(const char16_t* relative);

  static bool MakeDirectories(void* context, const char16_t* relative);
  static platform::NativeHandle Create(void* context, const char16_t* relative,
                                       platform::OsError* error);
  static std::uint32_t Write(void* context, platform::NativeHandle file, const std::uint8_t* data,
                             std::uint32_t size_bytes);
  static bool Close(void* context, platform::NativeHandle file, bool keep);

  char16_t path_[platform::kMaxPathUnits] = {};
  std::uint32_t prefix_units_ = 0;
};

}  // namespace package

#endif
