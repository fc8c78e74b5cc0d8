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
//                 exists; it is ended unrun (go=0) when the file never came
//   watcher_pid   with go_file: the process that writes it. The spawner
//                 waits for the file for as long as that process runs, so a
//                 watcher slowed down by a loaded machine is waited for and
//                 one that has ended is known at once (watcher_ended=1).
//                 Without it, the wait lasts up to rig::kWaitLimitMs.
//   result        where the outcome goes
// Result lines: created=0|1, create_error=N, pid_error=N (the pid file could
// not be written; the child is ended unrun), pid=N, exit_code=N (decimal,
// unsigned), timed_out=0|1, elapsed_ms=N, go=0|1, go_wait_ms=N,
// watcher_ended=0|1.
// The spawner's own exit code: 0 when the child was run and waited for, 2 on
// a bad request, 3 when the child could not be created, 4 on a timeout, 5
// when the child was not let go (no pid file, no go file).
#include <windows.h>

#include "rig_text.h"

namespace {

// Waits until path exists or the process watcher_pid has ended, however
// long that takes; true when the file came. A watcher already gone when
// this starts counts as ended.
bool WaitForPathWhileRunning(const std::wstring& path, DWORD watcher_pid, bool* watcher_ended) {
  HANDLE watcher = OpenProcess(SYNCHRONIZE, FALSE, watcher_pid);
  for (;;) {
    if (rig::FileExists(path)) break;
    if (watcher == nullptr || WaitForSingleObject(watcher, 20) != WAIT_TIMEOUT) {
      // It may have written the file just before it ended.
      *watcher_ended = !rig::FileExists(path);
      break;
    }
  }
  if (watcher != nullptr) CloseHandle(watcher);
  return !*watcher_ended;
}

}  // namespace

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
  if (!pid_path.empty() &&
      !rig::WriteWholeFile(pid_path, rig::Number(process.dwProcessId) + " " + rig::Number(process.dwThreadId) + "\n")) {
    const DWORD error = GetLastError();
    CloseHandle(process.hThread);
    rig::EndChild(process.hProcess, true);
    rig::WriteWholeFile(result_path, "created=1\npid_error=" + rig::Number(error) + "\n");
    return 5;
  }
  // The child runs once its watcher is ready for it.
  const ULONGLONG go_from = GetTickCount64();
  bool went = true, watcher_ended = false;
  if (!go_path.empty()) {
    const DWORD watcher_pid = static_cast<DWORD>(rig::RequestNumber(request, "watcher_pid", 0));
    went = watcher_pid != 0 ? WaitForPathWhileRunning(go_path, watcher_pid, &watcher_ended) : rig::WaitForPath(go_path);
  }
  const ULONGLONG go_wait_ms = GetTickCount64() - go_from;
  const std::string go_lines = "\ngo=" + std::string(went ? "1" : "0") + "\ngo_wait_ms=" + rig::Number(go_wait_ms) +
                               "\nwatcher_ended=" + (watcher_ended ? "1" : "0") + "\n";
  if (!went) {
    // Unwatched, a box it shows would stay up until the time limit.
    CloseHandle(process.hThread);
    const DWORD exit_code = rig::EndChild(process.hProcess, true);
    rig::WriteWholeFile(result_path, "created=1\npid=" + rig::Number(process.dwProcessId) + "\nexit_code=" +
                                         rig::Number(exit_code) + "\ntimed_out=0" + go_lines);
    return 5;
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);

  bool timed_out = WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0;
  const DWORD exit_code = rig::EndChild(process.hProcess, timed_out);
  ULONGLONG elapsed = GetTickCount64() - started;

  std::string result = "created=1\npid=" + rig::Number(process.dwProcessId) + "\nexit_code=" +
                       rig::Number(exit_code) + "\ntimed_out=" + (timed_out ? "1" : "0") +
                       "\nelapsed_ms=" + rig::Number(elapsed) + go_lines;
  rig::WriteWholeFile(result_path, result);
  return timed_out ? 4 : 0;
}
