// The module SDK's user interface under wine: DPI awareness, the progress
// window and the unelevated start, called as a module calls them.
//
//   sdk_ui_checks [LAUNCH_MARKER.exe]
//       sets the prefix's screen to 96 and then to 144 dpi and runs the
//       checks once for each in a process of its own (the system's dpi is
//       read when a process starts, and awareness cannot be undone); the
//       started program is launch_marker.exe beside this one unless named;
//   sdk_ui_checks --child DPI LAUNCH_MARKER.exe
//       one such run. One line per failed check; exit code 1 when any
//       failed.
//
// The program carries the launcher's manifest: no DPI awareness declared,
// Common Controls 6, as a module finds the process.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kzmodule/dpi.h"
#include "kzmodule/launch.h"
#include "kzmodule/progress.h"
#include "process_threads.h"
#include "rig_text.h"

namespace {

int failures = 0;

void Fail(const std::string& where, const std::string& what) {
  std::printf("FAILED: %s: %s\n", where.c_str(), what.c_str());
  std::fflush(stdout);
  ++failures;
}

// Waits for condition, polling, up to a limit that only a fault reaches.
template <typename Condition>
bool WaitFor(Condition condition, DWORD limit_ms = 20000) {
  DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > limit_ms) return false;
    Sleep(10);
  }
  return true;
}

// ---- DPI --------------------------------------------------------------------

int CheckDpi(UINT screen_dpi) {
  const std::string where = "dpi at " + std::to_string(screen_dpi);
  // wine makes every process per-monitor aware from its start, whatever
  // its manifest says, and knows no v2; on Windows this process starts
  // unaware.
  int before = kzm_dpi_awareness();
  int level = kzm_dpi_enable();
  std::printf("%s: level %d before the call, %d after it\n", where.c_str(), before, level);
  if (level < before) Fail(where, "the call lowered the level from " + std::to_string(before));
  if (level < KZM_DPI_UNAWARE || level > KZM_DPI_PER_MONITOR_V2) Fail(where, "no such level: " + std::to_string(level));
  // wine has every interface the call looks for.
  if (level == KZM_DPI_UNAWARE) Fail(where, "the process was not made aware");
  if (kzm_dpi_awareness() != level) Fail(where, "the level in force is " + std::to_string(kzm_dpi_awareness()));
  if ((IsProcessDPIAware() != FALSE) != (level != KZM_DPI_UNAWARE)) {
    Fail(where, "IsProcessDPIAware disagrees with level " + std::to_string(level));
  }
  int again = kzm_dpi_enable();
  if (again != level) Fail(where, "a second call gave level " + std::to_string(again));
  if (kzm_dpi_awareness() != level)
    Fail(where, "a second call changed the level to " + std::to_string(kzm_dpi_awareness()));

  HWND window =
      CreateWindowExW(0, WC_STATICW, L"dpi", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    Fail(where, "no window to measure");
    return level;
  }
  const struct {
    HWND window;
    const char* name;
  } measured[] = {{window, "a window"}, {nullptr, "the screen"}};
  for (const auto& m : measured) {
    UINT dpi = kzm_dpi_of_window(m.window);
    if (dpi != screen_dpi) Fail(where, std::string(m.name) + " is at " + std::to_string(dpi) + " dpi");
    // Lengths at 96 dpi and what they are at the screen's, rounded to nearest.
    const struct {
      int length;
      int at_96, at_144;
    } lengths[] = {{0, 0, 0}, {1, 1, 2}, {3, 3, 5}, {96, 96, 144}, {440, 440, 660}, {-14, -14, -21}};
    for (const auto& l : lengths) {
      int expected = screen_dpi == 144 ? l.at_144 : l.at_96;
      int scaled = kzm_dpi_scale(m.window, l.length);
      if (scaled != expected) {
        Fail(where, std::string(m.name) + ": " + std::to_string(l.length) + " scaled to " + std::to_string(scaled) +
                        ", not " + std::to_string(expected));
      }
    }
  }
  DestroyWindow(window);
  return level;
}

// ---- the progress window ------------------------------------------------------

constexpr wchar_t kClass[] = L"SdkUiChecksProgress";
constexpr wchar_t kTitle[] = L"SDK progress checks";

struct WorkRecord {
  std::string where;
  UINT screen_dpi = 96;
  bool cancellable = false;
  DWORD window_thread = 0;
  int calls = 0;
  DWORD worker_thread = 0;
  std::vector<std::string> problems;
  void Problem(const std::string& what) { problems.push_back(what); }
};

