// Writing beneath a directory that may already hold anything: the host
// tool's extract, which runs on publishers' machines (often as root) with a
// target directory the user chose and that others may have filled.
//
// An ExtractionRoot holds the directory open for as long as it lives and
// acts only on paths relative to it, by descriptors or handles alone: the
// write target the tool hands the walk (package/write_target.h) is made of
// its operations, and the walk gives it the entry's normalised relative
// path and nothing else. On Linux every level is opened relative to the
// one before with O_NOFOLLOW | O_DIRECTORY and created with mkdirat,
// starting from a descriptor on the root that was opened once; on Windows
// each level is opened relative to the one before (NtCreateFile with
// RootDirectory) as a directory that is no reparse point, and held until
// the root goes. A link beneath the root is never followed, wherever it
// stands; the root itself may be a link, since the user named it. A file is
// written under a fresh temporary name in its directory and takes its own
// when it is closed, so a hard or symbolic link that holds the name is
// replaced, never written through. Each level is found as Windows finds
// it, without regard to case (host::FoldedAsWindows): on Linux a name that
// a directory holds already in another spelling is that name, so the walk
// writes there what it writes on Windows.
//
//   CreateFileForWrite  the temporary file; kInvalidFile when a level is
//                       missing, is a link or is no directory
//   CloseWrittenFile    puts the file under its name (keep false, or a
//                       failed close: deletes it instead); with
//                       ExistingNames::kKeep a name is replaced only when it
//                       holds a file that this root wrote itself, anything
//                       else there stays
//   MakeDirectories     creates each missing level; false at a level that
//                       is a link or no directory
//
// Relative paths take slashes or backslashes between their levels; empty
// levels are ignored, and a path with a "." or ".." level is refused (the
// walk never forms one). Nothing here is thread-safe: one walk at a time.
#ifndef KZ_PLATFORM_HOST_EXTRACTION_ROOT_H
#define KZ_PLATFORM_HOST_EXTRACTION_ROOT_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/handle.h"

namespace platform::host {

// What a name that exists already becomes when a file is written there.
enum class ExistingNames { kKeep, kReplace };

// What a path beneath the root is, found as the operations would find it.
enum class NodeKind { kMissing, kFile, kDirectory, kLink, kOther };
struct RootPathState {
  // The leading levels up to the first one that is not a directory, in the
  // form they were given ("a/b"), and what it is (kLink, kFile or kOther);
  // empty when every level before the last is a directory or missing.
  std::string blocked_by;
  NodeKind blocked_kind = NodeKind::kMissing;
  // The last level, when nothing blocks: kMissing also when a level before
  // it is missing.
  NodeKind kind = NodeKind::kMissing;
  std::uint64_t size_bytes = 0;  // of a kFile
};

struct ExtractionRootState;  // each backend's own

class ExtractionRoot {
 public:
  // Opens directory (a native UTF-8 path; a link there is followed) and
  // holds it. error() tells whether that worked.
  ExtractionRoot(const std::string& directory, ExistingNames existing);
  // A file still open is deleted, never put under its name; every level
  // held is let go.
  ~ExtractionRoot();
  ExtractionRoot(const ExtractionRoot&) = delete;
  ExtractionRoot& operator=(const ExtractionRoot&) = delete;

  // 0 when the root is held, else the system's error of the open (ENOTDIR
  // or ERROR_DIRECTORY when it is no directory). Every operation fails on a
  // root that is not held.
  OsError error() const;

  // The walk's operations (terminated UTF-16 relative paths).
  bool MakeDirectories(const char16_t* relative);
  NativeHandle CreateFileForWrite(const char16_t* relative, OsError* error);
  // Closes a file CreateFileForWrite opened; true when it stands under its
  // name afterwards. Writes to it go through platform::WriteFile.
  bool CloseWrittenFile(NativeHandle file, bool keep);

  // What the tool asks before and after the walk (UTF-8 relative paths).
  // Inspect: false for a path with a "." or ".." level.
  bool Inspect(const std::string& relative, RootPathState* state);
  // relative (levels separated by '/') with each level spelled as its
  // directory holds it, found without regard to case, as far as the levels
  // exist; the levels after a missing one stay as given.
  std::string Spelled(const std::string& relative);
  // Removes the file at relative only when this root wrote it.
  bool RemoveWrittenFile(const std::string& relative);
  // Removes the directories this root made, the deepest first, each only
  // while its name still holds the very directory the root made and only
  // when it is empty: after the files the root wrote are removed
  // (RemoveWrittenFile), what an interrupted extraction made is gone. What a
  // replaced name held before is not brought back.
  void RemoveMadeDirectories();

 private:
  std::unique_ptr<ExtractionRootState> state_;
};

}  // namespace platform::host

#endif
