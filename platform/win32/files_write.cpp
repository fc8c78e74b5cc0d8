// Writing files and creating directories: the calls extraction makes, with
// the flags it makes them with.
#include <windows.h>

#include "platform/files_write.h"
#include "platform/files_tree.h"
#include "platform/win32/look_up_function.h"

namespace platform {

namespace {

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

ScopedFile FromFileHandle(HANDLE h, OsError* error) {
  if (h == INVALID_HANDLE_VALUE) SetError(error, ::GetLastError());
  return ScopedFile(reinterpret_cast<NativeHandle>(h));
}

using GetFileInformationByHandleExFunction = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

// Looked up at run time: systems before Vista lack it, and there NTFS and
// FAT allocate a file's clusters when SetEndOfFile grows it.
bool AllocatedBytes(HANDLE file, std::uint64_t* allocated_bytes) {
  const auto get_information = win32::LookUpFunction<GetFileInformationByHandleExFunction>(
      ::GetModuleHandleW(L"kernel32.dll"), "GetFileInformationByHandleEx");
  if (get_information == nullptr) return false;
  FILE_STANDARD_INFO info = {};
  if (!get_information(file, FileStandardInfo, &info, sizeof info)) return false;
  *allocated_bytes = static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
  return true;
}

// Writes zeros over the first length_bytes of the file, so that every block
// of it is taken on the disk now. Fails at the first write that is refused
// or short (the disk is full). The zeros come from 1 MiB of committed
// memory that is never written, so it takes no physical memory; under wine
// 1 MiB writes filled the typical payload's scratch files in 2 ms less than
// 64 KiB ones.
bool FillWithZeros(HANDLE file, std::uint32_t length_bytes) {
  constexpr DWORD kChunkBytes = 1024 * 1024;
  void* zeros = ::VirtualAlloc(nullptr, kChunkBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
  if (zeros == nullptr) return false;
  bool filled = ::SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
  for (std::uint32_t done = 0; filled && done < length_bytes;) {
    const DWORD chunk = length_bytes - done < kChunkBytes ? length_bytes - done : kChunkBytes;
    DWORD written = 0;
    filled = ::WriteFile(file, zeros, chunk, &written, nullptr) != FALSE && written == chunk;
    done += chunk;
  }
  ::VirtualFree(zeros, 0, MEM_RELEASE);
  return filled;
}

// CreateFileW with CREATE_ALWAYS's result: the file created, or the one
// that is there replaced. A new file is created with CREATE_NEW, and only a
// name that is taken is opened again with CREATE_ALWAYS (whose error, if it
// fails too, is the one left). Under wine on Linux, CREATE_ALWAYS truncates
// even the file it has just created, and ext4 takes a truncation to length
// 0 for a file being rewritten: at its last close it writes the file's data
// out to the disk. For the scratch files, which are deleted at that close,
// and the extracted files, which the run deletes at its end, that was disk
// writing for nothing, and waiting for it: 30 to 40 ms of a run of the
// typical payload.
HANDLE CreateOrReplace(const char16_t* path, DWORD access, DWORD flags) {
  HANDLE h = ::CreateFileW(Wide(path), access, 0, nullptr, CREATE_NEW, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS) {
    h = ::CreateFileW(Wide(path), access, 0, nullptr, CREATE_ALWAYS, flags, nullptr);
  }
  return h;
}

}  // namespace

// No sharing and delete-on-close: no other process can open the file, and
// the system deletes it when the handle closes, also if the process dies.
ScopedFile CreateScratchFile(const char16_t* path, OsError* error) {
  return FromFileHandle(
      CreateOrReplace(path, GENERIC_ALL, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY), error);
}

// A scratch file is written through a view, and a page of a view whose
// block is not on the disk is taken only when it is first written to: on a
// full disk that write cannot be refused, and the process dies of an
// in-page error instead. NTFS takes every cluster when SetEndOfFile grows a
// file, but a file system that grows files sparsely does not: wine on a
// Linux file system only sets the length, and answers FileAllocationInfo
// with error 120 (SetFileValidData would reserve there, but on Windows it
// needs a privilege and exposes what the disk held before). So when the
// system reports fewer bytes allocated than the length, the blocks are taken
// by writing zeros; when that fails, the file goes back to length 0, which
// cannot be mapped, and the entry is a failed staging.
bool SetFileLength(NativeHandle file, std::int32_t distance_bytes) {
  if (file == kInvalidFile || distance_bytes < 0) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  if (::SetFilePointer(h, static_cast<LONG>(distance_bytes), nullptr, FILE_BEGIN) ==
      INVALID_SET_FILE_POINTER) {
    return false;
  }
  if (!::SetEndOfFile(h)) return false;
  const std::uint32_t length_bytes = static_cast<std::uint32_t>(distance_bytes);
  std::uint64_t allocated_bytes = 0;
  if (!AllocatedBytes(h, &allocated_bytes) || allocated_bytes >= length_bytes) return true;
  if (FillWithZeros(h, length_bytes)) return true;
  if (::SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) ::SetEndOfFile(h);
  return false;
}

ScopedFile CreateFileForWrite(const char16_t* path, OsError* error) {
  return FromFileHandle(CreateOrReplace(path, GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL), error);
}

std::uint32_t WriteFile(NativeHandle file, const void* data, std::uint32_t size_bytes) {
  if (file == kInvalidFile) return 0;
  DWORD written = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(file), data, size_bytes, &written, nullptr)) return 0;
  return written;
}

