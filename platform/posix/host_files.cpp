#include "platform/host/files.h"

#include "platform/posix/interrupt_signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

namespace platform::host {

namespace {

FileIdentity IdentityOfStat(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size_bytes = static_cast<std::uint64_t>(st.st_size);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return id;
}

// Judges an open descriptor by fstat: regular files and directories stay
// open, anything else is closed and reported as kOther.
Input Judge(ScopedFile file) {
  Input input;
  struct stat st {};
  if (::fstat(static_cast<int>(file.Get()), &st) != 0) {
    input.error = static_cast<OsError>(errno);
    return input;
  }
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    input.kind = S_ISREG(st.st_mode) ? InputKind::kRegular : InputKind::kDirectory;
    input.handle = std::move(file);
    input.identity = IdentityOfStat(st);
    return input;
  }
  input.kind = InputKind::kOther;
  return input;
}

Input Open(int directory, const char* name, bool follow_links) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  int fd = -1;
  do {
    fd = ::openat(directory, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Judge(ScopedFile(fd));
  Input input;
  input.error = static_cast<OsError>(errno);
  // O_NOFOLLOW fails with ELOOP on a link; the lstat only words the refusal
  // and decides nothing about what is opened.
  struct stat st {};
  if (input.error == ELOOP && !follow_links &&
      ::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    input.kind = InputKind::kLink;
  }
  return input;
}

// ---- interrupted output ----------------------------------------------------

// What the handler of SIGINT, SIGTERM and SIGHUP needs, in fixed storage:
// it may only make async-signal-safe calls. named_set is raised after the
// name is in place and lowered before it changes.
char interrupted_named[4096];
volatile sig_atomic_t interrupted_named_set = 0;
char interrupted_message[1024];
std::size_t interrupted_message_bytes = 0;
posix::InterruptHandlers previous_actions;

void OnInterrupt(int signal_number) {
  const int saved = errno;
  if (interrupted_named_set) ::unlink(interrupted_named);
  if (interrupted_message_bytes != 0) {
    const ssize_t ignored = ::write(2, interrupted_message, interrupted_message_bytes);
    (void)ignored;
  }
  // Hands the signal on to what was there before (the default action ends
  // the process by it, so the caller sees the usual status; another
  // cleanup, such as a staging directory's, runs first).
  posix::HandOnInterrupt(signal_number, previous_actions);
  ::raise(signal_number);
  errno = saved;
}

void SetInterruptedName(const std::string& name) {
  interrupted_named_set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (name.empty() || name.size() >= sizeof interrupted_named) return;
  std::memcpy(interrupted_named, name.c_str(), name.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  interrupted_named_set = 1;
}

std::string RandomSuffix() {
  static std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%08x", static_cast<unsigned>(random()));
  return suffix;
}

// The last level of a path: what follows its last slash.
const char* LastLevel(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// Creates a new file in the open directory under a fresh name beside
// target's, O_EXCL so that nothing existing is opened; *name is target's
// path with the suffix. An empty owner with errno when none can be made.
ScopedFile CreateNamed(int directory, const std::string& target, std::string* name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *name = target + RandomSuffix();
    ScopedFile file(::openat(directory, LastLevel(*name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0666));
    if (file.IsValid() || errno != EEXIST) return file;
  }
  return ScopedFile();
}

// Gives the unnamed file the name name in the open directory: by linkat
// through /proc/self/fd, or, without /proc, by AT_EMPTY_PATH (which needs
// CAP_DAC_READ_SEARCH on older kernels). 0 or errno.
OsError LinkUnnamed(int file, int directory, const char* name) {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, proc_path, directory, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return static_cast<OsError>(errno);
  return ::linkat(file, "", directory, name, AT_EMPTY_PATH) == 0 ? 0 : static_cast<OsError>(errno);
}

// Renames the named temporary *named over target's name, both in the open
// directory, and forgets it. 0 or errno.
OsError RenameIntoPlace(int directory, const std::string& target, std::string* named) {
  if (::renameat(directory, LastLevel(*named), directory, LastLevel(target)) != 0) {
    return static_cast<OsError>(errno);
  }
  SetInterruptedName("");
  named->clear();
  return 0;
}

// Links the unnamed file straight to target's name when nothing is there;
// otherwise to a fresh name beside it, *named, that rename then puts over
// the target, so that an existing file, or a link, is replaced in one step.
// 0 or errno; *named stays set when only the rename failed.
OsError LinkIntoPlace(int file, int directory, const std::string& target, std::string* named) {
  OsError result = LinkUnnamed(file, directory, LastLevel(target));
  for (int attempt = 0; attempt < 16 && result == EEXIST; ++attempt) {
    const std::string name = target + RandomSuffix();
    SetInterruptedName(name);
    result = LinkUnnamed(file, directory, LastLevel(name));
    if (result != 0) {
      SetInterruptedName("");
    } else {
      *named = name;
    }
  }
  return result != 0 || named->empty() ? result : RenameIntoPlace(directory, target, named);
}

// ---- mapped input ----------------------------------------------------------

std::atomic<std::uintptr_t> guard_begin{0};
std::atomic<std::uintptr_t> guard_end{0};
char guard_message[4096];
std::size_t guard_message_bytes = 0;

void OnBus(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (address >= guard_begin.load() && address < guard_end.load()) {
    const ssize_t ignored = ::write(2, guard_message, guard_message_bytes);
    (void)ignored;
    ::_exit(1);
  }
  // Not the guarded mapping: the default action, when the faulting access
  // runs again on return.
  ::signal(SIGBUS, SIG_DFL);
}

}  // namespace

std::string ErrorText(OsError error) { return std::strerror(static_cast<int>(error)); }

bool IsMissing(OsError error) { return error == ENOENT; }

OsError NotDirectoryError() { return ENOTDIR; }

Input OpenInput(const std::string& path, bool follow_links) {
  return Open(AT_FDCWD, path.c_str(), follow_links);
}

Input OpenInputAt(NativeHandle directory, const std::string& name, bool follow_links) {
  if (name.find('/') != std::string::npos) {
    Input input;
    input.error = EINVAL;
    return input;
  }
  return Open(static_cast<int>(directory), name.c_str(), follow_links);
}

bool ListDirectory(NativeHandle directory, std::vector<std::string>* names, OsError* error) {
  ScopedFile copy(::fcntl(static_cast<int>(directory), F_DUPFD_CLOEXEC, 0));
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(copy.IsValid() ? ::fdopendir(static_cast<int>(copy.Get()))
                                                                   : nullptr,
                                                    ::closedir);
  if (listing == nullptr) {
    *error = static_cast<OsError>(errno);
    return false;
  }
  copy.Take();  // closedir closes it
  ::rewinddir(listing.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  if (errno != 0) {
    *error = static_cast<OsError>(errno);
    return false;
  }
  return true;
}

bool IdentityOf(NativeHandle file, FileIdentity* identity) {
  struct stat st {};
  if (::fstat(static_cast<int>(file), &st) != 0) return false;
  *identity = IdentityOfStat(st);
  return true;
}

bool ReadAt(NativeHandle file, void* buffer, std::size_t size_bytes, std::uint64_t offset,
            std::size_t* read_bytes, OsError* error) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < size_bytes) {
    const ssize_t n = ::pread(static_cast<int>(file), out + done, size_bytes - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = static_cast<OsError>(errno);
      *read_bytes = done;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *read_bytes = done;
  return true;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  file_.Reset();
  SetInterruptedName("");
  if (!named_.empty()) ::unlinkat(static_cast<int>(directory_.Get()), LastLevel(named_), 0);
  named_.clear();
  directory_.Reset();
  if (handlers_installed_) {
    posix::RestoreInterruptHandlers(&previous_actions);
    handlers_installed_ = false;
    interrupted_message_bytes = 0;
  }
}

bool OutputFile::Open(const std::string& target, const std::string& message, OsError* error) {
  Discard();
  target_ = target;
  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);

  const std::size_t bytes = message.size() < sizeof interrupted_message
                                ? message.size()
                                : sizeof interrupted_message - 1;
  std::memcpy(interrupted_message, message.data(), bytes);
  interrupted_message_bytes = bytes;
  posix::InstallInterruptHandler(OnInterrupt, &previous_actions);
  handlers_installed_ = true;

  // The directory is held from here to Commit (O_PATH: only found, not
  // read), so that the file takes its name in the directory it was made in.
  directory_.Reset(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory_.IsValid()) {
    *error = static_cast<OsError>(errno);
    Discard();
    return false;
  }
  const int held = static_cast<int>(directory_.Get());
  // An unnamed file has no name to leave behind, whatever ends the process,
  // SIGKILL included. The mode is the one a new file gets, umask applied.
  file_.Reset(::openat(held, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file_.IsValid()) return true;
  const int unnamed_error = errno;
  if (unnamed_error != EOPNOTSUPP && unnamed_error != EISDIR && unnamed_error != EINVAL) {
    *error = static_cast<OsError>(unnamed_error);
    Discard();
    return false;
  }
  // No unnamed files here: a named temporary, which the signal handler
  // removes. SIGKILL cannot be caught and would leave it.
  std::string name;
  file_ = CreateNamed(held, target_, &name);
  if (!file_.IsValid()) {
    *error = static_cast<OsError>(errno);
    Discard();
    return false;
  }
  named_ = name;
  SetInterruptedName(named_);
  return true;
}

bool WriteAll(NativeHandle file, const void* data, std::size_t size_bytes, const std::uint64_t* offset,
              OsError* error) {
  const int fd = static_cast<int>(file);
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint64_t at = offset != nullptr ? *offset : 0;
  while (size_bytes > 0) {
    const ssize_t n = offset != nullptr ? ::pwrite(fd, in, size_bytes, static_cast<off_t>(at))
                                        : ::write(fd, in, size_bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = static_cast<OsError>(errno);
      return false;
    }
    if (n == 0) {
      *error = EIO;
      return false;
    }
    in += n;
    at += static_cast<std::uint64_t>(n);
    size_bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::Write(const void* data, std::size_t size_bytes, OsError* error) {
  return WriteAll(file_.Get(), data, size_bytes, nullptr, error);
}

bool OutputFile::WriteAt(const void* data, std::size_t size_bytes, std::uint64_t offset,
                         OsError* error) {
  return WriteAll(file_.Get(), data, size_bytes, &offset, error);
}

bool OutputFile::Truncate(std::uint64_t size_bytes, OsError* error) {
  while (::ftruncate(static_cast<int>(file_.Get()), static_cast<off_t>(size_bytes)) != 0) {
    if (errno == EINTR) continue;
    *error = static_cast<OsError>(errno);
    return false;
  }
  return true;
}

bool OutputFile::Commit(OsError* error) {
  if (!file_.IsValid()) {
    *error = EBADF;
    return false;
  }
  const int directory = static_cast<int>(directory_.Get());
  const OsError placed = named_.empty() ? LinkIntoPlace(static_cast<int>(file_.Get()), directory, target_, &named_)
                                        : RenameIntoPlace(directory, target_, &named_);
  if (placed != 0) {
    *error = placed;
    Discard();
    return false;
  }
  // The file is in place; a failed close says that its data may not have
  // reached the disk (EINTR says nothing of the kind).
  const OsError close_error = ::close(static_cast<int>(file_.Take())) == 0 ? 0 : static_cast<OsError>(errno);
  Discard();
  if (close_error != 0 && close_error != EINTR) {
    *error = close_error;
    return false;
  }
  return true;
}

void GuardMappedInput(const void* base, std::size_t size_bytes, const std::string& message) {
  const std::size_t bytes =
      message.size() < sizeof guard_message ? message.size() : sizeof guard_message - 1;
  guard_end.store(0);
  std::memcpy(guard_message, message.data(), bytes);
  guard_message_bytes = bytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  guard_begin.store(begin);
  guard_end.store(begin + size_bytes);
  struct sigaction action {};
  action.sa_sigaction = OnBus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

void ReleaseMappedInputGuard() {
  guard_end.store(0);
  guard_begin.store(0);
}

void ReleaseMappedPages(const void* base, std::size_t size_bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + size_bytes) / page * page;
  // The mapping is never written, so its pages are the file's and
  // MADV_DONTNEED only forgets them.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace platform::host
