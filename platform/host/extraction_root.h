// Writing beneath a directory that may already hold anything: the host
// tool's extract, which runs on publishers' machines (often as root) with a
// target directory the user chose and that others may have filled.
//
// While a root is held, the files.h operations that the walk uses act on
// paths beneath the root (the root's path, a separator, then levels) by
// descriptors only. On Linux every level is opened relative to the one before with
// O_NOFOLLOW | O_DIRECTORY and created with mkdirat, starting from a
// descriptor on the root that was opened once. A symbolic link beneath the
// root is never followed, wherever it stands; the root itself may be a link,
// since the user named it. A file is written under a fresh temporary name in
// its directory and renamed over its name when its handle is closed, so a
// hard or symbolic link that holds the name is replaced, never written
// through. Each level is found as Windows finds it, without regard to case
// (host::FoldedAsWindows): on Linux a name that a directory holds already
// in another spelling is that name, so the walk writes there what it writes
// on Windows.
//
//   CreateFileForWrite  the temporary file (O_EXCL); an empty owner when a
//                       level is missing, is a link or is no directory
//   WriteFile           as without a root; a call that writes fewer bytes
//                       than it was given marks the file as failed
//   CloseFile           renames the file over its name (a failed one is
//                       deleted instead); with ExistingNames::kKeep a name
//                       is replaced only when it holds a file that this root
//                       wrote itself, anything else there stays
//   CreateDirectoryTree creates each missing level; false at a level that
//                       is a link or no directory
//   PathExists          true when the last level exists (a link counts),
//                       reached without following a link
//   RemoveFile          removes only a file that this root wrote itself
//
// Paths that are not beneath the root are refused by the three operations
// that change the disk while a root is held, and PathExists says false for
// them. Nothing here is thread-safe: one walk at a time.
#ifndef KZ_PLATFORM_HOST_EXTRACTION_ROOT_H
#define KZ_PLATFORM_HOST_EXTRACTION_ROOT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace platform::host {

// What a name that exists already becomes when a file is written there.
enum class ExistingNames { kKeep, kReplace };

// Opens directory (a native path; a link there is followed) and holds it as
// the root. Returns 0, or the errno of the open (ENOTDIR when it is no
// directory). A root held before is released first.
int HoldExtractionRoot(const std::string& directory, ExistingNames existing);

// Releases the root; the operations act on paths as given again. Files still
// open stay unrenamed and are deleted when closed.
void ReleaseExtractionRoot();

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

// relative: levels separated by slashes, empty levels ignored. Returns false
// when no root is held or a level is "." or "..".
bool InspectBeneathRoot(const std::string& relative, RootPathState* state);

// How many files the held root has put under their names so far (0 when no
// root is held). A file whose handle was closed without raising it was not
// written: its write failed, or its name holds something that stays.
std::size_t RootFilesCommitted();

// Marks a file that CreateFileForWrite opened beneath the held root as
// failed, so that closing it deletes its temporary name and nothing takes
// its own: for a writer that learns only after its writes that the content
// is wrong. Ignored for any other handle.
void DiscardRootFile(NativeHandle file);

// relative (levels separated by '/') with each level spelled as its
// directory holds it, found without regard to case, as far as the levels
// exist; empty and "." levels, and those after a missing one, stay as
// given. relative itself when no root is held.
std::string SpelledBeneathRoot(const std::string& relative);

// Removes the directories the held root made, the deepest first, each only
// while its name still holds the very directory the root made and only
// when it is empty: after the files the root wrote are removed (RemoveFile,
// which removes only those), what an interrupted extraction made is gone.
// What a replaced name held before is not brought back.
void RemoveMadeDirectories();

}  // namespace platform::host

#endif
