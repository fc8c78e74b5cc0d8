// The progress window: made and pumped on the caller's thread, fed by the
// worker through a small locked record that a timer copies to the controls.
// A timer rather than a message per change: a worker that reports for every
// small file would otherwise keep the window busy with redrawing.
#include "kzmodule/progress.h"

#include <commctrl.h>

#include "kzmodule/dpi.h"

// The image the library is linked into, whose handle owns the class.
extern "C" IMAGE_DOS_HEADER __ImageBase;

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace {

constexpr wchar_t kDefaultClass[] = L"kzmProgressWindow";
constexpr UINT_PTR kRefreshTimer = 1;
constexpr UINT kRefreshMilliseconds = 40;
// The bar counts in thousandths: a reported position lies between 0 and 1000, and 1000 is kept for
// work that is done.
constexpr int kBarRange = 1000;
// Counts the terminator, so the longest line kept is 259 units.
constexpr int kTextUnits = 260;

// The layout at 96 dpi.
constexpr int kClientWidth = 440;
constexpr int kMargin = 14;
constexpr int kLineHeight = 18;
constexpr int kBarHeight = 20;
constexpr int kButtonWidth = 88;
constexpr int kButtonHeight = 26;
constexpr int kHeadingTop = kMargin;
// Each top builds on the one above it. At 96 dpi the bar starts at 42, the text at 72, the detail
// at 94 and the button at 122, which gives client heights of 128 without the button and 162 with
// it.
constexpr int kBarTop = kHeadingTop + 28;
constexpr int kTextTop = kBarTop + 30;
constexpr int kDetailTop = kTextTop + 22;
constexpr int kButtonTop = kDetailTop + kLineHeight + 10;
constexpr int kHeightWithoutButton = kDetailTop + kLineHeight + 16;
constexpr int kHeightWithButton = kButtonTop + kButtonHeight + kMargin;

// The address of the image's DOS header is its module handle. It also holds inside a DLL, where
// GetModuleHandleW(nullptr) would name the program instead.
HINSTANCE ModuleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// to must have room for kTextUnits units. A longer text is cut to fit, a null one becomes empty,
// and the result is terminated in each case.
void CopyText(wchar_t* to, const wchar_t* from) {
  int i = 0;
  if (from != nullptr) {
    for (; i < kTextUnits - 1 && from[i] != L'\0'; ++i) to[i] = from[i];
  }
  to[i] = L'\0';
}

bool SameText(const wchar_t* a, const wchar_t* b) {
  for (; *a == *b; ++a, ++b) {
    if (*a == L'\0') return true;
  }
  return false;
}

// What the worker last reported, and what the controls show.
struct Lines {
  wchar_t heading[kTextUnits];
  wchar_t text[kTextUnits];
  wchar_t detail[kTextUnits];
  int position;
  // Held as 0 or 1, because Refresh compares the two records by value.
  int cancel_enabled;
};

typedef UINT(WINAPI* DpiForSystemFunction)(void);
typedef BOOL(WINAPI* MetricsForDpiFunction)(UINT, UINT, void*, UINT, UINT);
typedef BOOL(WINAPI* AdjustForDpiFunction)(RECT*, DWORD, BOOL, DWORD, UINT);

// Null when this version of Windows lacks the function, so callers need a fallback. The module
// handle is borrowed and not freed.
template <typename Function>
Function User32Function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 == nullptr ? nullptr
                           : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

}  // namespace

struct kzm_progress {
  CRITICAL_SECTION lock;
  Lines reported;  // under lock
  // Goes from 0 to 1 once and never back. The window's thread writes it and the worker polls it,
  // both through interlocked calls rather than the lock.
  LONG cancelled;
  // Set while the window is being created, before the worker exists, and not changed afterwards,
  // so the worker may read it without the lock.
  HWND window;
  // The window thread's own.
  Lines shown;
  bool cancellable;
  // Owned here: LayOutChildren replaces it and kzm_progress_run deletes the last one. Null means
  // that the stock font is in use.
  HFONT font;
  UINT dpi;
  kzm_progress_work work;
  void* context;
  // Written by the worker and read after its thread has ended, which is why it needs no lock.
  unsigned long result;
};

