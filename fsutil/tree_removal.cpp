#include "fsutil/tree_removal.h"

#include "fsutil/path_text.h"
#include "platform/files_tree.h"

namespace fsutil {

namespace {

bool IsDotOrDotDot(const char16_t* name) {
  return name[0] == u'.' && (name[1] == u'\0' || (name[1] == u'.' && name[2] == u'\0'));
}

bool IsWanted(std::uint32_t attributes, EntryKind wanted) {
  const bool directory = (attributes & platform::kAttributeDirectory) != 0;
  const bool link = (attributes & platform::kAttributeReparsePoint) != 0;
  switch (wanted) {
    case EntryKind::kFiles:
      return !directory;
    case EntryKind::kSubdirectories:
      return directory && !link;
    case EntryKind::kDirectoryLinks:
      return directory && link;
  }
  return false;
}

bool ListEntries(const WideString& directory, WideStringList* names, EntryKind wanted) {
  WideString pattern;
  if (!directory.CopyTo(&pattern)) return false;
  if (!NormalizePath(&pattern)) return false;
  if (!JoinPath(&pattern, u"*")) return false;
  return CollectDirectoryEntries(pattern, names, wanted);
}

// The texts the removal works on: a non-empty absolute path that fits
// NormalizePath, both as passed (entry paths) and normalised (patterns).
// Anything else would reach the current directory, or name another directory
// once cut to the buffer.
bool IsAcceptedDirectory(const WideString& directory) {
  if (directory.empty()) return false;
  WideString normalized;
  if (!directory.CopyTo(&normalized)) return false;
  if (!NormalizePath(&normalized)) return false;
  if (normalized.empty()) return false;
  return platform::IsAbsolutePath(directory.c_str()) && platform::IsAbsolutePath(normalized.c_str());
}

// Builds directory joined with name into *path. False when memory runs out:
// the path is then not used, since it would not name the entry.
bool BuildEntryPath(const WideString& directory, const WideString& name, WideString* path) {
  return directory.CopyTo(path) && JoinPath(path, name);
}

}  // namespace

bool CollectDirectoryEntries(const WideString& pattern, WideStringList* names, EntryKind wanted) {
  platform::FindData data;
  const platform::ScopedFind find = platform::FindFirstEntry(pattern.c_str(), &data, nullptr);
  if (!find.IsValid()) return true;
  bool complete = true;
  do {
    if (IsDotOrDotDot(data.name) || !IsWanted(data.attributes, wanted)) continue;
    if (!names->Append(data.name)) complete = false;
  } while (platform::FindNextEntry(find.Get(), &data));
  return complete;
}

bool ListFiles(const WideString& directory, WideStringList* names) {
  return ListEntries(directory, names, EntryKind::kFiles);
}

bool ListSubdirectories(const WideString& directory, WideStringList* names) {
  return ListEntries(directory, names, EntryKind::kSubdirectories);
}

bool ListDirectoryLinks(const WideString& directory, WideStringList* names) {
  return ListEntries(directory, names, EntryKind::kDirectoryLinks);
}

bool EmptyDirectoryTree(const WideString& directory) {
  if (!IsAcceptedDirectory(directory)) return false;

  // Every list is complete before anything is deleted. A list cut short by
  // a lack of memory still names only real entries; what it misses stays.
  WideStringList files;
  WideStringList links;
  WideStringList subdirectories;
  static_cast<void>(ListFiles(directory, &files));
  static_cast<void>(ListDirectoryLinks(directory, &links));
  static_cast<void>(ListSubdirectories(directory, &subdirectories));

  WideString path;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (BuildEntryPath(directory, files[i], &path)) static_cast<void>(platform::RemoveFile(path.c_str()));
  }
  // A directory link is removed as itself; its target is never listed.
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (BuildEntryPath(directory, links[i], &path)) {
      static_cast<void>(platform::RemoveDirectory(path.c_str()));
    }
  }
  for (std::size_t i = 0; i < subdirectories.size(); ++i) {
    if (!BuildEntryPath(directory, subdirectories[i], &path)) continue;
    // A subdirectory whose own text is refused (too long) is left in place.
    if (EmptyDirectoryTree(path)) static_cast<void>(platform::RemoveDirectory(path.c_str()));
  }
  return true;
}

bool RemoveDirectoryTree(const WideString& directory) {
  if (!EmptyDirectoryTree(directory)) return false;
  return platform::RemoveDirectory(directory.c_str());
}

}  // namespace fsutil
