#include "platform/host/extraction_root.h"

#include <windows.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/file.h"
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
// for deletion until it takes its own.
struct PendingFile {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE directory = INVALID_HANDLE_VALUE;  // held in Root::levels
  std::wstring name;
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

}  // namespace

}  // namespace platform::win32

namespace platform::host {

struct ExtractionRootState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ExistingNames existing = ExistingNames::kKeep;
  int error = 0;  // of the open
  // Every level opened beneath the root, by its levels joined with "\".
  std::map<std::wstring, HANDLE> levels;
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

std::wstring Join(const std::vector<std::wstring>& levels, std::size_t count) {
  std::wstring key;
  for (std::size_t i = 0; i < count; ++i) key += (i == 0 ? L"" : L"\\") + levels[i];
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
// with create, a missing one is made. INVALID_HANDLE_VALUE with *error.
// *made tells whether this call created it.
HANDLE OpenLevel(HANDLE directory, const std::wstring& name, bool create, DWORD* error, bool* made) {
  const ULONG options = kNtDirectoryFile | kNtOpenReparsePoint | kNtBackupIntent;
  *made = false;
  HANDLE level = OpenRelative(directory, name, kLevelAccess, kLevelShare, kNtOpen, options, error);
  if (level == INVALID_HANDLE_VALUE && create && (*error == ERROR_FILE_NOT_FOUND)) {
    level = OpenRelative(directory, name, kLevelAccess, kLevelShare, kNtCreate, options, error);
    *made = level != INVALID_HANDLE_VALUE;
    // Made by someone else meanwhile: opening it judges what it is.
    if (level == INVALID_HANDLE_VALUE && (*error == ERROR_ALREADY_EXISTS || *error == ERROR_FILE_EXISTS)) {
      level = OpenRelative(directory, name, kLevelAccess, kLevelShare, kNtOpen, options, error);
    }
  }
  if (level == INVALID_HANDLE_VALUE) return level;
  HandleFacts facts;
  if (!FactsOf(level, &facts, error)) {
    ::CloseHandle(level);
    return INVALID_HANDLE_VALUE;
  }
  const EntryMatch match = MatchEntry(directory, name, facts);
  if (match != EntryMatch::kSame || (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(level);
    *error = match == EntryMatch::kLink ? ERROR_CANT_RESOLVE_FILENAME
             : match == EntryMatch::kChanged ? ERROR_FILE_INVALID
                                             : ERROR_DIRECTORY;
    return INVALID_HANDLE_VALUE;
  }
  return level;
}

// The directory that the first count levels name, opened one level at a
// time from the root and held until the root is released. Returns the
// handle (owned by the root), or INVALID_HANDLE_VALUE with *stop set to the
// level that could not be opened.
HANDLE OpenDirectoryLevels(Root& root, const std::vector<std::wstring>& levels, std::size_t count, bool create,
                           std::size_t* stop, DWORD* error) {
  HANDLE directory = root.handle;
  for (std::size_t i = 0; i < count; ++i) {
    const std::wstring key = Join(levels, i + 1);
    const auto held = root.levels.find(key);
    if (held != root.levels.end()) {
      directory = held->second;
      continue;
    }
    bool made = false;
    HANDLE next = OpenLevel(directory, levels[i], create, error, &made);
    if (next == INVALID_HANDLE_VALUE) {
      *stop = i;
      return INVALID_HANDLE_VALUE;
    }
    root.levels.emplace(key, next);
    HandleFacts facts;
    if (made && FactsOf(next, &facts, error)) {
      root.directories_made.push_back(Root::Made{directory, levels[i], key, facts.index});
    }
    directory = next;
  }
  return directory;
}

// Opens name in directory, no link followed, as the file it holds.
HANDLE OpenEntryFile(HANDLE directory, const std::wstring& name, ACCESS_MASK access, HandleFacts* facts) {
  DWORD error = 0;
  HANDLE file = OpenRelative(directory, name, access | FILE_READ_ATTRIBUTES, kAnyShare, kNtOpen,
                             kNtNonDirectoryFile | kNtOpenReparsePoint | kNtBackupIntent, &error);
  if (file == INVALID_HANDLE_VALUE) return file;
  if (!FactsOf(file, facts, &error) || MatchEntry(directory, name, *facts) != EntryMatch::kSame) {
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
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
  HANDLE file = OpenEntryFile(directory, name, 0, &facts);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return IsWritten(root, facts);
}

// Puts the temporary file under its name. kReplace: rename over whatever
// file or link holds the name (a directory there makes it fail). kKeep: a
// name that is taken stays as it is, unless it holds a file this root wrote.
bool Commit(const Root& root, const PendingFile& file) {
  DWORD error = 0;
  if (!SetDeleteDisposition(file.handle, false, &error)) return false;
  bool renamed = false;
  if (root.existing == ExistingNames::kReplace) {
    renamed = RenameInto(file.handle, file.directory, file.name, true, &error);
  } else {
    renamed = RenameInto(file.handle, file.directory, file.name, false, &error) ||
              ((error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) &&
               WrittenByRoot(root, file.directory, file.name) &&
               RenameInto(file.handle, file.directory, file.name, true, &error));
  }
  if (!renamed) SetDeleteDisposition(file.handle, true, &error);
  return renamed;
}

// A fresh file in directory under a name that cannot stand for anything
// there already (FILE_CREATE), marked for deletion at once.
HANDLE CreateTemporary(HANDLE directory, DWORD* error) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::wstring name = L".kz" + RandomHex() + L".tmp";
    HANDLE file = OpenRelative(directory, name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                               kNtCreate, kNtNonDirectoryFile, error);
    if (file == INVALID_HANDLE_VALUE) {
      if (*error == ERROR_ALREADY_EXISTS || *error == ERROR_FILE_EXISTS) continue;
      return file;
    }
    if (!SetDeleteDisposition(file, true, error)) {
      ::CloseHandle(file);
      return INVALID_HANDLE_VALUE;
    }
    return file;
  }
  *error = ERROR_FILE_EXISTS;
  return INVALID_HANDLE_VALUE;
}

PendingFile* FindPending(Root& root, NativeHandle handle) {
  for (PendingFile& file : root.pending) {
    if (reinterpret_cast<NativeHandle>(file.handle) == handle) return &file;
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
    state_->error = static_cast<int>(error);
    return;
  }
  // The root as the user named it: a link there is followed.
  HANDLE handle = ::CreateFileW(opened.c_str(), kLevelAccess, kLevelShare, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    state_->error = static_cast<int>(::GetLastError());
    return;
  }
  HandleFacts facts;
  if (!FactsOf(handle, &facts, &error) || (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    ::CloseHandle(handle);
    state_->error = static_cast<int>(error != 0 ? error : ERROR_DIRECTORY);
    return;
  }
  state_->handle = handle;
}

ExtractionRoot::~ExtractionRoot() {
  // A file still open was never renamed: closing its handle deletes it.
  for (PendingFile& file : state_->pending) ::CloseHandle(file.handle);
  for (auto& [key, level] : state_->levels) ::CloseHandle(level);
  if (state_->handle != INVALID_HANDLE_VALUE) ::CloseHandle(state_->handle);
}

int ExtractionRoot::error() const { return state_->error; }

NativeHandle ExtractionRoot::CreateFileForWrite(const char16_t* relative, OsError* error) {
  Root& root = *state_;
  std::vector<std::wstring> levels;
  // The root itself takes no file.
  if (root.handle == INVALID_HANDLE_VALUE || LevelsOf(relative, &levels) != Beneath::kYes || levels.empty()) {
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
  file.handle = CreateTemporary(directory, &failure);
  HandleFacts facts;
  if (file.handle == INVALID_HANDLE_VALUE || !FactsOf(file.handle, &facts, &failure)) {
    if (file.handle != INVALID_HANDLE_VALUE) ::CloseHandle(file.handle);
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
  root.pending.push_back(file);
  return reinterpret_cast<NativeHandle>(file.handle);
}

bool ExtractionRoot::CloseWrittenFile(NativeHandle handle, bool keep) {
  Root& root = *state_;
  PendingFile* found = FindPending(root, handle);
  if (found == nullptr) return false;
  const PendingFile file = *found;
  root.pending.erase(root.pending.begin() + (found - root.pending.data()));
  // Renamed while open, then closed; one not kept is still marked for
  // deletion and goes with its handle.
  const bool committed = keep && Commit(root, file);
  if (committed) root.written.emplace_back(file.volume, file.index);
  ::CloseHandle(file.handle);
  return committed;
}

bool ExtractionRoot::MakeDirectories(const char16_t* relative) {
  Root& root = *state_;
  std::vector<std::wstring> levels;
  if (root.handle == INVALID_HANDLE_VALUE || LevelsOf(relative, &levels) != Beneath::kYes) return false;
  std::size_t stop = 0;
  DWORD error = 0;
  return OpenDirectoryLevels(root, levels, levels.size(), true, &stop, &error) != INVALID_HANDLE_VALUE;
}

bool ExtractionRoot::RemoveWrittenFile(const std::string& relative) {
  Root& root = *state_;
  std::wstring wide;
  std::vector<std::wstring> levels;
  if (root.handle == INVALID_HANDLE_VALUE || !WideFromUtf8(relative, &wide) ||
      SplitLevels(wide, 0, &levels) != Beneath::kYes || levels.empty()) {
    return false;
  }
  std::size_t stop = 0;
  DWORD error = 0;
  HANDLE directory = OpenDirectoryLevels(root, levels, levels.size() - 1, false, &stop, &error);
  if (directory == INVALID_HANDLE_VALUE) return false;
  HandleFacts facts;
  HANDLE file = OpenEntryFile(directory, levels.back(), DELETE, &facts);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool removed = IsWritten(root, facts) && SetDeleteDisposition(file, true, &error);
  ::CloseHandle(file);
  return removed;
}

std::string ExtractionRoot::Spelled(const std::string& relative) {
  Root& root = *state_;
  std::wstring wide;
  if (root.handle == INVALID_HANDLE_VALUE || !WideFromUtf8(relative, &wide)) return relative;
  HANDLE directory = root.handle;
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
  if (root.handle == INVALID_HANDLE_VALUE) return;
  // The deepest first, each after the root's own handle on it is closed (it
  // shares no deletion), through a handle opened relative to the directory
  // that holds it, never entering a reparse point, and only while the name
  // holds the very directory the root made; one that is not empty stays.
  for (auto it = root.directories_made.rbegin(); it != root.directories_made.rend(); ++it) {
    const auto held = root.levels.find(it->key);
    if (held != root.levels.end()) {
      ::CloseHandle(held->second);
      root.levels.erase(held);
    }
    DWORD error = 0;
    HANDLE entry = OpenRelative(it->directory, it->name, DELETE | FILE_READ_ATTRIBUTES, kAnyShare, kNtOpen,
                                kNtDirectoryFile | kNtOpenReparsePoint | kNtBackupIntent, &error);
    if (entry == INVALID_HANDLE_VALUE) continue;
    HandleFacts facts;
    if (FactsOf(entry, &facts, &error) && facts.index == it->index &&
        (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      SetDeleteDisposition(entry, true, &error);
    }
    ::CloseHandle(entry);
  }
  root.directories_made.clear();
}

bool ExtractionRoot::Inspect(const std::string& relative, RootPathState* state) {
  Root& root = *state_;
  *state = RootPathState{};
  std::wstring wide;
  std::vector<std::wstring> levels;
  if (root.handle == INVALID_HANDLE_VALUE || !WideFromUtf8(relative, &wide) ||
      SplitLevels(wide, 0, &levels) != Beneath::kYes) {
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
