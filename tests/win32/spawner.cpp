// spawner.exe REQUEST: starts one program with an exact command line and a
// temporary directory of the test's own, waits for it and reports how it
// ended.
//
// Request keys (see rig_text.h):
//   exe           the program's Windows path (lpApplicationName, so that the
//                 command line's first token may be anything at all)
//   cmdline_hex   the exact command line handed to CreateProcessW
//   temp          when present, TEMP and TMP of the child are set to it
//   env_hex       NAME=VALUE, repeatable: further variables for the child
//   cwd           the child's current directory (default: the spawner's)
//   timeout_ms    the child is terminated when it runs longer (default 60 s)
//   pid_file      "PID TID" of the child and its first thread is written
//                 here once it exists, before it runs (it is created
//                 suspended)
//   go_file       when present, the child is resumed only once this file
//                 exists (up to rig::kWaitLimitMs; go=0 in the result when
//                 it never came)
//   result        where the outcome goes
// Result lines: created=0|1, create_error=N, pid=N, exit_code=N (decimal,
// unsigned), timed_out=0|1, elapsed_ms=N, go=0|1.
// The spawner's own exit code: 0 when the child was run and waited for, 2 on
// a bad request, 3 when the child could not be created, 4 on a timeout.
#include <windows.h>

#include "rig_text.h"

int main() {
  rig::Request request;
  std::wstring request_path = rig::FirstArgument();
  std::wstring exe, command_line, result_path, pid_path, cwd;
  if (request_path.empty() || !rig::ReadRequest(request_path, &request) ||
      !rig::RequestText(request, "exe", &exe) || !rig::RequestText(request, "cmdline_hex", &command_line) ||
      !rig::RequestText(request, "result", &result_path)) {
    return 2;
  }
  rig::RequestText(request, "pid_file", &pid_path);
  std::wstring go_path;
  rig::RequestText(request, "go_file", &go_path);
  bool has_cwd = rig::RequestText(request, "cwd", &cwd);
  DWORD timeout_ms = static_cast<DWORD>(rig::RequestNumber(request, "timeout_ms", 60000));

  rig::SetChildEnvironment(request);

  // CreateProcessW may write into the command line buffer: give it a copy.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ULONGLONG started = GetTickCount64();
  BOOL created = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                has_cwd ? cwd.c_str() : nullptr, &startup, &process);
  if (!created) {
    DWORD error = GetLastError();
    rig::WriteWholeFile(result_path, "created=0\ncreate_error=" + rig::Number(error) + "\n");
    return 3;
  }
  if (!pid_path.empty()) {
    rig::WriteWholeFile(pid_path, rig::Number(process.dwProcessId) + " " + rig::Number(process.dwThreadId) + "\n");
  }
  // The child runs once its watcher is ready for it.
  bool went = go_path.empty() || rig::WaitForPath(go_path);
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  bool timed_out = WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0;
  const DWORD exit_code = rig::EndChild(process.hProcess, timed_out);
  ULONGLONG elapsed = GetTickCount64() - started;

  std::string result = "created=1\npid=" + rig::Number(process.dwProcessId) + "\nexit_code=" +
                       rig::Number(exit_code) + "\ntimed_out=" + (timed_out ? "1" : "0") +
                       "\nelapsed_ms=" + rig::Number(elapsed) + "\ngo=" + (went ? "1" : "0") + "\n";
  rig::WriteWholeFile(result_path, result);
  return timed_out ? 4 : 0;
}