namespace {

// The message font at dpi: the system's own for that dpi where it can say,
// else the system-dpi font scaled.
HFONT MessageFont(UINT dpi) {
  // The font returned is the caller's to delete; null means that the metrics could not be read or
  // the font not made.
  NONCLIENTMETRICSW metrics = {};
  metrics.cbSize = sizeof(metrics);
  auto for_dpi = User32Function<MetricsForDpiFunction>("SystemParametersInfoForDpi");
  if (for_dpi != nullptr && for_dpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi)) {
    return CreateFontIndirectW(&metrics.lfMessageFont);
  }
  if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0)) return nullptr;
  UINT system_dpi = kzm_dpi_of_window(nullptr);
  // These metrics are for the system dpi. A height of -12 at a system dpi of 96 becomes -18 for a
  // window at 144; the sign, which marks a character height, survives the scaling.
  metrics.lfMessageFont.lfHeight =
      MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), static_cast<int>(system_dpi));
  return CreateFontIndirectW(&metrics.lfMessageFont);
}

// Lengths are given at 96 dpi: the margin of 14 becomes 21 at 144.
int Scale(const kzm_progress& progress, int length) { return MulDiv(length, static_cast<int>(progress.dpi), 96); }

void PlaceChild(HWND window, int id, int x, int y, int width, int height) {
  HWND child = GetDlgItem(window, id);
  // A window that cannot be cancelled has no button, so a missing child is normal. The z-order is
  // left alone because it is also the tab order.
  if (child != nullptr) SetWindowPos(child, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Sizes the children and sets their font for progress.dpi.
void LayOutChildren(kzm_progress& progress) {
  // Needs progress.dpi set and the children made. It runs once at creation and again at each
  // change of dpi; if no new font can be made, the earlier one stays in use.
  HWND window = progress.window;
  HFONT font = MessageFont(progress.dpi);
  if (font != nullptr) {
    if (progress.font != nullptr) DeleteObject(progress.font);
    progress.font = font;
  }
  // The stock font is not stored in progress.font, whose content gets deleted.
  HFONT used = progress.font != nullptr ? progress.font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  int left = Scale(progress, kMargin);
  int width = Scale(progress, kClientWidth - 2 * kMargin);
  PlaceChild(window, KZM_PROGRESS_ID_HEADING, left, Scale(progress, kHeadingTop), width, Scale(progress, kLineHeight));
  PlaceChild(window, KZM_PROGRESS_ID_BAR, left, Scale(progress, kBarTop), width, Scale(progress, kBarHeight));
  PlaceChild(window, KZM_PROGRESS_ID_TEXT, left, Scale(progress, kTextTop), width, Scale(progress, kLineHeight));
  PlaceChild(window, KZM_PROGRESS_ID_DETAIL, left, Scale(progress, kDetailTop), width, Scale(progress, kLineHeight));
  // Set against the right margin: at 96 dpi its left edge is 440 - 14 - 88 = 338.
  PlaceChild(window, IDCANCEL, Scale(progress, kClientWidth - kMargin - kButtonWidth), Scale(progress, kButtonTop),
             Scale(progress, kButtonWidth), Scale(progress, kButtonHeight));
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(used), TRUE);
  }
}

// The window's outer rectangle for its client area at progress.dpi, centred
// on the work area of the monitor it is on.
RECT OuterRect(const kzm_progress& progress) {
  // The window must exist already, since its styles, its monitor and the dpi found in WM_CREATE
  // all enter the result.
  int client_height = progress.cancellable ? kHeightWithButton : kHeightWithoutButton;
  RECT rect = {0, 0, Scale(progress, kClientWidth), Scale(progress, client_height)};
  DWORD style = static_cast<DWORD>(GetWindowLongPtrW(progress.window, GWL_STYLE));
  DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(progress.window, GWL_EXSTYLE));
  auto adjust = User32Function<AdjustForDpiFunction>("AdjustWindowRectExForDpi");
  if (adjust == nullptr || !adjust(&rect, style, FALSE, ex_style, progress.dpi)) {
    // Without the per-dpi function the frame is measured at the system dpi.
    AdjustWindowRectEx(&rect, style, FALSE, ex_style);
  }
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof(monitor);
  // The whole primary screen stands in when the monitor cannot be asked.
  RECT work = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(MonitorFromWindow(progress.window, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    work = monitor.rcWork;
  }
  int width = rect.right - rect.left;
  int height = rect.bottom - rect.top;
  rect.left = work.left + (work.right - work.left - width) / 2;
  rect.top = work.top + (work.bottom - work.top - height) / 2;
  rect.right = rect.left + width;
  rect.bottom = rect.top + height;
  return rect;
}

