#include "platform/posix/extraction_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/host/text.h"

namespace platform::posix {

using host::ExistingNames;
using host::NodeKind;
using host::RootPathState;

namespace {

// A file of the root, open for writing under its temporary name.
struct PendingFile {
  int fd = -1;
  int directory_fd = -1;  // the directory that holds both names
  std::string temporary;
  std::string name;
  std::string directory_key;  // the directory's key in Root::names
  dev_t device = 0;
  ino_t inode = 0;
  bool failed = false;
};

struct Root {
  int fd = -1;
  std::string path;  // native, without a trailing separator ("/" for the top)
  ExistingNames existing = ExistingNames::kKeep;
  // The files this root wrote, by device and inode: only these may be
  // replaced under kKeep or removed.
  std::vector<std::pair<dev_t, ino_t>> written;
  std::vector<PendingFile> pending;
  // The directories the root created, for RemoveMadeDirectories, in the
  // order it made them, by their levels joined with '/'.
  struct Made {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  std::vector<Made> directories_made;
  // The names of each directory beneath the root that was looked into, by
  // the directory's levels as spelled on disk, joined with '/' ("" for the
  // root): the hash of each name's folded form (host::FoldedAsWindows),
  // read once from the directory and added to as the root makes names
  // there. Eight bytes a name; the spelling itself is looked up in the
  // directory when a hash matches. The key only finds the hashes: every
  // open is still made relative to the directory's own descriptor.
  std::unordered_map<std::string, std::unordered_set<std::size_t>> names;
};

Root g_root;

// Calls visit(name) for each name in the open directory but "." and "..",
// until it returns false. False when the directory cannot be read.
template <typename Visit>
bool ForEachName(int directory_fd, Visit visit) {
  const int fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && !visit(name)) break;
  }
  ::closedir(dir);
  return true;
}

std::size_t HashOf(const std::string& folded) { return std::hash<std::string>()(folded); }

// The names of the open directory whose levels are key, read on first use.
// Null when it cannot be read, and the names are then taken as given.
std::unordered_set<std::size_t>* NamesOf(int directory_fd, const std::string& key) {
  const auto found = g_root.names.find(key);
  if (found != g_root.names.end()) return &found->second;
  std::unordered_set<std::size_t> names;
  std::string folded;
  if (!ForEachName(directory_fd, [&](const std::string& name) {
        if (host::FoldedAsWindows(name, &folded)) names.insert(HashOf(folded));
        return true;
      })) {
    return nullptr;
  }
  return &g_root.names.emplace(key, std::move(names)).first->second;
}

// The name by which the directory holds name as Windows finds it, without
// regard to case: the spelling already there, else name itself. The walk
// thus writes what the launcher writes on Windows: "case.txt" after
// "Case.txt" replaces "Case.txt", and "DIR/y" after "Dir/x" goes into "Dir".
std::string Spelled(int directory_fd, const std::string& key, const std::string& name) {
  std::string folded;
  if (!host::FoldedAsWindows(name, &folded)) return name;
  const std::unordered_set<std::size_t>* names = NamesOf(directory_fd, key);
  if (names == nullptr || names->count(HashOf(folded)) == 0) return name;
  // Held by that name itself, or by another spelling, found in a listing.
  struct stat st;
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  std::string spelled = name;
  std::string other;
  ForEachName(directory_fd, [&](const std::string& held) {
    if (!host::FoldedAsWindows(held, &other) || other != folded) return true;
    spelled = held;
    return false;
  });
  return spelled;
}

// Takes down a name the root made in the directory.
void NoteMade(int directory_fd, const std::string& key, const std::string& name) {
  std::string folded;
  std::unordered_set<std::size_t>* names = NamesOf(directory_fd, key);
  if (names != nullptr && host::FoldedAsWindows(name, &folded)) names->insert(HashOf(folded));
}

enum class Beneath { kNo, kYes, kInvalid };

// Splits text from offset start into levels, empty ones dropped.
Beneath SplitLevels(const std::string& text, std::size_t start, std::vector<std::string>* levels) {
  levels->clear();
  std::size_t at = start;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      std::string level = text.substr(at, end - at);
      if (level == "." || level == "..") return Beneath::kInvalid;
      levels->push_back(std::move(level));
    }
    at = end + 1;
  }
  return Beneath::kYes;
}

