// Drives the demo installer module the way the launcher does: copies the DLL
// into an extraction directory full of test files, loads it from there by
// its full path, calls InstallerModuleEntry with a command tail, asks its
// result (InstallerModuleResult), unloads it and removes the extraction
// directory. Then checks what was installed
// against the test files, what install.log says, and what the module left
// behind (windows, window classes, threads, open files). The program carries
// the launcher's manifest, so the module sees Common Controls 6 as it would
// in a setup file.
//
//   demo_module_host DLL            runs the table of cases; one line per
//                                   failed check, exit code 1 when any failed
//   demo_module_host DLL --run DIR TAIL
//                                   one call with DIR as the extraction
//                                   directory (for screenshots); a message
//                                   box is closed and its text printed
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "kz_installer_module.h"
#include "process_threads.h"
#include "rig_text.h"

namespace {

int failures = 0;

// Prints as UTF-8: the console's code page would cut non-ASCII names short.
void Fail(const std::string& where, const std::wstring& what) {
  std::printf("FAILED: %s: %s\n", where.c_str(), rig::WideToUtf8(what).c_str());
  ++failures;
}

// ---- files ----------------------------------------------------------------

bool WriteBytes(const std::wstring& path, const std::string& bytes, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                              written == bytes.size());
  CloseHandle(file);
  return ok;
}

bool ReadBytes(const std::wstring& path, std::string& bytes) {
  bytes.clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char chunk[65536];
  DWORD read = 0;
  bool ok = true;
  while ((ok = ReadFile(file, chunk, sizeof(chunk), &read, nullptr) != FALSE) && read > 0) bytes.append(chunk, read);
  CloseHandle(file);
  return ok;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Removes path and everything below it; false (with the first failure in
// error) when something stays, for example a file still open.
bool RemoveTree(const std::wstring& path, std::wstring* error = nullptr) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return true;
  bool ok = true;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") ok = RemoveTree(path + L"\\" + name, error) && ok;
      } while (FindNextFileW(find, &found));
      FindClose(find);
    }
    if (!RemoveDirectoryW(path.c_str())) {
      if (ok && error != nullptr) *error = path + L": error " + std::to_wstring(GetLastError());
      ok = false;
    }
  } else {
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(path.c_str())) {
      if (ok && error != nullptr) *error = path + L": error " + std::to_wstring(GetLastError());
      ok = false;
    }
  }
  return ok;
}

// Every entry below root by relative name; directories end in a backslash.
void ListTree(const std::wstring& root, std::map<std::wstring, bool>& entries) {
  for (const rig::TreeEntry& e : rig::ListTree(root, 64)) entries[e.is_dir ? e.relative + L"\\" : e.relative] = e.is_dir;
}

// ---- the payload ----------------------------------------------------------

// Bytes that no run of zeros or repeated pattern could stand in for.
std::string Noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 23);
  }
  return bytes;
}

struct PayloadFile {
  const wchar_t* name;
  size_t size;
};

// Subdirectories, an empty file, non-ASCII names and blanks, files larger
// than the module's copy buffer, and a KZInstaller.dll that is not at the
// top and so is part of what gets installed. The large file keeps the copy
// going well past the window's first messages, so that a module that
// returned before its worker ended would be caught at it.
const PayloadFile kPayload[] = {
    {L"readme.txt", 300},
    {L"empty.dat", 0},
    {L"data\\big.bin", 40 * 1024 * 1024 + 17},
    {L"data\\chunk.bin", 256 * 1024},
    {L"data\\nested\\deeper\\leaf.txt", 5},
    {L"\u6570\u636e\\\u6587\u4ef6 \u540d.txt", 1000},
    {L"sub\\KZInstaller.dll", 64},
};
const wchar_t* const kPayloadDirectories[] = {L"data", L"data\\nested", L"data\\nested\\deeper", L"\u6570\u636e",
                                              L"sub", L"empty dir"};

