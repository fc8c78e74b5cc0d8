// The words of the command line's help and of its usage errors.
//
// A usage error is one line on stderr with the tool's head, "kzsetup: ",
// like every other error, and the exit code 2 (report.h). A word that is no
// command is named as an unknown command, an option that the command does
// not have as an unknown option, a word left over as an unexpected
// argument; CLI11's own messages (a value out of range, a missing option)
// keep their words behind the head. Every line names where the usage is
// shown: `kzsetup help [COMMAND]`.
#ifndef KZ_TOOLS_KZSETUP_USAGE_H
#define KZ_TOOLS_KZSETUP_USAGE_H

#include <CLI/CLI.hpp>
#include <string>

namespace kzsetup {

// The line that reports error, which app.parse threw, newline included.
std::string UsageErrorLine(const CLI::App& app, const CLI::ParseError& error);

// The line of a usage error of command: its name, message and where its
// usage is shown.
std::string UsageLine(const CLI::App& command, const std::string& message);

// The line that reports a word given as a command that app does not have.
std::string UnknownCommandLine(const std::string& word);

// The text `kzsetup --help` shows (command empty) or `kzsetup COMMAND
// --help`; false when app has no such command.
bool HelpText(const CLI::App& app, const std::string& command, std::string* text);

}  // namespace kzsetup

#endif
