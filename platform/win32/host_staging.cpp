// The host tool's staging directory and the commands it runs, on Windows
// (platform/host/staging.h).
//
// The directory is made new under GetTempPathW, named
// kzsetup-sign.PID.RANDOM after the process that owns it, with a protected
// DACL that gives full control to the process's user, SYSTEM and
// Administrators only (directory_security.h); what is made inside inherits
// it. It is held open without FILE_SHARE_DELETE while it exists. Its
// subdirectories and files are created new (FILE_CREATE) relative to the
// held handles, and read back without following a reparse point. Remove
// deletes the tree through handles opened relative to their directories,
// never entering a reparse point. Files the tool still holds open are
// deleted with POSIX semantics where the system has them; otherwise their
// names stay until the handles close, and what is left is removed again
// when the process exits. Before it makes one, Create removes each such
// directory there whose PID names no running process (OpenProcess fails
// with ERROR_INVALID_PARAMETER): what a killed pack left; a reparse point
// of that name is left alone.
//
// RunCommand finds words[0] on PATH alone with SearchPathW (".exe" added
// when the name has no extension; a name with a separator or a drive is
// taken as given, or with ".exe" when only that names a file), never in the
// current directory first as CreateProcess's own
// search would, and starts it with a command line whose words are quoted
// for CommandLineToArgvW. Its stdout is the tool's stderr. It runs in a job
// object that kills what is in it when its last handle closes: when the
// command has ended, when it runs past timeout_ms (the job is terminated
// then), and when the tool's process ends however it ends, so nothing it
// started stays behind. A Ctrl-C or Ctrl-Break while it runs terminates the
// job; the tree is removed then, the message written, and the process ends
// with STATUS_CONTROL_C_EXIT (host_nt.h).
#include "platform/host/staging.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/files_tree.h"
#include "platform/win32/directory_security.h"
#include "platform/win32/host_input.h"
#include "platform/win32/host_nt.h"

