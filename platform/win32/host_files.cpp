// The host tool's file operations on Windows (platform/host/files.h).
//
// Inputs are opened with FILE_FLAG_OPEN_REPARSE_POINT (NtCreateFile's
// FILE_OPEN_REPARSE_POINT relative to a directory handle) unless links are
// followed, and judged by the open handle: a reparse point is kLink, a
// directory kDirectory, a disk file kRegular, anything else kOther. They
// share reading and writing, so that a file open elsewhere can still be
// packed, but not deletion, so that no file can be renamed away or replaced
// while it is held. Wine opens the target of a Unix link whatever the flags
// say; the directory's own entry is asked then (host_nt.h MatchEntry).
//
// OutputFile writes a temporary beside the target that is marked for
// deletion at once, so that nothing is left whatever ends the process;
// Commit clears the mark and renames the file by handle over the target's
// name, relative to a handle on the target's directory, so that a link
// there is replaced and not followed. A console Ctrl-C or Ctrl-Break while
// it is open writes the interrupted message and ends the process with
// STATUS_CONTROL_C_EXIT (host_nt.h); the file goes with the process.
#include "platform/host/files.h"

#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/win32/host_input.h"
#include "platform/win32/host_nt.h"

namespace platform::host {

using win32::EntryMatch;
using win32::HandleFacts;

namespace {

using win32::AsHandle;
using win32::OwnFile;

constexpr DWORD kInputShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

FileIdentity IdentityOfFacts(const HandleFacts& facts) {
  FileIdentity id;
  id.device = facts.volume;
  id.inode = facts.index;
  id.size_bytes = facts.size_bytes;
  id.modified_ns = facts.last_write * 100;
  id.changed_ns = facts.change * 100;
  return id;
}

// Judges an open handle; directory and name, when given, are where it was
// opened from without following a link.
Input Judge(ScopedFile handle, HANDLE directory, const std::wstring& name, bool follow_links) {
  Input input;
  HandleFacts facts;
  DWORD error = 0;
  if (!win32::FactsOf(AsHandle(handle.Get()), &facts, &error)) {
    input.error = error;
    return input;
  }
  if (!follow_links) {
    const EntryMatch match = directory != nullptr ? win32::MatchEntry(directory, name, facts)
                             : (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryMatch::kLink
                                                                                     : EntryMatch::kSame;
    if (match != EntryMatch::kSame) {
      if (match == EntryMatch::kLink) {
        input.kind = InputKind::kLink;
      } else {
        input.error = ERROR_FILE_INVALID;
      }
      return input;
    }
  }
  if (facts.file_type != FILE_TYPE_DISK) {
    input.kind = InputKind::kOther;
    return input;
  }
  input.kind = (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? InputKind::kDirectory : InputKind::kRegular;
  input.handle = std::move(handle);
  input.identity = IdentityOfFacts(facts);
  return input;
}

Input OpenAt(HANDLE directory, const std::wstring& name, bool follow_links, ULONG share = kInputShare) {
  DWORD error = 0;
  const ULONG options = win32::kNtBackupIntent | (follow_links ? 0 : win32::kNtOpenReparsePoint);
  ScopedFile handle =
      OwnFile(win32::OpenRelative(directory, name, GENERIC_READ, share, win32::kNtOpen, options, &error));
  if (!handle.IsValid()) {
    Input input;
    input.error = error;
    // Wine follows a Unix link whatever the flags say, so a link whose
    // target is missing fails to open; its entry shows it. The listing only
    // words the refusal and decides nothing about what is opened.
    win32::EntryFacts entry;
    DWORD ignored = 0;
    if (!follow_links && win32::FindEntry(directory, name, &entry, &ignored) && entry.found &&
        (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      input.kind = InputKind::kLink;
    }
    return input;
  }
  return Judge(std::move(handle), directory, name, follow_links);
}

Input Failed(DWORD error) {
  Input input;
  input.error = error;
  return input;
}

// ---- interrupted output ----------------------------------------------------

// What the interrupt's cleanup needs. It runs on the console handler's
// thread; it takes the lock and never gives it back, so the output is
// neither committed nor changed while the process ends.
win32::CriticalSection output_lock;
char interrupted_message[1024];
std::size_t interrupted_message_bytes = 0;

void OnOutputInterrupt() {
  output_lock.HoldForGood();
  win32::WriteStandardError(interrupted_message, interrupted_message_bytes);
}

// ---- mapped input ----------------------------------------------------------

volatile std::uintptr_t guard_begin = 0;
volatile std::uintptr_t guard_end = 0;
char guard_message[4096];
std::size_t guard_message_bytes = 0;
PVOID guard_handler = nullptr;

LONG CALLBACK OnPageError(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  if (record->ExceptionCode != EXCEPTION_IN_PAGE_ERROR || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const std::uintptr_t address = record->ExceptionInformation[1];
  if (address < guard_begin || address >= guard_end) return EXCEPTION_CONTINUE_SEARCH;
  win32::WriteStandardError(guard_message, guard_message_bytes);
  ::TerminateProcess(::GetCurrentProcess(), 1);
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

}  // namespace platform::host

namespace platform::win32 {

host::Input OpenEntryInput(HANDLE directory, const std::wstring& name, bool follow_links, ULONG share) {
  return host::OpenAt(directory, name, follow_links, share);
}

}  // namespace platform::win32

namespace platform::host {

std::string ErrorText(OsError error) {
  wchar_t* text = nullptr;
  const DWORD units = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words;
  if (units != 0 && text != nullptr) words = win32::Utf8FromWide(text, units);
  if (text != nullptr) ::LocalFree(text);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                            words.back() == '.')) {
    words.pop_back();
  }
  if (words.empty()) words = "error " + std::to_string(static_cast<unsigned long>(error));
  return words;
}

bool IsMissing(OsError error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

OsError NotDirectoryError() { return ERROR_DIRECTORY; }

Input OpenInput(const std::string& path, bool follow_links) {
  std::wstring wide;
  DWORD error = 0;
  if (!win32::WidePath(path, &wide, &error)) return Failed(error);
  std::wstring directory;
  std::wstring name;
  win32::SplitLastLevel(wide, &directory, &name);
  if (follow_links || name.empty() || name == L"." || name == L"..") {
    // The path as a whole: a drive's root, or levels the caller names.
    ScopedFile handle = OwnFile(::CreateFileW(wide.c_str(), GENERIC_READ, kInputShare, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS |
                                                  (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                              nullptr));
    if (!handle.IsValid()) return Failed(::GetLastError());
    return Judge(std::move(handle), nullptr, std::wstring(), follow_links);
  }
  // The levels before the last are the caller's own path; the last one is
  // opened relative to them, so that it is judged as an entry.
  const ScopedFile parent = OwnFile(::CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                                  kInputShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                  nullptr));
  if (!parent.IsValid()) return Failed(::GetLastError());
  return OpenAt(AsHandle(parent.Get()), name, follow_links);
}

Input OpenInputAt(NativeHandle directory, const std::string& name, bool follow_links) {
  if (name == ".") {
    // The directory itself, on a handle of its own.
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), AsHandle(directory), ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return Failed(::GetLastError());
    }
    return Judge(OwnFile(copy), nullptr, std::wstring(), true);
  }
  std::wstring wide;
  if (!win32::WideFromUtf8(name, &wide)) return Failed(ERROR_NO_UNICODE_TRANSLATION);
  if (!win32::IsPlainName(wide)) return Failed(ERROR_INVALID_NAME);
  return OpenAt(AsHandle(directory), wide, follow_links);
}

bool ListDirectory(NativeHandle directory, std::vector<std::string>* names, OsError* error) {
  // A handle of its own, so that the listing starts at the first entry
  // whatever was read through the caller's handle.
  DWORD failure = 0;
  const ScopedFile own = OwnFile(win32::OpenRelative(AsHandle(directory), L"", FILE_LIST_DIRECTORY,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                     win32::kNtOpen, win32::kNtDirectoryFile | win32::kNtBackupIntent,
                                                     &failure));
  if (!own.IsValid()) {
    *error = failure;
    return false;
  }
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  bool restart = true;
  for (;;) {
    if (!::GetFileInformationByHandleEx(AsHandle(own.Get()),
                                        restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                        buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(buffer[0])))) {
      failure = ::GetLastError();
      break;
    }
    restart = false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names->push_back(win32::Utf8FromWide(name.data(), name.size()));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  if (failure != ERROR_NO_MORE_FILES) {
    *error = failure;
    return false;
  }
  return true;
}

bool IdentityOf(NativeHandle file, FileIdentity* identity) {
  HandleFacts facts;
  DWORD error = 0;
  if (!win32::FactsOf(AsHandle(file), &facts, &error)) return false;
  *identity = IdentityOfFacts(facts);
  return true;
}

bool ReadAt(NativeHandle file, void* buffer, std::size_t size_bytes, std::uint64_t offset,
            std::size_t* read_bytes, OsError* error) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size_bytes) {
    const std::size_t left = size_bytes - done;
    const DWORD want = left < (1u << 30) ? static_cast<DWORD>(left) : (1u << 30);
    OVERLAPPED at = {};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    if (!::ReadFile(AsHandle(file), out + done, want, &got, &at)) {
      const DWORD failure = ::GetLastError();
      if (failure == ERROR_HANDLE_EOF) break;
      *error = failure;
      *read_bytes = done;
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  *read_bytes = done;
  return true;
}

// A write at an offset leaves the file's position where it was, as pwrite
// does; a synchronous handle's WriteFile at an offset moves it.
bool WriteAll(NativeHandle file, const void* data, std::size_t size_bytes, const std::uint64_t* offset,
              OsError* error) {
  const HANDLE handle = AsHandle(file);
  LARGE_INTEGER kept = {};
  if (offset != nullptr) {
    const LARGE_INTEGER zero = {};
    if (!::SetFilePointerEx(handle, zero, &kept, FILE_CURRENT)) {
      *error = ::GetLastError();
      return false;
    }
  }
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint64_t at = offset != nullptr ? *offset : 0;
  bool written = true;
  while (size_bytes > 0) {
    const DWORD chunk = size_bytes < (1u << 30) ? static_cast<DWORD>(size_bytes) : (1u << 30);
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD moved = 0;
    if (!::WriteFile(handle, in, chunk, &moved, offset != nullptr ? &position : nullptr)) {
      *error = ::GetLastError();
      written = false;
      break;
    }
    if (moved == 0) {
      *error = ERROR_WRITE_FAULT;
      written = false;
      break;
    }
    in += moved;
    at += moved;
    size_bytes -= moved;
  }
  if (offset != nullptr) ::SetFilePointerEx(handle, kept, nullptr, FILE_BEGIN);
  return written;
}

OutputFile::~OutputFile() { Discard(); }

// The file is marked for deletion from the start: closing the handle
// removes it.
void OutputFile::Discard() {
  if (file_.IsValid()) {
    DWORD ignored = 0;
    win32::SetDeleteDisposition(AsHandle(file_.Get()), true, &ignored);
    file_.Reset();
  }
  named_.clear();
  directory_.Reset();
  if (handlers_installed_) {
    win32::ScopedLock lock(output_lock);
    win32::RemoveInterruptCleanup(OnOutputInterrupt);
    interrupted_message_bytes = 0;
    handlers_installed_ = false;
  }
}

bool OutputFile::Open(const std::string& target, const std::string& message, OsError* error) {
  Discard();
  target_ = target;
  std::wstring wide;
  DWORD failure = 0;
  if (!win32::WidePath(target, &wide, &failure)) {
    *error = failure;
    return false;
  }
  std::wstring directory;
  std::wstring name;
  win32::SplitLastLevel(wide, &directory, &name);
  if (!win32::IsPlainName(name)) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  // The directory is held (no deletion shared) until Commit, so that the
  // name the file takes is in the directory it was made in.
  directory_ = OwnFile(::CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE,
                                     kInputShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!directory_.IsValid()) {
    *error = ::GetLastError();
    Discard();
    return false;
  }
  {
    win32::ScopedLock lock(output_lock);
    const std::size_t bytes =
        message.size() < sizeof interrupted_message ? message.size() : sizeof interrupted_message - 1;
    std::memcpy(interrupted_message, message.data(), bytes);
    interrupted_message_bytes = bytes;
  }
  win32::AddInterruptCleanup(OnOutputInterrupt);
  handlers_installed_ = true;

  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::wstring temporary = name + L".tmp" + win32::RandomHex();
    ScopedFile file = OwnFile(win32::OpenRelative(AsHandle(directory_.Get()), temporary,
                                                  GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                                  win32::kNtCreate, win32::kNtNonDirectoryFile, &failure));
    if (!file.IsValid()) {
      if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS) continue;
      break;
    }
    if (!win32::SetDeleteDisposition(AsHandle(file.Get()), true, &failure)) break;
    file_ = std::move(file);
    named_ = win32::Utf8FromWide(temporary.data(), temporary.size());
    return true;
  }
  *error = failure;
  Discard();
  return false;
}

bool OutputFile::Write(const void* data, std::size_t size_bytes, OsError* error) {
  return WriteAll(file_.Get(), data, size_bytes, nullptr, error);
}

bool OutputFile::WriteAt(const void* data, std::size_t size_bytes, std::uint64_t offset, OsError* error) {
  return WriteAll(file_.Get(), data, size_bytes, &offset, error);
}

bool OutputFile::Truncate(std::uint64_t size_bytes, OsError* error) {
  const HANDLE handle = AsHandle(file_.Get());
  LARGE_INTEGER kept = {};
  const LARGE_INTEGER zero = {};
  LARGE_INTEGER length = {};
  length.QuadPart = static_cast<LONGLONG>(size_bytes);
  if (!::SetFilePointerEx(handle, zero, &kept, FILE_CURRENT) ||
      !::SetFilePointerEx(handle, length, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) {
    *error = ::GetLastError();
    return false;
  }
  ::SetFilePointerEx(handle, kept, nullptr, FILE_BEGIN);
  return true;
}

bool OutputFile::Commit(OsError* error) {
  if (!file_.IsValid()) {
    *error = ERROR_INVALID_HANDLE;
    return false;
  }
  std::wstring wide;
  std::wstring directory;
  std::wstring name;
  DWORD failure = 0;
  win32::WidePath(target_, &wide, &failure);
  win32::SplitLastLevel(wide, &directory, &name);
  bool committed = false;
  {
    win32::ScopedLock lock(output_lock);
    const HANDLE file = AsHandle(file_.Get());
    committed = ::FlushFileBuffers(file) != FALSE;
    if (!committed) failure = ::GetLastError();
    committed = committed && win32::SetDeleteDisposition(file, false, &failure);
    if (committed && !win32::RenameInto(file, AsHandle(directory_.Get()), name, true, &failure)) {
      DWORD ignored = 0;
      win32::SetDeleteDisposition(file, true, &ignored);
      committed = false;
    }
    if (committed) file_.Reset();
  }
  if (!committed) *error = failure;
  Discard();
  return committed;
}

void GuardMappedInput(const void* base, std::size_t size_bytes, const std::string& message) {
  guard_end = 0;
  const std::size_t bytes = message.size() < sizeof guard_message ? message.size() : sizeof guard_message - 1;
  std::memcpy(guard_message, message.data(), bytes);
  guard_message_bytes = bytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  guard_begin = begin;
  guard_end = begin + size_bytes;
  if (guard_handler == nullptr) guard_handler = ::AddVectoredExceptionHandler(1, OnPageError);
}

void ReleaseMappedInputGuard() {
  guard_end = 0;
  guard_begin = 0;
}

void ReleaseMappedPages(const void* base, std::size_t size_bytes) {
  // On pages that are not locked, VirtualUnlock takes them out of the
  // working set (and reports ERROR_NOT_LOCKED, which is the expected
  // answer here).
  ::VirtualUnlock(const_cast<void*>(base), size_bytes);
}

}  // namespace platform::host
