// What the demo module takes from the setup file's command line, read with
// kzmodule's switch parser (kzmodule/switches.h), in the manner of NSIS
// installers:
//   /S         silent: no window, nothing shown
//   /RUN=name  once installed, start <target>\name as the desktop's user
//   /D=path    the target directory; must come last and is taken to the end
//              of the line, so it may contain blanks without quotes
// Switch names are read without regard to letter case; other words are
// ignored. Without /D= the target is <local application data>\NivraDemo.
#ifndef KZ_DEMO_OPTIONS_H
#define KZ_DEMO_OPTIONS_H

#include <windows.h>

namespace demo {

struct Options {
  bool silent = false;
  // The full target path, without a trailing backslash unless it is a
  // drive's root. Empty when ParseOptions failed.
  wchar_t target[MAX_PATH] = {};
  // /RUN's name below the target; empty when not given.
  wchar_t run[MAX_PATH] = {};
};

enum class OptionsResult {
  kOk,
  kTargetNotAbsolute,  // /D= names no drive or share path, or is empty
  kTargetTooLong,      // the path leaves no room for the files below it
  kNoDefaultTarget,    // the local application data folder is unknown
  kRunNotBelowTarget,  // /RUN= is empty, absolute or climbs out with ".."
  kNoMemory,           // the command line could not be read
};

// Fills options from the command tail (never null). options.silent is set
// whatever the result, so that a failure can be reported the right way;
// when the command line cannot be read at all, it is taken as silent, so
// that an unattended setup never waits for a click.
OptionsResult ParseOptions(const wchar_t* command_tail, Options& options);

}  // namespace demo

#endif
