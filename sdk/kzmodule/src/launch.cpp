// The unelevated start through the desktop's shell, and its fallback.
#include "kzmodule/launch.h"

#include <exdisp.h>
#include <ole2.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace {

// {9BA05972-F6A8-11CF-A442-00A0C90A8F39}: the shell's window list.
constexpr CLSID kShellWindowsClass = {0x9ba05972, 0xf6a8, 0x11cf, {0xa4, 0x42, 0x00, 0xa0, 0xc9, 0x0a, 0x8f, 0x39}};
// {4C96BE40-915C-11CF-99D3-00AA004AE837}: the service of a top-level browser.
constexpr GUID kTopLevelBrowserService = {0x4c96be40, 0x915c, 0x11cf, {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};

// Releases the interface it holds when it goes out of scope.
template <typename Interface>
struct Held {
  Interface* pointer = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (pointer != nullptr) pointer->Release();
  }
  void** Out() { return reinterpret_cast<void**>(&pointer); }
};

// A VARIANT holding a string (VT_BSTR) or nothing (VT_EMPTY), cleared when
// it goes.
struct TextVariant {
  VARIANT value;
  explicit TextVariant(const wchar_t* text) {
    VariantInit(&value);
    if (text != nullptr) {
      value.vt = VT_BSTR;
      value.bstrVal = SysAllocString(text);
      if (value.bstrVal == nullptr) value.vt = VT_EMPTY;
    }
  }
  TextVariant(const TextVariant&) = delete;
  TextVariant& operator=(const TextVariant&) = delete;
  ~TextVariant() { VariantClear(&value); }
  // A string was asked for and could not be made.
  bool Missing(const wchar_t* text) const { return text != nullptr && value.vt != VT_BSTR; }
};

// The desktop shell's application object (IShellDispatch2).
HRESULT DesktopShellDispatch(IShellDispatch2** out) {
  Held<IShellWindows> windows;
  HRESULT result = CoCreateInstance(kShellWindowsClass, nullptr, CLSCTX_ALL, __uuidof(IShellWindows), windows.Out());
  if (FAILED(result)) return result;

  VARIANT location;
  VariantInit(&location);
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  VARIANT root;
  VariantInit(&root);
  long desktop_window = 0;
  Held<IDispatch> desktop;
  result = windows.pointer->FindWindowSW(&location, &root, SWC_DESKTOP, &desktop_window, SWFO_NEEDDISPATCH,
                                         reinterpret_cast<IDispatch**>(desktop.Out()));
  if (FAILED(result)) return result;
  // S_FALSE: the list has no desktop window.
  if (desktop.pointer == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

  Held<IServiceProvider> services;
  result = desktop.pointer->QueryInterface(__uuidof(IServiceProvider), services.Out());
  if (FAILED(result)) return result;
  Held<IShellBrowser> browser;
  result = services.pointer->QueryService(kTopLevelBrowserService, __uuidof(IShellBrowser), browser.Out());
  if (FAILED(result)) return result;
  Held<IShellView> view;
  result = browser.pointer->QueryActiveShellView(&view.pointer);
  if (FAILED(result)) return result;
  if (view.pointer == nullptr) return E_NOINTERFACE;
  Held<IDispatch> background;
  result = view.pointer->GetItemObject(SVGIO_BACKGROUND, __uuidof(IDispatch), background.Out());
  if (FAILED(result)) return result;
  Held<IShellFolderViewDual> folder_view;
  result = background.pointer->QueryInterface(__uuidof(IShellFolderViewDual), folder_view.Out());
  if (FAILED(result)) return result;
  Held<IDispatch> application;
  result = folder_view.pointer->get_Application(&application.pointer);
  if (FAILED(result)) return result;
  if (application.pointer == nullptr) return E_NOINTERFACE;
  return application.pointer->QueryInterface(__uuidof(IShellDispatch2), reinterpret_cast<void**>(out));
}

HRESULT StartThroughShell(const wchar_t* file, const wchar_t* parameters, const wchar_t* directory, int show_command) {
  Held<IShellDispatch2> shell;
  HRESULT result = DesktopShellDispatch(&shell.pointer);
  if (FAILED(result)) return result;

  BSTR file_text = SysAllocString(file);
  TextVariant arguments(parameters);
  TextVariant folder(directory);
  TextVariant operation(nullptr);  // the file's default verb
  VARIANT show;
  VariantInit(&show);
  show.vt = VT_I4;
  show.lVal = show_command;
  if (file_text == nullptr || arguments.Missing(parameters) || folder.Missing(directory)) {
    result = E_OUTOFMEMORY;
  } else {
    // The shell's process starts the program and may bring it to the
    // front; this process allows it to.
    DWORD shell_process = 0;
    HWND shell_window = GetShellWindow();
    if (shell_window != nullptr && GetWindowThreadProcessId(shell_window, &shell_process) != 0) {
      AllowSetForegroundWindow(shell_process);
    }
    result = shell.pointer->ShellExecute(file_text, arguments.value, folder.value, operation.value, show);
  }
  SysFreeString(file_text);
  return result;
}

}  // namespace

extern "C" int kzm_launch_unelevated(const wchar_t* file, const wchar_t* parameters, const wchar_t* directory,
                                     int show_command, int fallback, HRESULT* shell_result) {
  if (shell_result != nullptr) *shell_result = E_INVALIDARG;
  if (file == nullptr || file[0] == L'\0') return KZM_LAUNCH_INVALID;
  if (fallback != KZM_LAUNCH_FALLBACK_NONE && fallback != KZM_LAUNCH_FALLBACK_THIS_PROCESS) {
    return KZM_LAUNCH_INVALID;
  }

  HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // RPC_E_CHANGED_MODE: the thread is in the multithreaded apartment, which
  // serves as well; it stays as it was.
  HRESULT result = initialised;
  if (SUCCEEDED(initialised) || initialised == RPC_E_CHANGED_MODE) {
    result = StartThroughShell(file, parameters, directory, show_command);
  }
  if (SUCCEEDED(initialised)) CoUninitialize();
  if (shell_result != nullptr) *shell_result = result;
  if (SUCCEEDED(result)) return KZM_LAUNCH_BY_SHELL;
  if (fallback == KZM_LAUNCH_FALLBACK_NONE) return KZM_LAUNCH_NOT_STARTED;

  SHELLEXECUTEINFOW execute = {};
  execute.cbSize = sizeof(execute);
  // No error box from the shell: the caller reports, it knows its language.
  execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  execute.lpFile = file;
  execute.lpParameters = parameters;
  execute.lpDirectory = directory;
  execute.nShow = show_command;
  return ShellExecuteExW(&execute) ? KZM_LAUNCH_BY_THIS_PROCESS : KZM_LAUNCH_NOT_STARTED;
}
