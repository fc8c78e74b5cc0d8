// Started by the launch checks: writes "<token> parent=<id>" into the file
// named by its first argument, <id> being the process that started it, and
// exits. Written under a temporary name and renamed, so that the checks
// never read half a marker.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "rig_text.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
  }
  std::string text = rig::WideToUtf8(argv[2]) + " parent=" + std::to_string(parent);
  std::wstring partial = std::wstring(argv[1]) + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
  ok = CloseHandle(file) && ok;
  return ok && MoveFileExW(partial.c_str(), argv[1], MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
