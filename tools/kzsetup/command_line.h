// The tool's commands from its command line: argv[1...] in UTF-8, as the
// system's entry point (main.cpp, app_win32/wmain.cpp) hands them on.
// Returns the exit code (report.h).
#ifndef KZ_TOOLS_KZSETUP_COMMAND_LINE_H
#define KZ_TOOLS_KZSETUP_COMMAND_LINE_H

namespace kzsetup {

int RunCommandLine(int argc, const char* const* argv);

}  // namespace kzsetup

#endif
