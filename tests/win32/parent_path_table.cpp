// Checks the shell's PathRemoveFileSpecW against the table of paths that the
// native unit tests hold the core's RemoveFileSpec to. Prints one line per
// row; exits with the number of rows that differ.
#include <windows.h>
#include <shlwapi.h>

#include <cstdio>

#include "tests/unit/parent_path_cases.h"

namespace {

void Print(const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (*text >= 0x20 && *text < 0x7F) std::printf("%c", static_cast<char>(*text));
    else std::printf("\\u%04X", static_cast<unsigned>(*text));
  }
}

}  // namespace

int main() {
  int failures = 0;
  int row = 0;
  for (const parent_path_cases::Case& c : parent_path_cases::kCases) {
    wchar_t buffer[MAX_PATH] = {};
    for (std::size_t i = 0; i < c.path.size(); ++i) buffer[i] = static_cast<wchar_t>(c.path[i]);
    ::PathRemoveFileSpecW(buffer);
    bool same = true;
    std::size_t n = 0;
    for (; buffer[n] != L'\0'; ++n) same = same && n < c.expected.size() && buffer[n] == c.expected[n];
    same = same && n == c.expected.size();
    if (!same) ++failures;
    std::printf("%s row %d: \"", same ? "ok  " : "FAIL", row);
    for (std::size_t i = 0; i < c.path.size(); ++i) buffer[i] = static_cast<wchar_t>(c.path[i]);
    buffer[c.path.size()] = L'\0';
    Print(buffer);
    std::printf("\" -> \"");
    ::PathRemoveFileSpecW(buffer);
    Print(buffer);
    std::printf("\"\n");
    ++row;
  }
  std::printf("%d of %d rows differ\n", failures, row);
  return failures;
}
