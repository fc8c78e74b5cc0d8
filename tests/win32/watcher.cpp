// watcher.exe REQUEST: finds message boxes of one process by their caption,
// records what they show and what the temporary directory holds while they
// are up, closes each with its OK button and counts them.
//
// Request keys (see rig_text.h):
//   caption_hex  the caption to look for (FindWindowW(L"#32770", caption))
//   pid_file     "PID TID" of the watched process and its first thread, read
//                from here once it exists; boxes of other processes (tests
//                running beside this one) are left alone
//   go_file      written once the watcher knows the process (and, with
//                picture_dir, has set its last look on the thread): the
//                spawner holds the process suspended until then; a write
//                that fails (a full disk) is tried again on the next pass
//   temp         the temporary directory to look into while a box is up
//   ready_file   written once the watcher has taken its first look at temp,
//                holding "pid=N", the watcher's own process id, so that the
//                spawner can tell a watcher that has ended from a slow one
//   stop_file    once it exists and no box is up, the watcher finishes
//   timeout_ms   the watcher gives up after this long (default 60 s)
//   report       where the JSON report goes
//   picture_dir  optional: each box found is also saved there, as it draws
//                itself, frame included, as box-N.bmp (N from 1, in the
//                order the boxes were found)
//                and each other top-level window of the first thread as it
//                is destroyed, as last-window-N.bmp (window_probe.h)
//   window_picture_ms  optional, with picture_dir: each other window of the
//                process still up this long after it was first seen is
//                saved there once, as window-N.bmp
// Report: {"notices": [...], "count": N, "other_windows": [...],
//          "timed_out": bool, "pid": N, "go_written": bool, "process_held": bool}
// (process_held: the watcher held a handle to the process from the moment it
// knew its id, so that the id kept naming it to the end). Each notice holds the caption and
// the text (GetDlgItemTextW(box, 0xFFFF, ...)) as UTF-16LE hex, window
// style, extended style, owner, every child control (class, id, style,
// visibility, text, whether an icon is set and, for an icon control, which
// of the system's icons it shows), the entries that appeared in temp since
// the start (each directory with its tree and what MoveFileW did to it),
// the modules loaded in the process while the box is up, whether the box
// answered a message and whether it went away after IDOK was posted. Icons
// and pictures are read inside the box's process by window_probe.dll,
// never from the screen. Other
// visible windows of the process are listed in other_windows; other boxes
// among them are closed the same way.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rig_text.h"
#include "window_probe.h"

namespace {

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::vector<WIN32_FIND_DATAW> ListDirectory(const std::wstring& dir) {
  std::vector<WIN32_FIND_DATAW> out;
  std::wstring pattern = dir;
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
    out.push_back(data);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

std::wstring Join(const std::wstring& dir, const std::wstring& name) {
  if (!dir.empty() && dir.back() == L'\\') return dir + name;
  return dir + L"\\" + name;
}

// Every entry below dir as JSON objects, paths relative to dir. Links are
// listed but not entered.
void ListTree(const std::wstring& dir, std::string* json, bool* first) {
  for (const rig::TreeEntry& e : rig::ListTree(dir)) {
    if (!*first) *json += ",";
    *first = false;
    *json += "{\"path_hex\":" + Quote(rig::WideToHex(e.relative)) + ",\"attributes\":" +
             rig::Number(e.data.dwFileAttributes) + ",\"size\":" + rig::Number(e.size()) + "}";
  }
}

// Asks window_probe.dll, hooked into the thread that owns target, to read
// target from inside its own process (see window_probe.h). Returns false
// when no answer came within the limit.
class WindowProbe {
 public:
  // Before the program runs: each top-level window of its thread thread_id
  // is saved into picture_dir as it is destroyed (window_probe.h). The
  // section and the hook stay until the watcher ends.
  bool ArmLastLook(DWORD pid, DWORD thread_id, const std::wstring& picture_dir) {
    if (!Ready() || last_look_proc_ == nullptr) return false;
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(window_probe::Request), window_probe::LastLookName(pid).c_str());
    if (section == nullptr) return false;
    auto* request = static_cast<window_probe::Request*>(
        MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(window_probe::Request)));
    if (request == nullptr) return false;
    size_t capacity = sizeof request->picture_path / sizeof request->picture_path[0];
    request->picture_path[picture_dir.copy(request->picture_path, capacity - 1)] = L'\0';
    return SetWindowsHookExW(WH_CBT, last_look_proc_, dll_, thread_id) != nullptr;
  }