std::wstring ChildText(HWND window, int id) {
  wchar_t text[512] = {};
  GetDlgItemTextW(window, id, text, 512);
  return text;
}

int BarPosition(HWND window) {
  return static_cast<int>(SendDlgItemMessageW(window, KZM_PROGRESS_ID_BAR, PBM_GETPOS, 0, 0));
}

// The window as the work sees it: found by its class and title, owned by
// the calling thread, laid out at the screen's dpi.
HWND FoundWindow(kzm_progress* progress, WorkRecord& record) {
  HWND window = kzm_progress_window(progress);
  if (window == nullptr) {
    record.Problem("kzm_progress_window gave no window");
    return nullptr;
  }
  if (FindWindowW(kClass, kTitle) != window) record.Problem("FindWindow does not find the progress window");
  if (GetWindowThreadProcessId(window, nullptr) != record.window_thread) {
    record.Problem("the window does not belong to the calling thread");
  }
  if (GetCurrentThreadId() == record.window_thread) record.Problem("the work runs on the calling thread");
  if (!IsWindowVisible(window)) record.Problem("the window is not shown");
  RECT bar = {};
  GetWindowRect(GetDlgItem(window, KZM_PROGRESS_ID_BAR), &bar);
  int expected = MulDiv(440 - 2 * 14, static_cast<int>(record.screen_dpi), 96);
  if (bar.right - bar.left != expected) {
    record.Problem("the bar is " + std::to_string(bar.right - bar.left) + " pixels wide, not " +
                   std::to_string(expected));
  }
  return window;
}

// Sets the texts and a table of bar positions, and waits for the window to
// show each.
unsigned long UpdatingWork(kzm_progress* progress, void* context) {
  auto& record = *static_cast<WorkRecord*>(context);
  ++record.calls;
  HWND window = FoundWindow(progress, record);
  if (window == nullptr) return 0;
  if (ChildText(window, KZM_PROGRESS_ID_HEADING) != L"Heading from the options") {
    record.Problem("the heading is not the options' at the start");
  }
  kzm_progress_set_heading(progress, L"Second heading");
  kzm_progress_set_text(progress, L"data\\\u6587\u4ef6.bin");
  kzm_progress_set_detail(progress, L"3 of 7 files");
  const struct {
    int id;
    const wchar_t* text;
  } lines[] = {{KZM_PROGRESS_ID_HEADING, L"Second heading"},
               {KZM_PROGRESS_ID_TEXT, L"data\\\u6587\u4ef6.bin"},
               {KZM_PROGRESS_ID_DETAIL, L"3 of 7 files"}};
  for (const auto& line : lines) {
    if (!WaitFor([&] { return ChildText(window, line.id) == line.text; })) {
      record.Problem("control " + std::to_string(line.id) + " shows \"" + rig::WideToUtf8(ChildText(window, line.id)) +
                     "\"");
    }
  }
  // The bar's range is 0 to 1000.
  const struct {
    unsigned long long done, total;
    int position;
  } positions[] = {
      {1, 2, 500},
      {0, 0, 0},
      {3, 2, 1000},
      {999, 1000, 999},
      {5, 0, 0},
      {1ull << 62, ~0ull, 250},
      {~0ull - 1, ~0ull, 999},
      {~0ull, ~0ull, 1000},
  };
  int last = -1;
  for (const auto& p : positions) {
    // A position equal to the last one would be shown already.
    if (p.position == last) kzm_progress_set_position(progress, 1, 1000);
    if (p.position == last && !WaitFor([&] { return BarPosition(window) == 1; })) record.Problem("bar not moved to 1");
    kzm_progress_set_position(progress, p.done, p.total);
    if (!WaitFor([&] { return BarPosition(window) == p.position; })) {
      record.Problem("set_position(" + std::to_string(p.done) + ", " + std::to_string(p.total) + ") shows " +
                     std::to_string(BarPosition(window)) + ", not " + std::to_string(p.position));
    }
    last = p.position;
  }
  // A quit message for the calling thread, which it must find again after
  // the call.
  PostThreadMessageW(record.window_thread, WM_QUIT, 77, 0);
  return 42;
}

