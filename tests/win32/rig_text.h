// Text helpers shared by the rig's Windows programs (spawner, watcher, probe)
// and test modules: UTF-8 and UTF-16, the environment, tree listings, and the
// two process helpers the modules use.
//
// The harness talks to these programs through small request files rather
// than command lines, because wine rebuilds a Windows command line from the
// Unix argv with its own quoting. A request file is UTF-8, one "key=value"
// per line; a key ending in "_hex" carries UTF-16LE text as hex digits (four
// per unit, low byte first), so any unit sequence, lone surrogates and
// control characters included, arrives exactly. Repeated keys are kept in
// order. Results go back as UTF-8 files written in one piece.
#ifndef KZ_TESTS_WIN32_RIG_TEXT_H
#define KZ_TESTS_WIN32_RIG_TEXT_H

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace rig {

inline std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], units);
  return out;
}

inline std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                  nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], bytes, nullptr,
                      nullptr);
  return out;
}

// The value of the environment variable name; empty when it is unset or
// longer than 4095 units.
inline std::wstring Env(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD units = GetEnvironmentVariableW(name, buffer, 4096);
  if (units == 0 || units >= 4096) return std::wstring();
  return std::wstring(buffer, units);
}

// One entry below the directory that ListTree was given.
struct TreeEntry {
  std::wstring path;      // dir\relative
  std::wstring relative;  // levels joined by backslashes
  WIN32_FIND_DATAW data;
  bool is_dir;
  bool is_link;  // a reparse point: listed, never entered
  unsigned long long size() const {
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  }
};

