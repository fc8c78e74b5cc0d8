// pack --sign-command: signing the PE entries and the finished setup file.
//
// The command is given as one string and split into words as the system's
// own programs split a command line (platform/host/staging.h), and nothing
// more. On Linux, as a POSIX shell splits a simple command:
//   - blanks (space, tab, newline) outside quotes separate words;
//   - '...' keeps everything inside as it is;
//   - "..." keeps everything inside, except that \" and \\ stand for " and \;
//   - outside quotes, a backslash keeps the next character as it is;
//   - an unclosed quote or a trailing backslash is refused.
// On Windows, by CommandLineToArgvW's rules:
//   - space and tab outside quotes separate words;
//   - the first word, the program, ends at its closing quote when it starts
//     with one, else at the first blank; a backslash in it is itself;
//   - in the other words, a quote starts or ends a quoted part; 2n
//     backslashes before a quote stand for n and the quote does that, 2n+1
//     stand for n and a literal quote; a backslash before anything else is
//     itself (so C:\dir\sign.exe keeps its backslashes); inside a quoted
//     part, "" stands for one quote and ends the part;
//   - an unclosed quote is refused.
// There are no expansions ($VAR, %VAR%, ~, *, `...`) and no operators: an
// unquoted (and, on Linux, unescaped) ;, &, |, < or > anywhere in a word
// is refused ({};, {}&&x and 2>log as well as a lone ; or &&), since
// without a shell it would only be part of an argument. In each word, {}
// stands for the path of the staging copy to sign and {out} for a path
// where the command may write the signed file instead (osslsigncode's
// -out); they are replaced after the split, so a path with blanks, quotes or
// ; stays one argument. {} must appear; an empty or blank command is
// refused. The first word is the program, found on PATH; no shell runs
// unless the command names one itself ("sh -c 'SCRIPT' sh {}" with the
// script using "$1": the path is then an argument, never part of the
// script).
//
// Each command runs alone (platform/host/staging.h): in a process group (a
// job object on Windows) that is ended with it, for at most timeout_ms,
// and in a staging directory of its own that holds only the copy it signs
// (and the place for {out}); the directory is removed before the next
// command runs.
//
// What counts as signed: the file at {out} when the command names {out}, the
// file at {} otherwise (rewritten in place or replaced). It must be a regular
// file and a PE image, the command must exit with status 0, and it must be
// the file the command was given, signed: the same bytes once CheckSum, the
// security directory entry and the certificate table (with the up to 7 zero
// bytes that align it) are left out of both (package/pe_layout.h's
// ReadSigningFields). The signed setup file must also pass what test checks.
#ifndef KZ_TOOLS_KZSETUP_SIGN_H
#define KZ_TOOLS_KZSETUP_SIGN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/files.h"
#include "platform/host/staging.h"
#include "tools/kzsetup/setup_file_reader.h"

namespace kzsetup {

struct SignCommand {
  std::vector<std::string> words;  // {} and {out} still in them
  bool names_out = false;          // some word holds {out}
  std::uint64_t timeout_ms = 0;    // each run's, at most; kept by ParseSignCommand
  bool empty() const { return words.empty(); }
};

// False with *reason when text breaks the rules above for the given rules
// of splitting.
bool ParseSignCommand(const std::string& text, platform::host::CommandLineRules rules,
                      SignCommand* command, std::string* reason);

// The words with {} and {out} replaced.
std::vector<std::string> SignCommandWords(const SignCommand& command, const std::string& in,
                                          const std::string& out);

// One file of the package: its path for messages, its entry name, how it
// is opened (as it was listed, or failing), and where the signed copy's
// input goes when it is signed.
struct EntryToSign {
  std::string file;
  std::string name;
  std::function<platform::host::Input()> open;
  platform::host::Input* signed_copy = nullptr;
};

// Runs the command on a staging copy of every entry whose content is a PE
// image (package/pe_layout.h's IsPeImage: "MZ" and "PE\0\0" at e_lfanew,
// whatever the name), in order, each entry open only while it is looked
// at and copied, and puts the signed copy, open and already removed from
// the staging directory, at its signed_copy. Fails (report.h)
// naming the entry when the copy cannot be made, the command cannot start,
// runs out of time, does not exit with status 0, or leaves no PE image or
// one that is not the entry signed; an interruption names output. Returns
// how many were signed.
std::size_t SignPeEntries(const SignCommand& command, const std::vector<EntryToSign>& entries,
                          const std::string& output);

// The setup file's signing: pack writes the finished file at staged_path()
// (a ReplacingFile there, committed), then Sign keeps that file open, gives
// the command a copy of it in a staging directory of its own, opens what the
// command left into *signed_file, tests it as test does (without
// --require-signed) and checks that it is the file pack wrote, signed, for
// pack to copy to its output's name; nothing of either is left in the staging area.
// Failures name output.
class SetupFileSigner {
 public:
  SetupFileSigner(const SignCommand& command, const std::string& output);
  const std::string& staged_path() const { return staged_path_; }
  void Sign(SetupFile* signed_file);

 private:
  const SignCommand& command_;
  std::string output_;
  std::string name_;
  std::string staged_path_;
  platform::host::StagingDirectory staging_;
};

}  // namespace kzsetup

#endif
