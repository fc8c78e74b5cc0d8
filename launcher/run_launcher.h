// The launcher's one pass: name and create the extraction directory, find,
// test and extract the package, hand off to the installer module, show the
// incomplete-package notice when needed, and remove the directory.
#ifndef KZ_LAUNCHER_RUN_LAUNCHER_H
#define KZ_LAUNCHER_RUN_LAUNCHER_H

#include "platform/module_path.h"

namespace launcher {

// The body of wWinMain: instance is the launcher's own module, whose file
// is the setup file; command_tail is the command line after the program's
// name (null is taken for ""). Returns 0 always.
int RunLauncher(platform::ModuleInstance instance, const char16_t* command_tail);

// The command-line tail of a full process command line (GetCommandLineW):
// the first token is skipped, a double quote anywhere in it switching a
// quoted stretch on or off (a blank inside a quoted stretch does not end the
// token), then the blanks (codes 1 to 32) after it. Returns a pointer into
// command_line; "" for a null command line.
const char16_t* CommandLineTail(const char16_t* command_line);

}  // namespace launcher

#endif