  bool Ask(HWND target, window_probe::Action action, const std::wstring& picture_path, WPARAM* answer,
           unsigned long* hash) {
    if (!Ready()) return false;
    DWORD thread = GetWindowThreadProcessId(target, nullptr);
    HHOOK hook = thread != 0 ? SetWindowsHookExW(WH_CALLWNDPROC, hook_proc_, dll_, thread) : nullptr;
    if (hook == nullptr) return false;
    request_->action = static_cast<std::uint32_t>(action);
    request_->reply_window = static_cast<std::uint32_t>(reinterpret_cast<UINT_PTR>(reply_window_));
    size_t capacity = sizeof request_->picture_path / sizeof request_->picture_path[0];
    size_t units = picture_path.copy(request_->picture_path, capacity - 1);
    request_->picture_path[units] = L'\0';
    answered_ = false;
    DWORD_PTR ignored = 0;
    // The answer arrives as a message sent to reply_window_ while this
    // call waits; a window that stops answering is given up on here.
    SendMessageTimeoutW(target, request_message_, GetCurrentProcessId(), 0, SMTO_NORMAL, kAnswerLimitMs, &ignored);
    UnhookWindowsHookEx(hook);
    if (!answered_) return false;
    *answer = answer_;
    *hash = hash_;
    return true;
  }

 private:
  static constexpr UINT kAnswerLimitMs = 60000;

  bool Ready() {
    if (reply_window_ != nullptr) return true;
    wchar_t self[MAX_PATH] = {};
    DWORD units = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (units == 0 || units >= MAX_PATH) return false;
    std::wstring path(self, units);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"window_probe.dll";
    dll_ = LoadLibraryW(path.c_str());
    if (dll_ == nullptr) return false;
    hook_proc_ = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(dll_, "WindowProbeHook")));
    last_look_proc_ =
        reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(dll_, "WindowProbeLastLook")));
    reply_message_ = RegisterWindowMessageW(window_probe::kReplyMessage);
    request_message_ = RegisterWindowMessageW(window_probe::kRequestMessage);
    section_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(window_probe::Request),
                                  window_probe::RequestName(GetCurrentProcessId()).c_str());
    request_ = section_ != nullptr ? static_cast<window_probe::Request*>(
                                         MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, sizeof(window_probe::Request)))
                                   : nullptr;
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = ReplyProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KzRigWindowProbeReply";
    if (hook_proc_ == nullptr || reply_message_ == 0 || request_message_ == 0 || request_ == nullptr ||
        RegisterClassW(&window_class) == 0) {
      return false;
    }
    current_ = this;
    reply_window_ = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    window_class.hInstance, nullptr);
    return reply_window_ != nullptr;
  }

  static LRESULT CALLBACK ReplyProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (current_ != nullptr && message == current_->reply_message_) {
      current_->answered_ = true;
      current_->answer_ = wparam;
      current_->hash_ = static_cast<unsigned long>(lparam);
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  static WindowProbe* current_;
  HMODULE dll_ = nullptr;
  HOOKPROC hook_proc_ = nullptr;
  HOOKPROC last_look_proc_ = nullptr;
  UINT reply_message_ = 0;
  UINT request_message_ = 0;
  HANDLE section_ = nullptr;
  window_probe::Request* request_ = nullptr;
  HWND reply_window_ = nullptr;
  bool answered_ = false;
  WPARAM answer_ = 0;
  unsigned long hash_ = 0;
};

WindowProbe* WindowProbe::current_ = nullptr;
WindowProbe g_probe;

// The window as it draws itself, saved as a BMP file from inside its process.
bool SaveWindowPicture(HWND window, const std::wstring& path) {
  WPARAM saved = 0;
  unsigned long hash = 0;
  return g_probe.Ask(window, window_probe::Action::kPrint, path, &saved, &hash) && saved == 1;
}

struct ChildList {
  std::string json;
  bool first = true;
};

