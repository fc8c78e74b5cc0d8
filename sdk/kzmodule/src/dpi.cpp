// DPI awareness through whichever of the three system interfaces exists,
// each looked up by name so that the library imports none of them.
#include "kzmodule/dpi.h"

namespace {

// The system's DPI_AWARENESS_CONTEXT handles are small negative constants;
// the type is declared here because the build targets Windows 7 headers.
typedef void* AwarenessContext;
const AwarenessContext kPerMonitorV2 = reinterpret_cast<AwarenessContext>(static_cast<INT_PTR>(-4));

typedef BOOL(WINAPI* SetProcessContextFunction)(AwarenessContext);
typedef AwarenessContext(WINAPI* GetThreadContextFunction)(void);
typedef int(WINAPI* AwarenessFromContextFunction)(AwarenessContext);
typedef BOOL(WINAPI* ContextsEqualFunction)(AwarenessContext, AwarenessContext);
typedef HRESULT(WINAPI* SetProcessAwarenessFunction)(int);
typedef HRESULT(WINAPI* GetProcessAwarenessFunction)(HANDLE, int*);
typedef BOOL(WINAPI* SetProcessAwareFunction)(void);
typedef BOOL(WINAPI* IsProcessAwareFunction)(void);
typedef UINT(WINAPI* DpiForWindowFunction)(HWND);

// PROCESS_PER_MONITOR_DPI_AWARE of shcore's PROCESS_DPI_AWARENESS.
constexpr int kShcorePerMonitor = 2;

template <typename Function>
Function User32Function(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 == nullptr ? nullptr
                           : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

template <typename Function>
Function LibraryFunction(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// shcore.dll exists from Windows 8.1 on, where LoadLibraryEx knows
// LOAD_LIBRARY_SEARCH_SYSTEM32: it is loaded from System32 only, never from
// the setup file's folder.
HMODULE LoadShcore() { return LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace

extern "C" int kzm_dpi_awareness(void) {
  auto get_context = User32Function<GetThreadContextFunction>("GetThreadDpiAwarenessContext");
  auto from_context = User32Function<AwarenessFromContextFunction>("GetAwarenessFromDpiAwarenessContext");
  auto equal = User32Function<ContextsEqualFunction>("AreDpiAwarenessContextsEqual");
  if (get_context != nullptr && from_context != nullptr && equal != nullptr) {
    AwarenessContext context = get_context();
    if (equal(context, kPerMonitorV2)) return KZM_DPI_PER_MONITOR_V2;
    int awareness = from_context(context);
    if (awareness == 1) return KZM_DPI_SYSTEM;
    if (awareness == 2) return KZM_DPI_PER_MONITOR;
    return KZM_DPI_UNAWARE;
  }
  HMODULE shcore = LoadShcore();
  if (shcore != nullptr) {
    int awareness = -1;
    auto get_awareness = LibraryFunction<GetProcessAwarenessFunction>(shcore, "GetProcessDpiAwareness");
    if (get_awareness != nullptr && FAILED(get_awareness(nullptr, &awareness))) awareness = -1;
    FreeLibrary(shcore);
    if (awareness == 1) return KZM_DPI_SYSTEM;
    if (awareness == 2) return KZM_DPI_PER_MONITOR;
    if (awareness == 0) return KZM_DPI_UNAWARE;
  }
  auto is_aware = User32Function<IsProcessAwareFunction>("IsProcessDPIAware");
  return is_aware != nullptr && is_aware() ? KZM_DPI_SYSTEM : KZM_DPI_UNAWARE;
}

extern "C" int kzm_dpi_enable(void) {
  // Each setter refuses once the process has a level (ERROR_ACCESS_DENIED,
  // E_ACCESSDENIED); what it has then is the answer. Any other refusal
  // (v2 unknown to this version of Windows) moves on to the next interface.
  auto set_context = User32Function<SetProcessContextFunction>("SetProcessDpiAwarenessContext");
  if (set_context != nullptr) {
    if (set_context(kPerMonitorV2)) return KZM_DPI_PER_MONITOR_V2;
    if (GetLastError() == ERROR_ACCESS_DENIED) return kzm_dpi_awareness();
  }
  HMODULE shcore = LoadShcore();
  if (shcore != nullptr) {
    auto set_awareness = LibraryFunction<SetProcessAwarenessFunction>(shcore, "SetProcessDpiAwareness");
    HRESULT result = set_awareness != nullptr ? set_awareness(kShcorePerMonitor) : E_NOTIMPL;
    FreeLibrary(shcore);
    if (SUCCEEDED(result)) return KZM_DPI_PER_MONITOR;
    if (result == E_ACCESSDENIED) return kzm_dpi_awareness();
  }
  auto set_aware = User32Function<SetProcessAwareFunction>("SetProcessDPIAware");
  if (set_aware != nullptr) set_aware();
  return kzm_dpi_awareness();
}

extern "C" UINT kzm_dpi_of_window(HWND window) {
  auto for_window = User32Function<DpiForWindowFunction>("GetDpiForWindow");
  if (for_window != nullptr && window != nullptr) {
    UINT dpi = for_window(window);
    if (dpi != 0) return dpi;
  }
  HDC dc = GetDC(window);
  int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc != nullptr) ReleaseDC(window, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

extern "C" int kzm_dpi_scale(HWND window, int length) {
  return MulDiv(length, static_cast<int>(kzm_dpi_of_window(window)), 96);
}
