#include "progress_window.h"

#include <commctrl.h>

#include <cwchar>

// The module's own image, whose handle owns the window class.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace demo {
namespace {

constexpr wchar_t kClassName[] = L"NivraDemoSetupWindow";
constexpr wchar_t kTitle[] = L"Nivra Demo Setup";
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMilliseconds = 40;
constexpr int kBarRange = 1000;

constexpr int kClientWidth = 440;
constexpr int kClientHeight = 128;
constexpr int kMargin = 14;

HINSTANCE ModuleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

struct WindowState {
  Progress* progress;
  const wchar_t* target;
  HFONT font = nullptr;
  HWND bar = nullptr;
  HWND file_label = nullptr;
  HWND count_label = nullptr;
  int shown_position = -1;
  unsigned shown_files = ~0u;
  wchar_t shown_file[MAX_PATH] = {};
};

HWND AddControl(HWND parent, const wchar_t* control_class, const wchar_t* text, DWORD style, int y, int height,
                HFONT font) {
  HWND control = CreateWindowExW(0, control_class, text, WS_CHILD | WS_VISIBLE | style, kMargin, y,
                                 kClientWidth - 2 * kMargin, height, parent, nullptr, ModuleInstance(), nullptr);
  if (control != nullptr && font != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

void CreateControls(HWND window, WindowState& state) {
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof(metrics);
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) {
    state.font = CreateFontIndirectW(&metrics.lfMessageFont);
  }
  HFONT font = state.font != nullptr ? state.font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));

  wchar_t heading[MAX_PATH + 32];
  std::swprintf(heading, sizeof(heading) / sizeof(heading[0]), L"Installing into %ls", state.target);
  AddControl(window, WC_STATICW, heading, SS_PATHELLIPSIS | SS_NOPREFIX, kMargin, 18, font);
  state.bar = AddControl(window, PROGRESS_CLASSW, nullptr, PBS_SMOOTH, kMargin + 28, 20, font);
  SendMessageW(state.bar, PBM_SETRANGE32, 0, kBarRange);
  state.file_label = AddControl(window, WC_STATICW, L"", SS_PATHELLIPSIS | SS_NOPREFIX, kMargin + 58, 18, font);
  state.count_label = AddControl(window, WC_STATICW, L"", SS_NOPREFIX, kMargin + 80, 18, font);
}

// Shows what the worker has published since the last refresh.
void Refresh(WindowState& state) {
  Progress& progress = *state.progress;
  EnterCriticalSection(&progress.lock);
  unsigned long long done = progress.done_bytes;
  unsigned long long total = progress.total_bytes;
  unsigned files_done = progress.files_done;
  unsigned total_files = progress.total_files;
  wchar_t current[MAX_PATH];
  lstrcpyW(current, progress.current);
  LeaveCriticalSection(&progress.lock);

  int position = total == 0 ? (total_files > 0 && files_done == total_files ? kBarRange : 0)
                            : static_cast<int>(done * kBarRange / total);
  if (position != state.shown_position) {
    SendMessageW(state.bar, PBM_SETPOS, position, 0);
    state.shown_position = position;
  }
  if (lstrcmpW(current, state.shown_file) != 0) {
    SetWindowTextW(state.file_label, current);
    lstrcpyW(state.shown_file, current);
  }
  if (files_done != state.shown_files) {
    wchar_t count[64];
    std::swprintf(count, sizeof(count) / sizeof(count[0]), L"%u of %u files", files_done, total_files);
    SetWindowTextW(state.count_label, count);
    state.shown_files = files_done;
  }
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_CREATE:
      CreateControls(window, *state);
      SetTimer(window, kRefreshTimer, kRefreshMilliseconds, nullptr);
      return 0;
    case WM_TIMER:
      if (wparam == kRefreshTimer) Refresh(*state);
      return 0;
    case WM_CLOSE:
      // The copy cannot be stopped half-way; the window closes when it ends.
      return 0;
    case WM_DESTROY:
      KillTimer(window, kRefreshTimer);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

DWORD WINAPI InstallThread(void* parameter) {
  RunInstall(*static_cast<InstallJob*>(parameter));
  return 0;
}

// The window's outer size for the client size, centred on the work area.
RECT WindowRect(DWORD style) {
  RECT rect = {0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&rect, style, FALSE, 0);
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  int width = rect.right - rect.left;
  int height = rect.bottom - rect.top;
  rect.left = work.left + (work.right - work.left - width) / 2;
  rect.top = work.top + (work.bottom - work.top - height) / 2;
  rect.right = rect.left + width;
  rect.bottom = rect.top + height;
  return rect;
}

}  // namespace

bool RunWithProgressWindow(InstallJob& job) {
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = ModuleInstance();
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kClassName;
  if (RegisterClassExW(&window_class) == 0) return false;

  WindowState state{job.progress, job.target};
  // A caption without a system menu: no close button while files are copied.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION;
  RECT rect = WindowRect(style);
  HWND window = CreateWindowExW(0, kClassName, kTitle, style, rect.left, rect.top, rect.right - rect.left,
                                rect.bottom - rect.top, nullptr, nullptr, ModuleInstance(), &state);
  HANDLE thread = window == nullptr ? nullptr : CreateThread(nullptr, 0, InstallThread, &job, 0, nullptr);
  if (thread == nullptr) {
    if (window != nullptr) DestroyWindow(window);
    if (state.font != nullptr) DeleteObject(state.font);
    UnregisterClassW(kClassName, ModuleInstance());
    return false;
  }
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);

  bool quit_seen = false;
  WPARAM quit_code = 0;
  for (;;) {
    DWORD woken = MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit_seen = true;
        quit_code = message.wParam;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // Only a failed wait gets here with the worker still running.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);

  Refresh(state);
  DestroyWindow(window);
  if (state.font != nullptr) DeleteObject(state.font);
  UnregisterClassW(kClassName, ModuleInstance());
  if (quit_seen) PostQuitMessage(static_cast<int>(quit_code));
  return true;
}

}  // namespace demo