// Presses Cancel as a click would (BM_CLICK, sent from the worker), after
// disabling and enabling it again.
unsigned long CancelledWork(kzm_progress* progress, void* context) {
  auto& record = *static_cast<WorkRecord*>(context);
  ++record.calls;
  HWND window = FoundWindow(progress, record);
  if (window == nullptr) return 0;
  HWND button = GetDlgItem(window, IDCANCEL);
  if (button == nullptr || !IsWindowEnabled(button)) {
    record.Problem("no enabled Cancel button");
    return 0;
  }
  if (kzm_progress_cancelled(progress)) record.Problem("cancelled before the click");
  // Disabled for a step that cannot stop, then enabled again.
  kzm_progress_set_cancellable(progress, 0);
  if (!WaitFor([&] { return !IsWindowEnabled(button); })) record.Problem("Cancel not disabled");
  kzm_progress_set_cancellable(progress, 1);
  if (!WaitFor([&] { return IsWindowEnabled(button) != FALSE; })) record.Problem("Cancel not enabled again");
  SendMessageW(button, BM_CLICK, 0, 0);
  if (!kzm_progress_cancelled(progress)) record.Problem("not cancelled by the click");
  if (IsWindowEnabled(button)) record.Problem("Cancel still enabled after the click");
  if (!IsWindow(window)) record.Problem("the window went before the work returned");
  return 7;
}