// The levels of native beneath the root (none for the root itself).
Beneath LevelsBeneath(const std::string& native, std::vector<std::string>* levels) {
  const std::string& root = g_root.path;
  if (root == "/") {
    if (native.empty() || native[0] != '/') return Beneath::kNo;
    return SplitLevels(native, 1, levels);
  }
  if (native.compare(0, root.size(), root) != 0) return Beneath::kNo;
  if (native.size() > root.size() && native[root.size()] != '/') return Beneath::kNo;
  return SplitLevels(native, root.size(), levels);
}

NodeKind KindAt(int directory_fd, const std::string& name, std::uint64_t* size_bytes) {
  struct stat st;
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return NodeKind::kMissing;
  if (S_ISLNK(st.st_mode)) return NodeKind::kLink;
  if (S_ISDIR(st.st_mode)) return NodeKind::kDirectory;
  if (S_ISREG(st.st_mode)) {
    if (size_bytes != nullptr) *size_bytes = static_cast<std::uint64_t>(st.st_size);
    return NodeKind::kFile;
  }
  return NodeKind::kOther;
}

int OpenLevel(int directory_fd, const std::string& name) {
  return ::openat(directory_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The key of the directory named level within the one keyed key.
std::string KeyBeneath(const std::string& key, const std::string& level) {
  return key.empty() ? level : key + '/' + level;
}

// Opens the directory that the first count levels name, one level at a
// time from the root, never following a link; with create, a missing level
// is made (mode 0777 less the umask). Returns the descriptor, which the
// caller closes, and *key its levels as spelled (Root::names), or -1 with
// *stop set to the level that could not be opened and errno that of the
// call that failed.
int OpenDirectoryLevels(const std::vector<std::string>& levels, std::size_t count, bool create,
                        std::size_t* stop, std::string* key) {
  key->clear();
  int fd = ::fcntl(g_root.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *stop = 0;
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string level = Spelled(fd, *key, levels[i]);
    int next = OpenLevel(fd, level);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST: made by someone else meanwhile; opening it judges what it is.
      if (::mkdirat(fd, level.c_str(), 0777) == 0) {
        NoteMade(fd, *key, level);
        next = OpenLevel(fd, level);
        struct stat st;
        if (next >= 0 && ::fstat(next, &st) == 0) {
          g_root.directories_made.push_back(Root::Made{KeyBeneath(*key, level), st.st_dev, st.st_ino});
          // New, so it holds no names yet: nothing to read.
          g_root.names.emplace(KeyBeneath(*key, level), std::unordered_set<std::size_t>());
        }
      } else if (errno == EEXIST) {
        next = OpenLevel(fd, level);
      }
    }
    if (next < 0) {
      const int error = errno;
      *stop = i;
      ::close(fd);
      errno = error;
      return -1;
    }
    *key = KeyBeneath(*key, level);
    ::close(fd);
    fd = next;
  }
  return fd;
}

bool WrittenByRoot(int directory_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  for (const auto& [device, inode] : g_root.written) {
    if (device == st.st_dev && inode == st.st_ino) return true;
  }
  return false;
}

// Puts the temporary file under its name. kReplace: rename over whatever
// file or link holds the name (a directory there makes it fail). kKeep: a
// name that is taken stays as it is, unless it holds a file this root wrote.
bool Commit(const PendingFile& file) {
  const int d = file.directory_fd;
  const char* temporary = file.temporary.c_str();
  const char* name = file.name.c_str();
  if (g_root.existing == ExistingNames::kReplace) return ::renameat(d, temporary, d, name) == 0;
  if (::renameat2(d, temporary, d, name, RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link is made only
    // under a free name, too.
    if (::linkat(d, temporary, d, name, 0) == 0) {
      ::unlinkat(d, temporary, 0);
      return true;
    }
  }
  return errno == EEXIST && WrittenByRoot(d, file.name) && ::renameat(d, temporary, d, name) == 0;
}

// A name that cannot stand for anything already in the directory: created
// with O_EXCL, so a planted file or link of that name only costs a retry.
int CreateTemporary(int directory_fd, std::string* temporary) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    char text[40];
    std::snprintf(text, sizeof text, ".kz%016llx.tmp", static_cast<unsigned long long>(random));
    const int fd = ::openat(directory_fd, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      *temporary = text;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

PendingFile* FindPending(NativeHandle handle) {
  for (PendingFile& file : g_root.pending) {
    if (file.fd == handle) return &file;
  }
  return nullptr;
}

}  // namespace

}  // namespace platform::posix

namespace platform::host {

using namespace posix;

int HoldExtractionRoot(const std::string& directory, ExistingNames existing) {
  ReleaseExtractionRoot();
  const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  g_root.fd = fd;
  g_root.path = directory;
  while (g_root.path.size() > 1 && g_root.path.back() == '/') g_root.path.pop_back();
  g_root.existing = existing;
  return 0;
}

void ReleaseExtractionRoot() {
  for (PendingFile& file : g_root.pending) {
    ::unlinkat(file.directory_fd, file.temporary.c_str(), 0);
    ::close(file.directory_fd);
  }
  if (g_root.fd >= 0) ::close(g_root.fd);
  g_root = Root{};
}

std::size_t RootFilesCommitted() { return g_root.written.size(); }

void DiscardRootFile(NativeHandle file) { posix::RootNoteShortWrite(file); }

std::string SpelledBeneathRoot(const std::string& relative) {
  if (g_root.fd < 0) return relative;
  int fd = ::fcntl(g_root.fd, F_DUPFD_CLOEXEC, 0);
  std::string key;
  std::string spelled;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string level = relative.substr(at, end - at);
    if (level == "..") {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    if (fd >= 0 && !level.empty() && level != "." && level != "..") {
      const std::string name = Spelled(fd, key, level);
      spelled += name;
      if (end < relative.size()) {
        const int next = OpenLevel(fd, name);
        ::close(fd);
        fd = next;
        key = KeyBeneath(key, name);
      }
    } else {
      spelled += level;
    }
    if (end < relative.size()) spelled += '/';
    at = end + 1;
  }
  if (fd >= 0) ::close(fd);
  return spelled;
}

void RemoveMadeDirectories() {
  if (g_root.fd < 0) return;
  // The deepest first: a directory is made after the one that holds it.
  // Each is reached level by level as the operations reach it and removed
  // only while its name holds the very directory the root made; one that
  // is not empty stays.
  for (auto it = g_root.directories_made.rbegin(); it != g_root.directories_made.rend(); ++it) {
    std::vector<std::string> levels;
    if (SplitLevels(it->path, 0, &levels) != Beneath::kYes || levels.empty()) continue;
    std::size_t stop = 0;
    std::string key;
    const int fd = OpenDirectoryLevels(levels, levels.size() - 1, false, &stop, &key);
    if (fd < 0) continue;
    struct stat st;
    const char* name = levels.back().c_str();
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == it->device &&
        st.st_ino == it->inode) {
      ::unlinkat(fd, name, AT_REMOVEDIR);
    }
    ::close(fd);
  }
  g_root.directories_made.clear();
}

bool InspectBeneathRoot(const std::string& relative, RootPathState* state) {
  *state = RootPathState{};
  std::vector<std::string> levels;
  if (g_root.fd < 0 || SplitLevels(relative, 0, &levels) != Beneath::kYes) return false;
  if (levels.empty()) {
    state->kind = NodeKind::kDirectory;
    return true;
  }
  std::size_t stop = 0;
  std::string key;
  const int fd = OpenDirectoryLevels(levels, levels.size() - 1, false, &stop, &key);
  if (fd < 0) {
    // What stopped the walk, seen from the level before it.
    std::size_t before = 0;
    std::string parent_key;
    const int parent = OpenDirectoryLevels(levels, stop, false, &before, &parent_key);
    const NodeKind kind = parent < 0 ? NodeKind::kMissing : KindAt(parent, Spelled(parent, parent_key, levels[stop]), nullptr);
    if (parent >= 0) ::close(parent);
    if (kind != NodeKind::kMissing) {
      for (std::size_t i = 0; i <= stop; ++i) state->blocked_by += (i == 0 ? "" : "/") + levels[i];
      state->blocked_kind = kind;
    }
    return true;
  }
  state->kind = KindAt(fd, Spelled(fd, key, levels.back()), &state->size_bytes);
  ::close(fd);
  return true;
}

}  // namespace platform::host

