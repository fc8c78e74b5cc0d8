#include "platform/host/extraction_root.h"

#include <windows.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/host/text.h"
#include "platform/win32/host_nt.h"

namespace platform::win32 {

using host::ExistingNames;
using host::NodeKind;
using host::RootPathState;

namespace {

constexpr ACCESS_MASK kLevelAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// Reading and writing in the level are shared; renaming or deleting the
// level itself is not while the root holds it.
constexpr ULONG kLevelShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG kAnyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file of the root, open for writing under its temporary name, marked
// for deletion until it takes its own: one that never did goes when its
// handle is closed.
struct PendingFile {
  ScopedFile file;
  HANDLE directory = INVALID_HANDLE_VALUE;  // held in Root::levels, or the root
  std::wstring name;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

}  // namespace

}  // namespace platform::win32

namespace platform::host {

// Released in the reverse order of its members: the pending files first,
// then the levels, then the root.
struct ExtractionRootState {
  ScopedFile directory;  // the root's own, held for its life
  ExistingNames existing = ExistingNames::kKeep;
  OsError error = 0;  // of the open
  // Every level opened beneath the root, by its levels joined with "\" and
  // folded (Join).
  std::map<std::wstring, ScopedFile> levels;
  // The files this root wrote, by volume and file index: only these may be
  // replaced under kKeep or removed.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> written;
  std::vector<win32::PendingFile> pending;
  // The directories the root created, for RemoveMadeDirectories, in the
  // order it made them, by the directory that holds each (held in levels,
  // or the root), its name and its key in levels.
  struct Made {
    HANDLE directory = INVALID_HANDLE_VALUE;
    std::wstring name;
    std::wstring key;
    std::uint64_t index = 0;
  };
  std::vector<Made> directories_made;
};

}  // namespace platform::host

namespace platform::win32 {

namespace {

using Root = host::ExtractionRootState;

enum class Beneath { kYes, kInvalid };

// Splits text from offset start into levels, empty ones dropped.
Beneath SplitLevels(const std::wstring& text, std::size_t start, std::vector<std::wstring>* levels) {
  levels->clear();
  std::size_t at = start;
  while (at < text.size()) {
    std::size_t end = at;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    if (end > at) {
      std::wstring level = text.substr(at, end - at);
      if (level == L"." || level == L"..") return Beneath::kInvalid;
      levels->push_back(std::move(level));
    }
    at = end + 1;
  }
  return Beneath::kYes;
}

// The levels of a relative path the walk formed.
Beneath LevelsOf(const char16_t* relative, std::vector<std::wstring>* levels) {
  std::wstring text;
  for (const char16_t* p = relative; *p != u'\0'; ++p) text.push_back(static_cast<wchar_t>(*p));
  return SplitLevels(text, 0, levels);
}

// The key in Root::levels of the first count levels: joined with "\" and
// folded as Windows compares names, so that a level spelled in two letter
// cases is held once (a second handle, which shares no deletion, would keep
// the level from being removed).
std::wstring Join(const std::vector<std::wstring>& levels, std::size_t count) {
  std::wstring key;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) key += L'\\';
    for (const wchar_t unit : levels[i]) {
      key += static_cast<wchar_t>(host::FoldedAsWindows(static_cast<char16_t>(unit)));
    }
  }
  return key;
}

NodeKind KindOfEntry(const EntryFacts& entry) {
  if (!entry.found) return NodeKind::kMissing;
  if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return NodeKind::kLink;
  if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return NodeKind::kDirectory;
  return NodeKind::kFile;
}

NodeKind KindAt(HANDLE directory, const std::wstring& name, std::uint64_t* size_bytes) {
  EntryFacts entry;
  DWORD error = 0;
  if (!FindEntry(directory, name, &entry, &error)) return NodeKind::kMissing;
  const NodeKind kind = KindOfEntry(entry);
  if (kind == NodeKind::kFile && size_bytes != nullptr) *size_bytes = entry.size_bytes;
  return kind;
}

// Opens one level in directory as a directory that is no reparse point;
// with create, a missing one is made. An empty owner with *error. *made
// tells whether this call created it.
ScopedFile OpenLevel(HANDLE directory, const std::wstring& name, bool create, DWORD* error, bool* made) {
  const ULONG options = kNtDirectoryFile | kNtOpenReparsePoint | kNtBackupIntent;
  *made = false;
  ScopedFile level = OwnFile(OpenRelative(directory, name, kLevelAccess, kLevelShare, kNtOpen, options, error));
  if (!level.IsValid() && create && (*error == ERROR_FILE_NOT_FOUND)) {
    level = OwnFile(OpenRelative(directory, name, kLevelAccess, kLevelShare, kNtCreate, options, error));
    *made = level.IsValid();
    // Made by someone else meanwhile: opening it judges what it is.
    if (!level.IsValid() && (*error == ERROR_ALREADY_EXISTS || *error == ERROR_FILE_EXISTS)) {
      level = OwnFile(OpenRelative(directory, name, kLevelAccess, kLevelShare, kNtOpen, options, error));
    }
  }
  if (!level.IsValid()) return level;
  HandleFacts facts;
  if (!FactsOf(AsHandle(level.Get()), &facts, error)) return ScopedFile();
  const EntryMatch match = MatchEntry(directory, name, facts);
  if (match != EntryMatch::kSame || (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = match == EntryMatch::kLink ? ERROR_CANT_RESOLVE_FILENAME
             : match == EntryMatch::kChanged ? ERROR_FILE_INVALID
                                             : ERROR_DIRECTORY;
    return ScopedFile();
  }
  return level;
}

// The directory that the first count levels name, opened one level at a
// time from the root and held until the root is released. Returns the
// handle (owned by the root), or INVALID_HANDLE_VALUE with *stop set to the
// level that could not be opened.
HANDLE OpenDirectoryLevels(Root& root, const std::vector<std::wstring>& levels, std::size_t count, bool create,
                           std::size_t* stop, DWORD* error) {
  HANDLE directory = AsHandle(root.directory.Get());
  for (std::size_t i = 0; i < count; ++i) {
    const std::wstring key = Join(levels, i + 1);
    const auto held = root.levels.find(key);
    if (held != root.levels.end()) {
      directory = AsHandle(held->second.Get());
      continue;
    }
    bool made = false;
    ScopedFile opened = OpenLevel(directory, levels[i], create, error, &made);
    if (!opened.IsValid()) {
      *stop = i;
      return INVALID_HANDLE_VALUE;
    }
    const HANDLE next = AsHandle(opened.Get());
    root.levels.emplace(key, std::move(opened));
    HandleFacts facts;
    if (made && FactsOf(next, &facts, error)) {
      root.directories_made.push_back(Root::Made{directory, levels[i], key, facts.index});
    }
    directory = next;
  }
  return directory;
}

// Opens name in directory, no link followed, as the file it holds.
ScopedFile OpenEntryFile(HANDLE directory, const std::wstring& name, ACCESS_MASK access, HandleFacts* facts) {
  DWORD error = 0;
  ScopedFile file = OwnFile(OpenRelative(directory, name, access | FILE_READ_ATTRIBUTES, kAnyShare, kNtOpen,
                                         kNtNonDirectoryFile | kNtOpenReparsePoint | kNtBackupIntent, &error));
  if (!file.IsValid()) return file;
  if (!FactsOf(AsHandle(file.Get()), facts, &error) || MatchEntry(directory, name, *facts) != EntryMatch::kSame) {
    return ScopedFile();
  }
  return file;
}

bool IsWritten(const Root& root, const HandleFacts& facts) {
  for (const auto& [volume, index] : root.written) {
    if (volume == facts.volume && index == facts.index) return true;
  }
  return false;
}

bool WrittenByRoot(const Root& root, HANDLE directory, const std::wstring& name) {
  HandleFacts facts;
  return OpenEntryFile(directory, name, 0, &facts).IsValid() && IsWritten(root, facts);
}

// Puts the temporary file under its name. kReplace: rename over whatever
// file or link holds the name (a directory there makes it fail). kKeep: a
// name that is taken stays as it is, unless it holds a file this root wrote.
bool Commit(const Root& root, const PendingFile& file) {
  const HANDLE handle = AsHandle(file.file.Get());
  DWORD error = 0;
  if (!SetDeleteDisposition(handle, false, &error)) return false;
  bool renamed = false;
  if (root.existing == ExistingNames::kReplace) {
    renamed = RenameInto(handle, file.directory, file.name, true, &error);
  } else {
    renamed = RenameInto(handle, file.directory, file.name, false, &error) ||
              ((error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) &&
               WrittenByRoot(root, file.directory, file.name) &&
               RenameInto(handle, file.directory, file.name, true, &error));
  }
  if (!renamed) SetDeleteDisposition(handle, true, &error);
  return renamed;
}

// A fresh file in directory under a name that cannot stand for anything
// there already (FILE_CREATE), marked for deletion at once.
ScopedFile CreateTemporary(HANDLE directory, DWORD* error) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::wstring name = L".kz" + RandomHex() + L".tmp";
    ScopedFile file = OwnFile(OpenRelative(directory, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ, kNtCreate, kNtNonDirectoryFile, error));
    if (!file.IsValid()) {
      if (*error == ERROR_ALREADY_EXISTS || *error == ERROR_FILE_EXISTS) continue;
      return file;
    }
    if (!SetDeleteDisposition(AsHandle(file.Get()), true, error)) return ScopedFile();
    return file;
  }
  *error = ERROR_FILE_EXISTS;
  return ScopedFile();
}

