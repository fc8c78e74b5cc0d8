// The posix backend's side of the extraction root (platform/host/extraction_root.h):
// the operations of files_write.cpp, files_tree.cpp and file.cpp ask here
// first whether a root is held and act beneath it.
#ifndef KZ_PLATFORM_POSIX_EXTRACTION_ROOT_H
#define KZ_PLATFORM_POSIX_EXTRACTION_ROOT_H

#include <string>

#include "platform/file.h"
#include "platform/handle.h"
#include "platform/host/extraction_root.h"

namespace platform::posix {

// The backend's own side of the root (files_write.cpp, files_tree.cpp,
// handle.cpp). Each returns false when no root is held, and the caller then
// acts as without one; otherwise *result holds the operation's result.
// RootCreateFileForWrite: *error holds errno of the call that failed when
// *result is kInvalidFile (EPERM for a path not beneath the root).
bool RootCreateFileForWrite(const std::string& native, NativeHandle* result, OsError* error);
bool RootCreateDirectoryTree(const std::string& native, bool* result);
bool RootPathExists(const std::string& native, bool* result);
bool RootRemoveFile(const std::string& native, bool* result);
// Marks an open file of the root as failed; ignored for any other handle.
void RootNoteShortWrite(NativeHandle file);
// Closes handle when it is an open file of the root, and renames or deletes
// it; false (nothing done) for any other handle.
bool RootCloseFile(NativeHandle handle);

}  // namespace platform::posix

#endif
