#include "tools/kzsetup/report.h"

#include <cstdio>

#include "tools/kzsetup/progress.h"

namespace kzsetup {

void Report(const std::string& file, const std::string& reason) {
  // A progress line may be standing on the terminal: the report replaces it.
  PrintLine("kzsetup: " + file + ": " + reason + "\n");
}

void Fail(const std::string& file, const std::string& reason) {
  Report(file, reason);
  throw Failure{};
}

}  // namespace kzsetup
