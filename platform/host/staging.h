// The host tool's staging area and the commands it runs on staged files.
//
// StagingDirectory is a private directory made by mkdtemp (mode 0700) under
// $TMPDIR, or /tmp when that is unset or not absolute, named
// kzsetup-sign.PID.XXXXXX after the process that owns it. Before it makes
// one, Create removes every such directory there that the same user owns
// and whose PID names no running process: what a pack that was killed
// (SIGKILL) left behind. Files are staged in
// subdirectories of one level, each made with mode 0700 and each file created
// new (O_EXCL, O_NOFOLLOW, mode 0600), and read back by OpenInputAt relative
// to the directory's descriptors without following a link: whatever a
// command leaves there, a link is reported as a link and nothing outside is
// reached. Remove deletes the whole tree, relative to its descriptors and
// without following links; the destructor does the same. While it exists,
// SIGINT, SIGTERM and SIGHUP kill a running command's process group
// (RunCommand) with SIGKILL, wait for the command, remove the tree, write the
// given message and end the process by the same signal; one of them that was
// ignored when the tool started stays ignored (platform/posix/
// interrupt_signals.h). Only one staging directory exists at a time.
//
// RunCommand runs words[0] with the arguments words[1...] found on PATH as
// execvp finds it, without a shell (one of the three signals that the tool
// found ignored stays ignored across exec); its stdin and stderr are the
// tool's, and
// its stdout goes to the tool's stderr so that the tool's own stdout carries
// only the tool's output. The command runs in a process group of its own,
// led by a small process of the tool's that starts it and waits for it; when
// the tool's process ends, however it ends, the system tells that process
// (PR_SET_PDEATHSIG) and it kills the group with SIGKILL. RunCommand waits
// for the command to end, at most timeout_ms milliseconds; then, and when
// the command has ended, whatever is left of the group is killed with
// SIGKILL, so that nothing it started stays behind holding the tool's
// stderr. However it ends (not found, refused by exec, out of time, ended),
// no descriptor or handle that it opened stays open in the tool.
#ifndef KZ_PLATFORM_HOST_STAGING_H
#define KZ_PLATFORM_HOST_STAGING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/host/files.h"

namespace platform::host {

class StagingDirectory {
 public:
  StagingDirectory() = default;
  ~StagingDirectory();
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  // False with *error (errno) when no directory can be made.
  bool Create(const std::string& interrupted_message, OsError* error);
  bool exists() const { return root_.IsValid(); }
  const std::string& path() const { return path_; }

  // Makes the subdirectory (one level, no slash) with mode 0700.
  bool MakeDirectory(const std::string& name, OsError* error);
  // Creates a new file in a subdirectory and writes all of data into it.
  bool WriteNewFile(const std::string& directory, const std::string& name, const void* data,
                    std::size_t size_bytes, ScopedFile* file, OsError* error);
  // Appends to a file made by WriteNewFile, repeating short writes.
  bool Append(const ScopedFile& file, const void* data, std::size_t size_bytes, OsError* error);
  // Opens a staged file, neither level followed if it is a link.
  Input Open(const std::string& directory, const std::string& name) const;

  // Deletes the tree. Open descriptors on its files stay readable.
  void Remove();

 private:
  std::string path_;
  ScopedFile root_;
};

struct CommandResult {
  bool started = false;
  OsError error = 0;    // why it could not be started (errno; GetLastError)
  bool timed_out = false;  // killed after timeout_ms
  bool exited = false;  // it ended by exit; otherwise by a signal
  int exit_status = 0;
  int signal_number = 0;
};

CommandResult RunCommand(const std::vector<std::string>& words, std::uint64_t timeout_ms);

// How the system's own programs take a command line apart into words: as a
// POSIX shell splits a simple command (Linux), or by CommandLineToArgvW's
// rules (Windows).
enum class CommandLineRules { kPosixShell, kCommandLineToArgvW };
CommandLineRules SystemCommandLineRules();

}  // namespace platform::host

#endif
