#include "platform/host/extraction_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/host/text.h"
#include "platform/posix/native_path.h"

namespace platform::posix {

using host::ExistingNames;
using host::NodeKind;
using host::RootPathState;

namespace {

int Descriptor(const ScopedFile& file) { return static_cast<int>(file.Get()); }

// A file of the root, open for writing under its temporary name. When it
// goes, the temporary name goes with it, unless the file took its own
// (temporary is then empty); then the file and its directory are closed.
struct PendingFile {
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!temporary.empty()) ::unlinkat(Descriptor(directory), temporary.c_str(), 0);
  }

  ScopedFile directory;  // the directory that holds both names
  ScopedFile file;
  std::string temporary;
  std::string name;
  std::string directory_key;  // the directory's key in Root::names
  dev_t device = 0;
  ino_t inode = 0;
};

}  // namespace

}  // namespace platform::posix

namespace platform::host {

struct ExtractionRootState {
  ScopedFile directory;  // the root's own, held for its life
  ExistingNames existing = ExistingNames::kKeep;
  OsError error = 0;  // of the open
  // The files this root wrote, by device and inode: only these may be
  // replaced under kKeep or removed.
  std::vector<std::pair<dev_t, ino_t>> written;
  std::vector<std::unique_ptr<posix::PendingFile>> pending;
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

}  // namespace platform::host

namespace platform::posix {

namespace {

using Root = host::ExtractionRootState;

// An open directory listing (closedir also closes its descriptor).
struct ListingTraits {
  using Value = DIR*;
  static constexpr Value Invalid() { return nullptr; }
  static bool IsValid(Value listing) { return listing != nullptr; }
  static void Close(Value listing) { ::closedir(listing); }
};
using ScopedListing = UniqueHandle<ListingTraits>;

// Calls visit(name) for each name in the open directory but "." and "..",
// until it returns false. False when the directory cannot be read.
template <typename Visit>
bool ForEachName(int directory_fd, Visit visit) {
  // A descriptor of its own that can be read: the levels are O_PATH.
  ScopedFile readable(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.IsValid()) return false;
  const ScopedListing listing(::fdopendir(Descriptor(readable)));
  if (!listing.IsValid()) return false;
  readable.Take();  // the listing closes it
  while (const dirent* entry = ::readdir(listing.Get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && !visit(name)) break;
  }
  return true;
}

std::size_t HashOf(const std::string& folded) { return std::hash<std::string>()(folded); }

// The names of the open directory whose levels are key, read on first use.
// Null when it cannot be read, and the names are then taken as given.
std::unordered_set<std::size_t>* NamesOf(Root& root, int directory_fd, const std::string& key) {
  const auto found = root.names.find(key);
  if (found != root.names.end()) return &found->second;
  std::unordered_set<std::size_t> names;
  std::string folded;
  if (!ForEachName(directory_fd, [&](const std::string& name) {
        if (host::FoldedAsWindows(name, &folded)) names.insert(HashOf(folded));
        return true;
      })) {
    return nullptr;
  }
  return &root.names.emplace(key, std::move(names)).first->second;
}

// The name by which the directory holds name as Windows finds it, without
// regard to case: the spelling already there, else name itself. The walk
// thus writes what the launcher writes on Windows: "case.txt" after
// "Case.txt" replaces "Case.txt", and "DIR/y" after "Dir/x" goes into "Dir".
std::string Spelled(Root& root, int directory_fd, const std::string& key, const std::string& name) {
  std::string folded;
  if (!host::FoldedAsWindows(name, &folded)) return name;
  const std::unordered_set<std::size_t>* names = NamesOf(root, directory_fd, key);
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
void NoteMade(Root& root, int directory_fd, const std::string& key, const std::string& name) {
  std::string folded;
  std::unordered_set<std::size_t>* names = NamesOf(root, directory_fd, key);
  if (names != nullptr && host::FoldedAsWindows(name, &folded)) names->insert(HashOf(folded));
}

enum class Beneath { kYes, kInvalid };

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

// The levels of a relative path the walk formed, slashes or backslashes
// between them.
Beneath LevelsOf(const char16_t* relative, std::vector<std::string>* levels) {
  std::string native;
  if (!ToNativePath(relative, &native)) return Beneath::kInvalid;
  return SplitLevels(native, 0, levels);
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

ScopedFile OpenLevel(int directory_fd, const std::string& name) {
  return ScopedFile(::openat(directory_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The key of the directory named level within the one keyed key.
std::string KeyBeneath(const std::string& key, const std::string& level) {
  return key.empty() ? level : key + '/' + level;
}

// Opens level in the open directory keyed key, never following a link;
// with create, a missing level is made (mode 0777 less the umask) and noted
// in root. An empty owner with errno that of the call that failed.
ScopedFile OpenOrMakeLevel(Root& root, int directory_fd, const std::string& key, const std::string& level,
                           bool create) {
  ScopedFile next = OpenLevel(directory_fd, level);
  if (next.IsValid() || errno != ENOENT || !create) return next;
  // EEXIST: made by someone else meanwhile; opening it judges what it is.
  if (::mkdirat(directory_fd, level.c_str(), 0777) != 0) {
    return errno == EEXIST ? OpenLevel(directory_fd, level) : ScopedFile();
  }
  NoteMade(root, directory_fd, key, level);
  next = OpenLevel(directory_fd, level);
  struct stat st;
  if (next.IsValid() && ::fstat(Descriptor(next), &st) == 0) {
    root.directories_made.push_back(Root::Made{KeyBeneath(key, level), st.st_dev, st.st_ino});
    // New, so it holds no names yet: nothing to read.
    root.names.emplace(KeyBeneath(key, level), std::unordered_set<std::size_t>());
  }
  return next;
}

// Opens the directory that the first count levels name, one level at a
// time from the root, never following a link; with create, a missing level
// is made. Returns its owner, and *key its levels as spelled (Root::names),
// or an empty owner with *stop set to the level that could not be opened
// and *error that of the call that failed.
ScopedFile OpenDirectoryLevels(Root& root, const std::vector<std::string>& levels, std::size_t count, bool create,
                               std::size_t* stop, std::string* key, OsError* error) {
  key->clear();
  ScopedFile directory(::fcntl(Descriptor(root.directory), F_DUPFD_CLOEXEC, 0));
  if (!directory.IsValid()) {
    *stop = 0;
    *error = static_cast<OsError>(errno);
    return directory;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string level = Spelled(root, Descriptor(directory), *key, levels[i]);
    ScopedFile next = OpenOrMakeLevel(root, Descriptor(directory), *key, level, create);
    if (!next.IsValid()) {
      *stop = i;
      *error = static_cast<OsError>(errno);
      return next;
    }
    *key = KeyBeneath(*key, level);
    directory = std::move(next);
  }
  return directory;
}

bool WrittenByRoot(const Root& root, int directory_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  for (const auto& [device, inode] : root.written) {
    if (device == st.st_dev && inode == st.st_ino) return true;
  }
  return false;
}

// Puts the temporary file under its name. kReplace: rename over whatever
// file or link holds the name (a directory there makes it fail). kKeep: a
// name that is taken stays as it is, unless it holds a file this root wrote.
bool Commit(const Root& root, const PendingFile& file) {
  const int d = Descriptor(file.directory);
  const char* temporary = file.temporary.c_str();
  const char* name = file.name.c_str();
  if (root.existing == ExistingNames::kReplace) return ::renameat(d, temporary, d, name) == 0;
  if (::renameat2(d, temporary, d, name, RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS) {
    // A file system without RENAME_NOREPLACE: a hard link is made only
    // under a free name, too.
    if (::linkat(d, temporary, d, name, 0) == 0) {
      ::unlinkat(d, temporary, 0);
      return true;
    }
  }
  return errno == EEXIST && WrittenByRoot(root, d, file.name) && ::renameat(d, temporary, d, name) == 0;
}

// A name that cannot stand for anything already in the directory: created
// with O_EXCL, so a planted file or link of that name only costs a retry.
// An empty owner with errno when none can be made.
ScopedFile CreateTemporary(int directory_fd, std::string* temporary) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return ScopedFile();
    char text[40];
    std::snprintf(text, sizeof text, ".kz%016llx.tmp", static_cast<unsigned long long>(random));
    ScopedFile file(::openat(directory_fd, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.IsValid()) {
      *temporary = text;
      return file;
    }
    if (errno != EEXIST) return file;
  }
  errno = EEXIST;
  return ScopedFile();
}

// The pending file whose descriptor is handle, or pending.end().
auto FindPending(Root& root, NativeHandle handle) {
  auto found = root.pending.begin();
  while (found != root.pending.end() && (*found)->file.Get() != handle) ++found;
  return found;
}

// What stopped the walk at levels[stop], seen from the level before it:
// state->blocked_by and blocked_kind, when it is anything.
void NoteBlocked(Root& root, const std::vector<std::string>& levels, std::size_t stop, RootPathState* state) {
  std::size_t before = 0;
  std::string key;
  OsError error = 0;
  const ScopedFile parent = OpenDirectoryLevels(root, levels, stop, false, &before, &key, &error);
  if (!parent.IsValid()) return;
  const NodeKind kind = KindAt(Descriptor(parent), Spelled(root, Descriptor(parent), key, levels[stop]), nullptr);
  if (kind == NodeKind::kMissing) return;
  for (std::size_t i = 0; i <= stop; ++i) state->blocked_by += (i == 0 ? "" : "/") + levels[i];
  state->blocked_kind = kind;
}

}  // namespace

}  // namespace platform::posix

namespace platform::host {

using namespace posix;

ExtractionRoot::ExtractionRoot(const std::string& directory, ExistingNames existing)
    : state_(new ExtractionRootState) {
  state_->existing = existing;
  state_->directory.Reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!state_->directory.IsValid()) state_->error = static_cast<OsError>(errno);
}

// A file still open goes with its temporary name (PendingFile), and the
// root's descriptor after it.
ExtractionRoot::~ExtractionRoot() = default;

OsError ExtractionRoot::error() const { return state_->error; }

NativeHandle ExtractionRoot::CreateFileForWrite(const char16_t* relative, OsError* error) {
  Root& root = *state_;
  std::vector<std::string> levels;
  if (!root.directory.IsValid() || LevelsOf(relative, &levels) != Beneath::kYes) {
    SetError(error, EPERM);
    return kInvalidFile;
  }
  // The directory itself takes no file.
  if (levels.empty()) {
    SetError(error, EISDIR);
    return kInvalidFile;
  }
  std::size_t stop = 0;
  std::string key;
  OsError failure = 0;
  auto file = std::make_unique<PendingFile>();
  file->directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &key, &failure);
  if (!file->directory.IsValid()) {
    SetError(error, failure);
    return kInvalidFile;
  }
  file->file = CreateTemporary(Descriptor(file->directory), &file->temporary);
  struct stat st;
  if (!file->file.IsValid() || ::fstat(Descriptor(file->file), &st) != 0) {
    SetError(error, static_cast<OsError>(errno));
    return kInvalidFile;
  }
  file->name = posix::Spelled(root, Descriptor(file->directory), key, levels.back());
  file->directory_key = key;
  file->device = st.st_dev;
  file->inode = st.st_ino;
  root.pending.push_back(std::move(file));
  return root.pending.back()->file.Get();
}

bool ExtractionRoot::CloseWrittenFile(NativeHandle handle, bool keep) {
  Root& root = *state_;
  const auto found = FindPending(root, handle);
  if (found == root.pending.end()) return false;
  const std::unique_ptr<PendingFile> file = std::move(*found);
  root.pending.erase(found);
  // A close that fails may have lost written data (a network file system
  // reports it only here).
  const bool closed = ::close(static_cast<int>(file->file.Take())) == 0;
  const bool committed = keep && closed && Commit(root, *file);
  if (committed) {
    root.written.emplace_back(file->device, file->inode);
    NoteMade(root, Descriptor(file->directory), file->directory_key, file->name);
    file->temporary.clear();
  }
  return committed;
}

bool ExtractionRoot::MakeDirectories(const char16_t* relative) {
  Root& root = *state_;
  std::vector<std::string> levels;
  if (!root.directory.IsValid() || LevelsOf(relative, &levels) != Beneath::kYes) return false;
  std::size_t stop = 0;
  std::string key;
  OsError error = 0;
  return OpenDirectoryLevels(root, levels, levels.size(), true, &stop, &key, &error).IsValid();
}

bool ExtractionRoot::RemoveWrittenFile(const std::string& relative) {
  Root& root = *state_;
  std::vector<std::string> levels;
  if (!root.directory.IsValid() || SplitLevels(relative, 0, &levels) != Beneath::kYes || levels.empty()) return false;
  std::size_t stop = 0;
  std::string key;
  OsError error = 0;
  const ScopedFile directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &key, &error);
  if (!directory.IsValid()) return false;
  const int fd = Descriptor(directory);
  const std::string name = posix::Spelled(root, fd, key, levels.back());
  return WrittenByRoot(root, fd, name) && ::unlinkat(fd, name.c_str(), 0) == 0;
}

std::string ExtractionRoot::Spelled(const std::string& relative) {
  Root& root = *state_;
  if (!root.directory.IsValid()) return relative;
  ScopedFile directory(::fcntl(Descriptor(root.directory), F_DUPFD_CLOEXEC, 0));
  std::string key;
  std::string spelled;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    const std::string level = relative.substr(at, end - at);
    if (level == "..") directory.Reset();
    if (directory.IsValid() && !level.empty() && level != "." && level != "..") {
      const std::string name = posix::Spelled(root, Descriptor(directory), key, level);
      spelled += name;
      if (end < relative.size()) {
        directory = OpenLevel(Descriptor(directory), name);
        key = KeyBeneath(key, name);
      }
    } else {
      spelled += level;
    }
    if (end < relative.size()) spelled += '/';
    at = end + 1;
  }
  return spelled;
}

void ExtractionRoot::RemoveMadeDirectories() {
  Root& root = *state_;
  if (!root.directory.IsValid()) return;
  // The deepest first: a directory is made after the one that holds it.
  // Each is reached level by level as the operations reach it and removed
  // only while its name holds the very directory the root made; one that
  // is not empty stays.
  for (auto it = root.directories_made.rbegin(); it != root.directories_made.rend(); ++it) {
    std::vector<std::string> levels;
    if (SplitLevels(it->path, 0, &levels) != Beneath::kYes || levels.empty()) continue;
    std::size_t stop = 0;
    std::string key;
    OsError error = 0;
    const ScopedFile directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &key, &error);
    if (!directory.IsValid()) continue;
    struct stat st;
    const char* name = levels.back().c_str();
    if (::fstatat(Descriptor(directory), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == it->device &&
        st.st_ino == it->inode) {
      ::unlinkat(Descriptor(directory), name, AT_REMOVEDIR);
    }
  }
  root.directories_made.clear();
}

bool ExtractionRoot::Inspect(const std::string& relative, RootPathState* state) {
  Root& root = *state_;
  *state = RootPathState{};
  std::vector<std::string> levels;
  if (!root.directory.IsValid() || SplitLevels(relative, 0, &levels) != Beneath::kYes) return false;
  if (levels.empty()) {
    state->kind = NodeKind::kDirectory;
    return true;
  }
  std::size_t stop = 0;
  std::string key;
  OsError error = 0;
  const ScopedFile directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &key, &error);
  if (!directory.IsValid()) {
    NoteBlocked(root, levels, stop, state);
    return true;
  }
  state->kind = KindAt(Descriptor(directory), posix::Spelled(root, Descriptor(directory), key, levels.back()),
                       &state->size_bytes);
  return true;
}

}  // namespace platform::host
