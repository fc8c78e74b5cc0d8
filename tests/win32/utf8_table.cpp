// Checks the win32 backend's UTF-8 conversion (the system's
// MultiByteToWideChar) against the table of malformed names that the native
// unit tests hold the posix backend to. Prints one line per row with the
// units the system produced; exits with the number of rows that differ.
#include <cstdio>
#include <cstdint>

#include "platform/environment.h"
#include "tests/unit/utf8_cases.h"

namespace {

void PrintUnits(const char16_t* units, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) std::printf(" %04X", static_cast<unsigned>(units[i]));
}

}  // namespace

int main() {
  int failures = 0;
  int row = 0;
  for (const utf8_cases::Case& c : utf8_cases::kCases) {
    const auto size = static_cast<std::uint32_t>(c.utf8.size());
    const std::uint32_t needed = platform::Utf8ToUtf16(c.utf8.data(), size, nullptr, 0);
    char16_t units[64] = {};
    std::uint32_t written = 0;
    if (needed != 0 && needed <= 64) written = platform::Utf8ToUtf16(c.utf8.data(), size, units, 64);
    bool same = needed == written && written == c.utf16.size();
    for (std::uint32_t i = 0; same && i < written; ++i) same = units[i] == c.utf16[i];
    if (!same) ++failures;
    std::printf("%s row %d (%s): needed %u, got", same ? "ok  " : "FAIL", row, c.description,
                static_cast<unsigned>(needed));
    PrintUnits(units, written);
    if (!same) {
      std::printf("; expected");
      PrintUnits(c.utf16.data(), static_cast<std::uint32_t>(c.utf16.size()));
    }
    std::printf("\n");
    ++row;
  }
  std::printf("%d of %d rows differ\n", failures, row);
  return failures;
}
