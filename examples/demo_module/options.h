// What the demo module takes from the setup file's command line, in the
// manner of NSIS installers:
//   /S         silent: no window, nothing shown
//   /D=path    the target directory; must come last and is taken to the end
//              of the line, so it may contain blanks without quotes
// Other words are ignored. Without /D= the target is
// <local application data>\NivraDemo.
#ifndef KZ_DEMO_OPTIONS_H
#define KZ_DEMO_OPTIONS_H

#include <windows.h>

namespace demo {

struct Options {
  bool silent = false;
  // The full target path, without a trailing backslash unless it is a
  // drive's root. Empty when ParseOptions failed.
  wchar_t target[MAX_PATH] = {};
};

enum class OptionsResult {
  kOk,
  kTargetNotAbsolute,  // /D= names no drive or share path, or is empty
  kTargetTooLong,      // the path leaves no room for the files below it
  kNoDefaultTarget,    // the local application data folder is unknown
};

// Fills options from the command tail (never null). options.silent is set
// whatever the result, so that a failure can be reported the right way.
OptionsResult ParseOptions(const wchar_t* command_tail, Options& options);

}  // namespace demo

#endif
