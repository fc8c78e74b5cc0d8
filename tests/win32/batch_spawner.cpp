// batch_spawner.exe REQUEST: starts programs one after another, each with a
// temporary directory and variables of its own, and reports how each ended.
// One wine process then serves many short runs: under wine, starting a
// program from a Windows one costs a fraction of starting it from Linux.
//
// Request keys (see rig_text.h), in order: each "exe" begins a run, and the
// keys after it, up to the next "exe", belong to that run:
//   exe           the program's Windows path (lpApplicationName)
//   cmdline_hex   the exact command line handed to CreateProcessW
//   temp          TEMP and TMP of the child
//   env_hex       NAME=VALUE, repeatable: further variables for the child
// and, anywhere:
//   timeout_ms    each child is terminated when it runs longer (default 60 s)
//   result        where the outcome goes
// Nothing is shown to a user: the programs are to run without windows (the
// launcher with /S), since no watcher closes a box here.
// Result: one line per run, in order: "run=N created=0|1 create_error=N
// exit_code=N timed_out=0|1 elapsed_ms=N" (exit_code decimal, unsigned).
// The spawner's own exit code: 0 when every run was made and waited for, 2
// on a bad request, 3 when the result could not be written.
#include <windows.h>

#include "rig_text.h"

namespace {

struct Run {
  std::wstring exe, command_line;
  rig::Request environment;  // its "temp" and "env_hex" items, for SetChildEnvironment
};

std::vector<Run> RunsOf(const rig::Request& request) {
  std::vector<Run> runs;
  for (const auto& item : request) {
    if (item.first == "exe") {
      runs.push_back(Run{rig::Utf8ToWide(item.second), std::wstring(), rig::Request()});
    } else if (runs.empty()) {
      continue;
    } else if (item.first == "cmdline_hex") {
      rig::HexToWide(item.second, &runs.back().command_line);
    } else if (item.first == "temp" || item.first == "env_hex") {
      runs.back().environment.push_back(item);
    }
  }
  return runs;
}

std::string RunOne(const Run& run, DWORD timeout_ms) {
  rig::SetChildEnvironment(run.environment);
  std::vector<wchar_t> line(run.command_line.begin(), run.command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  const ULONGLONG started = GetTickCount64();
  if (!CreateProcessW(run.exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return "created=0 create_error=" + rig::Number(GetLastError());
  }
  CloseHandle(process.hThread);
  const bool timed_out = WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0;
  const DWORD exit_code = rig::EndChild(process.hProcess, timed_out);
  return "created=1 exit_code=" + rig::Number(exit_code) + " timed_out=" + (timed_out ? "1" : "0") +
         " elapsed_ms=" + rig::Number(GetTickCount64() - started);
}

}  // namespace

int main() {
  rig::Request request;
  std::wstring result_path;
  const std::wstring request_path = rig::FirstArgument();
  if (request_path.empty() || !rig::ReadRequest(request_path, &request) ||
      !rig::RequestText(request, "result", &result_path)) {
    return 2;
  }
  const DWORD timeout_ms = static_cast<DWORD>(rig::RequestNumber(request, "timeout_ms", 60000));
  const std::vector<Run> runs = RunsOf(request);
  if (runs.empty()) return 2;
  std::string result;
  for (size_t i = 0; i < runs.size(); ++i) {
    result += "run=" + rig::Number(i) + " " + RunOne(runs[i], timeout_ms) + "\n";
  }
  return rig::WriteWholeFile(result_path, result) ? 0 : 3;
}