// Presses Escape on the Cancel button, as a posted key: the window's
// message loop turns it into Cancel.
unsigned long EscapedWork(kzm_progress* progress, void* context) {
  auto& record = *static_cast<WorkRecord*>(context);
  ++record.calls;
  HWND window = FoundWindow(progress, record);
  if (window == nullptr) return 0;
  PostMessageW(GetDlgItem(window, IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 0);
  if (!WaitFor([&] { return kzm_progress_cancelled(progress) != 0; })) record.Problem("not cancelled by Escape");
  return 11;
}

// Closes the window as its close box would: a cancellable window is
// cancelled and stays until the work returns, another ignores it.
unsigned long ClosedWork(kzm_progress* progress, void* context) {
  auto& record = *static_cast<WorkRecord*>(context);
  ++record.calls;
  HWND window = FoundWindow(progress, record);
  if (window == nullptr) return 0;
  SendMessageW(window, WM_CLOSE, 0, 0);
  if (!IsWindow(window)) record.Problem("the window went at WM_CLOSE");
  if (!record.cancellable) {
    if (kzm_progress_cancelled(progress)) record.Problem("a window without Cancel was cancelled by WM_CLOSE");
    if (GetDlgItem(window, IDCANCEL) != nullptr) record.Problem("a Cancel button without one being asked for");
  } else if (!kzm_progress_cancelled(progress)) {
    record.Problem("WM_CLOSE did not cancel");
  }
  return 9;
}

unsigned long CountingWork(kzm_progress*, void* context) {
  ++static_cast<WorkRecord*>(context)->calls;
  return 1;
}

bool ClassRegistered() {
  WNDCLASSEXW info = {};
  info.cbSize = sizeof(info);
  return GetClassInfoExW(GetModuleHandleW(nullptr), kClass, &info) != FALSE;
}

void CheckProgress(UINT screen_dpi) {
  const struct {
    const char* description;
    int cancellable;
    kzm_progress_work work;
    unsigned long work_result;
    bool expects_quit;
  } cases[] = {
      {"updates shown", 0, UpdatingWork, 42, true},
      {"cancelled by a click on Cancel", 1, CancelledWork, 7, false},
      {"cancelled by Escape", 1, EscapedWork, 11, false},
      {"cancelled by the close box", 1, ClosedWork, 9, false},
      {"closing ignored without Cancel", 0, ClosedWork, 9, false},
  };
  for (const auto& c : cases) {
    WorkRecord record;
    record.where = std::string("progress at ") + std::to_string(screen_dpi) + " dpi, " + c.description;
    record.screen_dpi = screen_dpi;
    record.cancellable = c.cancellable != 0;
    record.window_thread = GetCurrentThreadId();
    kzm_progress_options options = {};
    options.title = kTitle;
    options.heading = L"Heading from the options";
    options.class_name = kClass;
    options.cancellable = c.cancellable;
    int threads_before = ThreadsOfThisProcess();
    unsigned long work_result = 0;
    int result = kzm_progress_run(&options, c.work, &record, &work_result);
    int threads_after = ThreadsOfThisProcess();
    for (const std::string& problem : record.problems) Fail(record.where, problem);
    if (result != KZM_PROGRESS_DONE) Fail(record.where, "kzm_progress_run gave " + std::to_string(result));
    if (record.calls != 1) Fail(record.where, "the work ran " + std::to_string(record.calls) + " times");
    if (work_result != c.work_result)
      Fail(record.where, "the work's result came back as " + std::to_string(work_result));
    // Nothing of the window outlives the call.
    if (FindWindowW(kClass, nullptr) != nullptr) Fail(record.where, "a window of the class is left");
    if (ClassRegistered()) Fail(record.where, "the window class is still registered");
    if (threads_after != threads_before) {
      Fail(record.where,
           "threads before " + std::to_string(threads_before) + ", after " + std::to_string(threads_after));
    }
    MSG quit;
    bool quit_there = PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    if (quit_there != c.expects_quit || (quit_there && quit.wParam != 77)) {
      Fail(record.where, quit_there ? "a WM_QUIT with code " + std::to_string(quit.wParam) : "the WM_QUIT was lost");
    }
  }

  // Refusals: the work does not run, and nothing is left.
  WNDCLASSEXW taken = {};
  taken.cbSize = sizeof(taken);
  taken.lpfnWndProc = DefWindowProcW;
  taken.hInstance = GetModuleHandleW(nullptr);
  taken.lpszClassName = kClass;
  ATOM atom = RegisterClassExW(&taken);
  kzm_progress_options options = {};
  options.class_name = kClass;
  const struct {
    const char* description;
    const kzm_progress_options* options;
    kzm_progress_work work;
    int result;
  } refusals[] = {
      {"class name in use", &options, CountingWork, KZM_PROGRESS_NO_WINDOW},
      {"no options", nullptr, CountingWork, KZM_PROGRESS_INVALID},
      {"no work", &options, nullptr, KZM_PROGRESS_INVALID},
  };
  for (const auto& r : refusals) {
    std::string where = std::string("progress refused, ") + r.description;
    if (atom == 0) {
      Fail(where, "the class was not registered beforehand");
      break;
    }
    WorkRecord record;
    int result = kzm_progress_run(r.options, r.work, &record, nullptr);
    if (result != r.result) Fail(where, "kzm_progress_run gave " + std::to_string(result));
    if (record.calls != 0) Fail(where, "the work ran");
    // The caller's class of the same name stays registered.
    if (!ClassRegistered()) Fail(where, "the caller's own class was unregistered");
    if (FindWindowW(kClass, nullptr) != nullptr) Fail(where, "a window of the class is left");
  }
  if (atom != 0) UnregisterClassW(kClass, GetModuleHandleW(nullptr));

  // Without a window: every function takes NULL and does nothing.
  kzm_progress_set_heading(nullptr, L"x");
  kzm_progress_set_text(nullptr, L"x");
  kzm_progress_set_detail(nullptr, L"x");
  kzm_progress_set_position(nullptr, 1, 2);
  kzm_progress_set_cancellable(nullptr, 0);
  if (kzm_progress_cancelled(nullptr) != 0) Fail("progress without a window", "cancelled");
  if (kzm_progress_window(nullptr) != nullptr) Fail("progress without a window", "a window");
}

// ---- the unelevated start -------------------------------------------------------

// wine's shell has no desktop browser behind IShellWindows, so under wine
// the shell route fails and these checks see the fallback: they hold that
// the program ran when a route says it was started, that the route named is
// the one that started it (the marker's parent process), and that the
// fallback is taken only when asked for. The shell route itself, starting
// as the desktop's user, shows only on Windows.
void CheckLaunch(const std::wstring& marker_program, const std::wstring& scratch) {
  wchar_t here[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, here);
  const struct {
    const char* description;
    int fallback;
  } cases[] = {
      {"shell route or nothing", KZM_LAUNCH_FALLBACK_NONE},
      {"shell route or this process", KZM_LAUNCH_FALLBACK_THIS_PROCESS},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string where = std::string("launch, ") + c.description;
    std::wstring marker = scratch + L"\\marker" + std::to_wstring(n) + L".txt";
    std::string token = "token-" + std::to_string(n++);
    DeleteFileW(marker.c_str());
    std::wstring parameters = L"\"" + marker + L"\" " + rig::Utf8ToWide(token);
    HRESULT shell = S_OK;
    int route =
        kzm_launch_unelevated(marker_program.c_str(), parameters.c_str(), scratch.c_str(), SW_HIDE, c.fallback, &shell);
    std::printf("%s: route %d, shell route 0x%08lx\n", where.c_str(), route, static_cast<unsigned long>(shell));
    bool by_shell = route == KZM_LAUNCH_BY_SHELL;
    if (by_shell != SUCCEEDED(shell)) Fail(where, "the route and the shell's result disagree");
    if (c.fallback == KZM_LAUNCH_FALLBACK_NONE && route != KZM_LAUNCH_BY_SHELL && route != KZM_LAUNCH_NOT_STARTED) {
      Fail(where, "route " + std::to_string(route) + " without the fallback asked for");
    }
    if (c.fallback == KZM_LAUNCH_FALLBACK_THIS_PROCESS && route != KZM_LAUNCH_BY_SHELL &&
        route != KZM_LAUNCH_BY_THIS_PROCESS) {
      Fail(where, "not started: route " + std::to_string(route));
    }
    if (route != KZM_LAUNCH_BY_SHELL && route != KZM_LAUNCH_BY_THIS_PROCESS) continue;
    std::string text;
    bool written = WaitFor(
        [&] {
          HANDLE file = CreateFileW(marker.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
          if (file == INVALID_HANDLE_VALUE) return false;
          char buffer[256];
          DWORD read = 0;
          ReadFile(file, buffer, sizeof(buffer), &read, nullptr);
          CloseHandle(file);
          text.assign(buffer, read);
          return true;
        },
        60000);
    if (!written) {
      Fail(where, "route " + std::to_string(route) + " but the program wrote no marker");
      continue;
    }
    std::string parent_key = " parent=";
    size_t at = text.find(parent_key);
    if (at == std::string::npos || text.substr(0, at) != token) {
      Fail(where, "the marker reads \"" + text + "\"");
      continue;
    }
    unsigned long parent = std::strtoul(text.c_str() + at + parent_key.size(), nullptr, 10);
    bool ours = parent == GetCurrentProcessId();
    if (route == KZM_LAUNCH_BY_THIS_PROCESS && !ours) Fail(where, "started by process " + std::to_string(parent));
    if (route == KZM_LAUNCH_BY_SHELL && ours) Fail(where, "the shell route's program was started by this process");
  }

  const struct {
    const char* description;
    const wchar_t* file;
    int fallback;
    int route;
  } refusals[] = {
      {"no file", nullptr, KZM_LAUNCH_FALLBACK_THIS_PROCESS, KZM_LAUNCH_INVALID},
      {"empty file", L"", KZM_LAUNCH_FALLBACK_THIS_PROCESS, KZM_LAUNCH_INVALID},
      {"unknown fallback", marker_program.c_str(), 7, KZM_LAUNCH_INVALID},
  };
  for (const auto& r : refusals) {
    HRESULT shell = S_OK;
    int route = kzm_launch_unelevated(r.file, nullptr, nullptr, SW_HIDE, r.fallback, &shell);
    if (route != r.route) Fail(std::string("launch refused, ") + r.description, "route " + std::to_string(route));
    if (SUCCEEDED(shell)) Fail(std::string("launch refused, ") + r.description, "the shell's result is a success");
  }
}

// ---- the two runs ------------------------------------------------------------------

bool SetScreenDpi(DWORD dpi) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool set = RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof(dpi)) ==
             ERROR_SUCCESS;
  RegCloseKey(key);
  return set;
}

