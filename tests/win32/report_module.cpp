// report_module.dll: an installer module that writes down everything it
// received and what it finds, for the tests to compare with what they packed
// and how they started the launcher. The report goes to the file named by
// KZ_REPORT_FILE, as JSON with every text as UTF-16LE hex:
//   instance, instance_file_hex   the instance handle and the file it names
//   self_file_hex                 where this module was loaded from
//   dir_hex, tail_hex, tail_null  the directory and command-line tail texts
//   files                         every entry below the directory: path,
//                                 attributes, size and CRC-32 of each file
//   temp                          the entries of the directory's parent
//   setup_views                   MEM_MAPPED regions that begin with the
//                                 setup file's first bytes (the launcher's
//                                 own image is MEM_IMAGE and is not looked at)
//   setup_exclusive_error         0 when the setup file could be opened
//                                 without sharing, else the error (32 while
//                                 someone holds a handle to it)
//   loaded_hex                    with KZ_MODULE_LOAD set: the path of the
//                                 DLL that LoadLibraryW gave for that bare
//                                 name, empty when it failed
//   wait_ms                       with KZ_MODULE_WAIT_DIR set: how long it
//                                 waited, before anything else, for a file
//                                 there named like the directory's last
//                                 level (-1 when none came within
//                                 rig::kWaitLimitMs);
//                                 as its last act, it makes the file
//                                 NAME.returned there
// It returns the number in KZ_MODULE_RETURN (default 0).
// With KZ_MODULE_LEAVE set it leaves behind, in the directory, nested
// directories with files, hidden files, a read-only file and, when
// KZ_LINK_TARGET_UNIX names a directory, a Unix symbolic link to it (made
// with Z:\bin\ln, since wine makes no links through the Win32 calls).
#include <windows.h>

#include <string>
#include <vector>

#include "rig_text.h"
#include "tests/support/crc.h"

namespace {

HMODULE g_self = nullptr;

bool FileCrc(const std::wstring& path, unsigned long* crc, unsigned long long* size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> buffer(1 << 16);
  unsigned long c = 0;
  unsigned long long total = 0;
  DWORD got = 0;
  while (ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0) {
    c = testing_setup::Crc32Continue(c, buffer.data(), got);
    total += got;
  }
  CloseHandle(file);
  *crc = c;
  *size = total;
  return true;
}

std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Every entry below dir, with the size and CRC-32 of each file read whole.
std::string ListFiles(const std::wstring& dir) {
  std::string json = "[";
  for (const rig::TreeEntry& e : rig::ListTree(dir)) {
    if (json.size() > 1) json += ",";
    json += "{\"path_hex\":" + Q(rig::WideToHex(e.relative)) + ",\"attributes\":" +
            rig::Number(e.data.dwFileAttributes);
    if (!e.is_dir) {
      unsigned long crc = 0;
      unsigned long long size = 0;
      bool read = FileCrc(e.path, &crc, &size);
      json += std::string(",\"read\":") + (read ? "true" : "false") + ",\"size\":" + rig::Number(size) +
              ",\"crc32\":" + rig::Number(crc);
    }
    json += "}";
  }
  return json + "]";
}

std::string ListNames(const std::wstring& dir) {
  std::string json = "[";
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      if (json.size() > 1) json += ",";
      json += Q(rig::WideToHex(name));
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  return json + "]";
}

// Views of the setup file: committed MEM_MAPPED regions whose first bytes are
// the file's first bytes.
std::string FindSetupViews(const std::wstring& setup) {
  std::string json = "[";
  std::string head;
  HANDLE file = CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "null";
  char buffer[4096];
  DWORD got = 0;
  if (ReadFile(file, buffer, sizeof buffer, &got, nullptr)) head.assign(buffer, got);
  CloseHandle(file);
  if (head.empty()) return "null";
  MEMORY_BASIC_INFORMATION info;
  for (const char* p = nullptr; VirtualQuery(p, &info, sizeof info) == sizeof info;
       p = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_MAPPED && info.RegionSize >= head.size() &&
        (info.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ)) != 0 &&
        (info.Protect & PAGE_GUARD) == 0 && memcmp(info.BaseAddress, head.data(), head.size()) == 0) {
      if (json.size() > 1) json += ",";
      json += rig::Number(reinterpret_cast<unsigned long long>(info.BaseAddress));
    }
    if (static_cast<const char*>(info.BaseAddress) + info.RegionSize < p) break;
  }
  return json + "]";
}

