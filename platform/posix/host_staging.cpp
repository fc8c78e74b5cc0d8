#include "platform/host/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
constexpr int kStagingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction staged_previous[3];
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

void KillRunningChild() {
  const pid_t child = running_child;
  if (child <= 0) return;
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
  struct sigaction action {};
  action.sa_handler = OnStagingInterrupt;
  sigemptyset(&action.sa_mask);
  for (const int s : kStagingSignals) sigaddset(&action.sa_mask, s);
  for (std::size_t i = 0; i < 3; ++i) ::sigaction(kStagingSignals[i], &action, &staged_previous[i]);
  staged_handlers_installed = true;
}

void RestoreHandlers() {
  if (!staged_handlers_installed) return;
  for (std::size_t i = 0; i < 3; ++i) ::sigaction(kStagingSignals[i], &staged_previous[i], nullptr);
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
    for (const int s : kStagingSignals) sigaddset(&held, s);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_;
};

}  // namespace

StagingDirectory::~StagingDirectory() { Remove(); }

bool StagingDirectory::Create(const std::string& interrupted_message, int* error) {
  Remove();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  pattern += "/kzsetup-sign.XXXXXX";
  if (pattern.size() >= sizeof staged_root) {
    *error = ENAMETOOLONG;
    return false;
  }
  SignalsHeld held;
  std::string made = pattern;
  if (::mkdtemp(made.data()) == nullptr) {
    *error = errno;
    return false;
  }
  const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    ::rmdir(made.c_str());
    return false;
  }
  path_ = made;
  root_ = ScopedFile(fd);
  std::memcpy(staged_root, made.c_str(), made.size() + 1);
  staged_root_descriptor = fd;
  staged_root_set = 1;
  InstallHandlers(interrupted_message);
  return true;
}

bool StagingDirectory::MakeDirectory(const std::string& name, int* error) {
  if (::mkdirat(static_cast<int>(root_.Get()), name.c_str(), 0700) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

bool StagingDirectory::WriteNewFile(const std::string& directory, const std::string& name,
                                    const void* data, std::size_t size_bytes, ScopedFile* file,
                                    int* error) {
  const int sub = ::openat(static_cast<int>(root_.Get()), directory.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    *error = errno;
    return false;
  }
  const int fd = ::openat(sub, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
  *error = errno;
  ::close(sub);
  if (fd < 0) return false;
  *file = ScopedFile(fd);
  return WriteAll(fd, data, size_bytes, nullptr, error);
}

bool StagingDirectory::Append(const ScopedFile& file, const void* data, std::size_t size_bytes,
                              int* error) {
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

CommandResult RunCommand(const std::vector<std::string>& words) {
  CommandResult result;
  if (words.empty()) {
    result.error = EINVAL;
    return result;
  }
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, 2, 1);
  posix_spawnattr_init(&attributes);
  pid_t child = 0;
  int spawned = 0;
  {
    // Held from before the start until the pid is recorded, so that the
    // handler kills every command it could miss otherwise. The command gets
    // the mask and the default actions the tool had.
    SignalsHeld held;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : kStagingSignals) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &held.previous());
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    spawned = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    if (spawned == 0) running_child = child;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    result.error = spawned;
    return result;
  }
  result.started = true;
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  {
    SignalsHeld held;
    running_child = 0;
  }
  if (waited < 0) {
    result.error = errno;
    result.exited = true;
    result.exit_status = 127;
    return result;
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal_number = WTERMSIG(status);
  }
  return result;
}

}  // namespace platform::host
