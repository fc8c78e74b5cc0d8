#include "package/write_target.h"

#include "platform/files_tree.h"
#include "platform/files_write.h"

namespace package {

DirectWriteTarget::DirectWriteTarget(const char16_t* directory) {
  make_directories = MakeDirectories;
  create_file = Create;
  write = Write;
  close = Close;
  context = this;
  if (!platform::IsAbsolutePath(directory)) return;
  std::uint32_t n = 0;
  for (; directory[n] != u'\0'; ++n) {
    if (n + 2 >= platform::kMaxPathUnits) return;
    path_[n] = directory[n];
  }
  path_[n++] = u'\\';
  prefix_units_ = n;
}

// The directory itself for the empty path (its separator is put back by
// the next call); null when the directory gets nothing or the path does
// not fit.
const char16_t* DirectWriteTarget::PathOf(const char16_t* relative) {
  if (prefix_units_ == 0) return nullptr;
  std::uint32_t n = prefix_units_;
  path_[n - 1] = u'\\';
  for (std::uint32_t i = 0; relative[i] != u'\0'; ++i) {
    if (n + 1 >= platform::kMaxPathUnits) return nullptr;
    path_[n++] = relative[i];
  }
  if (n == prefix_units_) --n;
  path_[n] = u'\0';
  return path_;
}

// A directory that is there already costs one look, no create.
bool DirectWriteTarget::MakeDirectories(void* context, const char16_t* relative) {
  const char16_t* path = static_cast<DirectWriteTarget*>(context)->PathOf(relative);
  if (path == nullptr) return false;
  return platform::PathExists(path) || platform::CreateDirectoryTree(path);
}

platform::NativeHandle DirectWriteTarget::Create(void* context, const char16_t* relative,
                                                 platform::OsError* error) {
  const char16_t* path = static_cast<DirectWriteTarget*>(context)->PathOf(relative);
  if (path == nullptr) return platform::kInvalidFile;
  return platform::CreateFileForWrite(path, error).Take();
}

std::uint32_t DirectWriteTarget::Write(void*, platform::NativeHandle file, const std::uint8_t* data,
                                       std::uint32_t size_bytes) {
  return platform::WriteFile(file, data, size_bytes);
}

// path_ still holds the path of the file, the one the walk has open.
bool DirectWriteTarget::Close(void* context, platform::NativeHandle file, bool keep) {
  platform::CloseFile(file);
  if (keep) return true;
  platform::RemoveFile(static_cast<DirectWriteTarget*>(context)->path_);
  return false;
}

}  // namespace package
