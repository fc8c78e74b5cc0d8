// Asks wine how it compares file names without regard to case, for the
// comparison with the host tool's fold on Linux (tests/tool/letter_case_agreement.py):
//   - "U xxxx yyyy" for every BMP unit xxxx that ntdll's RtlUpcaseUnicodeChar
//     takes to another unit yyyy (the system's upper-case table);
//   - for each pair of units "xxxx yyyy" read from standard input, one line
//     "P xxxx yyyy same" or "P xxxx yyyy apart": whether a file created as
//     "n" + xxxx is found by the name "n" + yyyy, in a directory of its own
//     under %TEMP% that holds nothing else; "E xxxx yyyy" when the file
//     could not be created.
// Exits 0 when every line could be answered, else 1.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain() {
  using Upcase = WCHAR(WINAPI*)(WCHAR);
  const auto upcase = reinterpret_cast<Upcase>(
      reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar")));
  if (upcase == nullptr) {
    std::printf("no RtlUpcaseUnicodeChar\n");
    return 1;
  }
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    const WCHAR upper = upcase(static_cast<WCHAR>(unit));
    if (upper != unit) std::printf("U %04x %04x\n", unit, static_cast<unsigned>(upper));
  }

  wchar_t temp[MAX_PATH];
  const DWORD length = ::GetTempPathW(MAX_PATH, temp);
  if (length == 0 || length >= MAX_PATH) return 1;
  const std::wstring directory =
      std::wstring(temp) + L"letter-case-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
  if (!::CreateDirectoryW(directory.c_str(), nullptr)) {
    std::printf("no directory (error %lu)\n", ::GetLastError());
    return 1;
  }
  int failures = 0;
  unsigned first = 0;
  unsigned second = 0;
  while (std::scanf("%x %x", &first, &second) == 2) {
    const std::wstring created = directory + L"n" + static_cast<wchar_t>(first);
    const std::wstring looked_up = directory + L"n" + static_cast<wchar_t>(second);
    HANDLE file = ::CreateFileW(created.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::printf("E %04x %04x\n", first, second);
      ++failures;
      continue;
    }
    ::CloseHandle(file);
    HANDLE found = ::CreateFileW(looked_up.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::printf("P %04x %04x %s\n", first, second, found != INVALID_HANDLE_VALUE ? "same" : "apart");
    if (found != INVALID_HANDLE_VALUE) ::CloseHandle(found);
    if (!::DeleteFileW(created.c_str())) ++failures;
  }
  if (!::RemoveDirectoryW(directory.c_str())) ++failures;
  return failures == 0 ? 0 : 1;
}