int RunChild(DWORD dpi, const wchar_t* marker_program) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --child " + std::to_wstring(dpi) + L" \"" + marker_program + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wstring(argv[1]) == L"--child") {
    UINT dpi = static_cast<UINT>(std::wcstoul(argv[2], nullptr, 10));
    wchar_t marker_program[MAX_PATH];
    GetFullPathNameW(argv[3], MAX_PATH, marker_program, nullptr);
    CheckDpi(dpi);
    CheckProgress(dpi);
    if (dpi == 96) {
      wchar_t temp[MAX_PATH];
      GetTempPathW(MAX_PATH, temp);
      std::wstring scratch = std::wstring(temp) + L"sdk-ui-launch-" + std::to_wstring(GetCurrentProcessId());
      CreateDirectoryW(scratch.c_str(), nullptr);
      CheckLaunch(marker_program, scratch);
    }
    std::printf("%d dpi: %d failed checks\n", dpi, failures);
    return failures == 0 ? 0 : 1;
  }
  // The started program lies beside this one unless named.
  wchar_t beside[MAX_PATH];
  GetModuleFileNameW(nullptr, beside, MAX_PATH);
  wchar_t* name = beside + lstrlenW(beside);
  while (name > beside && name[-1] != L'\\') --name;
  lstrcpyW(name, L"launch_marker.exe");
  const wchar_t* marker_program = argc >= 2 ? argv[1] : beside;
  int status = 0;
  for (DWORD dpi : {96u, 144u}) {
    if (!SetScreenDpi(dpi)) {
      std::printf("FAILED: LogPixels not set to %lu\n", static_cast<unsigned long>(dpi));
      status = 1;
      continue;
    }
    int code = RunChild(dpi, marker_program);
    if (code != 0) {
      std::printf("FAILED: the run at %lu dpi ended with %d\n", static_cast<unsigned long>(dpi), code);
      status = 1;
    }
  }
  SetScreenDpi(96);
  return status;
}
