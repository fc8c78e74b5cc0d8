// The host tool's own file operations: its inputs judged by
// the open descriptor, its output published whole or not at all, and a
// mapped input that shrinks while it is read.
//
// Errors are the backend's own codes, as OsError (platform/handle.h): errno
// on posix, GetLastError values on Windows (platform/win32/host_files.cpp says how that backend does each
// operation). IsMissing and NotDirectoryError let the tool tell and give
// the errors it names itself, whatever the backend.
//
// These serve the host tool only (the launcher and the core never call
// them), so they are declared here and not in platform/*.h. Each backend
// implements them; what follows says how the posix one does.
//
// OpenInput opens with O_RDONLY | O_NONBLOCK | O_CLOEXEC and, unless links
// are followed, O_NOFOLLOW: a FIFO opens at once instead of waiting for a
// writer, and a link is reported as a link instead of being opened. The kind
// comes from fstat on the descriptor, never from a second look at the name.
// Within a tree, OpenInputAt opens one name relative to a directory's
// descriptor, so that a directory renamed or replaced by a link while the
// tree is walked cannot lead elsewhere.
//
// OutputFile writes into an unnamed file (O_TMPFILE) in the target's
// directory and links it into place in Commit; where the file system has no
// unnamed files it writes a named temporary beside the target instead, which
// SIGINT, SIGTERM and SIGHUP remove before the process ends by the signal.
// A caught one of them always ends the process, and nothing is committed;
// one that was ignored when the tool started stays ignored
// (platform/posix/interrupt_signals.h).
// Either way an existing target is replaced by rename, never written through,
// so a link at the target's name is replaced, not followed. The target's
// directory is held open (O_PATH) from Open to Commit and every name is made
// relative to it, so the file takes its name in the directory it was made
// in. Destroyed without Commit, it leaves nothing.
//
// GuardMappedInput makes a SIGBUS from a read of the given mapping (the file
// shrank under it) end the process with the given message and exit code 1
// instead of the signal.
#ifndef KZ_PLATFORM_HOST_FILES_H
#define KZ_PLATFORM_HOST_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace platform::host {

// What fstat on an open descriptor says, to tell later whether the file
// changed: the same inode with the same size and modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size_bytes = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // st_ctime: also moves on truncate and write
  bool operator==(const FileIdentity& o) const {
    return device == o.device && inode == o.inode && size_bytes == o.size_bytes &&
           modified_ns == o.modified_ns && changed_ns == o.changed_ns;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

enum class InputKind {
  kRegular,    // a regular file, open
  kDirectory,  // a directory, open
  kLink,       // a symbolic link, not followed; nothing open
  kOther,      // a FIFO, device or socket; nothing open
  kError,      // the open failed; error holds errno
};

struct Input {
  InputKind kind = InputKind::kError;
  OsError error = 0;
  ScopedFile handle;  // a regular file or a directory
  FileIdentity identity;
};

// Opens path (relative to the current directory, or absolute). Only its last
// level is opened without following a link; the levels before it are the
// caller's own path to the file.
Input OpenInput(const std::string& path, bool follow_links);

// Opens name, one level without a slash, relative to the open directory.
Input OpenInputAt(NativeHandle directory, const std::string& name, bool follow_links);

// The names in an open directory, "." and ".." left out, in the order the
// system gives. False with *error (errno) when it cannot be read.
bool ListDirectory(NativeHandle directory, std::vector<std::string>* names, OsError* error);

// The system's words for an error code that a call here gave (errno on
// Linux, GetLastError on Windows), without a trailing period or newline.
std::string ErrorText(OsError error);

// True when error says that the name, or a level before it, does not exist
// (ENOENT; ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND).
bool IsMissing(OsError error);

// The error of a level that is a file where a directory is needed
// (ENOTDIR; ERROR_DIRECTORY).
OsError NotDirectoryError();

// fstat of an open descriptor. False when it fails.
bool IdentityOf(NativeHandle file, FileIdentity* identity);

// Reads up to size_bytes bytes at offset, repeating short reads; *read_bytes
// is less than size_bytes only at the end of the file. False with *error
// (errno) on a failed read.
bool ReadAt(NativeHandle file, void* buffer, std::size_t size_bytes, std::uint64_t offset,
            std::size_t* read_bytes, OsError* error);

// Writes all size_bytes bytes, repeating short writes and writes cut by a
// signal: at the file's position, or at offset and on when offset is not
// null. False with *error (errno; EIO for a write that moves nothing).
bool WriteAll(NativeHandle file, const void* data, std::size_t size_bytes, const std::uint64_t* offset,
              OsError* error);

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens the output for target; interrupted_message is what the signal
  // handler writes on stderr (one line, newline included) when SIGINT,
  // SIGTERM or SIGHUP ends the process while the output is open. False with
  // *error (errno) when no file can be made in the target's directory.
  bool Open(const std::string& target, const std::string& interrupted_message, OsError* error);
  // Writes all size_bytes bytes, repeating short writes. False with *error.
  bool Write(const void* data, std::size_t size_bytes, OsError* error);
  // Writes all size_bytes bytes at offset, leaving the file position where
  // it was, so that a part written earlier can be filled in or written over.
  bool WriteAt(const void* data, std::size_t size_bytes, std::uint64_t offset, OsError* error);
  // Cuts the file to size_bytes. False with *error.
  bool Truncate(std::uint64_t size_bytes, OsError* error);
  // Puts the complete file at the target's name. False with *error, and
  // nothing left behind.
  bool Commit(OsError* error);

 private:
  // Releases the file and the directory, removes a named temporary, and
  // gives the interrupts back.
  void Discard();

  std::string target_;
  std::string named_;     // the temporary's path, when it has a name
  ScopedFile directory_;  // the target's directory, held from Open to Commit
  ScopedFile file_;       // the file being written
  bool handlers_installed_ = false;
};

// From now on a SIGBUS whose address lies in [base, base + size_bytes)
// writes message (one line, newline included) on stderr and ends the process
// with exit code 1; any other SIGBUS ends it as before. One mapping at a
// time; a later call replaces the earlier range.
void GuardMappedInput(const void* base, std::size_t size_bytes, const std::string& message);

// Ends the guard set by GuardMappedInput (before the mapping is released).
void ReleaseMappedInputGuard();

// Drops the pages of a read-only file mapping that lie wholly inside
// [base, base + size_bytes) from the process's memory: a reader that has
// passed them keeps its resident memory bounded. A later read of them reads
// the file again. Nothing is changed when the system declines.
void ReleaseMappedPages(const void* base, std::size_t size_bytes);

}  // namespace platform::host

#endif
