// station_spawner.exe REQUEST: starts one program on a window station and
// desktop of its own making, as a service or a task without a desktop runs,
// or on the spawner's own desktop, and reports how it ended and every
// dialog box it showed there (each closed with OK, so that a program that
// waits for an answer ends all the same).
//
// Request keys (see rig_text.h):
//   exe           the program's Windows path
//   cmdline_hex   the exact command line handed to CreateProcessW
//   temp          TEMP and TMP of the child
//   env_hex       NAME=VALUE, repeatable: further variables for the child
//   where         "hidden": a new window station (CreateWindowStationW) with
//                 a new desktop (CreateDesktopW) on it; "own": the desktop
//                 this program runs on
//   timeout_ms    the child is terminated when it runs longer (default 60 s)
//   result        where the outcome goes
// Result lines: station_visible=0|1 (WSF_VISIBLE of the child's window
// station as this program reads it), created=0|1, create_error=N,
// exit_code=N (decimal, unsigned), timed_out=0|1, boxes=N (dialog boxes of
// the child seen on its desktop, each counted and closed once its caption
// is set), box_hex=TEXT (each box's caption, in UTF-16 hexadecimal, one
// line each). Under wine a box on a window station that is not visible is
// never made visible, so visibility is not asked.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "rig_text.h"

namespace {

struct BoxSearch {
  DWORD pid = 0;
  std::vector<HWND> found;
};

BOOL CALLBACK CollectBox(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<BoxSearch*>(context);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  wchar_t class_name[16] = {};
  GetClassNameW(window, class_name, 16);
  if (pid == search->pid && std::wstring(class_name) == L"#32770") {
    search->found.push_back(window);
  }
  return TRUE;
}

bool StationVisible(HWINSTA station) {
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  return GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace

int main() {
  rig::Request request;
  std::wstring exe, command_line, temp, where, result_path;
  if (!rig::ReadRequest(rig::FirstArgument(), &request) || !rig::RequestText(request, "exe", &exe) ||
      !rig::RequestText(request, "cmdline_hex", &command_line) || !rig::RequestText(request, "temp", &temp) ||
      !rig::RequestText(request, "where", &where) || !rig::RequestText(request, "result", &result_path) ||
      (where != L"hidden" && where != L"own")) {
    return 2;
  }
  const DWORD timeout_ms = static_cast<DWORD>(rig::RequestNumber(request, "timeout_ms", 60000));
  rig::SetChildEnvironment(request);

  HWINSTA own_station = GetProcessWindowStation();
  HWINSTA station = own_station;
  HDESK desktop = GetThreadDesktop(GetCurrentThreadId());
  std::wstring desktop_path;
  if (where == L"hidden") {
    const std::wstring station_name = L"kz-hidden-" + rig::Utf8ToWide(rig::Number(GetCurrentProcessId()));
    station = CreateWindowStationW(station_name.c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
    if (station == nullptr) return 3;
    // A desktop is made on the process's window station.
    if (!SetProcessWindowStation(station)) return 3;
    desktop = CreateDesktopW(L"kz-desk", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    SetProcessWindowStation(own_station);
    if (desktop == nullptr) return 3;
    desktop_path = station_name + L"\\kz-desk";
  }
  std::string result = std::string("station_visible=") + (StationVisible(station) ? "1" : "0") + "\n";

  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  if (!desktop_path.empty()) startup.lpDesktop = &desktop_path[0];
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    rig::WriteWholeFile(result_path, result + "created=0\ncreate_error=" + rig::Number(GetLastError()) + "\n");
    return 3;
  }
  CloseHandle(process.hThread);

  // Looks for the child's boxes on its desktop until it ends.
  std::set<HWND> seen;
  std::string boxes;
  bool timed_out = true;
  for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < timeout_ms;) {
    if (WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0) {
      timed_out = false;
      break;
    }
    BoxSearch search;
    search.pid = process.dwProcessId;
    EnumDesktopWindows(desktop, CollectBox, reinterpret_cast<LPARAM>(&search));
    for (HWND box : search.found) {
      if (seen.count(box) != 0) continue;
      // A message box sets its caption while it initialises.
      wchar_t caption[256] = {};
      if (GetWindowTextW(box, caption, 256) == 0) continue;
      seen.insert(box);
      boxes += "box_hex=" + rig::WideToHex(caption) + "\n";
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
  const DWORD exit_code = rig::EndChild(process.hProcess, timed_out);
  result += "created=1\nexit_code=" + rig::Number(exit_code) + "\ntimed_out=" + (timed_out ? "1" : "0") +
            "\nboxes=" + rig::Number(seen.size()) + "\n" + boxes;
  rig::WriteWholeFile(result_path, result);
  return 0;
}
