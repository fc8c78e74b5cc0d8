// sign_helper.exe LOG UNIX_PROGRAM ARGS...: a Windows signing command for
// kzsetup.exe's tests under wine. It appends the arguments it received, as
// CommandLineToArgvW splits its command line, to LOG (one line each,
// UTF-8, then an empty line), then runs UNIX_PROGRAM (a Linux program, such
// as osslsigncode, which wine starts as a Unix process) with ARGS, each
// argument that is a drive path ("X:\..." or "X:/...") given as the Unix
// path wine maps it to, and exits with its exit code (100 and up for its
// own failures). The program is run by the tool's own RunCommand.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/staging.h"
#include "tests/win32/rig_text.h"

namespace {

using UnixFileName = char*(__cdecl*)(const wchar_t*);

bool IsDrivePath(const std::wstring& word) {
  return word.size() >= 3 && ((word[0] >= L'A' && word[0] <= L'Z') || (word[0] >= L'a' && word[0] <= L'z')) &&
         word[1] == L':' && (word[2] == L'\\' || word[2] == L'/');
}

}  // namespace

int wmain() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr || count < 3) return 100;
  std::string text = std::to_string(count - 1) + "\n";
  for (int i = 1; i < count; ++i) text += rig::WideToUtf8(words[i]) + "\n";
  HANDLE log = ::CreateFileW(words[1], FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return 101;
  DWORD written = 0;
  ::WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(log);

  const auto unix_name = reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unix_name == nullptr) return 102;
  auto unix_path = [&](const std::wstring& windows_path, std::string* path) {
    char* converted = unix_name(windows_path.c_str());
    if (converted == nullptr) return false;
    *path = converted;
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return true;
  };
  const std::wstring status = std::wstring(words[1]) + L"." + std::to_wstring(::GetCurrentProcessId()) + L".status";
  std::string status_unix;
  if (!unix_path(status, &status_unix)) return 103;
  std::vector<std::string> command = {"Z:\\bin\\sh", "-c", "\"$@\"; echo $? > \"$0.part\" && mv \"$0.part\" \"$0\"",
                                      status_unix};
  for (int i = 2; i < count; ++i) {
    std::string word = rig::WideToUtf8(words[i]);
    if (IsDrivePath(words[i]) && !unix_path(words[i], &word)) return 103;
    command.push_back(word);
  }
  const platform::host::CommandResult result = platform::host::RunCommand(command, 120000);
  if (!result.started) return 104;
  for (const ULONGLONG start = ::GetTickCount64(); ::GetTickCount64() - start < 120000; ::Sleep(20)) {
    HANDLE file = ::CreateFileW(status.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    char digits[16] = {};
    DWORD got = 0;
    ::ReadFile(file, digits, sizeof digits - 1, &got, nullptr);
    ::CloseHandle(file);
    ::DeleteFileW(status.c_str());
    return std::atoi(digits);
  }
  return 105;
}
