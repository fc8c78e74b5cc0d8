#include "platform/win32/host_nt.h"

#include <winternl.h>

#include <random>
#include <vector>

#include "platform/host/text.h"
#include "platform/win32/look_up_function.h"

namespace platform::win32 {

namespace {

using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                              PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtQueryDirectoryFileFunction = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID,
                                                      ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                                      BOOLEAN);
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG,
                                                      FILE_INFORMATION_CLASS);
using StatusToErrorFunction = ULONG(NTAPI*)(NTSTATUS);

struct Ntdll {
  NtCreateFileFunction create = nullptr;
  NtQueryDirectoryFileFunction query_directory = nullptr;
  NtSetInformationFileFunction set_information = nullptr;
  StatusToErrorFunction status_to_error = nullptr;
};

const Ntdll& Nt() {
  static const Ntdll ntdll = [] {
    Ntdll found;
    HMODULE module = ::GetModuleHandleW(L"ntdll.dll");
    found.create = LookUpFunction<NtCreateFileFunction>(module, "NtCreateFile");
    found.query_directory = LookUpFunction<NtQueryDirectoryFileFunction>(module, "NtQueryDirectoryFile");
    found.set_information = LookUpFunction<NtSetInformationFileFunction>(module, "NtSetInformationFile");
    found.status_to_error = LookUpFunction<StatusToErrorFunction>(module, "RtlNtStatusToDosError");
    return found;
  }();
  return ntdll;
}

DWORD ErrorOf(NTSTATUS status) {
  const Ntdll& nt = Nt();
  return nt.status_to_error != nullptr ? nt.status_to_error(status) : ERROR_GEN_FAILURE;
}

UNICODE_STRING Counted(const std::wstring& text) {
  UNICODE_STRING counted;
  counted.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  counted.MaximumLength = counted.Length;
  counted.Buffer = const_cast<wchar_t*>(text.c_str());
  return counted;
}

// The units that make the root of an absolute Windows path: "C:\", "\",
// "\\server\share\"; 0 for a relative path.
std::size_t RootUnits(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) return 3;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    std::size_t at = 2;
    for (int part = 0; part < 2 && at < path.size(); ++part) {
      while (at < path.size() && !IsSeparator(path[at])) ++at;
      if (at < path.size()) ++at;
    }
    return at;
  }
  if (!path.empty() && IsSeparator(path[0])) return 1;
  return 0;
}

}  // namespace

bool IsSeparator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

bool WideFromUtf8(const std::string& text, std::wstring* wide) {
  wide->clear();
  if (text.empty()) return true;
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                          static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return false;
  wide->resize(static_cast<std::size_t>(units));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               &(*wide)[0], units) == units;
}

std::string Utf8FromWide(const wchar_t* text, std::size_t length_units) {
  return host::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), length_units);
}

bool WidePath(const std::string& path, std::wstring* wide, DWORD* error) {
  if (!WideFromUtf8(path, wide)) {
    *error = ERROR_NO_UNICODE_TRANSLATION;
    return false;
  }
  for (wchar_t& unit : *wide) {
    if (unit == L'/') unit = L'\\';
  }
  const std::wstring& w = *wide;
  if (w.size() < MAX_PATH - 12 || w.compare(0, 4, L"\\\\?\\") == 0 || RootUnits(w) == 0 ||
      (w[0] == L'\\' && (w.size() < 2 || w[1] != L'\\'))) {
    return true;
  }
  for (std::size_t at = 0; at < w.size();) {
    std::size_t end = w.find(L'\\', at);
    if (end == std::wstring::npos) end = w.size();
    const std::wstring level = w.substr(at, end - at);
    if (level == L"." || level == L"..") return true;
    at = end + 1;
  }
  *wide = w[1] == L':' ? L"\\\\?\\" + w : L"\\\\?\\UNC\\" + w.substr(2);
  return true;
}

void SplitLastLevel(const std::wstring& path, std::wstring* directory, std::wstring* name) {
  const std::size_t root = RootUnits(path);
  std::size_t end = path.size();
  while (end > root && IsSeparator(path[end - 1])) --end;
  std::size_t start = end;
  while (start > root && !IsSeparator(path[start - 1])) --start;
  *name = path.substr(start, end - start);
  if (start == 0) {
    *directory = L".";
    return;
  }
  std::size_t cut = start;
  while (cut > root && IsSeparator(path[cut - 1])) --cut;
  *directory = path.substr(0, cut);
}

bool IsPlainName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (const wchar_t unit : name) {
    if (unit < 0x20 || unit == L'\\' || unit == L'/' || unit == L':' || unit == L'*' || unit == L'?' ||
        unit == L'"' || unit == L'<' || unit == L'>' || unit == L'|') {
      return false;
    }
  }
  return true;
}