void AddChild(HWND window, int id, const wchar_t* control_class, const wchar_t* text, DWORD style) {
  // Made with no size; LayOutChildren gives each child its place. For a child window the menu
  // argument carries the control's id, by which GetDlgItem finds it later.
  CreateWindowExW(0, control_class, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window,
                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ModuleInstance(), nullptr);
}

void CreateChildren(kzm_progress& progress) {
  HWND window = progress.window;
  // A path too long for the line is shortened in its middle. SS_NOPREFIX shows an ampersand as it
  // is instead of underlining the next letter.
  AddChild(window, KZM_PROGRESS_ID_HEADING, WC_STATICW, progress.shown.heading, SS_PATHELLIPSIS | SS_NOPREFIX);
  AddChild(window, KZM_PROGRESS_ID_BAR, PROGRESS_CLASSW, nullptr, PBS_SMOOTH);
  SendDlgItemMessageW(window, KZM_PROGRESS_ID_BAR, PBM_SETRANGE32, 0, kBarRange);
  AddChild(window, KZM_PROGRESS_ID_TEXT, WC_STATICW, L"", SS_PATHELLIPSIS | SS_NOPREFIX);
  AddChild(window, KZM_PROGRESS_ID_DETAIL, WC_STATICW, L"", SS_NOPREFIX);
  if (progress.cancellable) AddChild(window, IDCANCEL, WC_BUTTONW, L"Cancel", WS_TABSTOP | BS_PUSHBUTTON);
}

void Cancel(kzm_progress& progress) {
  // A repeated request changes nothing. The plain read is enough here because this thread is also
  // the one that writes the flag.
  if (!progress.cancellable || progress.cancelled != 0) return;
  // This is a request and stops nothing by itself: the work has to ask kzm_progress_cancelled and
  // return.
  InterlockedExchange(&progress.cancelled, 1);
  EnableWindow(GetDlgItem(progress.window, IDCANCEL), FALSE);
}

