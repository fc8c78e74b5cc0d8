// The launcher's one pass: name and create the extraction directory, find,
// test and extract the package, hand off to the installer module, show the
// incomplete-package notice when needed, and remove the directory.
#ifndef KZ_LAUNCHER_RUN_LAUNCHER_H
#define KZ_LAUNCHER_RUN_LAUNCHER_H

#include <cstdint>

#include "platform/module_path.h"

namespace launcher {

// The exit code of a run that found its package incomplete (no package, a
// body that fails its test, an entry lost, no loadable module, no entry
// point, or no extraction directory to be had): ERROR_FILE_CORRUPT, whose
// system message is "The file or directory is corrupted and unreadable."
// It is the code whether or not the notice was shown.
inline constexpr std::uint32_t kIncompletePackageExitCode = 1392;

// The body of wWinMain: instance is the launcher's own module, whose file
// is the setup file; command_tail is the command line after the program's
// name (null is taken for ""). Returns the process exit code: the installer
// module's result (from its result export, 0 without one) after its call,
// kIncompletePackageExitCode on the incomplete-package path. That path
// shows the notice unless the tail holds the silent switch (/S, read as the
// module SDK reads it, launcher/command_tail.h) or the process's window
// station is not visible.
std::uint32_t RunLauncher(platform::ModuleInstance instance, const char16_t* command_tail);

// The command-line tail of a full process command line (GetCommandLineW):
// the first token is skipped, a double quote anywhere in it switching a
// quoted stretch on or off (a blank inside a quoted stretch does not end the
// token), then the blanks (codes 1 to 32) after it. Returns a pointer into
// command_line; "" for a null command line.
const char16_t* CommandLineTail(const char16_t* command_line);

}  // namespace launcher

#endif