HANDLE OpenRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, DWORD* error) {
  const Ntdll& nt = Nt();
  if (nt.create == nullptr) {
    *error = ERROR_PROC_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  UNICODE_STRING counted = Counted(name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, directory, nullptr);
  IO_STATUS_BLOCK status_block = {};
  HANDLE handle = nullptr;
  const NTSTATUS status = nt.create(&handle, access | SYNCHRONIZE, &attributes, &status_block, nullptr,
                                    FILE_ATTRIBUTE_NORMAL, share, disposition,
                                    options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    *error = ErrorOf(status);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

bool FactsOf(HANDLE handle, HandleFacts* facts, DWORD* error) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic = {};
  if (!::GetFileInformationByHandle(handle, &info) ||
      !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    *error = ::GetLastError();
    return false;
  }
  facts->attributes = info.dwFileAttributes;
  facts->file_type = ::GetFileType(handle);
  facts->volume = info.dwVolumeSerialNumber;
  facts->index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  facts->size_bytes = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  facts->last_write = basic.LastWriteTime.QuadPart;
  facts->change = basic.ChangeTime.QuadPart;
  return true;
}

bool FindEntry(HANDLE directory, const std::wstring& name, EntryFacts* entry, DWORD* error) {
  *entry = EntryFacts{};
  const Ntdll& nt = Nt();
  if (nt.query_directory == nullptr) {
    *error = ERROR_PROC_NOT_FOUND;
    return false;
  }
  if (!IsPlainName(name)) return true;
  // A handle of its own: the name given to the first query of a handle
  // stays its filter for good.
  const ScopedFile own = OwnFile(OpenRelative(directory, L"", FILE_LIST_DIRECTORY,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kNtOpen,
                                              kNtDirectoryFile | kNtBackupIntent, error));
  if (!own.IsValid()) return false;
  alignas(8) unsigned char buffer[sizeof(FILE_ID_BOTH_DIR_INFORMATION) + 2 * 260 * sizeof(wchar_t)];
  UNICODE_STRING mask = Counted(name);
  IO_STATUS_BLOCK status_block = {};
  const NTSTATUS status = nt.query_directory(AsHandle(own.Get()), nullptr, nullptr, nullptr, &status_block, buffer,
                                             sizeof buffer, FileIdBothDirectoryInformation, TRUE, &mask, TRUE);
  if (status == static_cast<NTSTATUS>(0x80000006L) || status == static_cast<NTSTATUS>(0xC000000FL) ||
      status == static_cast<NTSTATUS>(0xC0000034L)) {
    return true;  // STATUS_NO_MORE_FILES, STATUS_NO_SUCH_FILE, STATUS_OBJECT_NAME_NOT_FOUND
  }
  if (status < 0) {
    *error = ErrorOf(status);
    return false;
  }
  const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer);
  entry->found = true;
  entry->attributes = info->FileAttributes;
  entry->index = static_cast<std::uint64_t>(info->FileId.QuadPart);
  entry->size_bytes = static_cast<std::uint64_t>(info->EndOfFile.QuadPart);
  entry->name.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
  return true;
}

EntryMatch MatchEntry(HANDLE directory, const std::wstring& name, const HandleFacts& facts) {
  if ((facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryMatch::kLink;
  EntryFacts entry;
  DWORD error = 0;
  if (!FindEntry(directory, name, &entry, &error) || !entry.found) return EntryMatch::kChanged;
  if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return EntryMatch::kLink;
  // A listing without file ids (0) or with ids too wide for 64 bits (all
  // ones) cannot be compared; the handle's attributes have decided then.
  if (entry.index != 0 && entry.index != ~std::uint64_t{0} && entry.index != facts.index) {
    return EntryMatch::kChanged;
  }
  return EntryMatch::kSame;
}

bool SetDeleteDisposition(HANDLE handle, bool delete_file, DWORD* error) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = delete_file ? TRUE : FALSE;
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    *error = ::GetLastError();
    return false;
  }
  return true;
}

bool RenameInto(HANDLE file, HANDLE directory, const std::wstring& name, bool replace, DWORD* error) {
  const Ntdll& nt = Nt();
  if (nt.set_information == nullptr) {
    *error = ERROR_PROC_NOT_FOUND;
    return false;
  }
  const std::size_t bytes = sizeof(FILE_RENAME_INFORMATION) + name.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> storage(bytes / sizeof(std::uint64_t) + 1);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(storage.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = directory;
  info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  for (std::size_t i = 0; i < name.size(); ++i) info->FileName[i] = name[i];
  IO_STATUS_BLOCK status_block = {};
  const NTSTATUS status = nt.set_information(file, &status_block, info, static_cast<ULONG>(bytes),
                                             FileRenameInformation);
  if (status < 0) {
    *error = ErrorOf(status);
    return false;
  }
  return true;
}

std::wstring RandomHex() {
  static std::random_device random;
  const std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  wchar_t text[17];
  for (int i = 0; i < 16; ++i) text[i] = L"0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
  text[16] = L'\0';
  return text;
}

namespace {

CriticalSection& CleanupLock() {
  static CriticalSection lock;
  return lock;
}

std::vector<InterruptCleanup>& Cleanups() {
  static auto* cleanups = new std::vector<InterruptCleanup>();
  return *cleanups;
}

BOOL WINAPI OnInterrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::vector<InterruptCleanup> cleanups;
  {
    ScopedLock lock(CleanupLock());
    cleanups = Cleanups();
  }
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

}  // namespace

void AddInterruptCleanup(InterruptCleanup cleanup) {
  ScopedLock lock(CleanupLock());
  if (Cleanups().empty()) ::SetConsoleCtrlHandler(OnInterrupt, TRUE);
  Cleanups().push_back(cleanup);
}

void RemoveInterruptCleanup(InterruptCleanup cleanup) {
  ScopedLock lock(CleanupLock());
  std::vector<InterruptCleanup>& cleanups = Cleanups();
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) {
    if (*it == cleanup) {
      cleanups.erase(std::next(it).base());
      break;
    }
  }
  if (cleanups.empty()) ::SetConsoleCtrlHandler(OnInterrupt, FALSE);
}

void WriteStandardError(const char* text, std::size_t size_bytes) {
  HANDLE error_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error_handle == nullptr || error_handle == INVALID_HANDLE_VALUE || size_bytes == 0) return;
  DWORD written = 0;
  ::WriteFile(error_handle, text, static_cast<DWORD>(size_bytes), &written, nullptr);
}

}  // namespace platform::win32