// Shows what the worker reported since the last refresh.
void Refresh(kzm_progress& progress) {
  // The record is copied whole and the lock released before any control is touched, so the worker
  // does not wait for drawing.
  Lines reported;
  EnterCriticalSection(&progress.lock);
  reported = progress.reported;
  LeaveCriticalSection(&progress.lock);
  Lines& shown = progress.shown;
  const struct {
    int id;
    const wchar_t* now;
    wchar_t* before;
  } lines[] = {{KZM_PROGRESS_ID_HEADING, reported.heading, shown.heading},
               {KZM_PROGRESS_ID_TEXT, reported.text, shown.text},
               {KZM_PROGRESS_ID_DETAIL, reported.detail, shown.detail}};
  for (const auto& line : lines) {
    // A line that has not changed is not set again, which spares a redraw at every tick.
    if (SameText(line.now, line.before)) continue;
    SetDlgItemTextW(progress.window, line.id, line.now);
    CopyText(line.before, line.now);
  }
  if (reported.position != shown.position) {
    SendDlgItemMessageW(progress.window, KZM_PROGRESS_ID_BAR, PBM_SETPOS, static_cast<WPARAM>(reported.position), 0);
    shown.position = reported.position;
  }
  // After a cancel the button stays disabled, whatever the worker reports.
  if (progress.cancellable && progress.cancelled == 0 && reported.cancel_enabled != shown.cancel_enabled) {
    EnableWindow(GetDlgItem(progress.window, IDCANCEL), reported.cancel_enabled != 0);
    shown.cancel_enabled = reported.cancel_enabled;
  }
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Creation passes the record in lpCreateParams. Messages that arrive before this one find no
  // record and get the default handling; WM_NCCREATE itself also ends in DefWindowProcW, whose
  // result lets creation go on.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* made = static_cast<kzm_progress*>(create->lpCreateParams);
    made->window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made));
  }
  auto* progress = reinterpret_cast<kzm_progress*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (progress == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_CREATE:
      CreateChildren(*progress);
      // The dpi has to be known before the layout, which scales every length by it.
      progress->dpi = kzm_dpi_of_window(window);
      LayOutChildren(*progress);
      SetTimer(window, kRefreshTimer, kRefreshMilliseconds, nullptr);
      return 0;
    case WM_TIMER:
      if (wparam == kRefreshTimer) Refresh(*progress);
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDCANCEL) Cancel(*progress);
      return 0;
    case WM_CLOSE:
      // The window goes when the work has returned, never before.
      Cancel(*progress);
      return 0;
    case WM_DPICHANGED: {
      // The children are laid out for the new dpi first. The window then takes the rectangle
      // Windows suggests and is not centred again, so it stays where the user moved it.
      progress->dpi = HIWORD(wparam);
      LayOutChildren(*progress);
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_DESTROY:
      // No quit message is posted here: the loop ends with the worker, and a WM_QUIT would reach
      // the caller's own message loop.
      KillTimer(window, kRefreshTimer);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

DWORD WINAPI WorkThread(void* parameter) {
  auto* progress = static_cast<kzm_progress*>(parameter);
  // The record lives on the stack of kzm_progress_run, which does not return before this thread
  // has ended.
  progress->result = progress->work(progress, progress->context);
  return 0;
}

// Pumps the thread's messages until thread has ended. A WM_QUIT is kept
// for the caller: *quit_code gets its code.
bool PumpUntilEnded(HWND window, HANDLE thread, WPARAM* quit_code) {
  bool quit_seen = false;
  for (;;) {
    // WAIT_OBJECT_0 means that the worker has ended, the next value that messages are waiting.
    // MWMO_INPUTAVAILABLE also wakes for input that was seen earlier but left in the queue.
    DWORD woken = MsgWaitForMultipleObjectsEx(1, &thread, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0 || woken == WAIT_FAILED) break;
    MSG message;
    // No window filter, so the caller's other windows on this thread keep painting.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // The loop goes on, because the worker still uses the record and the window.
        quit_seen = true;
        *quit_code = message.wParam;
        continue;
      }
      // Gives the window a dialog's keys: Escape arrives as WM_COMMAND with IDCANCEL, the same as
      // a click on the button.
      if (IsDialogMessageW(window, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  // Only a failed wait gets here with the worker still running.
  WaitForSingleObject(thread, INFINITE);
  return quit_seen;
}

bool RegisterWindowClass(const wchar_t* class_name) {
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = WindowProcedure;
  window_class.hInstance = ModuleInstance();
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = class_name;
  return RegisterClassExW(&window_class) != 0;
}

// The window sized to its content and shown, its owner disabled; true when
// the owner was enabled before.
bool ShowOverOwner(HWND window, const kzm_progress& progress, HWND owner) {
  RECT rect = OuterRect(progress);
  SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  const bool owner_was_enabled = owner != nullptr && !EnableWindow(owner, FALSE);
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);
  return owner_was_enabled;
}

}  // namespace

extern "C" int kzm_progress_run(const kzm_progress_options* options, kzm_progress_work work, void* context,
                                unsigned long* work_result) {
  if (options == nullptr || work == nullptr) return KZM_PROGRESS_INVALID;
  INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  const wchar_t* class_name = options->class_name != nullptr ? options->class_name : kDefaultClass;
  if (!RegisterWindowClass(class_name)) return KZM_PROGRESS_NO_WINDOW;

  kzm_progress progress = {};
  InitializeCriticalSection(&progress.lock);
  CopyText(progress.reported.heading, options->heading);
  progress.reported.cancel_enabled = 1;
  progress.shown = progress.reported;
  progress.cancellable = options->cancellable != 0;
  progress.work = work;
  progress.context = context;

  // Without a system menu the caption has no close box: a window that
  // cannot be cancelled offers none.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | (progress.cancellable ? WS_SYSMENU : 0);
  HWND window = CreateWindowExW(0, class_name, options->title != nullptr ? options->title : L"", style, CW_USEDEFAULT,
                                CW_USEDEFAULT, 0, 0, options->owner, nullptr, ModuleInstance(), &progress);
  // The window is up before the work starts, so that the work finds it
  // shown.
  const bool owner_was_enabled = window != nullptr && ShowOverOwner(window, progress, options->owner);
  HANDLE thread = window == nullptr ? nullptr : CreateThread(nullptr, 0, WorkThread, &progress, 0, nullptr);
  int result = KZM_PROGRESS_NO_WINDOW;
  if (thread != nullptr) {
    WPARAM quit_code = 0;
    bool quit_seen = PumpUntilEnded(window, thread, &quit_code);
    CloseHandle(thread);
    Refresh(progress);
    if (quit_seen) PostQuitMessage(static_cast<int>(quit_code));
    if (work_result != nullptr) *work_result = progress.result;
    result = KZM_PROGRESS_DONE;
  }
  // The owner is enabled before the window goes, so that activation
  // passes back to it.
  if (owner_was_enabled) EnableWindow(options->owner, TRUE);
  if (window != nullptr) DestroyWindow(window);
  if (progress.font != nullptr) DeleteObject(progress.font);
  UnregisterClassW(class_name, ModuleInstance());
  DeleteCriticalSection(&progress.lock);
  return result;
}

// The text is copied, so the caller may reuse its buffer at once; null clears the line. The window
// shows it at the next timer tick.
extern "C" void kzm_progress_set_heading(kzm_progress* progress, const wchar_t* text) {
  if (progress == nullptr) return;
  EnterCriticalSection(&progress->lock);
  CopyText(progress->reported.heading, text);
  LeaveCriticalSection(&progress->lock);
}

extern "C" void kzm_progress_set_text(kzm_progress* progress, const wchar_t* text) {
  if (progress == nullptr) return;
  EnterCriticalSection(&progress->lock);
  CopyText(progress->reported.text, text);
  LeaveCriticalSection(&progress->lock);
}

extern "C" void kzm_progress_set_detail(kzm_progress* progress, const wchar_t* text) {
  if (progress == nullptr) return;
  EnterCriticalSection(&progress->lock);
  CopyText(progress->reported.detail, text);
  LeaveCriticalSection(&progress->lock);
}

extern "C" void kzm_progress_set_position(kzm_progress* progress, unsigned long long done, unsigned long long total) {
  if (progress == nullptr) return;
  int position = 0;
  if (total != 0 && done >= total) {
    position = kBarRange;
  } else if (total != 0) {
    // Both cut to 22 bits, so that done * range stays within 32 and the
    // division is one of 32 bits: a 64-bit division on 32-bit x86 is a
    // call into the compiler's support library (libgcc's __udivdi3), which
    // a module linked by another toolchain does not have. 22 bits keep the
    // bar's 1000 steps exact to one; the cut may round a bar that is all
    // but full up to full, which only a done work may show.
    while (total >> 22 != 0) {
      total >>= 1;
      done >>= 1;
    }
    position = static_cast<int>(static_cast<unsigned>(done) * unsigned{kBarRange} /
                                static_cast<unsigned>(total));
    if (position == kBarRange) position = kBarRange - 1;
  }
  EnterCriticalSection(&progress->lock);
  progress->reported.position = position;
  LeaveCriticalSection(&progress->lock);
}

extern "C" void kzm_progress_set_cancellable(kzm_progress* progress, int enabled) {
  if (progress == nullptr) return;
  EnterCriticalSection(&progress->lock);
  progress->reported.cancel_enabled = enabled != 0;
  LeaveCriticalSection(&progress->lock);
}

extern "C" int kzm_progress_cancelled(const kzm_progress* progress) {
  // Exchanging 0 for 0 changes nothing and serves as an atomic read; the cast is needed because
  // the call takes a pointer it could write through.
  return progress != nullptr && InterlockedCompareExchange(const_cast<LONG*>(&progress->cancelled), 0, 0) != 0;
}

extern "C" HWND kzm_progress_window(const kzm_progress* progress) {
  // The handle is good until the work returns; kzm_progress_run destroys the window after that.
  return progress != nullptr ? progress->window : nullptr;
}
