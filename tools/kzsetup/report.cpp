#include "tools/kzsetup/report.h"

#include <cstdio>
#include <mutex>

#include "tools/kzsetup/progress.h"

namespace kzsetup {

void Report(const std::string& file, const std::string& reason) {
  // A progress line may be standing on the terminal: the report replaces it.
  PrintLine("kzsetup: " + file + ": " + reason + "\n");
}

namespace {

std::mutex first_failure_mutex;
bool failed = false;
ReportedLine first_failure;

}  // namespace

const ReportedLine* FirstFailure() {
  const std::lock_guard<std::mutex> lock(first_failure_mutex);
  return failed ? &first_failure : nullptr;
}

void ReportFailure(const std::string& file, const std::string& reason) {
  {
    const std::lock_guard<std::mutex> lock(first_failure_mutex);
    if (!failed) {
      first_failure = ReportedLine{file, reason};
      failed = true;
    }
  }
  Report(file, reason);
}

void Fail(const std::string& file, const std::string& reason) {
  ReportFailure(file, reason);
  throw Failure{};
}

}  // namespace kzsetup
