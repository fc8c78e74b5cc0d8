// watcher.exe REQUEST: finds message boxes of one process by their caption,
// records what they show and what the temporary directory holds while they
// are up, closes each with its OK button and counts them.
//
// Request keys (see rig_text.h):
//   caption_hex  the caption to look for (FindWindowW(L"#32770", caption))
//   pid_file     the watched process's id is read from here once it exists;
//                boxes of other processes (tests running beside this one)
//                are left alone
//   temp         the temporary directory to look into while a box is up
//   ready_file   written once the watcher has taken its first look at temp
//   stop_file    once it exists and no box is up, the watcher finishes
//   timeout_ms   the watcher gives up after this long (default 60 s)
//   report       where the JSON report goes
//   picture_dir  optional: each box found is also saved there, as it looks
//                on the screen, frame included, as box-N.bmp (N from 1, in
//                the order the boxes were found)
//   window_picture_ms  optional, with picture_dir: each other window of the
//                process still up this long after it was first seen is
//                saved there once, as window-N.bmp
// Report: {"notices": [...], "count": N, "other_windows": [...],
//          "timed_out": bool, "pid": N}. Each notice holds the caption and
// the text (GetDlgItemTextW(box, 0xFFFF, ...)) as UTF-16LE hex, window
// style, extended style, owner, every child control (class, id, style,
// visibility, text, whether an icon is set and a hash of the icon's pixels), the entries that appeared in
// temp since the start (each directory with its tree and what MoveFileW
// did to it), the modules loaded in the process while the box is up and whether the box went away after IDOK was posted. Other
// visible windows of the process are listed in other_windows; other boxes
// among them are closed the same way.
#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rig_text.h"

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
void ListTree(const std::wstring& dir, const std::wstring& relative, int depth, std::string* json, bool* first) {
  if (depth > 16) return;
  for (const WIN32_FIND_DATAW& data : ListDirectory(dir)) {
    std::wstring rel = relative.empty() ? std::wstring(data.cFileName) : relative + L"\\" + data.cFileName;
    unsigned long long size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (!*first) *json += ",";
    *first = false;
    *json += "{\"path_hex\":" + Quote(rig::WideToHex(rel)) + ",\"attributes\":" + rig::Number(data.dwFileAttributes) +
             ",\"size\":" + rig::Number(size) + "}";
    bool is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (is_dir && !is_link) ListTree(Join(dir, data.cFileName), rel, depth + 1, json, first);
  }
}

// Which picture a control shows: a hash of its pixels on the screen (wine
// gives no access to another process's icon bits). Boxes of tests running
// side by side all open in the middle of the screen, so one watcher at a
// time first moves its box to a place that no other window covers, away
// from the middle, and reads it there. 0 when nothing was read.
struct Placement {
  HWND self;
  std::vector<RECT> taken;
};

BOOL CALLBACK NoteWindowRect(HWND window, LPARAM param) {
  Placement* placement = reinterpret_cast<Placement*>(param);
  if (window == placement->self || !IsWindowVisible(window)) return TRUE;
  RECT rect;
  if (GetWindowRect(window, &rect)) placement->taken.push_back(rect);
  return TRUE;
}

bool MoveToFreePlace(HWND box) {
  RECT own;
  if (!GetWindowRect(box, &own)) return false;
  int width = own.right - own.left, height = own.bottom - own.top;
  int screen_w = GetSystemMetrics(SM_CXSCREEN), screen_h = GetSystemMetrics(SM_CYSCREEN);
  Placement placement{box, {}};
  EnumWindows(NoteWindowRect, reinterpret_cast<LPARAM>(&placement));
  RECT middle = {screen_w / 2 - width, screen_h / 2 - height, screen_w / 2 + width, screen_h / 2 + height};
  placement.taken.push_back(middle);
  for (int y = 0; y + height <= screen_h; y += height + 8) {
    for (int x = 0; x + width <= screen_w; x += width + 8) {
      RECT candidate = {x, y, x + width, y + height}, overlap;
      bool free = true;
      for (const RECT& r : placement.taken) {
        // The desktop window and the like cover everything: only count
        // windows smaller than the screen.
        if (r.right - r.left >= screen_w && r.bottom - r.top >= screen_h) continue;
        if (IntersectRect(&overlap, &candidate, &r)) {
          free = false;
          break;
        }
      }
      if (free) {
        return SetWindowPos(box, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE) != 0;
      }
    }
  }
  return false;
}

unsigned long PictureHash(HWND control) {
  HWND box = GetAncestor(control, GA_ROOT);
  HANDLE lock = CreateMutexW(nullptr, FALSE, L"kz-rig-screen");
  WaitForSingleObject(lock, 10000);
  unsigned long hash = 0;
  if (MoveToFreePlace(box)) {
    RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(100);
    RECT rect = {};
    GetWindowRect(control, &rect);
    int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap =
        width > 0 && height > 0 ? CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (bitmap != nullptr) {
      HGDIOBJ old = SelectObject(dc, bitmap);
      if (BitBlt(dc, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY)) {
        GdiFlush();
        hash = 2166136261u;
        const unsigned char* p = static_cast<const unsigned char*>(bits);
        for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height) * 4; ++i) {
          hash = (hash ^ p[i]) * 16777619u;
        }
      }
      SelectObject(dc, old);
      DeleteObject(bitmap);
    }
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
  }
  ReleaseMutex(lock);
  CloseHandle(lock);
  return hash;
}