namespace platform::posix {

bool RootCreateFileForWrite(const std::string& native, NativeHandle* result, OsError* error) {
  if (g_root.fd < 0) return false;
  *result = kInvalidFile;
  std::vector<std::string> levels;
  if (LevelsBeneath(native, &levels) != Beneath::kYes) {
    *error = EPERM;
    return true;
  }
  // A trailing separator names a directory, where no file is created.
  if (levels.empty() || native.back() == '/') {
    *error = EISDIR;
    return true;
  }
  std::size_t stop = 0;
  std::string key;
  const int directory_fd = OpenDirectoryLevels(levels, levels.size() - 1, false, &stop, &key);
  if (directory_fd < 0) {
    *error = static_cast<OsError>(errno);
    return true;
  }
  PendingFile file;
  file.fd = CreateTemporary(directory_fd, &file.temporary);
  struct stat st;
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
    *error = static_cast<OsError>(errno);
    if (file.fd >= 0) {
      ::unlinkat(directory_fd, file.temporary.c_str(), 0);
      ::close(file.fd);
    }
    ::close(directory_fd);
    return true;
  }
  file.directory_fd = directory_fd;
  file.name = Spelled(directory_fd, key, levels.back());
  file.directory_key = key;
  file.device = st.st_dev;
  file.inode = st.st_ino;
  g_root.pending.push_back(file);
  *result = file.fd;
  return true;
}

