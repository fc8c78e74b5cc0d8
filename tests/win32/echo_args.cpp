// A command for the host checks' RunCommand cases: writes the arguments it
// received, as CommandLineToArgvW splits its command line, one per line in
// UTF-8, into the file its first argument names, and exits with the number
// its second argument gives; with "wait" as its second argument, it then
// sleeps a minute before it exits with 0 (a command that is still running
// when the tool is interrupted).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "tests/win32/rig_text.h"

int wmain() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr || count < 3) return 100;
  const bool wait = std::wstring(words[2]) == L"wait";
  std::string text;
  for (int i = 3; i < count; ++i) text += rig::WideToUtf8(words[i]) + "\n";
  HANDLE out = ::CreateFileW(words[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 101;
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(out);
  if (wait) ::Sleep(60000);
  return wait ? 0 : std::wcstol(words[2], nullptr, 10);
}
