// What the watcher and window_probe.dll say to each other.
//
// Another process's icons and device contexts cannot be read from outside
// under wine, and whatever is read from the shared screen depends on which
// other windows happen to be up. So the watcher sets a thread hook
// (WH_CALLWNDPROC) from window_probe.dll on the thread of the window it
// looks at; the system loads the DLL into that window's process. The
// watcher puts its request into a named section and sends the window the
// request message; the hook, in the window's thread, reads the window
// itself: which picture an icon control holds, compared bit for bit with
// the system's own icons, or the window drawn into a memory bitmap through
// WM_PRINT. The answer comes back as a message sent to the watcher's reply
// window before the watcher's SendMessage returns. (WM_COPYDATA would carry
// the request itself, but under wine a hook sees its data empty.)
#ifndef KZ_TESTS_WIN32_WINDOW_PROBE_H
#define KZ_TESTS_WIN32_WINDOW_PROBE_H

#include <windows.h>

#include <cstdint>
#include <string>

namespace window_probe {

// The registered message that asks for a request to be served: WPARAM the
// watcher's process id, which names the section holding the request.
constexpr wchar_t kRequestMessage[] = L"kz-rig-window-probe-request";

// The registered message that carries the answer: WPARAM as below, LPARAM
// a 32-bit hash of the pixels read (0 when none).
constexpr wchar_t kReplyMessage[] = L"kz-rig-window-probe-reply";

enum class Action : std::uint32_t {
  kIdentifyIcon = 1,  // the target is an icon control; answer: an IconKind
  kPrint = 2,         // the target is a top-level window; answer: 1 when saved
};

// Which picture an icon control shows.
enum class IconKind : std::uint32_t {
  kNone = 0,         // no icon set
  kInformation = 1,  // MB_ICONINFORMATION (IDI_INFORMATION)
  kWarning = 2,      // MB_ICONWARNING (IDI_WARNING)
  kError = 3,        // MB_ICONERROR (IDI_ERROR)
  kQuestion = 4,     // MB_ICONQUESTION (IDI_QUESTION)
  kApplication = 5,  // IDI_APPLICATION
  kOther = 6,        // an icon, but none of the above
  kUnreadable = 7,   // an icon whose bits could not be read
};

inline const char* IconKindName(std::uint32_t kind) {
  switch (static_cast<IconKind>(kind)) {
    case IconKind::kNone: return "none";
    case IconKind::kInformation: return "information";
    case IconKind::kWarning: return "warning";
    case IconKind::kError: return "error";
    case IconKind::kQuestion: return "question";
    case IconKind::kApplication: return "application";
    case IconKind::kOther: return "other";
    case IconKind::kUnreadable: return "unreadable";
  }
  return "unknown";
}

// The request, in the section RequestName(watcher's process id).
struct Request {
  std::uint32_t action;        // an Action
  std::uint32_t reply_window;  // the watcher's HWND that receives kReplyMessage
  wchar_t picture_path[1024];  // kPrint: where the picture goes, as a 24-bit BMP
};

inline std::wstring RequestName(DWORD watcher_pid) {
  return L"kz-rig-window-probe-" + std::to_wstring(watcher_pid);
}

// The last look at a window: the watcher also sets a WH_CBT hook
// (WindowProbeLastLook) on the watched program's first thread before the
// program runs, and names in the section LastLookName(program's process id)
// a Request whose picture_path is a directory. Each top-level window of that
// thread other than a box is saved there as it is destroyed, as
// last-window-N.bmp (N from 1 in the order of destruction): a window that
// came and went too quickly for the watcher to see it is pictured all the
// same.
inline std::wstring LastLookName(DWORD program_pid) {
  return L"kz-rig-window-probe-last-" + std::to_wstring(program_pid);
}

}  // namespace window_probe

#endif  // KZ_TESTS_WIN32_WINDOW_PROBE_H
