// The host tool's inputs and its output.
//
// Every input (a file to pack, the launcher, the further data, a setup file
// to read) is opened without following a link unless asked, and judged by
// its open descriptor (platform/host/files.h): a link, a FIFO, a device or
// a socket is refused with its name. A file that pack opens a second time,
// to read it, must have the identity it had when it was listed (pack.h). OpenInputFile fails (report.h) naming the file and
// why ("cannot open: " and the system's reason, or what kind of file it is);
// link_hint follows the words "is a symbolic link" in the message.
//
// ReadInputFile reads an open input whole, into a buffer of the size fstat
// gave when it was opened, and never further: a file that is shorter or
// longer by then, or whose inode, size or times moved while it was read,
// fails with "changed while being read".
//
// OutputFile (platform/host/files.h) writes the output; ReplacingFile wraps
// it with the tool's messages and a position: Write goes on at the position, Rewind
// moves it back so that what follows is written over what was there, and
// WriteAt fills in bytes before it; the file ends at the position when it is
// committed. The target appears whole at Commit or not at all,
// even when SIGINT or SIGTERM ends the tool, and a link at the target's name
// is replaced, not written through. Write and Commit fail naming the target.
#ifndef KZ_TOOLS_KZSETUP_INPUT_FILES_H
#define KZ_TOOLS_KZSETUP_INPUT_FILES_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/files.h"

namespace kzsetup {

// base and then name as a level below it: name alone when base is empty,
// one slash between them unless base ends with a separator. The tool's paths are
// UTF-8 text on every system; the backend opens them as they are.
std::string JoinHostPath(const std::string& base, const std::string& name);

// The words for an input of the given kind that is not what the command
// reads, or "" for a regular file; for an input that could not be opened,
// CannotOpen(input.error).
std::string InputRefusal(const platform::host::Input& input, const std::string& link_hint);

// The reason of a failed call on a file, with the system's words for the
// errno taken at the call: "cannot open: Permission denied".
std::string CannotOpen(platform::OsError error);
std::string CannotRead(platform::OsError error);
std::string CannotCreate(platform::OsError error);
std::string CannotWrite(platform::OsError error);

// Opens a regular file given by path (its last level not followed as a link
// unless follow_links).
platform::host::Input OpenInputFile(const std::string& path, bool follow_links,
                                     const std::string& link_hint);

std::vector<std::uint8_t> ReadInputFile(const std::string& path,
                                        const platform::host::Input& input);

// Fails with "changed while being read" unless the open file still has the
// identity it had when it was opened.
void CheckUnchanged(const std::string& path, const platform::host::Input& input);

// Fails with "changed while being read" unless the file ends where fstat
// said when it was opened (one byte more is asked for) and it is unchanged:
// the check after an input has been read in pieces.
void CheckReadToEnd(const std::string& path, const platform::host::Input& input);

// Reads size_bytes at offset of an input that holds them by the size fstat
// gave; fails naming path when the read fails or comes short (the file
// shrank: "changed while being read").
void ReadInputAt(const std::string& path, const platform::host::Input& input,
                 std::uint8_t* buffer, std::size_t size_bytes, std::uint64_t offset);

class ReplacingFile {
 public:
  explicit ReplacingFile(std::string target);
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  void Write(const std::uint8_t* data, std::size_t size_bytes);
  void Write(const std::vector<std::uint8_t>& bytes) { Write(bytes.data(), bytes.size()); }
  void WriteAt(const std::vector<std::uint8_t>& bytes, std::uint64_t offset);
  void Rewind(std::uint64_t position);
  std::uint64_t position() const { return position_; }
  // Appends the whole of an open input, which must not change meanwhile.
  void CopyFrom(const std::string& path, const platform::host::Input& input);
  void Commit();

 private:
  std::string target_;
  platform::host::OutputFile file_;
  std::uint64_t position_ = 0;
  std::uint64_t written_end_ = 0;  // the end of what has been written
};

}  // namespace kzsetup

#endif