bool PathExists(const char16_t* path) {
  // What the shell's PathFileExistsW asks: are there attributes to read.
  return ::GetFileAttributesW(Wide(path)) != INVALID_FILE_ATTRIBUTES;
}

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// CreateDirectoryW of the text, taking a directory that is already there
// as success (as the shell's SHCreateDirectory does).
bool CreateOneDirectory(const wchar_t* path) {
  if (::CreateDirectoryW(path, nullptr)) return true;
  return ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

// The directory and every missing parent, with kernel32 alone: the shell's
// SHCreateDirectory would bring shell32, and with it user32 and the graphics
// DLLs, into every run at start. Like it, the path must be absolute (the
// walk's paths are) and shorter than MAX_PATH; the parents are created from
// the deepest one that is missing upwards only when the directory itself
// cannot be, so the common case (the parent is there) is one call.
bool CreateDirectoryTree(const char16_t* path) {
  if (path == nullptr || !IsAbsolutePath(path)) return false;
  wchar_t text[MAX_PATH];
  std::uint32_t length = 0;
  for (; path[length] != u'\0'; ++length) {
    if (length + 1 >= MAX_PATH) return false;
    text[length] = static_cast<wchar_t>(path[length]);
  }
  while (length > 0 && IsSeparator(text[length - 1])) --length;
  if (length == 0) return false;
  text[length] = L'\0';
  if (::CreateDirectoryW(text, nullptr)) return true;
  DWORD status = ::GetLastError();
  if (status == ERROR_ALREADY_EXISTS) return true;
  if (status != ERROR_PATH_NOT_FOUND) return false;
  // Cut the text back to the deepest parent that can be created, then
  // create the rest downwards, putting each separator back.
  std::uint32_t end = length;
  for (;;) {
    while (end > 0 && !IsSeparator(text[end - 1])) --end;
    if (end <= 1) return false;
    --end;
    text[end] = L'\0';
    if (::CreateDirectoryW(text, nullptr)) break;
    status = ::GetLastError();
    if (status == ERROR_ALREADY_EXISTS) break;
    if (status != ERROR_PATH_NOT_FOUND) return false;
  }
  while (end < length) {
    text[end] = L'\\';
    while (end < length && text[end] != L'\0') ++end;
    if (!CreateOneDirectory(text)) return false;
  }
  return true;
}

}  // namespace platform