bool RootCreateDirectoryTree(const std::string& native, bool* result) {
  if (g_root.fd < 0) return false;
  *result = false;
  std::vector<std::string> levels;
  if (LevelsBeneath(native, &levels) != Beneath::kYes) return true;
  std::size_t stop = 0;
  std::string key;
  const int fd = OpenDirectoryLevels(levels, levels.size(), true, &stop, &key);
  if (fd >= 0) {
    ::close(fd);
    *result = true;
  }
  return true;
}

bool RootPathExists(const std::string& native, bool* result) {
  if (g_root.fd < 0) return false;
  *result = false;
  std::vector<std::string> levels;
  if (LevelsBeneath(native, &levels) != Beneath::kYes) return true;
  if (levels.empty()) {
    *result = true;
    return true;
  }
  std::size_t stop = 0;
  std::string key;
  const int fd = OpenDirectoryLevels(levels, levels.size() - 1, false, &stop, &key);
  if (fd < 0) return true;
  *result = KindAt(fd, Spelled(fd, key, levels.back()), nullptr) != NodeKind::kMissing;
  ::close(fd);
  return true;
}

bool RootRemoveFile(const std::string& native, bool* result) {
  if (g_root.fd < 0) return false;
  *result = false;
  std::vector<std::string> levels;
  if (LevelsBeneath(native, &levels) != Beneath::kYes || levels.empty()) return true;
  std::size_t stop = 0;
  std::string key;
  const int fd = OpenDirectoryLevels(levels, levels.size() - 1, false, &stop, &key);
  if (fd < 0) return true;
  const std::string name = Spelled(fd, key, levels.back());
  *result = WrittenByRoot(fd, name) && ::unlinkat(fd, name.c_str(), 0) == 0;
  ::close(fd);
  return true;
}

void RootNoteShortWrite(NativeHandle file) {
  if (PendingFile* pending = FindPending(file)) pending->failed = true;
}

bool RootCloseFile(NativeHandle handle) {
  PendingFile* found = FindPending(handle);
  if (found == nullptr) return false;
  PendingFile file = *found;
  g_root.pending.erase(g_root.pending.begin() + (found - g_root.pending.data()));
  // A close that fails may have lost written data (a network file system
  // reports it only here).
  const bool closed = ::close(file.fd) == 0;
  if (!file.failed && closed && Commit(file)) {
    g_root.written.emplace_back(file.device, file.inode);
    NoteMade(file.directory_fd, file.directory_key, file.name);
  } else {
    ::unlinkat(file.directory_fd, file.temporary.c_str(), 0);
  }
  ::close(file.directory_fd);
  return true;
}

}  // namespace platform::posix
