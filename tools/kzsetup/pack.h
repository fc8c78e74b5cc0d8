// kzsetup pack: writes a setup file from a launcher and files.
//
// Each PATH names a file or directory relative to the directory given with
// -C (the current directory without it), and the entry names are those
// PATHs as given, in the manner of tar: "-C tree a/b.dll" stores
// "tree/a/b.dll" as "a/b.dll". Directories are recursed in sorted order of
// their entries' names; "." stands for the directory's whole content. The
// PATHs follow the options on the command line and are never taken for
// options (paths_after_options.h). Each entry {NAME, FILE} packs FILE
// (named from the current directory) as NAME, after the PATHs.
//
// Refused, with the file named, before anything is written: absolute PATHs
// and "..", backslashes in names (the launcher takes them for separators),
// names the launcher refuses or would get wrong (names.h), two names that
// are one file on Windows (letter case aside) or a file that is also another
// entry's directory, entries larger than the launcher stages
// (package::kMaxStagedEntrySize), a setup file that would reach 2 GiB, and a
// package with no "KZInstaller.dll" at its top level, or with one that the
// launcher cannot run (package/installer_module.h, in test's words), unless
// allow_no_module is set, which makes the second a warning.
//
// Symbolic links, files and directories alike, given or met in a tree, are
// refused unless dereference is set, and so are FIFOs, devices and sockets.
// The launcher and the further data are opened once and read by that
// descriptor (input_files.h). The tree is walked with a descriptor on each
// directory being walked, each file opened relative to it, judged by fstat
// and closed again; it is opened once more when it is read, level by level
// from the -C directory (or from the FILE of an entry, by its own path),
// and read only when every directory on the way has the device and inode
// it was listed with and the file still has its listed device, inode, size
// and times. So the descriptors held do not grow with the number of files
// (the walk's depth, two for each thread, and with sign_command one for
// each signed copy); a file that changed since it was listed, or changes
// while it is read, fails the pack with "changed while being read".
//
// With identity options (identity.h) the launcher's resources are
// rewritten first, and a launcher with a certificate table is refused;
// without them the setup file begins with the launcher's bytes as they are
// (up to its image end). A note says so when they do not set the icon.
//
// A launcher that is already signed loses its certificate table (the setup
// file must be signed after packing; a note says so, unless sign_command
// signs it). With sign_command (sign.h), every entry whose content is a PE
// image is packed as its signed staging copy, and the finished setup file is
// signed as a staging copy before it is put at OUT's name; a command that
// fails leaves OUT as it was. Entries are deflated
// in parallel, large ones in parts (encode.h), each stored instead when
// deflating does not make it shorter; the output is the same for the same
// input whatever the number of threads. The inputs are streamed: each
// entry is read by offsets of its descriptor in pieces (a whole entry up to
// kSplitAboveBytes, parts of kPartBytes above, a whole entry with best),
// and the pieces read and encoded but not yet written hold at most a budget
// of content, so memory does not grow with the payload (docs/performance.md,
// "Memory of packing"). Records are written in order; an entry in parts has
// its head filled in behind its Data, and is written over by its content
// when the parts are not shorter. The PackageHeader is filled in last.
// The setup file is written as an unnamed file in OUT's directory and put at
// OUT's name at the end (input_files.h), so OUT is either the old file or the
// complete new one, and an interrupted pack leaves nothing beside it.
// The result is the exit code (report.h). With json, stdout holds one
// document (docs/json.md): the setup file, its launcher and package offset,
// each entry as written, the further data.
#ifndef KZ_TOOLS_KZSETUP_PACK_H
#define KZ_TOOLS_KZSETUP_PACK_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/kzsetup/encode.h"
#include "tools/kzsetup/identity.h"

namespace kzsetup {

struct PackArguments {
  std::string launcher;
  std::string output;
  std::string directory;  // empty: the current directory
  std::vector<std::string> paths;
  // Each FILE (a file or directory, named from the current directory, not
  // -C) packed as the entry NAME: what sits elsewhere than the tree, such as
  // the installer module built under its own name.
  std::vector<std::pair<std::string, std::string>> entries;  // {NAME, FILE}
  std::string further_data;  // a file whose bytes follow the package; empty: none
  Compression compression;
  bool allow_no_module = false;
  bool dereference = false;  // follow links among the inputs, as tar -h
  bool sign = false;          // --sign-command was given
  std::string sign_command;  // sign.h
  std::uint64_t sign_timeout_seconds = 300;  // each run of the command, at most (5 minutes)
  bool quiet = false;
  bool json = false;  // one JSON document on stdout: what was written
  unsigned jobs = 0;  // threads; 0: one per core
  IdentityArguments identity;  // identity.h; none given: the launcher's bytes as they are
};

int RunPack(const PackArguments& arguments);

}  // namespace kzsetup

#endif