bool MakePayload(const std::wstring& directory, const std::wstring& module_file) {
  if (!CreateDirectoryW(directory.c_str(), nullptr)) return false;
  for (const wchar_t* name : kPayloadDirectories) {
    if (!CreateDirectoryW((directory + L"\\" + name).c_str(), nullptr)) return false;
  }
  unsigned seed = 1;
  for (const PayloadFile& file : kPayload) {
    if (!WriteBytes(directory + L"\\" + file.name, Noise(file.size, seed++))) return false;
  }
  return CopyFileW(module_file.c_str(), (directory + L"\\" KZ_INSTALLER_MODULE_FILE).c_str(), FALSE) != FALSE;
}

// ---- what the module does on this thread ------------------------------------

// Seen through hooks on this thread, which is the one the module's window
// must live on.
struct WindowLog {
  HMODULE module = nullptr;  // windows made for this instance are the module's
  HWND top = nullptr;
  int top_windows = 0;
  wchar_t top_class[256] = {};
  bool shown = false;
  bool destroyed = false;
  HWND bar = nullptr;
  LPARAM bar_maximum = -1;
  WPARAM bar_highest = 0;
  bool bar_set = false;
  int message_boxes = 0;
  std::wstring message;  // the last box's text
};
WindowLog window_log;

