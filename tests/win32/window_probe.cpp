// window_probe.dll: read a window from inside its own process (see
// window_probe.h). The watcher hooks the window's thread with
// WindowProbeHook, which serves the requests, and the watched program's
// first thread with WindowProbeLastLook; both pass everything on unchanged.
#include "window_probe.h"

#include <cwchar>
#include <string>
#include <vector>

#include "rig_text.h"

namespace {

using window_probe::IconKind;

unsigned long Fnv1a(const std::vector<unsigned char>& bytes) {
  unsigned long hash = 2166136261u;
  for (unsigned char b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

// A bitmap's size and its pixels as 32-bit top-down rows, appended to out.
bool AppendBitmapBits(HBITMAP bitmap, std::vector<unsigned char>* out) {
  BITMAP info = {};
  if (bitmap == nullptr || GetObjectW(bitmap, sizeof info, &info) == 0 || info.bmWidth <= 0 || info.bmHeight <= 0) {
    return false;
  }
  BITMAPINFO header = {};
  header.bmiHeader.biSize = sizeof header.bmiHeader;
  header.bmiHeader.biWidth = info.bmWidth;
  header.bmiHeader.biHeight = -info.bmHeight;
  header.bmiHeader.biPlanes = 1;
  header.bmiHeader.biBitCount = 32;
  header.bmiHeader.biCompression = BI_RGB;
  size_t start = out->size();
  size_t pixels = static_cast<size_t>(info.bmWidth) * static_cast<size_t>(info.bmHeight) * 4;
  out->resize(start + 8 + pixels);
  unsigned char* p = out->data() + start;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(static_cast<unsigned>(info.bmWidth) >> (8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<unsigned char>(static_cast<unsigned>(info.bmHeight) >> (8 * i));
  HDC dc = CreateCompatibleDC(nullptr);
  int rows = dc != nullptr ? GetDIBits(dc, bitmap, 0, static_cast<UINT>(info.bmHeight), p + 8, &header,
                                       DIB_RGB_COLORS)
                           : 0;
  if (dc != nullptr) DeleteDC(dc);
  return rows == info.bmHeight;
}

// An icon's mask and colour pixels, with their sizes.
bool IconBits(HICON icon, std::vector<unsigned char>* out) {
  ICONINFO info = {};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return false;
  bool ok = AppendBitmapBits(info.hbmMask, out) && (info.hbmColor == nullptr || AppendBitmapBits(info.hbmColor, out));
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  return ok;
}

// Which of the system's icons an icon control shows, by comparing the
// pixels of its icon with those of each system icon loaded here.
IconKind IdentifyIcon(HWND control, unsigned long* hash) {
  HICON icon = reinterpret_cast<HICON>(SendMessageW(control, STM_GETICON, 0, 0));
  if (icon == nullptr) return IconKind::kNone;
  std::vector<unsigned char> shown;
  if (!IconBits(icon, &shown)) return IconKind::kUnreadable;
  *hash = Fnv1a(shown);
  const struct {
    const wchar_t* id;
    IconKind kind;
  } kSystemIcons[] = {
      {IDI_INFORMATION, IconKind::kInformation}, {IDI_WARNING, IconKind::kWarning},
      {IDI_ERROR, IconKind::kError},             {IDI_QUESTION, IconKind::kQuestion},
      {IDI_APPLICATION, IconKind::kApplication},
  };
  for (const auto& system : kSystemIcons) {
    std::vector<unsigned char> bits;
    if (IconBits(LoadIconW(nullptr, system.id), &bits) && bits == shown) return system.kind;
  }
  return IconKind::kOther;
}

// The window as it draws itself, frame included, as a bottom-up 24-bit BMP
// file; the hash is that of the pixels.
bool PrintWindowToFile(HWND window, const std::wstring& path, unsigned long* hash) {
  RECT rect = {};
  if (!GetWindowRect(window, &rect)) return false;
  int width = rect.right - rect.left, height = rect.bottom - rect.top;
  if (width <= 0 || height <= 0) return false;
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = dc != nullptr ? CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
  bool saved = false;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(dc, bitmap);
    // Painted here and now, frame and children included; the window's DC
    // in its own process reads the window's own pixels, whatever covers
    // it on the screen.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    HDC source = GetWindowDC(window);
    bool copied = source != nullptr && BitBlt(dc, 0, 0, width, height, source, 0, 0, SRCCOPY);
    if (source != nullptr) ReleaseDC(window, source);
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
    *hash = Fnv1a(std::vector<unsigned char>(content.begin() + file.bfOffBits, content.end()));
    saved = copied && rig::WriteWholeFile(path, content);
    SelectObject(dc, old);
    DeleteObject(bitmap);
  }
  if (dc != nullptr) DeleteDC(dc);
  return saved;
}

// The request in the section of that name, terminated. False when there is none.
bool ReadRequest(const std::wstring& name, window_probe::Request* request) {
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  if (mapping == nullptr) return false;
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof *request);
  if (view != nullptr) {
    memcpy(request, view, sizeof *request);
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  request->picture_path[sizeof request->picture_path / sizeof request->picture_path[0] - 1] = L'\0';
  return view != nullptr;
}

// Saves a top-level window other than a box as it is destroyed.
void LastLook(HWND window) {
  static unsigned saved = 0;
  wchar_t class_name[64] = {};
  GetClassNameW(window, class_name, 64);
  if (GetAncestor(window, GA_PARENT) != GetDesktopWindow() || !IsWindowVisible(window) ||
      wcscmp(class_name, L"#32770") == 0) {
    return;
  }
  window_probe::Request request;
  if (!ReadRequest(window_probe::LastLookName(GetCurrentProcessId()), &request)) return;
  unsigned long hash = 0;
  std::wstring path = std::wstring(request.picture_path) + L"\\last-window-" + std::to_wstring(saved + 1) + L".bmp";
  if (PrintWindowToFile(window, path, &hash)) ++saved;
}

void Serve(HWND target, DWORD watcher_pid) {
  window_probe::Request request;
  if (!ReadRequest(window_probe::RequestName(watcher_pid), &request)) return;
  HWND reply = reinterpret_cast<HWND>(static_cast<UINT_PTR>(request.reply_window));
  unsigned long hash = 0;
  WPARAM answer = 0;
  switch (static_cast<window_probe::Action>(request.action)) {
    case window_probe::Action::kIdentifyIcon:
      answer = static_cast<WPARAM>(IdentifyIcon(target, &hash));
      break;
    case window_probe::Action::kPrint:
      answer = PrintWindowToFile(target, request.picture_path, &hash) ? 1 : 0;
      break;
    default:
      return;
  }
  SendMessageW(reply, RegisterWindowMessageW(window_probe::kReplyMessage), answer, static_cast<LPARAM>(hash));
}

}  // namespace

extern "C" __declspec(dllexport) LRESULT CALLBACK WindowProbeHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const CWPSTRUCT* message = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (message->message == RegisterWindowMessageW(window_probe::kRequestMessage)) {
      Serve(message->hwnd, static_cast<DWORD>(message->wParam));
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

extern "C" __declspec(dllexport) LRESULT CALLBACK WindowProbeLastLook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_DESTROYWND) LastLook(reinterpret_cast<HWND>(wparam));
  return CallNextHookEx(nullptr, code, wparam, lparam);
}
