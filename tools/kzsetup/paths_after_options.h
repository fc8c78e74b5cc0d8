// Where pack's options end and its PATHs begin, in the manner of POSIX
// utilities: the options come first, and the first word that is neither an
// option nor one of an option's values, or a "--", begins the PATHs. Every
// word from there on is a PATH, never an option, so that a name from a tree
// or a list that lands among the PATHs switches nothing on. A PATH that
// looks like an option ("-x", "--name=...") is refused instead of taken
// for either, unless it follows "--".
#ifndef KZ_TOOLS_KZSETUP_PATHS_AFTER_OPTIONS_H
#define KZ_TOOLS_KZSETUP_PATHS_AFTER_OPTIONS_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace kzsetup {

struct SeparatedWords {
  // The words with one "--" in front of the PATHs, so that the parser takes
  // each of them as a PATH; the caller's own "--" among them is dropped.
  std::vector<std::string> words;
  std::string refused;  // the first PATH that looks like an option; empty: none
};

// words[begin...] are the command's: its options, then its PATHs. The
// options' names and how many values each takes are the command's own.
SeparatedWords SeparatePaths(const CLI::App& command, const std::vector<std::string>& words,
                             std::size_t begin);

// The line that refuses such a PATH, showing where it belongs.
std::string LooksLikeOptionReason(const std::string& command_name);

}  // namespace kzsetup

#endif