void Leave(const std::wstring& dir) {
  CreateDirectoryW((dir + L"\\nest").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\nest\\deeper").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\nest\\deeper\\deepest").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\nest\\empty").c_str(), nullptr);
  CreateDirectoryW((dir + L"\\keep").c_str(), nullptr);
  rig::WriteWholeFile(dir + L"\\nest\\a.txt", "a");
  rig::WriteWholeFile(dir + L"\\nest\\deeper\\b.txt", "bb");
  rig::WriteWholeFile(dir + L"\\nest\\deeper\\deepest\\c.txt", "ccc");
  rig::WriteWholeFile(dir + L"\\hidden.txt", "hidden");
  SetFileAttributesW((dir + L"\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  rig::WriteWholeFile(dir + L"\\nest\\deeper\\hidden-system.txt", "hs");
  SetFileAttributesW((dir + L"\\nest\\deeper\\hidden-system.txt").c_str(),
                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  rig::WriteWholeFile(dir + L"\\keep\\readonly.txt", "read only");
  SetFileAttributesW((dir + L"\\keep\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  std::wstring target = rig::Env(L"KZ_LINK_TARGET_UNIX");
  std::wstring unix_dir;
  if (target.empty() || !rig::UnixPathOnDriveZ(dir, &unix_dir)) return;
  if (rig::RunCommandLine(L"Z:\\bin\\ln -s \"" + target + L"\" \"" + unix_dir + L"/link\"", 0)) {
    rig::WaitForPath(dir + L"\\link");
  }
}

// With KZ_MODULE_WAIT_DIR: waits for KZ_MODULE_WAIT_DIR\<last level of
// dir>, polling, up to rig::kWaitLimitMs. The time waited in milliseconds (at least 1),
// -1 when it did not come, 0 without the variable.
long WaitForSignal(const wchar_t* dir) {
  const std::wstring wait_dir = rig::Env(L"KZ_MODULE_WAIT_DIR");
  if (wait_dir.empty() || dir == nullptr) return 0;
  const std::wstring text = dir;
  const std::wstring signal = wait_dir + L"\\" + text.substr(text.find_last_of(L'\\') + 1);
  const ULONGLONG start = GetTickCount64();
  while (GetFileAttributesW(signal.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() - start > rig::kWaitLimitMs) return -1;
    Sleep(5);
  }
  return static_cast<long>(GetTickCount64() - start) + 1;
}

void SignalReturn(const wchar_t* dir) {
  const std::wstring text = dir;
  rig::WriteWholeFile(rig::Env(L"KZ_MODULE_WAIT_DIR") + L"\\" + text.substr(text.find_last_of(L'\\') + 1) +
                          L".returned", "");
}

}  // namespace

extern "C" __declspec(dllexport) int __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t* dir,
                                                                   const wchar_t* tail) {
  std::wstring report_path = rig::Env(L"KZ_REPORT_FILE");
  const long wait_ms = WaitForSignal(dir);
  wchar_t instance_file[1024] = {}, self_file[1024] = {};
  DWORD instance_units = GetModuleFileNameW(instance, instance_file, 1024);
  DWORD self_units = GetModuleFileNameW(g_self, self_file, 1024);
  std::wstring dir_text = dir != nullptr ? dir : L"";
  std::wstring setup(instance_file, instance_units);

  std::string json = "{\"instance\":" + rig::Number(reinterpret_cast<unsigned long long>(instance));
  json += ",\"instance_file_hex\":" + Q(rig::WideToHex(instance_file, instance_units));
  json += ",\"self_file_hex\":" + Q(rig::WideToHex(self_file, self_units));
  json += ",\"dir_hex\":" + Q(rig::WideToHex(dir_text));
  json += std::string(",\"tail_null\":") + (tail == nullptr ? "true" : "false");
  json += ",\"tail_hex\":" + Q(tail != nullptr ? rig::WideToHex(tail, wcslen(tail)) : std::string());

  json += ",\"files\":" + (dir_text.empty() ? std::string("[]") : ListFiles(dir_text));
  size_t cut = dir_text.find_last_of(L'\\');
  json += ",\"temp\":" + (cut != std::wstring::npos ? ListNames(dir_text.substr(0, cut)) : std::string("[]"));

  json += ",\"setup_views\":" + FindSetupViews(setup);
  HANDLE exclusive = CreateFileW(setup.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
  DWORD exclusive_error = exclusive == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
  json += ",\"setup_exclusive_error\":" + rig::Number(exclusive_error);

  std::wstring load = rig::Env(L"KZ_MODULE_LOAD");
  if (!load.empty()) {
    HMODULE sibling = LoadLibraryW(load.c_str());
    wchar_t sibling_file[1024] = {};
    DWORD units = sibling != nullptr ? GetModuleFileNameW(sibling, sibling_file, 1024) : 0;
    json += ",\"loaded_hex\":" + Q(rig::WideToHex(sibling_file, units));
    if (sibling != nullptr) FreeLibrary(sibling);
  }
  if (wait_ms != 0) json += ",\"wait_ms\":" + std::to_string(wait_ms);
  json += "}\n";
  if (!rig::Env(L"KZ_MODULE_LEAVE").empty() && !dir_text.empty()) Leave(dir_text);
  if (!report_path.empty()) rig::WriteWholeFile(report_path, json);
  if (wait_ms != 0) SignalReturn(dir);
  std::wstring result = rig::Env(L"KZ_MODULE_RETURN");
  return result.empty() ? 0 : static_cast<int>(wcstol(result.c_str(), nullptr, 0));
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_self = instance;
  return TRUE;
}