BOOL CALLBACK CollectChild(HWND child, LPARAM param) {
  ChildList* list = reinterpret_cast<ChildList*>(param);
  wchar_t class_name[256] = {};
  GetClassNameW(child, class_name, 256);
  wchar_t text[1024] = {};
  int text_units = GetWindowTextW(child, text, 1024);
  LONG style = GetWindowLongW(child, GWL_STYLE);
  bool has_icon = false;
  std::string icon = "null";
  unsigned long icon_hash = 0;
  if (_wcsicmp(class_name, L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
    has_icon = SendMessageW(child, STM_GETICON, 0, 0) != 0;
    WPARAM kind = 0;
    icon = g_probe.Ask(child, window_probe::Action::kIdentifyIcon, std::wstring(), &kind, &icon_hash)
               ? Quote(window_probe::IconKindName(static_cast<std::uint32_t>(kind)))
               : Quote("unanswered");
  }
  if (!list->first) list->json += ",";
  list->first = false;
  list->json += "{\"class_hex\":" + Quote(rig::WideToHex(class_name, wcslen(class_name))) +
                ",\"id\":" + rig::Number(static_cast<unsigned long>(GetDlgCtrlID(child))) +
                ",\"style\":" + rig::Number(static_cast<unsigned long>(style)) +
                ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
                ",\"text_hex\":" + Quote(rig::WideToHex(text, static_cast<size_t>(text_units))) +
                ",\"has_icon\":" + (has_icon ? "true" : "false") + ",\"icon\":" + icon +
                ",\"icon_hash\":" + rig::Number(icon_hash) + "}";
  return TRUE;
}

struct Watch {
  std::wstring caption;
  DWORD pid = 0;
  bool pid_known = false;
  std::wstring temp;
  std::set<std::wstring> temp_before;
  std::set<std::wstring> other_windows;
  std::string other_json;
  std::wstring picture_dir;
  DWORD window_picture_ms = 0;
  std::map<HWND, ULONGLONG> first_seen;
  std::set<HWND> pictured;
};

// Saves a window other than a box once it has been up for the time asked.
void PictureOtherWindow(HWND window, Watch* watch) {
  if (watch->picture_dir.empty() || watch->window_picture_ms == 0 || watch->pictured.count(window) != 0) return;
  ULONGLONG now = GetTickCount64();
  auto seen = watch->first_seen.emplace(window, now).first;
  if (now - seen->second < watch->window_picture_ms) return;
  watch->pictured.insert(window);
  SaveWindowPicture(window, Join(watch->picture_dir,
                                 L"window-" + std::to_wstring(watch->pictured.size()) + L".bmp"));
}

struct FindState {
  Watch* watch;
  HWND box;
};

BOOL CALLBACK NoteOtherWindow(HWND window, LPARAM param) {
  Watch* watch = reinterpret_cast<Watch*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid != watch->pid || !IsWindowVisible(window)) return TRUE;
  wchar_t class_name[256] = {};
  GetClassNameW(window, class_name, 256);
  wchar_t caption[1024] = {};
  int units = GetWindowTextW(window, caption, 1024);
  std::wstring caption_text(caption, static_cast<size_t>(units));
  if (wcscmp(class_name, L"#32770") == 0 && caption_text == watch->caption) return TRUE;
  // Any other box of the process is reported and closed too, so that a
  // wrong caption shows as a failure rather than a hang.
  if (wcscmp(class_name, L"#32770") == 0) PostMessageW(window, WM_COMMAND, IDOK, 0);
  else PictureOtherWindow(window, watch);
  std::wstring key = std::wstring(class_name) + L"|" + caption_text;
  if (!watch->other_windows.insert(key).second) return TRUE;
  if (!watch->other_json.empty()) watch->other_json += ",";
  watch->other_json += "{\"class_hex\":" + Quote(rig::WideToHex(class_name, wcslen(class_name))) +
                       ",\"caption_hex\":" + Quote(rig::WideToHex(caption_text)) + "}";
  return TRUE;
}

// A visible box with the caption that belongs to the watched process.
// Boxes already handled are skipped, in case one does not go away.
HWND FindBox(const Watch& watch, const std::set<HWND>& seen) {
  HWND box = nullptr;
  while ((box = FindWindowExW(nullptr, box, L"#32770", watch.caption.c_str())) != nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(box, &pid);
    if (watch.pid_known && pid == watch.pid && IsWindowVisible(box) && seen.count(box) == 0) return box;
  }
  return nullptr;
}

