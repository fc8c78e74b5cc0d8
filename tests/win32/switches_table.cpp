// The module SDK's switch parser under wine, as a module links it: its
// argument split compared, row by row, with the system's CommandLineToArgvW
// (the tail behind a program name) and with the table; then the switch
// tables through kzm_switches_parse and its heap blocks. Prints one line per
// row; exits with the number of rows that differ.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kzmodule/switches.h"
#include "tests/sdk/switch_cases.h"

namespace {

int SplitRows(int* rows) {
  int failures = 0;
  for (const switch_cases::SplitCase& c : switch_cases::SplitCases()) {
    ++*rows;
    const std::wstring line = std::wstring(L"setup.exe ") + c.tail;
    int system_count = 0;
    wchar_t** system = CommandLineToArgvW(line.c_str(), &system_count);
    std::vector<std::wstring> system_arguments;
    for (int i = 1; system != nullptr && i < system_count; ++i) system_arguments.push_back(system[i]);
    if (system != nullptr) LocalFree(system);

    size_t count = 0;
    wchar_t** ours = kzm_arguments_split(c.tail, &count);
    std::string diff;
    if (system == nullptr) diff = "CommandLineToArgvW failed; ";
    if (ours == nullptr) {
      diff += "kzm_arguments_split failed; ";
    } else {
      const std::string against_system = switch_cases::Compare(system_arguments, ours, count);
      if (!against_system.empty()) diff += "against CommandLineToArgvW: " + against_system;
      const std::string against_table = switch_cases::Compare(c.arguments, ours, count);
      if (!against_table.empty()) diff += "against the table: " + against_table;
      if (ours[count] != nullptr) diff += "not NULL-terminated; ";
    }
    kzm_arguments_free(ours);
    if (!diff.empty()) ++failures;
    std::printf("%s split: %s%s%s\n", diff.empty() ? "ok  " : "FAIL", c.description,
                diff.empty() ? "" : ": ", diff.c_str());
  }
  return failures;
}

int SwitchRows(int* rows) {
  int failures = 0;
  for (const switch_cases::SwitchCase& c : switch_cases::SwitchCases()) {
    ++*rows;
    kzm_switches* parsed = nullptr;
    const int status = kzm_switches_parse(c.tail, c.names.data(), c.names.size(), &parsed);
    const int want_status = c.unknown.empty() ? KZM_SWITCHES_OK : KZM_SWITCHES_UNKNOWN;
    std::string diff;
    if (status != want_status) diff = "status " + std::to_string(status) + "; ";
    if (parsed != nullptr) diff += switch_cases::Compare(c, *parsed);
    else diff += "no result; ";
    kzm_switches_free(parsed);
    if (!diff.empty()) ++failures;
    std::printf("%s switches: %s%s%s\n", diff.empty() ? "ok  " : "FAIL", c.description,
                diff.empty() ? "" : ": ", diff.c_str());
  }
  // The calls' refusals.
  ++*rows;
  kzm_switches* parsed = reinterpret_cast<kzm_switches*>(1);
  const bool refused = kzm_switches_parse(nullptr, nullptr, 0, &parsed) == KZM_SWITCHES_INVALID &&
                       parsed == nullptr && kzm_switches_parse(L"/S", nullptr, 1, &parsed) ==
                                                KZM_SWITCHES_INVALID &&
                       kzm_arguments_split(nullptr, nullptr) == nullptr;
  if (!refused) ++failures;
  std::printf("%s null arguments are refused\n", refused ? "ok  " : "FAIL");
  return failures;
}

}  // namespace

int main() {
  int rows = 0;
  const int failures = SplitRows(&rows) + SwitchRows(&rows);
  std::printf("%d of %d rows differ\n", failures, rows);
  return failures;
}