// The screen area of window as a bottom-up 24-bit BMP file.
bool SaveWindowPicture(HWND window, const std::wstring& path) {
  RECT rect = {};
  if (!GetWindowRect(window, &rect)) return false;
  int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool saved = false;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(dc, bitmap);
    if (BitBlt(dc, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY)) {
      GdiFlush();
      size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
      size_t pixels = stride * static_cast<size_t>(height);
      BITMAPFILEHEADER file = {};
      file.bfType = 0x4D42;
      file.bfOffBits = sizeof file + sizeof bi.bmiHeader;
      file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels);
      BITMAPINFOHEADER header = bi.bmiHeader;
      header.biSizeImage = static_cast<DWORD>(pixels);
      std::string content(reinterpret_cast<const char*>(&file), sizeof file);
      content.append(reinterpret_cast<const char*>(&header), sizeof header);
      content.append(static_cast<const char*>(bits), pixels);
      saved = rig::WriteWholeFile(path, content);
    }
    SelectObject(dc, old);
    DeleteObject(bitmap);
  }
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return saved;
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
  unsigned long picture = 0;
  if (_wcsicmp(class_name, L"Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
    has_icon = SendMessageW(child, STM_GETICON, 0, 0) != 0;
    picture = PictureHash(child);
  }
  if (!list->first) list->json += ",";
  list->first = false;
  list->json += "{\"class_hex\":" + Quote(rig::WideToHex(class_name, wcslen(class_name))) +
                ",\"id\":" + rig::Number(static_cast<unsigned long>(GetDlgCtrlID(child))) +
                ",\"style\":" + rig::Number(static_cast<unsigned long>(style)) +
                ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
                ",\"text_hex\":" + Quote(rig::WideToHex(text, static_cast<size_t>(text_units))) +
                ",\"has_icon\":" + (has_icon ? "true" : "false") + ",\"picture\":" + rig::Number(picture) + "}";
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
      ListTree(path, L"", 0, &tree, &first);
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
  ChildList children;
  EnumChildWindows(box, CollectChild, reinterpret_cast<LPARAM>(&children));
  std::string json = "{\"caption_hex\":" + Quote(rig::WideToHex(caption, static_cast<size_t>(caption_units))) +
                     ",\"text_hex\":" + Quote(rig::WideToHex(text, text_units)) +
                     ",\"style\":" + rig::Number(static_cast<unsigned long>(GetWindowLongW(box, GWL_STYLE))) +
                     ",\"exstyle\":" + rig::Number(static_cast<unsigned long>(GetWindowLongW(box, GWL_EXSTYLE))) +
                     ",\"has_owner\":" + (GetWindow(box, GW_OWNER) != nullptr ? "true" : "false") +
                     ",\"children\":[" + children.json + "]";
  json += ",\"modules\":" + DescribeModules(watch.pid);
  if (!watch.temp.empty()) json += ",\"temp_new\":" + DescribeTemp(watch);
  return json;
}

}  // namespace

int main() {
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
  rig::RequestText(request, "temp", &watch.temp);
  rig::RequestText(request, "picture_dir", &picture_dir);
  watch.picture_dir = picture_dir;
  watch.window_picture_ms = static_cast<DWORD>(rig::RequestNumber(request, "window_picture_ms", 0));
  DWORD timeout_ms = static_cast<DWORD>(rig::RequestNumber(request, "timeout_ms", 60000));

  if (!watch.temp.empty()) {
    for (const WIN32_FIND_DATAW& data : ListDirectory(watch.temp)) watch.temp_before.insert(data.cFileName);
  }
  if (!ready_path.empty()) rig::WriteWholeFile(ready_path, "ready\n");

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
        watch.pid = static_cast<DWORD>(std::strtoul(content.c_str(), nullptr, 10));
        watch.pid_known = true;
      }
    }
    bool stopping = rig::FileExists(stop_path);
    if (watch.pid_known) EnumWindows(NoteOtherWindow, reinterpret_cast<LPARAM>(&watch));
    HWND box = FindBox(watch, seen);
    if (box != nullptr) {
      seen.insert(box);
      ULONGLONG found = GetTickCount64();
      // Let the box finish painting its controls before they are read.
      Sleep(50);
      std::string described = DescribeBox(box, watch);
      if (!picture_dir.empty()) {
        // Taken after the description: a box with an icon has been moved
        // where no other window covers it by then.
        bool saved = SaveWindowPicture(box, Join(picture_dir, L"box-" + std::to_wstring(count + 1) + L".bmp"));
        described += std::string(",\"picture_saved\":") + (saved ? "true" : "false");
      }
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      bool closed = false;
      for (int i = 0; i < 500 && !closed; ++i) {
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
                       (timed_out ? "true" : "false") + ",\"pid\":" + rig::Number(watch.pid) + "}\n";
  rig::WriteWholeFile(report_path, report);
  return timed_out ? 4 : 0;
}