// Every entry below dir, each directory right before what it holds, at most
// max_depth levels down. dir may end in a backslash.
inline void ListTree(const std::wstring& dir, std::vector<TreeEntry>* out, int max_depth = 16,
                     const std::wstring& relative = std::wstring(), int depth = 0) {
  if (depth > max_depth) return;
  const std::wstring base = !dir.empty() && dir.back() == L'\\' ? dir.substr(0, dir.size() - 1) : dir;
  const std::wstring here = relative.empty() ? base : base + L"\\" + relative;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((here + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    TreeEntry entry{here + L"\\" + name, relative.empty() ? name : relative + L"\\" + name, data,
                    (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                    (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    out->push_back(entry);
    if (entry.is_dir && !entry.is_link) ListTree(base, out, max_depth, entry.relative, depth + 1);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

inline std::vector<TreeEntry> ListTree(const std::wstring& dir, int max_depth = 16) {
  std::vector<TreeEntry> out;
  ListTree(dir, &out, max_depth);
  return out;
}

// UTF-16 units as hex, four digits per unit, low byte first (UTF-16LE bytes).
inline std::string WideToHex(const wchar_t* text, size_t units) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(units * 4);
  for (size_t i = 0; i < units; ++i) {
    unsigned v = static_cast<unsigned>(text[i]) & 0xFFFFu;
    unsigned lo = v & 0xFF, hi = v >> 8;
    out += kDigits[lo >> 4];
    out += kDigits[lo & 15];
    out += kDigits[hi >> 4];
    out += kDigits[hi & 15];
  }
  return out;
}

inline std::string WideToHex(const std::wstring& text) { return WideToHex(text.data(), text.size()); }

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when the text is not a whole number of hex-encoded units.
inline bool HexToWide(const std::string& hex, std::wstring* out) {
  out->clear();
  if (hex.size() % 4 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 4) {
    int d[4];
    for (int k = 0; k < 4; ++k) {
      d[k] = HexDigit(hex[i + static_cast<size_t>(k)]);
      if (d[k] < 0) return false;
    }
    unsigned lo = static_cast<unsigned>(d[0] * 16 + d[1]);
    unsigned hi = static_cast<unsigned>(d[2] * 16 + d[3]);
    out->push_back(static_cast<wchar_t>(lo | (hi << 8)));
  }
  return true;
}

inline bool ReadWholeFile(const std::wstring& path, std::string* out) {
  out->clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) out->append(buffer, got);
  CloseHandle(file);
  return true;
}

// Writes the whole file under a temporary name and renames it into place,
// so that a reader polling for the file never sees half of it.
inline bool WriteWholeFile(const std::wstring& path, const std::string& content) {
  std::wstring partial = path + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = content.empty() ||
            WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != content.size()) return false;
  return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

inline bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The Unix path of a path on wine's Z: drive (the Unix root), with forward
// slashes; false for a path on another drive.
inline bool UnixPathOnDriveZ(const std::wstring& path, std::wstring* unix_path) {
  if (path.size() < 3 || (path[0] != L'Z' && path[0] != L'z') || path[1] != L':') return false;
  *unix_path = path.substr(2);
  for (wchar_t& c : *unix_path) {
    if (c == L'\\') c = L'/';
  }
  return true;
}

// Starts the command line and waits up to wait_ms for it to end (0: does not
// wait). False when it could not be started.
// How long a wait on something another process does may last: far more
// than a loaded machine needs; callers report reaching it.
constexpr ULONGLONG kWaitLimitMs = 120000;

// Waits until path exists, up to kWaitLimitMs. Under wine, the handle of a
// Unix program started from a Windows one is signalled before the program
// has run, so what it makes is waited for instead. The path is looked at
// once more after the limit: a waiter held off the processor past it must
// not miss a file that came meanwhile.
inline bool WaitForPath(const std::wstring& path) {
  for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kWaitLimitMs; Sleep(20)) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  }
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool RunCommandLine(const std::wstring& line, DWORD wait_ms) {
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  if (wait_ms != 0) WaitForSingleObject(process.hProcess, wait_ms);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

using Request = std::vector<std::pair<std::string, std::string>>;

inline bool ReadRequest(const std::wstring& path, Request* request) {
  request->clear();
  std::string content;
  if (!ReadWholeFile(path, &content)) return false;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq != std::string::npos) request->emplace_back(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
  return true;
}

// The value of key: for a "_hex" key decoded from hex, otherwise from UTF-8.
inline bool RequestText(const Request& request, const std::string& key, std::wstring* out) {
  for (const auto& item : request) {
    if (item.first != key) continue;
    if (key.size() > 4 && key.compare(key.size() - 4, 4, "_hex") == 0) return HexToWide(item.second, out);
    *out = Utf8ToWide(item.second);
    return true;
  }
  return false;
}

inline std::vector<std::wstring> RequestTexts(const Request& request, const std::string& key) {
  std::vector<std::wstring> out;
  for (const auto& item : request) {
    if (item.first != key) continue;
    std::wstring value;
    if (key.size() > 4 && key.compare(key.size() - 4, 4, "_hex") == 0) {
      if (!HexToWide(item.second, &value)) continue;
    } else {
      value = Utf8ToWide(item.second);
    }
    out.push_back(value);
  }
  return out;
}

inline unsigned long RequestNumber(const Request& request, const std::string& key, unsigned long fallback) {
  for (const auto& item : request) {
    if (item.first == key) return std::strtoul(item.second.c_str(), nullptr, 0);
  }
  return fallback;
}

// A spawner's request for its child's environment, set in this process for
// the child to inherit: "temp" as TEMP and TMP, each "env_hex" NAME=VALUE.
inline void SetChildEnvironment(const Request& request) {
  std::wstring temp;
  if (RequestText(request, "temp", &temp)) {
    SetEnvironmentVariableW(L"TEMP", temp.c_str());
    SetEnvironmentVariableW(L"TMP", temp.c_str());
  }
  for (const std::wstring& pair : RequestTexts(request, "env_hex")) {
    size_t eq = pair.find(L'=');
    if (eq == std::wstring::npos || eq == 0) continue;
    SetEnvironmentVariableW(pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str());
  }
}

// A spawner's child after its wait: terminated with 0xDEAD when it timed
// out, its exit code read and its handle closed.
inline DWORD EndChild(HANDLE process, bool timed_out) {
  if (timed_out) {
    TerminateProcess(process, 0xDEADu);
    WaitForSingleObject(process, 5000);
  }
  DWORD exit_code = 0;
  GetExitCodeProcess(process, &exit_code);
  CloseHandle(process);
  return exit_code;
}

// The first argument of the program's own command line (the request file).
inline std::wstring FirstArgument() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::wstring out;
  if (args != nullptr && count >= 2) out = args[1];
  if (args != nullptr) LocalFree(args);
  return out;
}

inline std::string Number(unsigned long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%llu", value);
  return buffer;
}

// Leaves a mark "<what>-<pid>-<n>" holding the module's own path (UTF-8) in
// the directory named by KZ_MARKER_DIR, n the first number not taken yet;
// nothing when the variable is unset. The test modules use it to show that
// they were loaded, called or unloaded.
inline void LeaveMark(HMODULE self, const wchar_t* what) {
  const std::wstring dir = Env(L"KZ_MARKER_DIR");
  if (dir.empty()) return;
  wchar_t file[1024] = {};
  GetModuleFileNameW(self, file, 1024);
  const std::string content = WideToUtf8(file);
  for (unsigned n = 0; n < 1000; ++n) {
    std::wstring path = dir + L"\\" + what + L"-" + Utf8ToWide(Number(GetCurrentProcessId())) +
                        L"-" + Utf8ToWide(Number(n));
    HANDLE mark = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (mark == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return;
    }
    DWORD written = 0;
    WriteFile(mark, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    CloseHandle(mark);
    return;
  }
}

}  // namespace rig

#endif