LRESULT CALLBACK CbtHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND) {
    HWND window = reinterpret_cast<HWND>(wparam);
    auto* create = reinterpret_cast<CBT_CREATEWNDW*>(lparam);
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    // The system makes windows of its own on this thread (for input
    // methods, for example); only those made for the module's instance are
    // the module's.
    if (create->lpcs->hInstance == window_log.module) {
      if ((create->lpcs->style & WS_CHILD) == 0) {
        ++window_log.top_windows;
        window_log.top = window;
        lstrcpynW(window_log.top_class, name, 256);
      } else if (lstrcmpiW(name, PROGRESS_CLASSW) == 0) {
        window_log.bar = window;
      }
    }
  } else if (code == HCBT_DESTROYWND && reinterpret_cast<HWND>(wparam) == window_log.top) {
    window_log.destroyed = true;
  } else if (code == HCBT_ACTIVATE) {
    // A message box: counted, read and closed, rather than left to wait
    // for a click that never comes.
    HWND window = reinterpret_cast<HWND>(wparam);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (lstrcmpW(name, L"#32770") == 0) {
      ++window_log.message_boxes;
      wchar_t text[1024] = {};
      GetDlgItemTextW(window, 0xFFFF, text, 1024);
      window_log.message = text;
      PostMessageW(window, WM_COMMAND, IDOK, 0);
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK CallHook(int code, WPARAM wparam, LPARAM lparam) {
  auto* call = reinterpret_cast<CWPSTRUCT*>(lparam);
  if (code == HC_ACTION && call->hwnd != nullptr) {
    if (call->hwnd == window_log.top && call->message == WM_SHOWWINDOW && call->wParam) window_log.shown = true;
    if (call->hwnd == window_log.bar && call->message == PBM_SETRANGE32) window_log.bar_maximum = call->lParam;
    if (call->hwnd == window_log.bar && call->message == PBM_SETPOS) {
      window_log.bar_set = true;
      if (call->wParam > window_log.bar_highest) window_log.bar_highest = call->wParam;
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// ---- one case -------------------------------------------------------------

enum class Target {
  kGiven,              // %T: <test root>\<target_name>
  kDefault,            // <local application data>\NivraDemo
  kRelative,           // %T: <target_name> as it is; refused, so nothing may
                       // appear at <test root>\<target_name>
  kInsideExtraction,   // %T: <extraction directory>\inside; refused
  kOtherRefusal,       // %T: <test root>\<target_name>, but another switch
                       // is refused, so nothing may appear there
};

struct Case {
  const char* description;
  // %T stands for the target path.
  const wchar_t* tail;
  const wchar_t* target_name;
  Target target;
  bool windowed;
  // A file of the payload's name already in the target: longer than the
  // new one and read-only. The install must replace it.
  bool stale_file;
};

const Case kCases[] = {
    {"silent install into a folder with blanks", L"/S /D=%T", L"target one\\with blanks", Target::kGiven, false,
     false},
    {"install with the progress window", L"/D=%T", L"target two", Target::kGiven, true, false},
    {"silent install into the default folder", L"/S", nullptr, Target::kDefault, false, false},
    {"other words and several blanks ignored", L"  /X=1   /S  /D=%T", L"target three", Target::kGiven, false,
     false},
    {"existing read-only file of the same name replaced", L"/S /D=%T", L"target four", Target::kGiven, false, true},
    {"relative /D= refused", L"/S /D=%T", L"relative target", Target::kRelative, false, false},
    {"/D= inside the extraction directory refused", L"/S /D=%T", nullptr, Target::kInsideExtraction, false,
     false},
    {"switch names in any letter case", L"/s /d=%T", L"target five", Target::kGiven, false, false},
    {"/RUN= climbing out of the target refused", L"/S /RUN=..\\other.exe /D=%T", L"target six",
     Target::kOtherRefusal, false, false},
    {"/RUN= with a full path refused", L"/S /RUN=C:\\other.exe /D=%T", L"target seven", Target::kOtherRefusal,
     false, false},
    {"/RUN= without a name refused", L"/S /RUN= /D=%T", L"target eight", Target::kOtherRefusal, false, false},
};

std::wstring Substitute(std::wstring text, const std::wstring& target) {
  for (size_t at; (at = text.find(L"%T")) != std::wstring::npos;) text.replace(at, 2, target);
  return text;
}

// The module's own file, the target and the extraction directory are left
// alone by the caller; this only calls and unloads.
// When log is given, install.log must be there the moment the call returns:
// the module writes it last, so a module that returned before its work was
// done would be caught at it.
bool CallModule(const std::wstring& module_path, const std::wstring& extraction, const std::wstring& tail,
                const std::string& where, HMODULE* module_out = nullptr, const std::wstring& log = L"") {
  HMODULE module = LoadLibraryW(module_path.c_str());
  if (module == nullptr) {
    Fail(where, L"LoadLibraryW: error " + std::to_wstring(GetLastError()));
    return false;
  }
  window_log.module = module;
  auto entry = reinterpret_cast<KZInstallerModuleEntryFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, KZ_INSTALLER_MODULE_ENTRY_NAME)));
  if (entry == nullptr) {
    Fail(where, L"no export " KZ_INSTALLER_MODULE_FILE L"!InstallerModuleEntry");
    FreeLibrary(module);
    return false;
  }
  // The launcher hands over its own buffer; a copy here stands in for it.
  std::vector<wchar_t> directory(extraction.begin(), extraction.end());
  directory.push_back(L'\0');
  int threads_before = ThreadsOfThisProcess();
  entry(GetModuleHandleW(nullptr), directory.data(), tail.c_str());
  bool log_there = Exists(log);
  int threads_after = ThreadsOfThisProcess();
  if (!log.empty() && !log_there) Fail(where, L"no " + log + L" when the call returned");
  if (threads_after != threads_before) {
    Fail(where, L"threads before the call " + std::to_wstring(threads_before) + L", when it returned " +
                    std::to_wstring(threads_after));
  }
  if (std::wstring(directory.data()) != extraction) Fail(where, L"the module changed the extraction directory text");
  if (module_out != nullptr) {
    *module_out = module;
    return true;
  }
  FreeLibrary(module);
  return true;
}

void CheckInstalled(const std::string& where, const std::wstring& target) {
  std::map<std::wstring, bool> installed;
  ListTree(target, installed);
  std::map<std::wstring, bool> expected;
  for (const wchar_t* name : kPayloadDirectories) expected[std::wstring(name) + L"\\"] = true;
  unsigned seed = 1;
  for (const PayloadFile& file : kPayload) {
    expected[file.name] = false;
    std::string bytes;
    if (!ReadBytes(target + L"\\" + file.name, bytes)) {
      Fail(where, std::wstring(L"not installed: ") + file.name);
    } else if (bytes != Noise(file.size, seed)) {
      Fail(where, std::wstring(L"installed with other content: ") + file.name + L" (" +
                      std::to_wstring(bytes.size()) + L" bytes, " + std::to_wstring(file.size) + L" expected)");
    }
    ++seed;
  }
  for (const auto& entry : installed) {
    if (entry.first != L"install.log" && expected.count(entry.first) == 0) {
      Fail(where, L"installed but not in the payload: " + entry.first);
    }
  }
  for (const auto& entry : expected) {
    if (entry.second && installed.count(entry.first) == 0) Fail(where, L"directory not made: " + entry.first);
  }

  // install.log: UTF-8 with a byte-order mark; a "copied" line with the size
  // for every file, and the totals.
  std::string log;
  if (!ReadBytes(target + L"\\install.log", log)) {
    Fail(where, L"no install.log");
    return;
  }
  if (log.compare(0, 3, "\xEF\xBB\xBF") != 0) Fail(where, L"install.log does not start with a UTF-8 mark");
  unsigned long long total = 0;
  for (const PayloadFile& file : kPayload) {
    char size[32];
    std::snprintf(size, sizeof(size), "%12llu  ", static_cast<unsigned long long>(file.size));
    std::string line = std::string("copied  ") + size + rig::WideToUtf8(file.name) + "\r\n";
    if (log.find(line) == std::string::npos) {
      Fail(where, std::wstring(L"install.log has no copied line for ") + file.name);
    }
    total += file.size;
  }
  char finished[96];
  std::snprintf(finished, sizeof(finished), "finished  %u files, %llu bytes copied, 0 failed, ",
                static_cast<unsigned>(sizeof(kPayload) / sizeof(kPayload[0])), total);
  if (log.find(finished) == std::string::npos) {
    Fail(where, L"install.log has no line " + std::wstring(finished, finished + std::strlen(finished)));
  }
  if (log.find("target    " + rig::WideToUtf8(target) + "\r\n") == std::string::npos) Fail(where, L"install.log names no target");
}

void RunCase(size_t index, const Case& test, const std::wstring& root, const std::wstring& module_file) {
  std::string where = "case " + std::to_string(index) + " (" + test.description + ")";
  std::wstring extraction = root + L"\\12vo" + std::to_wstring(index);
  // target: what the tail names; installed: where the files must be, or
  // must not be for a refused target.
  std::wstring target;
  std::wstring installed;
  switch (test.target) {
    case Target::kGiven:
      target = installed = root + L"\\" + test.target_name;
      break;
    case Target::kDefault: {
      wchar_t local[MAX_PATH];
      if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local))) {
        Fail(where, L"no local application data folder");
        return;
      }
      installed = std::wstring(local) + L"\\NivraDemo";
      break;
    }
    case Target::kRelative:
      target = test.target_name;
      installed = root + L"\\" + test.target_name;
      break;
    case Target::kInsideExtraction:
      target = installed = extraction + L"\\inside";
      break;
    case Target::kOtherRefusal:
      target = installed = root + L"\\" + test.target_name;
      break;
  }
  bool refused = test.target == Target::kRelative || test.target == Target::kInsideExtraction ||
                 test.target == Target::kOtherRefusal;
  RemoveTree(installed);
  RemoveTree(extraction);
  if (!MakePayload(extraction, module_file)) {
    Fail(where, L"payload not made in " + extraction);
    return;
  }
  if (test.stale_file) {
    CreateDirectoryW(installed.c_str(), nullptr);
    if (!WriteBytes(installed + L"\\" + kPayload[0].name, Noise(kPayload[0].size * 3, 99), FILE_ATTRIBUTE_READONLY)) {
      Fail(where, L"stale file not made");
    }
  }

  window_log = WindowLog();
  std::wstring tail = Substitute(test.tail, target);
  HMODULE module = nullptr;
  if (!CallModule(extraction + L"\\" KZ_INSTALLER_MODULE_FILE, extraction, tail, where, &module,
                  refused ? L"" : installed + L"\\install.log")) {
    return;
  }

  // The window, if any, must be gone with its class before the module is.
  if (test.windowed) {
    if (window_log.top_windows != 1) Fail(where, L"top-level windows made: " + std::to_wstring(window_log.top_windows));
    if (!window_log.shown) Fail(where, L"the window was not shown");
    if (!window_log.destroyed) Fail(where, L"the window was not destroyed");
    if (window_log.bar == nullptr) Fail(where, L"no progress bar");
    if (!window_log.bar_set || window_log.bar_maximum <= 0 ||
        static_cast<LPARAM>(window_log.bar_highest) != window_log.bar_maximum) {
      Fail(where, L"the progress bar did not reach its end: highest " + std::to_wstring(window_log.bar_highest) +
                      L" of " + std::to_wstring(window_log.bar_maximum));
    }
    WNDCLASSEXW info = {};
    info.cbSize = sizeof(info);
    if (window_log.top_class[0] != L'\0' && GetClassInfoExW(module, window_log.top_class, &info)) {
      Fail(where, std::wstring(L"window class still registered: ") + window_log.top_class);
    }
  } else if (window_log.top_windows != 0) {
    Fail(where, L"a window was made without one being asked for");
  }
  // Without /S the module tells where it installed; with /S it shows
  // nothing, not even a refusal.
  if (test.windowed) {
    if (window_log.message_boxes != 1 || window_log.message.find(installed) == std::wstring::npos) {
      Fail(where, L"message boxes shown: " + std::to_wstring(window_log.message_boxes) + L", the last saying \"" +
                      window_log.message + L"\", not naming " + installed);
    }
  } else if (window_log.message_boxes != 0) {
    Fail(where, L"message boxes shown: " + std::to_wstring(window_log.message_boxes));
  }
  // The result the launcher would exit with, asked as it asks: every
  // refusal in the table is of a command line the module cannot use.
  auto result = reinterpret_cast<KZInstallerModuleResultFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, KZ_INSTALLER_MODULE_RESULT_NAME)));
  const DWORD expected_result = refused ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  if (result == nullptr) {
    Fail(where, L"no result export");
  } else if (result() != expected_result) {
    Fail(where, L"result " + std::to_wstring(result()) + L", expected " + std::to_wstring(expected_result));
  }
  FreeLibrary(module);

  // Looked at before the launcher's removal, which would hide an install
  // inside the extraction directory.
  if (refused && Exists(installed)) Fail(where, L"something was installed in " + installed);

  // What the launcher does next: remove the extraction directory. Nothing
  // of it may still be open or loaded.
  std::wstring error;
  if (!RemoveTree(extraction, &error)) Fail(where, L"extraction directory not removable: " + error);

  if (!refused) CheckInstalled(where, installed);
  RemoveTree(installed);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::printf("usage: demo_module_host DLL [--run DIR TAIL]\n");
    return 2;
  }
  wchar_t module_file[MAX_PATH];
  if (GetFullPathNameW(argv[1], MAX_PATH, module_file, nullptr) == 0 || !Exists(module_file)) {
    std::printf("no module at %ls\n", argv[1]);
    return 2;
  }
  HHOOK cbt = SetWindowsHookExW(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
  HHOOK calls = SetWindowsHookExW(WH_CALLWNDPROC, CallHook, nullptr, GetCurrentThreadId());
  if (cbt == nullptr || calls == nullptr) {
    std::printf("hooks not set: error %lu\n", GetLastError());
    return 2;
  }
  if (argc == 5 && std::wcscmp(argv[2], L"--run") == 0) {
    // The hooks close the module's closing message box.
    bool called = CallModule(module_file, argv[3], argv[4], "run");
    std::printf("message: %s\n", rig::WideToUtf8(window_log.message).c_str());
    return called ? 0 : 1;
  }

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring root = std::wstring(temp) + L"demo-module-test";
  RemoveTree(root);
  if (!CreateDirectoryW(root.c_str(), nullptr)) {
    std::printf("no test root %ls\n", root.c_str());
    return 2;
  }
  // A relative /D= would be taken against this.
  SetCurrentDirectoryW(root.c_str());

  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) {
    int before = failures;
    RunCase(i, kCases[i], root, module_file);
    std::printf("case %zu (%s): %s\n", i, kCases[i].description, failures == before ? "ok" : "FAILED");
  }
  SetCurrentDirectoryW(temp);
  RemoveTree(root);
  UnhookWindowsHookEx(calls);
  UnhookWindowsHookEx(cbt);
  return failures == 0 ? 0 : 1;
}