namespace platform::host {

namespace {

using win32::AsHandle;
using win32::OwnFile;
using win32::ScopedKernelObject;
using win32::ScopedLock;
using win32::kNtBackupIntent;
using win32::kNtCreate;
using win32::kNtDirectoryFile;
using win32::kNtNonDirectoryFile;
using win32::kNtOpen;
using win32::kNtOpenReparsePoint;

constexpr ULONG kAnyShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// FILE_INFO_BY_HANDLE_CLASS's FileDispositionInfoEx (Windows 10), which the
// headers declare only for that version.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Deletes the open entry: the name goes at once with POSIX semantics
// (Windows 10 and later on NTFS), else when its last handle closes.
void MarkDeleted(HANDLE handle) {
  FILE_DISPOSITION_INFO_EX disposition = {};
  disposition.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                      FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
  if (::SetFileInformationByHandle(handle, kFileDispositionInfoEx, &disposition, sizeof disposition)) return;
  DWORD ignored = 0;
  win32::SetDeleteDisposition(handle, true, &ignored);
}

// The names in an open directory, read on a handle of its own.
std::vector<std::pair<std::wstring, DWORD>> Entries(HANDLE directory) {
  std::vector<std::pair<std::wstring, DWORD>> entries;
  DWORD error = 0;
  const ScopedFile own =
      OwnFile(win32::OpenRelative(directory, L"", FILE_LIST_DIRECTORY, kAnyShare, kNtOpen,
                                  kNtDirectoryFile | kNtBackupIntent, &error));
  if (!own.IsValid()) return entries;
  alignas(8) unsigned char buffer[16 * 1024];
  for (bool restart = true;; restart = false) {
    const FILE_INFO_BY_HANDLE_CLASS listing = restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
    if (!::GetFileInformationByHandleEx(AsHandle(own.Get()), listing, buffer, sizeof buffer)) {
      break;
    }
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") entries.emplace_back(std::move(name), entry->FileAttributes);
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  return entries;
}

// How deep a tree the removal enters. The tool's own tree is two levels;
// what a command adds beneath it is removed to this depth.
constexpr int kRemovalDepth = 16;

// Removes everything inside the open directory, relative to it. A
// directory that is no reparse point is entered; anything else, a link to
// a directory included, is deleted as the entry itself.
void RemoveContents(HANDLE directory, int depth) {
  if (depth >= kRemovalDepth) return;
  for (const auto& [name, attributes] : Entries(directory)) {
    DWORD error = 0;
    const bool enter =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    const ScopedFile held = OwnFile(
        win32::OpenRelative(directory, name, DELETE | FILE_READ_ATTRIBUTES | (enter ? kDirectoryAccess : 0), kAnyShare,
                            kNtOpen, kNtOpenReparsePoint | kNtBackupIntent | (enter ? kNtDirectoryFile : 0), &error));
    if (!held.IsValid()) continue;
    const HANDLE entry = AsHandle(held.Get());
    win32::HandleFacts facts;
    if (!win32::FactsOf(entry, &facts, &error)) continue;
    if (enter && (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
        win32::MatchEntry(directory, name, facts) == win32::EntryMatch::kSame) {
      RemoveContents(entry, depth + 1);
      MarkDeleted(entry);
    } else if (!enter || (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Wine opens what a Unix link leads to; deleting through that handle
      // removes the link's own name, and a link to a directory stays.
      if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        MarkDeleted(entry);
      }
    }
  }
}

// ---- the interrupt ---------------------------------------------------------

// What the interrupt's cleanup needs. It runs on the console handler's
// thread (host_nt.h); it takes the lock and never gives it back, since the
// process ends after it.
win32::CriticalSection staged_lock;
HANDLE staged_root = INVALID_HANDLE_VALUE;  // the held root, when one exists
HANDLE running_job = nullptr;
HANDLE running_process = nullptr;
char staged_message[1024];
std::size_t staged_message_bytes = 0;
bool handler_installed = false;

void RemoveTree(HANDLE root) {
  RemoveContents(root, 0);
  MarkDeleted(root);
}

void OnStagingInterrupt() {
  staged_lock.HoldForGood();
  if (running_job != nullptr) ::TerminateJobObject(running_job, 1);
  if (running_process != nullptr) {
    ::TerminateProcess(running_process, 1);
    ::WaitForSingleObject(running_process, 10000);
  }
  if (staged_root != INVALID_HANDLE_VALUE) RemoveTree(staged_root);
  win32::WriteStandardError(staged_message, staged_message_bytes);
}

// Opens a staging root by its path for removal, without entering a
// reparse point there.
ScopedFile OpenRootForRemoval(const std::wstring& path) {
  return OwnFile(::CreateFileW(path.c_str(), DELETE | kDirectoryAccess, kAnyShare, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// Roots whose names stayed because the tool still held files in them.
std::vector<std::wstring>* leftover_roots = nullptr;

void RemoveLeftovers() {
  if (leftover_roots == nullptr) return;
  for (const std::wstring& path : *leftover_roots) {
    const ScopedFile root = OpenRootForRemoval(path);
    if (!root.IsValid()) continue;
    win32::HandleFacts facts;
    DWORD error = 0;
    const HANDLE held = AsHandle(root.Get());
    if (win32::FactsOf(held, &facts, &error) && (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      RemoveTree(held);
    }
  }
}

// A word for CommandLineToArgvW (and the C runtime's parser): as it is
// when it holds no blank, tab, newline or quote; otherwise in quotes, each
// quote escaped with a backslash, and the backslashes before a quote or the
// closing quote doubled.
std::wstring QuoteWord(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t unit : word) {
    if (unit == L'\\') {
      ++backslashes;
      continue;
    }
    if (unit == L'"') {
      quoted.append(2 * backslashes + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted.push_back(unit);
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// The program words[0] names: as given when it holds a separator or a
// drive (with ".exe" added when only that names a file), else found on
// PATH alone.
bool FindProgram(const std::wstring& word, std::wstring* program, DWORD* error) {
  if (word.find_first_of(L"\\/:") != std::wstring::npos) {
    const std::size_t last = word.find_last_of(L"\\/:");
    *program = word;
    if (word.find(L'.', last) == std::wstring::npos && ::GetFileAttributesW(word.c_str()) == INVALID_FILE_ATTRIBUTES &&
        ::GetFileAttributesW((word + L".exe").c_str()) != INVALID_FILE_ATTRIBUTES) {
      *program = word + L".exe";
    }
    return true;
  }
  const DWORD path_units = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (path_units == 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  std::wstring path(path_units, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", &path[0], path_units));
  std::wstring found(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD units = ::SearchPathW(path.c_str(), word.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                      &found[0], nullptr);
    if (units == 0) {
      *error = ::GetLastError();
      return false;
    }
    if (units < found.size()) {
      found.resize(units);
      *program = found;
      return true;
    }
    found.assign(units, L'\0');
  }
  *error = ERROR_FILE_NOT_FOUND;
  return false;
}

constexpr wchar_t kStagingPrefix[] = L"kzsetup-sign.";

// Removes the staging directories under temporary (ending with a
// backslash) whose owner's process is gone.
void RemoveStaleDirectories(const std::wstring& temporary) {
  WIN32_FIND_DATAW found;
  const ScopedFind find(reinterpret_cast<NativeHandle>(::FindFirstFileW((temporary + kStagingPrefix + L"*").c_str(),
                                                                          &found)));
  if (!find.IsValid()) return;
  std::vector<std::wstring> stale;
  do {
    const std::wstring name = found.cFileName;
    const std::size_t prefix = sizeof kStagingPrefix / sizeof kStagingPrefix[0] - 1;
    std::size_t at = prefix;
    unsigned long long pid = 0;
    while (at < name.size() && name[at] >= L'0' && name[at] <= L'9' && pid <= 0xFFFFFFFFull) {
      pid = pid * 10 + static_cast<unsigned>(name[at++] - L'0');
    }
    if (at == prefix || at >= name.size() || name[at] != L'.' || pid > 0xFFFFFFFFull ||
        pid == ::GetCurrentProcessId() || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      continue;
    }
    const ScopedKernelObject owner(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (owner.IsValid()) continue;
    if (::GetLastError() == ERROR_INVALID_PARAMETER) stale.push_back(name);
  } while (::FindNextFileW(AsHandle(find.Get()), &found));
  for (const std::wstring& name : stale) {
    const ScopedFile root = OpenRootForRemoval(temporary + name);
    if (!root.IsValid()) continue;
    win32::HandleFacts facts;
    DWORD error = 0;
    if (win32::FactsOf(AsHandle(root.Get()), &facts, &error) && (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      RemoveTree(AsHandle(root.Get()));
    }
  }
}

// An inheritable copy of one of the tool's standard handles; none when the
// tool has none there.
ScopedKernelObject InheritableCopy(DWORD which) {
  HANDLE original = ::GetStdHandle(which);
  HANDLE copy = nullptr;
  if (original == nullptr || original == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return ScopedKernelObject();
  }
  return ScopedKernelObject(copy);
}

// The words as one command line for CommandLineToArgvW, and the program
// the first one names. False with *error.
bool PrepareCommand(const std::vector<std::string>& words, std::wstring* program, std::wstring* command_line,
                    OsError* error) {
  if (words.empty()) {
    *error = ERROR_INVALID_PARAMETER;
    return false;
  }
  std::vector<std::wstring> wide(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!win32::WideFromUtf8(words[i], &wide[i])) {
      *error = ERROR_NO_UNICODE_TRANSLATION;
      return false;
    }
  }
  DWORD failure = 0;
  if (!FindProgram(wide[0], program, &failure)) {
    *error = failure;
    return false;
  }
  for (std::size_t i = 0; i < wide.size(); ++i) *command_line += (i == 0 ? L"" : L" ") + QuoteWord(wide[i]);
  return true;
}

// A job that kills what is in it when its last handle closes; none when the
// system gives none (the command then runs outside a job).
ScopedKernelObject KillOnCloseJob() {
  ScopedKernelObject job(::CreateJobObjectW(nullptr, nullptr));
  if (job.IsValid()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return job;
}

// The running command as the interrupt's cleanup sees it: recorded once it
// runs in its job, forgotten when the owner goes, before the handles it
// names close.
class RunningCommand {
 public:
  RunningCommand() = default;
  ~RunningCommand() {
    ScopedLock lock(staged_lock);
    running_job = nullptr;
    running_process = nullptr;
  }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Called with staged_lock held.
  void Record(HANDLE job, HANDLE process) {
    running_job = job;
    running_process = process;
  }
};

// Starts the command suspended with the tool's stdin and its stderr for
// both of the command's output streams, puts it in the job (without one
// when that fails), records it, and lets it run; all of it under
// staged_lock, so that an interrupt finds either no command or one in its
// job. False with *error when it cannot be started.
bool StartInJob(const std::wstring& program, std::wstring* command_line, ScopedKernelObject* job,
                win32::ScopedProcessInformation* process, RunningCommand* running, OsError* error) {
  const ScopedKernelObject input = InheritableCopy(STD_INPUT_HANDLE);
  const ScopedKernelObject output = InheritableCopy(STD_ERROR_HANDLE);
  const ScopedKernelObject errors = InheritableCopy(STD_ERROR_HANDLE);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.Get();
  startup.hStdOutput = output.Get();
  startup.hStdError = errors.Get();
  ScopedLock lock(staged_lock);
  PROCESS_INFORMATION started = {};
  if (!::CreateProcessW(program.c_str(), &(*command_line)[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &started)) {
    *error = ::GetLastError();
    return false;
  }
  *process = win32::ScopedProcessInformation(started);
  if (job->IsValid() && !::AssignProcessToJobObject(job->Get(), process->process.Get())) job->Reset();
  running->Record(job->Get(), process->process.Get());
  ::ResumeThread(process->thread.Get());
  process->thread.Reset();
  return true;
}

// Waits for the process to end, at most timeout_ms; then the job and the
// process are terminated. False when it ran out of time.
bool WaitForEnd(HANDLE process, HANDLE job, std::uint64_t timeout_ms) {
  // WaitForSingleObject waits up to 0xFFFFFFFE ms at once; longer timeouts
  // wait in turns.
  for (std::uint64_t left = timeout_ms;;) {
    const DWORD turn = left > 0xFFFFFFFEull ? 0xFFFFFFFEul : static_cast<DWORD>(left);
    if (::WaitForSingleObject(process, turn) != WAIT_TIMEOUT) return true;
    left -= turn;
    if (left == 0) break;
  }
  if (job != nullptr) ::TerminateJobObject(job, 1);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 10000);
  return false;
}

}  // namespace

StagingDirectory::~StagingDirectory() { Remove(); }

bool StagingDirectory::Create(const std::string& interrupted_message, OsError* error) {
  Remove();
  wchar_t temporary[MAX_PATH + 1];
  const DWORD units = ::GetTempPathW(MAX_PATH + 1, temporary);
  if (units == 0 || units > MAX_PATH) {
    *error = units == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW;
    return false;
  }
  win32::DirectorySecurity security;
  DWORD failure = 0;
  if (!win32::ReadProcessTokenSecurity(&security, &failure) ||
      !win32::BuildDirectorySecurity(false, reinterpret_cast<TOKEN_USER*>(security.token_user)->User.Sid,
                                     &security)) {
    *error = failure != 0 ? failure : ::GetLastError();
    return false;
  }
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = &security.descriptor;
  RemoveStaleDirectories(std::wstring(temporary, units));
  std::wstring made;
  for (int attempt = 0;; ++attempt) {
    made = std::wstring(temporary, units) + kStagingPrefix + std::to_wstring(::GetCurrentProcessId()) + L"." +
           win32::RandomHex();
    if (::CreateDirectoryW(made.c_str(), &attributes)) break;
    failure = ::GetLastError();
    if (failure != ERROR_ALREADY_EXISTS || attempt == 16) {
      *error = failure;
      return false;
    }
  }
  ScopedFile root = OwnFile(::CreateFileW(made.c_str(), DELETE | kDirectoryAccess, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!root.IsValid()) {
    *error = ::GetLastError();
    ::RemoveDirectoryW(made.c_str());
    return false;
  }
  {
    ScopedLock lock(staged_lock);
    path_ = win32::Utf8FromWide(made.data(), made.size());
    root_ = std::move(root);
    staged_root = AsHandle(root_.Get());
    const std::size_t bytes = interrupted_message.size() < sizeof staged_message ? interrupted_message.size()
                                                                                 : sizeof staged_message - 1;
    std::memcpy(staged_message, interrupted_message.data(), bytes);
    staged_message_bytes = bytes;
  }
  if (!handler_installed) win32::AddInterruptCleanup(OnStagingInterrupt);
  handler_installed = true;
  return true;
}

bool StagingDirectory::MakeDirectory(const std::string& name, OsError* error) {
  std::wstring wide;
  if (!win32::WideFromUtf8(name, &wide) || !win32::IsPlainName(wide)) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  DWORD failure = 0;
  const ScopedFile made = OwnFile(win32::OpenRelative(AsHandle(root_.Get()), wide, kDirectoryAccess, kAnyShare,
                                                      kNtCreate, kNtDirectoryFile | kNtBackupIntent, &failure));
  if (!made.IsValid()) {
    *error = failure;
    return false;
  }
  return true;
}

bool StagingDirectory::WriteNewFile(const std::string& directory, const std::string& name, const void* data,
                                    std::size_t size_bytes, ScopedFile* file, OsError* error) {
  Input sub = OpenInputAt(root_.Get(), directory, false);
  if (sub.kind != InputKind::kDirectory) {
    *error = sub.kind == InputKind::kError ? sub.error : ERROR_DIRECTORY;
    return false;
  }
  std::wstring wide;
  if (!win32::WideFromUtf8(name, &wide) || !win32::IsPlainName(wide)) {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  DWORD failure = 0;
  ScopedFile made = OwnFile(win32::OpenRelative(AsHandle(sub.handle.Get()), wide, GENERIC_READ | GENERIC_WRITE | DELETE,
                                                kAnyShare, kNtCreate, kNtNonDirectoryFile, &failure));
  if (!made.IsValid()) {
    *error = failure;
    return false;
  }
  *file = std::move(made);
  return WriteAll(file->Get(), data, size_bytes, nullptr, error);
}

bool StagingDirectory::Append(const ScopedFile& file, const void* data, std::size_t size_bytes, OsError* error) {
  return WriteAll(file.Get(), data, size_bytes, nullptr, error);
}

Input StagingDirectory::Open(const std::string& directory, const std::string& name) const {
  Input sub = OpenInputAt(root_.Get(), directory, false);
  if (sub.kind != InputKind::kDirectory) {
    Input failed;
    failed.kind = sub.kind == InputKind::kError ? InputKind::kError : InputKind::kOther;
    failed.error = sub.kind == InputKind::kError ? sub.error : ERROR_DIRECTORY;
    return failed;
  }
  std::wstring wide;
  if (!win32::WideFromUtf8(name, &wide) || !win32::IsPlainName(wide)) {
    Input failed;
    failed.error = ERROR_INVALID_NAME;
    return failed;
  }
  return win32::OpenEntryInput(AsHandle(sub.handle.Get()), wide, false, kAnyShare);
}

void StagingDirectory::Remove() {
  if (!root_.IsValid()) return;
  {
    ScopedLock lock(staged_lock);
    RemoveTree(AsHandle(root_.Get()));
    staged_root = INVALID_HANDLE_VALUE;
    staged_message_bytes = 0;
  }
  root_.Reset();
  std::wstring wide;
  if (win32::WideFromUtf8(path_, &wide) && ::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (leftover_roots == nullptr) {
      leftover_roots = new std::vector<std::wstring>();
      std::atexit(RemoveLeftovers);
    }
    leftover_roots->push_back(wide);
  }
  path_.clear();
  if (handler_installed) win32::RemoveInterruptCleanup(OnStagingInterrupt);
  handler_installed = false;
}

CommandResult RunCommand(const std::vector<std::string>& words, std::uint64_t timeout_ms) {
  CommandResult result;
  std::wstring program;
  std::wstring command_line;
  if (!PrepareCommand(words, &program, &command_line, &result.error)) return result;
  ScopedKernelObject job = KillOnCloseJob();
  win32::ScopedProcessInformation process;
  RunningCommand running;  // after the handles, so that it is forgotten before they close
  if (!StartInJob(program, &command_line, &job, &process, &running, &result.error)) return result;
  result.started = true;
  result.timed_out = !WaitForEnd(process.process.Get(), job.Get(), timeout_ms);
  if (result.timed_out) return result;
  DWORD code = 0;
  result.exited = true;
  if (::GetExitCodeProcess(process.process.Get(), &code)) {
    result.exit_status = static_cast<int>(code);
  } else {
    result.error = ::GetLastError();
    result.exit_status = 127;
  }
  return result;
}

CommandLineRules SystemCommandLineRules() { return CommandLineRules::kCommandLineToArgvW; }

}  // namespace platform::host
