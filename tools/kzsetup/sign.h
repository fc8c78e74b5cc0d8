// pack --sign-command: signing the PE entries and the finished setup file.
//
// The command is given as one string and split into words as a POSIX shell
// splits a simple command, and nothing more:
//   - blanks (space, tab, newline) outside quotes separate words;
//   - '...' keeps everything inside as it is;
//   - "..." keeps everything inside, except that \" and \\ stand for " and \;
//   - outside quotes, a backslash keeps the next character as it is;
//   - an unclosed quote or a trailing backslash is refused.
// There are no expansions ($VAR, ~, *, `...`) and no operators: an unquoted
// word that is ;, &, &&, |, ||, <, > or >> is refused, since without a shell
// it would only be an argument. In each word, {} stands for the path of the
// staging copy to sign and {out} for a path where the command may write the
// signed file instead (osslsigncode's -out); they are replaced after the
// split, so a path with blanks, quotes or ; stays one argument. {} must
// appear. The first word is the program, found on PATH; no shell runs unless
// the command names one itself ("sh -c 'SCRIPT' sh {}" with the script
// using "$1": the path is then an argument, never part of the script).
//
// What counts as signed: the file at {out} when the command names {out}, the
// file at {} otherwise (rewritten in place or replaced). It must be a regular
// file and a PE image. The command must exit with status 0.
#ifndef KZ_TOOLS_KZSETUP_SIGN_H
#define KZ_TOOLS_KZSETUP_SIGN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/files.h"
#include "platform/host/staging.h"

namespace kzsetup {

struct SignCommand {
  std::vector<std::string> words;  // {} and {out} still in them
  bool names_out = false;          // some word holds {out}
  bool empty() const { return words.empty(); }
};

// False with *reason when text breaks the rules above.
bool ParseSignCommand(const std::string& text, SignCommand* command, std::string* reason);

// The words with {} and {out} replaced.
std::vector<std::string> SignCommandWords(const SignCommand& command, const std::string& in,
                                          const std::string& out);

// One file of the package: its path for messages, its entry name, and its
// open input, which signing replaces by the signed copy's.
struct EntryToSign {
  std::string file;
  std::string name;
  platform::host::Input* input = nullptr;
};

// Runs the command on a staging copy of every entry whose content is a PE
// image (package/pe_layout.h's IsPeImage: "MZ" and "PE\0\0" at e_lfanew,
// whatever the name), in order, and replaces its input by the signed copy,
// open and already removed from the staging directory. Fails (report.h)
// naming the entry when the copy cannot be made, the command cannot start,
// does not exit with status 0 or leaves no PE image; an interruption names
// output. Returns how many were signed.
std::size_t SignPeEntries(const SignCommand& command, const std::vector<EntryToSign>& entries,
                          const std::string& output);

// The setup file's signing: pack writes the finished file at staged_path()
// (a ReplacingFile there, committed), then Sign runs the command on it and
// returns the signed file, open and already removed from the staging
// directory, for pack to copy to its output's name. Failures name output.
class SetupFileSigner {
 public:
  SetupFileSigner(const SignCommand& command, const std::string& output);
  const std::string& staged_path() const { return staged_path_; }
  platform::host::Input Sign();

 private:
  const SignCommand& command_;
  std::string output_;
  std::string name_;
  std::string staged_path_;
  platform::host::StagingDirectory staging_;
};

}  // namespace kzsetup

#endif
