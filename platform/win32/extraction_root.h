// The win32 backend's side of the extraction root (platform/host/extraction_root.h):
// the operations of files_write.cpp, files_tree.cpp and file.cpp, compiled
// with KZ_EXTRACTION_ROOT into kz_platform_win32_host only, ask here first
// whether a root is held and act beneath it.
//
// The root and every level beneath it that the walk reaches are held open
// without FILE_SHARE_DELETE until the root is released, so that no level
// can be renamed or replaced by a link meanwhile; each level is opened
// relative to the one before (NtCreateFile with RootDirectory) as a
// directory and no reparse point. A file is written under a fresh name in
// its directory and renamed by handle over its own when it is closed.
#ifndef KZ_PLATFORM_WIN32_EXTRACTION_ROOT_H
#define KZ_PLATFORM_WIN32_EXTRACTION_ROOT_H

#include "platform/file.h"
#include "platform/handle.h"
#include "platform/host/extraction_root.h"

namespace platform::win32 {

// Each returns false when no root is held, and the caller then acts as
// without one; otherwise *result holds the operation's result. path is the
// core's UTF-16 path. RootCreateFileForWrite: *error holds the Win32 error
// when *result is kInvalidFile (ERROR_ACCESS_DENIED for a path not beneath
// the root).
bool RootCreateFileForWrite(const char16_t* path, NativeHandle* result, OsError* error);
bool RootCreateDirectoryTree(const char16_t* path, bool* result);
bool RootPathExists(const char16_t* path, bool* result);
bool RootRemoveFile(const char16_t* path, bool* result);
// Marks an open file of the root as failed; ignored for any other handle.
void RootNoteShortWrite(NativeHandle file);
// Closes handle when it is an open file of the root, and renames or deletes
// it; false (nothing done) for any other handle.
bool RootCloseFile(NativeHandle handle);

}  // namespace platform::win32

#endif