PendingFile* FindPending(Root& root, NativeHandle handle) {
  for (PendingFile& file : root.pending) {
    if (file.file.Get() == handle) return &file;
  }
  return nullptr;
}

}  // namespace

}  // namespace platform::win32

namespace platform::host {

using namespace win32;

ExtractionRoot::ExtractionRoot(const std::string& directory, ExistingNames existing)
    : state_(new ExtractionRootState) {
  state_->existing = existing;
  DWORD error = 0;
  std::wstring wide;
  std::wstring opened;
  if (!WideFromUtf8(directory, &wide)) {
    state_->error = ERROR_NO_UNICODE_TRANSLATION;
    return;
  }
  if (!WidePath(directory, &opened, &error)) {
    state_->error = error;
    return;
  }
  // The root as the user named it: a link there is followed.
  ScopedFile root = OwnFile(::CreateFileW(opened.c_str(), kLevelAccess, kLevelShare, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root.IsValid()) {
    state_->error = ::GetLastError();
    return;
  }
  HandleFacts facts;
  if (!FactsOf(AsHandle(root.Get()), &facts, &error) || (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    state_->error = error != 0 ? error : ERROR_DIRECTORY;
    return;
  }
  state_->directory = std::move(root);
}

// A file still open was never renamed: closing its handle deletes it.
ExtractionRoot::~ExtractionRoot() = default;

OsError ExtractionRoot::error() const { return state_->error; }

NativeHandle ExtractionRoot::CreateFileForWrite(const char16_t* relative, OsError* error) {
  Root& root = *state_;
  std::vector<std::wstring> levels;
  // The root itself takes no file.
  if (!root.directory.IsValid() || LevelsOf(relative, &levels) != Beneath::kYes || levels.empty()) {
    SetError(error, ERROR_ACCESS_DENIED);
    return kInvalidFile;
  }
  std::size_t stop = 0;
  DWORD failure = 0;
  HANDLE directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &failure);
  if (directory == INVALID_HANDLE_VALUE) {
    SetError(error, failure);
    return kInvalidFile;
  }
  PendingFile file;
  file.file = CreateTemporary(directory, &failure);
  HandleFacts facts;
  if (!file.file.IsValid() || !FactsOf(AsHandle(file.file.Get()), &facts, &failure)) {
    SetError(error, failure);
    return kInvalidFile;
  }
  file.directory = directory;
  // The name as the directory holds it already, in whatever case: the
  // rename then keeps that spelling, as the launcher's CREATE_ALWAYS does.
  EntryFacts existing;
  file.name = FindEntry(directory, levels.back(), &existing, &failure) && existing.found ? existing.name
                                                                                        : levels.back();
  file.volume = facts.volume;
  file.index = facts.index;
  const NativeHandle handle = file.file.Get();
  root.pending.push_back(std::move(file));
  return handle;
}

bool ExtractionRoot::CloseWrittenFile(NativeHandle handle, bool keep) {
  Root& root = *state_;
  PendingFile* found = FindPending(root, handle);
  if (found == nullptr) return false;
  const PendingFile file = std::move(*found);
  root.pending.erase(root.pending.begin() + (found - root.pending.data()));
  // Renamed while open, then closed; one not kept is still marked for
  // deletion and goes with its handle.
  const bool committed = keep && Commit(root, file);
  if (committed) root.written.emplace_back(file.volume, file.index);
  return committed;
}

bool ExtractionRoot::MakeDirectories(const char16_t* relative) {
  Root& root = *state_;
  std::vector<std::wstring> levels;
  if (!root.directory.IsValid() || LevelsOf(relative, &levels) != Beneath::kYes) return false;
  std::size_t stop = 0;
  DWORD error = 0;
  return OpenDirectoryLevels(root, levels, levels.size(), true, &stop, &error) != INVALID_HANDLE_VALUE;
}

bool ExtractionRoot::RemoveWrittenFile(const std::string& relative) {
  Root& root = *state_;
  std::wstring wide;
  std::vector<std::wstring> levels;
  if (!root.directory.IsValid() || !WideFromUtf8(relative, &wide) || SplitLevels(wide, 0, &levels) != Beneath::kYes ||
      levels.empty()) {
    return false;
  }
  std::size_t stop = 0;
  DWORD error = 0;
  HANDLE directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &error);
  if (directory == INVALID_HANDLE_VALUE) return false;
  HandleFacts facts;
  const ScopedFile file = OpenEntryFile(directory, levels.back(), DELETE, &facts);
  return file.IsValid() && IsWritten(root, facts) && SetDeleteDisposition(AsHandle(file.Get()), true, &error);
}

std::string ExtractionRoot::Spelled(const std::string& relative) {
  Root& root = *state_;
  std::wstring wide;
  if (!root.directory.IsValid() || !WideFromUtf8(relative, &wide)) return relative;
  HANDLE directory = AsHandle(root.directory.Get());
  std::vector<std::wstring> reached;
  std::wstring spelled;
  std::size_t at = 0;
  while (at <= wide.size()) {
    std::size_t end = wide.find(L'/', at);
    if (end == std::wstring::npos) end = wide.size();
    const std::wstring level = wide.substr(at, end - at);
    if (level == L"..") directory = INVALID_HANDLE_VALUE;
    if (directory != INVALID_HANDLE_VALUE && !level.empty() && level != L"." && level != L"..") {
      EntryFacts entry;
      DWORD error = 0;
      const bool found = FindEntry(directory, level, &entry, &error) && entry.found;
      spelled += found ? entry.name : level;
      reached.push_back(level);
      if (end < wide.size()) {
        std::size_t stop = 0;
        directory = found ? OpenDirectoryLevels(root, reached, reached.size(), false, &stop, &error)
                          : INVALID_HANDLE_VALUE;
      }
    } else {
      spelled += level;
    }
    if (end < wide.size()) spelled += L'/';
    at = end + 1;
  }
  return Utf8FromWide(spelled.data(), spelled.size());
}

void ExtractionRoot::RemoveMadeDirectories() {
  Root& root = *state_;
  if (!root.directory.IsValid()) return;
  // The deepest first, each after the root's own handle on it is closed (it
  // shares no deletion), through a handle opened relative to the directory
  // that holds it, never entering a reparse point, and only while the name
  // holds the very directory the root made; one that is not empty stays.
  for (auto it = root.directories_made.rbegin(); it != root.directories_made.rend(); ++it) {
    root.levels.erase(it->key);
    DWORD error = 0;
    const ScopedFile entry = OwnFile(OpenRelative(it->directory, it->name, DELETE | FILE_READ_ATTRIBUTES, kAnyShare,
                                                  kNtOpen, kNtDirectoryFile | kNtOpenReparsePoint | kNtBackupIntent,
                                                  &error));
    if (!entry.IsValid()) continue;
    HandleFacts facts;
    if (FactsOf(AsHandle(entry.Get()), &facts, &error) && facts.index == it->index &&
        (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      SetDeleteDisposition(AsHandle(entry.Get()), true, &error);
    }
  }
  root.directories_made.clear();
}

bool ExtractionRoot::Inspect(const std::string& relative, RootPathState* state) {
  Root& root = *state_;
  *state = RootPathState{};
  std::wstring wide;
  std::vector<std::wstring> levels;
  if (!root.directory.IsValid() || !WideFromUtf8(relative, &wide) || SplitLevels(wide, 0, &levels) != Beneath::kYes) {
    return false;
  }
  if (levels.empty()) {
    state->kind = NodeKind::kDirectory;
    return true;
  }
  std::size_t stop = 0;
  DWORD error = 0;
  HANDLE directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &error);
  if (directory == INVALID_HANDLE_VALUE) {
    // What stopped the walk, seen from the level before it, which is held.
    std::size_t before = 0;
    HANDLE parent = OpenDirectoryLevels(root, levels, stop, false, &before, &error);
    const NodeKind kind = parent == INVALID_HANDLE_VALUE ? NodeKind::kMissing : KindAt(parent, levels[stop], nullptr);
    if (kind != NodeKind::kMissing) {
      // A level that opens as no directory and lists as one changed
      // between the two looks: it blocks as something that is no directory.
      for (std::size_t i = 0; i <= stop; ++i) {
        state->blocked_by += (i == 0 ? "" : "/") + Utf8FromWide(levels[i].data(), levels[i].size());
      }
      state->blocked_kind = kind == NodeKind::kDirectory ? NodeKind::kOther : kind;
    }
    return true;
  }
  state->kind = KindAt(directory, levels.back(), &state->size_bytes);
  return true;
}

}  // namespace platform::host