std::string DescribeTemp(const Watch& watch) {
  std::string json = "[";
  bool first_entry = true;
  for (const WIN32_FIND_DATAW& data : ListDirectory(watch.temp)) {
    std::wstring name = data.cFileName;
    if (watch.temp_before.count(name) != 0) continue;
    std::wstring path = Join(watch.temp, name);
    bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!first_entry) json += ",";
    first_entry = false;
    json += "{\"name_hex\":" + Quote(rig::WideToHex(name)) + ",\"attributes\":" + rig::Number(data.dwFileAttributes);
    if (is_dir) {
      std::string tree;
      bool first = true;
      ListTree(path, &tree, &first);
      json += ",\"tree\":[" + tree + "]";
      // Another process trying to rename the directory away while the box
      // is up; when that works, it is put back so the run can go on.
      std::wstring moved = path + L".rig-moved";
      BOOL ok = MoveFileW(path.c_str(), moved.c_str());
      DWORD error = ok ? 0 : GetLastError();
      bool restored = ok && MoveFileW(moved.c_str(), path.c_str());
      json += std::string(",\"move_ok\":") + (ok ? "true" : "false") + ",\"move_error\":" + rig::Number(error) +
              ",\"move_restored\":" + (restored ? "true" : "false");
    }
    json += "}";
  }
  return json + "]";
}

// The modules loaded in the watched process right now.
std::string DescribeModules(DWORD pid) {
  std::string json = "[";
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snapshot == INVALID_HANDLE_VALUE) return "null";
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Module32FirstW(snapshot, &entry); ok; ok = Module32NextW(snapshot, &entry)) {
    if (json.size() > 1) json += ",";
    json += Quote(rig::WideToHex(entry.szExePath, wcslen(entry.szExePath)));
  }
  CloseHandle(snapshot);
  return json + "]";
}

std::string DescribeBox(HWND box, const Watch& watch) {
  wchar_t caption[1024] = {};
  int caption_units = GetWindowTextW(box, caption, 1024);
  wchar_t text[4096] = {};
  UINT text_units = GetDlgItemTextW(box, 0xFFFF, text, 4096);
  // The modules are listed before an icon is read: reading one loads
  // window_probe.dll into the process.
  std::string modules = DescribeModules(watch.pid);
  ChildList children;
  EnumChildWindows(box, CollectChild, reinterpret_cast<LPARAM>(&children));
  std::string json = "{\"caption_hex\":" + Quote(rig::WideToHex(caption, static_cast<size_t>(caption_units))) +
                     ",\"text_hex\":" + Quote(rig::WideToHex(text, text_units)) +
                     ",\"style\":" + rig::Number(static_cast<unsigned long>(GetWindowLongW(box, GWL_STYLE))) +
                     ",\"exstyle\":" + rig::Number(static_cast<unsigned long>(GetWindowLongW(box, GWL_EXSTYLE))) +
                     ",\"has_owner\":" + (GetWindow(box, GW_OWNER) != nullptr ? "true" : "false") +
                     ",\"children\":[" + children.json + "]";
  json += ",\"modules\":" + modules;
  if (!watch.temp.empty()) json += ",\"temp_new\":" + DescribeTemp(watch);
  return json;
}

}  // namespace

