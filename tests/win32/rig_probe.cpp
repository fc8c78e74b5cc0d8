// rig_probe.exe: a small stand-in that the rig's own tests start in place of
// the launcher, to prove the spawner, the watcher and the clock before
// trusting them with the real program. Configured through its environment,
// because its command line is what the spawner test looks at:
//   KZ_PROBE_OUT    when set, a record file: the command line and the
//                   temporary path as UTF-16LE hex, the tick count at start,
//                   the process id
//   KZ_PROBE_MODE   record (default: only the record), notice (message
//                   boxes with the launcher's caption and text), hold
//                   (creates "12vo%x" in the temporary directory, holds it
//                   open without delete sharing while one notice is up, then
//                   removes it), hold-released (the same without holding
//                   it), notice-crash (one notice, then a crash), hang,
//                   crash, exit, idle (a hidden window
//                   and a message loop until the process is ended: holds
//                   wine's desktop and services up for the whole test run)
//   KZ_PROBE_COUNT  notice: how many boxes one after another (default 1)
//   KZ_PROBE_STYLE  notice: the MessageBoxW style (default 0x40)
//   KZ_PROBE_CAPTION_HEX, KZ_PROBE_TEXT_HEX  notice: other caption or text
//   KZ_PROBE_EXIT   exit, notice: the exit code (notice: after the boxes;
//                   0 when unset)
// and mode host, a stand-in for the hand-off that proves the test modules:
//   KZ_HOST_MODULE    the DLL to load; its InstallerModuleEntry is called
//                     with the probe's instance handle and
//   KZ_HOST_DIR_HEX, KZ_HOST_TAIL_HEX  the directory and tail texts
//   KZ_HOST_HOLD      "view" keeps a view of the probe's own file mapped
//                     during the call, "handle" keeps a handle to it open
#include <windows.h>

#include <string>

#include "rig_text.h"

namespace {

const wchar_t kCaption[] = L"Nivra\u6d4f\u89c8\u5668" L"8.0.2 \u5b89\u88c5";
const wchar_t kText[] =
    L"\u60a8\u4e0b\u8f7d\u7684\u5b89\u88c5\u5305\u4e0d\u5b8c\u6574\uff0c\u8bf7\u91cd\u65b0\u4e0b\u8f7d\u3002";

std::wstring EnvHex(const wchar_t* name, const wchar_t* fallback) {
  std::wstring hex = rig::Env(name), out;
  if (hex.empty() || !rig::HexToWide(rig::WideToUtf8(hex), &out)) return fallback;
  return out;
}

void ShowNotices(unsigned count, UINT style) {
  std::wstring caption = EnvHex(L"KZ_PROBE_CAPTION_HEX", kCaption);
  std::wstring text = EnvHex(L"KZ_PROBE_TEXT_HEX", kText);
  for (unsigned i = 0; i < count; ++i) MessageBoxW(nullptr, text.c_str(), caption.c_str(), style);
}

void HoldDirectory(bool hold) {
  wchar_t temp[MAX_PATH];
  DWORD units = GetTempPathW(MAX_PATH, temp);
  if (units == 0 || units >= MAX_PATH) return;
  wchar_t dir[MAX_PATH * 2];
  bool made = false;
  for (DWORD tick = GetTickCount(), tries = 0; tries < 100 && !made; ++tick, ++tries) {
    swprintf(dir, MAX_PATH * 2, L"%ls12vo%x", temp, tick);
    made = CreateDirectoryW(dir, nullptr) != 0;
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  if (!made) {
    ShowNotices(1, MB_OK | MB_ICONINFORMATION);
    return;
  }
  HANDLE held = !hold ? INVALID_HANDLE_VALUE : CreateFileW(dir, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ShowNotices(1, MB_OK | MB_ICONINFORMATION);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  RemoveDirectoryW(dir);
}

void Host() {
  std::wstring module_path = rig::Env(L"KZ_HOST_MODULE"), hold = rig::Env(L"KZ_HOST_HOLD");
  std::wstring dir = EnvHex(L"KZ_HOST_DIR_HEX", L""), tail = EnvHex(L"KZ_HOST_TAIL_HEX", L"");
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  HANDLE file = INVALID_HANDLE_VALUE, mapping = nullptr;
  const void* view = nullptr;
  if (hold == L"view" || hold == L"handle") {
    file = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (hold == L"view" && file != INVALID_HANDLE_VALUE) {
    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    // Only the view stays: a view alone keeps no handle open.
    if (mapping != nullptr) CloseHandle(mapping);
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
  HMODULE module = LoadLibraryW(module_path.c_str());
  if (module != nullptr) {
    using Entry = int(__cdecl*)(HINSTANCE, const wchar_t*, const wchar_t*);
    Entry entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, "InstallerModuleEntry")));
    if (entry != nullptr) entry(GetModuleHandleW(nullptr), dir.c_str(), tail.c_str());
    FreeLibrary(module);
  }
  if (view != nullptr) UnmapViewOfFile(view);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

void WriteRecord(DWORD tick) {
  std::wstring out = rig::Env(L"KZ_PROBE_OUT");
  if (out.empty()) return;
  wchar_t temp[1024] = {};
  DWORD temp_units = GetTempPathW(1024, temp);
  const wchar_t* line = GetCommandLineW();
  std::string record = "cmdline_hex=" + rig::WideToHex(line, wcslen(line)) + "\n" +
                       "temp_hex=" + rig::WideToHex(temp, temp_units < 1024 ? temp_units : 0) + "\n" +
                       "tick=" + rig::Number(tick) + "\npid=" + rig::Number(GetCurrentProcessId()) + "\n";
  rig::WriteWholeFile(out, record);
}

}  // namespace

int main() {
  DWORD tick = GetTickCount();
  WriteRecord(tick);
  std::wstring mode = rig::Env(L"KZ_PROBE_MODE");
  if (mode == L"notice") {
    std::wstring count = rig::Env(L"KZ_PROBE_COUNT"), style = rig::Env(L"KZ_PROBE_STYLE");
    ShowNotices(count.empty() ? 1u : static_cast<unsigned>(wcstoul(count.c_str(), nullptr, 0)),
                style.empty() ? 0x40u : static_cast<UINT>(wcstoul(style.c_str(), nullptr, 0)));
    return static_cast<int>(wcstoul(rig::Env(L"KZ_PROBE_EXIT").c_str(), nullptr, 0));
  } else if (mode == L"hold" || mode == L"hold-released") {
    HoldDirectory(mode == L"hold");
  } else if (mode == L"notice-crash") {
    ShowNotices(1, MB_OK | MB_ICONINFORMATION);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (mode == L"host") {
    Host();
  } else if (mode == L"idle") {
    CreateWindowExW(0, L"STATIC", L"rig idle", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  } else if (mode == L"hang") {
    Sleep(INFINITE);
  } else if (mode == L"crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (mode == L"exit") {
    return static_cast<int>(wcstoul(rig::Env(L"KZ_PROBE_EXIT").c_str(), nullptr, 0));
  }
  return 0;
}
