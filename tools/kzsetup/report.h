// How kzsetup reports: every problem is one line on stderr, "kzsetup: FILE:
// reason", where FILE is the file or directory the problem is about. Exit
// codes: 0 success, 1 the data or the files are bad (or the command failed
// on them), 2 the command line is wrong.
//
// Fail prints the line and throws Failure, which each command catches at its
// top and turns into exit code 1; nothing else is thrown for a reported
// problem. Report prints the line and returns.
#ifndef KZ_TOOLS_KZSETUP_REPORT_H
#define KZ_TOOLS_KZSETUP_REPORT_H

#include <string>

namespace kzsetup {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBadData = 1;
inline constexpr int kExitUsage = 2;

// A problem that has already been reported on stderr.
struct Failure {};

void Report(const std::string& file, const std::string& reason);

// Report, and the line is the process's first failure (below) if none was
// taken before.
void ReportFailure(const std::string& file, const std::string& reason);

// The reason given when memory runs out, anywhere in the tool.
inline constexpr char kOutOfMemory[] = "out of memory";

[[noreturn]] void Fail(const std::string& file, const std::string& reason);

// The line of the first Fail in this process (from any thread), or nullptr
// when nothing has failed: what --json documents give as their "error".
struct ReportedLine {
  std::string subject;
  std::string reason;
};
const ReportedLine* FirstFailure();

}  // namespace kzsetup

#endif