int main() {
  // How long a box may take to answer or to go away once OK is pressed: far
  // beyond what a loaded machine needs; reaching it is reported.
  constexpr DWORD kResponseLimitMs = 60000;
  rig::Request request;
  std::wstring request_path = rig::FirstArgument();
  Watch watch;
  std::wstring pid_path, ready_path, stop_path, report_path, picture_dir;
  if (request_path.empty() || !rig::ReadRequest(request_path, &request) ||
      !rig::RequestText(request, "caption_hex", &watch.caption) ||
      !rig::RequestText(request, "report", &report_path) || !rig::RequestText(request, "stop_file", &stop_path)) {
    return 2;
  }
  rig::RequestText(request, "pid_file", &pid_path);
  rig::RequestText(request, "ready_file", &ready_path);
  std::wstring go_path;
  rig::RequestText(request, "go_file", &go_path);
  bool last_look_armed = false;
  HANDLE watched = nullptr;
  bool go_written = false;
  unsigned long go_failures = 0;
  rig::RequestText(request, "temp", &watch.temp);
  rig::RequestText(request, "picture_dir", &picture_dir);
  watch.picture_dir = picture_dir;
  watch.window_picture_ms = static_cast<DWORD>(rig::RequestNumber(request, "window_picture_ms", 0));
  DWORD timeout_ms = static_cast<DWORD>(rig::RequestNumber(request, "timeout_ms", 60000));

  if (!watch.temp.empty()) {
    for (const WIN32_FIND_DATAW& data : ListDirectory(watch.temp)) watch.temp_before.insert(data.cFileName);
  }
  if (!ready_path.empty()) rig::WriteWholeFile(ready_path, "pid=" + rig::Number(GetCurrentProcessId()) + "\n");

  std::string notices;
  unsigned count = 0;
  std::set<HWND> seen;
  bool timed_out = false;
  ULONGLONG start = GetTickCount64();
  for (;;) {
    if (GetTickCount64() - start > timeout_ms) {
      timed_out = true;
      break;
    }
    if (!watch.pid_known && !pid_path.empty()) {
      std::string content;
      if (rig::ReadWholeFile(pid_path, &content) && !content.empty()) {
        // "PID TID": the program is created suspended and waits for the
        // go file, so it runs only once it is watched.
        char* rest = nullptr;
        watch.pid = static_cast<DWORD>(std::strtoul(content.c_str(), &rest, 10));
        DWORD thread_id = static_cast<DWORD>(std::strtoul(rest, nullptr, 10));
        watch.pid_known = true;
        // An id names the process only while a handle keeps the process
        // object: wineserver gives a freed id to the next process or
        // thread it makes. The spawner's handle goes when it ends, before
        // the stop file comes, so the watcher holds one of its own; without
        // it, a program of another test given the same id in between would
        // have its windows taken for this one's, and its boxes closed.
        watched = OpenProcess(SYNCHRONIZE, FALSE, watch.pid);
        if (!picture_dir.empty()) last_look_armed = g_probe.ArmLastLook(watch.pid, thread_id, picture_dir);
      }
    }
    if (watch.pid_known && !go_path.empty() && !go_written) {
      go_written = rig::WriteWholeFile(go_path, "go\n");
      if (!go_written && go_failures++ == 0) {
        std::printf("watcher: the go file cannot be written yet (error %lu); trying again\n", GetLastError());
        std::fflush(stdout);
      }
    }
    bool stopping = rig::FileExists(stop_path);
    if (watch.pid_known) EnumWindows(NoteOtherWindow, reinterpret_cast<LPARAM>(&watch));
    HWND box = FindBox(watch, seen);
    if (box != nullptr) {
      seen.insert(box);
      ULONGLONG found = GetTickCount64();
      // A box turns visible once its dialog is set up; a message answered
      // from its thread shows that the thread is in the box's own loop.
      DWORD_PTR ignored = 0;
      bool responsive = SendMessageTimeoutW(box, WM_NULL, 0, 0, SMTO_NORMAL, kResponseLimitMs, &ignored) != 0;
      std::string described = DescribeBox(box, watch);
      described += std::string(",\"responsive\":") + (responsive ? "true" : "false");
      if (!picture_dir.empty()) {
        bool saved = SaveWindowPicture(box, Join(picture_dir, L"box-" + std::to_wstring(count + 1) + L".bmp"));
        described += std::string(",\"picture_saved\":") + (saved ? "true" : "false");
      }
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      bool closed = false;
      for (ULONGLONG posted = GetTickCount64(); !closed && GetTickCount64() - posted < kResponseLimitMs;) {
        if (!IsWindow(box)) closed = true;
        else Sleep(10);
      }
      described += std::string(",\"closed\":") + (closed ? "true" : "false") +
                   ",\"found_ms\":" + rig::Number(found - start) + ",\"gone_ms\":" +
                   rig::Number(GetTickCount64() - start) + "}";
      if (count > 0) notices += ",";
      notices += described;
      ++count;
      continue;
    }
    if (stopping) break;
    Sleep(20);
  }

  std::string report = "{\"notices\":[" + notices + "],\"count\":" + rig::Number(count) +
                       ",\"other_windows\":[" + watch.other_json + "],\"timed_out\":" +
                       (timed_out ? "true" : "false") + ",\"pid\":" + rig::Number(watch.pid) +
                       ",\"last_look_armed\":" + (last_look_armed ? "true" : "false") +
                       ",\"go_written\":" + (go_written ? "true" : "false") +
                       ",\"process_held\":" + (watched != nullptr ? "true" : "false") + "}\n";
  rig::WriteWholeFile(report_path, report);
  if (watched != nullptr) CloseHandle(watched);
  return timed_out ? 4 : 0;
}
