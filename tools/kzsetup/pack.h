// kzsetup pack: writes a setup file from a launcher and a list of files.
//
// Each PATH names a file or directory relative to the directory given with
// -C (the current directory without it), and the entry names are those
// PATHs as given, in the manner of tar: "-C tree a/b.dll" stores
// "tree/a/b.dll" as "a/b.dll". Directories are recursed in sorted order of
// their entries' names; "." stands for the directory's whole content.
// Absolute PATHs, "..", backslashes in names (the launcher takes them for
// separators) and names given twice are refused. The setup
// file is written to a temporary name beside OUT and renamed to OUT at the
// end, so OUT is either the old file or the complete new one. Errors go to
// stderr as "kzsetup: FILE: reason"; the result is the exit code, 0 on
// success and 1 on failure.
#ifndef KZ_TOOLS_KZSETUP_PACK_H
#define KZ_TOOLS_KZSETUP_PACK_H

#include <string>
#include <vector>

namespace kzsetup {

struct PackArguments {
  std::string launcher;
  std::string output;
  std::string directory;  // empty: the current directory
  std::vector<std::string> paths;
};

int RunPack(const PackArguments& arguments);

}  // namespace kzsetup

#endif
