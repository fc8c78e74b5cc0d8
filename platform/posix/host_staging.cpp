#include "platform/host/staging.h"

#include "platform/posix/interrupt_signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace platform::host {

namespace {

// What the signal handler needs, in fixed storage: it makes only
// async-signal-safe calls. A field's _set flag is raised after the field is
// in place and lowered before it changes.
char staged_root[4096];
volatile sig_atomic_t staged_root_set = 0;
volatile sig_atomic_t running_child = 0;  // the pid of a running command, 0 for none
char staged_message[1024];
std::size_t staged_message_bytes = 0;
posix::InterruptHandlers staged_previous;
bool staged_handlers_installed = false;

// How deep a tree the removal follows. The tool's own tree is two levels;
// what a command adds beneath it is removed to this depth.
constexpr int kRemovalDepth = 16;
alignas(8) char removal_buffers[kRemovalDepth][4096];

// Removes everything inside the open directory, relative to it, without
// following links (unlinkat removes a link itself). Async-signal-safe:
// getdents64, openat, unlinkat and close on static buffers.
void RemoveContents(int directory, int depth) {
  if (depth >= kRemovalDepth) return;
  char* buffer = removal_buffers[depth];
  // Removing while reading may make a pass miss names: passes repeat from
  // the start until one finds nothing left to remove.
  for (int pass = 0; pass < 64; ++pass) {
    bool removed = false;
    if (::lseek(directory, 0, SEEK_SET) != 0) return;
    for (;;) {
      const ssize_t n = ::getdents64(directory, buffer, sizeof removal_buffers[0]);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (::unlinkat(directory, name, 0) == 0) {
          removed = true;
          continue;
        }
        const int sub = ::openat(directory, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        RemoveContents(sub, depth + 1);
        ::close(sub);
        if (::unlinkat(directory, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

void RemoveTree(int root, const char* path) {
  RemoveContents(root, 0);
  ::rmdir(path);
}

// The command leads its own process group: the group goes with it.
void KillRunningChild() {
  const pid_t child = running_child;
  if (child <= 0) return;
  ::kill(-child, SIGKILL);
  ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  running_child = 0;
}

int staged_root_descriptor = -1;

void OnStagingInterrupt(int signal_number) {
  const int saved = errno;
  KillRunningChild();
  if (staged_root_set && staged_root_descriptor >= 0) {
    RemoveTree(staged_root_descriptor, staged_root);
  }
  if (staged_message_bytes != 0) {
    const ssize_t ignored = ::write(2, staged_message, staged_message_bytes);
    (void)ignored;
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
  errno = saved;
}

void InstallHandlers(const std::string& message) {
  const std::size_t bytes =
      message.size() < sizeof staged_message ? message.size() : sizeof staged_message - 1;
  std::memcpy(staged_message, message.data(), bytes);
  staged_message_bytes = bytes;
  posix::InstallInterruptHandler(OnStagingInterrupt, &staged_previous);
  staged_handlers_installed = true;
}

void RestoreHandlers() {
  if (!staged_handlers_installed) return;
  posix::RestoreInterruptHandlers(&staged_previous);
  staged_handlers_installed = false;
  staged_message_bytes = 0;
}

// Blocks the three signals for the scope, so that the handler never sees
// the staging state half changed.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int s : posix::kInterruptSignals) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

constexpr char kStagingPrefix[] = "kzsetup-sign.";

// The owner's pid in a staging directory's name (kzsetup-sign.PID.XXXXXX),
// or 0 when the name is not one.
pid_t OwnerOf(const char* name) {
  const std::size_t prefix = sizeof kStagingPrefix - 1;
  if (std::strncmp(name, kStagingPrefix, prefix) != 0) return 0;
  long long pid = 0;
  const char* at = name + prefix;
  for (; *at >= '0' && *at <= '9'; ++at) {
    pid = pid * 10 + (*at - '0');
    if (pid > 0x7FFFFFFF) return 0;
  }
  if (at == name + prefix || *at != '.' || std::strlen(at + 1) != 6) return 0;
  return static_cast<pid_t>(pid);
}

// Removes the staging directories under parent that a process of this user
// left when it was killed: each is this user's, no link, and its owner's
// pid names no process (kill(pid, 0) fails with ESRCH; a pid in use again
// keeps the directory).
void RemoveStaleDirectories(const std::string& parent) {
  const ScopedFile held(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.IsValid()) return;
  const int directory = static_cast<int>(held.Get());
  std::vector<std::string> stale;
  std::vector<std::string> names;
  OsError ignored = 0;
  ListDirectory(held.Get(), &names, &ignored);
  for (const std::string& name : names) {
    const pid_t owner = OwnerOf(name.c_str());
    if (owner <= 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    stale.push_back(name);
  }
  for (const std::string& name : stale) {
    const ScopedFile root(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.IsValid()) continue;
    struct stat facts {};
    if (::fstat(static_cast<int>(root.Get()), &facts) == 0 && facts.st_uid == ::geteuid()) {
      RemoveContents(static_cast<int>(root.Get()), 0);
      ::unlinkat(directory, name.c_str(), AT_REMOVEDIR);
    }
  }
}

// PATH as execvp searches it: a name with a slash is taken as given;
// otherwise the first executable regular file of that name in the PATH
// directories (an empty one is the current directory; "/bin:/usr/bin"
// when PATH is unset). Found before the fork, so that the child only calls
// what is safe there. ENOENT, or EACCES when only files without the right to
// run them were found.
bool FindProgram(const std::string& name, std::string* program, OsError* error) {
  if (name.find('/') != std::string::npos) {
    *program = name;
    return true;
  }
  const char* path = std::getenv("PATH");
  const std::string directories = path != nullptr ? path : "/bin:/usr/bin";
  *error = ENOENT;
  for (std::size_t start = 0; start <= directories.size();) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(start, end - start);
    const std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
    struct stat facts {};
    if (::stat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        *program = candidate;
        return true;
      }
      *error = EACCES;
    }
    start = end + 1;
  }
  return false;
}

std::uint64_t NowMs() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Waits until the child has ended, without reaping it (its pid, and so its
// process group's id, stay taken meanwhile), or until deadline_ms. On a
// pidfd (Linux 5.3 and later) poll wakes at the end; elsewhere waitid is
// asked every few milliseconds. False when the deadline came first.
bool WaitForEnd(pid_t child, std::uint64_t deadline_ms) {
  const ScopedFile pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  for (;;) {
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      return true;
    }
    const std::uint64_t now = NowMs();
    if (now >= deadline_ms) return false;
    const std::uint64_t left = deadline_ms - now;
    if (pidfd.IsValid()) {
      struct pollfd wait_for {static_cast<int>(pidfd.Get()), POLLIN, 0};
      ::poll(&wait_for, 1, left > 60000 ? 60000 : static_cast<int>(left));
    } else {
      struct timespec pause {0, 5 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

}  // namespace

StagingDirectory::~StagingDirectory() { Remove(); }

bool StagingDirectory::Create(const std::string& interrupted_message, OsError* error) {
  Remove();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  RemoveStaleDirectories(pattern);
  pattern += "/" + std::string(kStagingPrefix) + std::to_string(::getpid()) + ".XXXXXX";
  if (pattern.size() >= sizeof staged_root) {
    *error = ENAMETOOLONG;
    return false;
  }
  SignalsHeld held;
  std::string made = pattern;
  if (::mkdtemp(made.data()) == nullptr) {
    *error = static_cast<OsError>(errno);
    return false;
  }
  ScopedFile root(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.IsValid()) {
    *error = static_cast<OsError>(errno);
    ::rmdir(made.c_str());
    return false;
  }
  path_ = made;
  root_ = std::move(root);
  std::memcpy(staged_root, made.c_str(), made.size() + 1);
  staged_root_descriptor = static_cast<int>(root_.Get());
  staged_root_set = 1;
  InstallHandlers(interrupted_message);
  return true;
}

bool StagingDirectory::MakeDirectory(const std::string& name, OsError* error) {
  if (::mkdirat(static_cast<int>(root_.Get()), name.c_str(), 0700) != 0) {
    *error = static_cast<OsError>(errno);
    return false;
  }
  return true;
}

bool StagingDirectory::WriteNewFile(const std::string& directory, const std::string& name,
                                    const void* data, std::size_t size_bytes, ScopedFile* file,
                                    OsError* error) {
  const ScopedFile sub(::openat(static_cast<int>(root_.Get()), directory.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.IsValid()) {
    *error = static_cast<OsError>(errno);
    return false;
  }
  ScopedFile made(::openat(static_cast<int>(sub.Get()), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made.IsValid()) {
    *error = static_cast<OsError>(errno);
    return false;
  }
  *file = std::move(made);
  return WriteAll(file->Get(), data, size_bytes, nullptr, error);
}

bool StagingDirectory::Append(const ScopedFile& file, const void* data, std::size_t size_bytes,
                              OsError* error) {
  return WriteAll(static_cast<int>(file.Get()), data, size_bytes, nullptr, error);
}

Input StagingDirectory::Open(const std::string& directory, const std::string& name) const {
  Input sub = OpenInputAt(root_.Get(), directory, false);
  if (sub.kind != InputKind::kDirectory) {
    Input failed;
    failed.kind = sub.kind == InputKind::kError ? InputKind::kError : InputKind::kOther;
    failed.error = sub.kind == InputKind::kError ? sub.error : ENOTDIR;
    return failed;
  }
  return OpenInputAt(sub.handle.Get(), name, false);
}

void StagingDirectory::Remove() {
  if (!root_.IsValid()) return;
  SignalsHeld held;
  RemoveTree(static_cast<int>(root_.Get()), path_.c_str());
  staged_root_set = 0;
  staged_root_descriptor = -1;
  root_.Reset();
  path_.clear();
  RestoreHandlers();
}

// The first process of a command's group, between the tool and the
// command: it starts the command in its group, waits for it, and hands its
// wait status to the tool through status_pipe. When the tool's process
// ends first, however it ends, the system sends this process SIGUSR1
// (PR_SET_PDEATHSIG), and it kills the whole group, itself included. Only
// async-signal-safe calls: it is a fork of a process that may have threads.
[[noreturn]] void Supervise(pid_t tool, const char* program, char* const* argv, const sigset_t& command_mask,
                            int report_pipe, int status_pipe) {
  ::setpgid(0, 0);
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  // The tool may have ended before prctl: then this process has been handed
  // to another parent, and ends at once.
  if (::getppid() != tool) ::_exit(127);
  const pid_t command = ::fork();
  if (command == 0) {
    ::dup2(2, 1);
    posix::RestoreFileSizeSignal();
    ::pthread_sigmask(SIG_SETMASK, &command_mask, nullptr);
    ::execve(program, argv, environ);
    const int failure = errno;
    const ssize_t ignored = ::write(report_pipe, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }
  if (command < 0) {
    const int failure = errno;
    const ssize_t ignored = ::write(report_pipe, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report_pipe);  // the command's copy closes at exec: the tool reads the end there
  sigset_t awaited;
  ::sigemptyset(&awaited);
  ::sigaddset(&awaited, SIGCHLD);
  ::sigaddset(&awaited, SIGUSR1);
  for (;;) {
    siginfo_t info {};
    const int received = ::sigwaitinfo(&awaited, &info);
    if (received == SIGUSR1) ::kill(0, SIGKILL);
    int status = 0;
    if (received == SIGCHLD && ::waitpid(command, &status, WNOHANG) == command) {
      const ssize_t ignored = ::write(status_pipe, &status, sizeof status);
      (void)ignored;
      ::_exit(0);
    }
  }
}

namespace {

// A pipe whose two ends close with their owners; both close on exec too.
struct Pipe {
  ScopedFile read;
  ScopedFile write;
};

bool OpenPipe(Pipe* pipe, OsError* error) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    *error = static_cast<OsError>(errno);
    return false;
  }
  pipe->read.Reset(ends[0]);
  pipe->write.Reset(ends[1]);
  return true;
}

int Descriptor(const ScopedFile& file) { return static_cast<int>(file.Get()); }

// Reads one value of type T whole from the pipe; false at its end (the
// writer closed it first).
template <typename T>
bool ReadWhole(const ScopedFile& pipe, T* value) {
  ssize_t got = 0;
  do {
    got = ::read(Descriptor(pipe), value, sizeof *value);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof *value);
}

// The command's process group, led by its first process (Supervise). The
// owner ends it on every way out: whatever is left of the group is killed
// with SIGKILL while the leader's pid still holds the group's id, then the
// leader is reaped.
class CommandGroup {
 public:
  explicit CommandGroup(pid_t leader) : leader_(leader) {}
  ~CommandGroup() { End(); }
  CommandGroup(const CommandGroup&) = delete;
  CommandGroup& operator=(const CommandGroup&) = delete;

  bool started() const { return leader_ > 0; }
  pid_t leader() const { return leader_; }

  void End() {
    if (leader_ <= 0) return;
    ::kill(-leader_, SIGKILL);
    int status = 0;
    while (::waitpid(leader_, &status, 0) < 0 && errno == EINTR) {
    }
    SignalsHeld held;
    running_child = 0;
    leader_ = 0;
  }

 private:
  pid_t leader_;
};

// Forks the group's leader, which starts the command. The three signals are
// held from before the fork until the pid is recorded, so that the handler
// kills every group it could miss otherwise; the command gets the mask the
// tool had, and exec gives it the default actions of the signals the tool
// catches. The leader's pid, or 0 with *error.
pid_t StartLeader(const std::string& program, const std::vector<char*>& argv, const Pipe& report,
                  const Pipe& status, OsError* error) {
  const pid_t tool = ::getpid();
  SignalsHeld held;
  const pid_t leader = ::fork();
  if (leader == 0) {
    Supervise(tool, program.c_str(), argv.data(), held.previous(), Descriptor(report.write),
              Descriptor(status.write));
  }
  if (leader < 0) {
    *error = static_cast<OsError>(errno);
    return 0;
  }
  ::setpgid(leader, leader);  // as the leader does, whichever runs first
  running_child = leader;
  return leader;
}

// How the command ended, from the wait status its leader handed on; by
// SIGKILL when the leader was killed before the command ended.
void ReadEnd(const ScopedFile& status_pipe, CommandResult* result) {
  int status = 0;
  if (!ReadWhole(status_pipe, &status)) {
    result->signal_number = SIGKILL;
  } else if (WIFEXITED(status)) {
    result->exited = true;
    result->exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal_number = WTERMSIG(status);
  }
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& words, std::uint64_t timeout_ms) {
  CommandResult result;
  if (words.empty()) {
    result.error = EINVAL;
    return result;
  }
  std::string program;
  if (!FindProgram(words[0], &program, &result.error)) return result;
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // The command tells why exec failed through report; its leader gives the
  // command's wait status through status.
  Pipe report;
  Pipe status;
  if (!OpenPipe(&report, &result.error) || !OpenPipe(&status, &result.error)) return result;
  const std::uint64_t deadline_ms = NowMs() + timeout_ms;
  CommandGroup group(StartLeader(program, argv, report, status, &result.error));
  // Only the command and its leader write: the reads end when they are gone.
  report.write.Reset();
  status.write.Reset();
  if (!group.started()) return result;
  int failure = 0;
  if (ReadWhole(report.read, &failure)) {
    result.error = static_cast<OsError>(failure);
    return result;
  }
  result.started = true;
  result.timed_out = !WaitForEnd(group.leader(), deadline_ms);
  group.End();
  if (!result.timed_out) ReadEnd(status.read, &result);
  return result;
}

CommandLineRules SystemCommandLineRules() { return CommandLineRules::kPosixShell; }

}  // namespace platform::host
