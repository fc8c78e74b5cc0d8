// What the win32 host operations (host_files.cpp, host_staging.cpp,
// extraction_root.cpp) share: the tool's UTF-8 paths as UTF-16, opens
// relative to an open directory (ntdll's NtCreateFile with
// OBJECT_ATTRIBUTES.RootDirectory, the analogue of openat), one directory
// entry looked up by name, what an open handle is, and renames and
// deletions by handle.
//
// The ntdll functions are looked up once at run time. Every error leaves
// here as a Win32 error code (RtlNtStatusToDosError of the NTSTATUS).
#ifndef KZ_PLATFORM_WIN32_HOST_NT_H
#define KZ_PLATFORM_WIN32_HOST_NT_H

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/handle.h"

namespace platform::win32 {

inline HANDLE AsHandle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }

// The owner of a file or directory handle (INVALID_HANDLE_VALUE for none).
inline ScopedFile OwnFile(HANDLE handle) { return ScopedFile(reinterpret_cast<NativeHandle>(handle)); }

// A handle whose "none" is NULL (a job, a process, a thread, a duplicated
// standard handle), closed with CloseHandle. Files and directories, whose
// "none" is INVALID_HANDLE_VALUE, have ScopedFile.
struct KernelObjectTraits {
  using Value = HANDLE;
  static constexpr Value Invalid() { return nullptr; }
  static bool IsValid(Value handle) { return handle != nullptr; }
  static void Close(Value handle) { ::CloseHandle(handle); }
};
using ScopedKernelObject = UniqueHandle<KernelObjectTraits>;

// What CreateProcessW gives back, the process's and its first thread's
// handles each with an owner.
struct ScopedProcessInformation {
  ScopedProcessInformation() = default;
  explicit ScopedProcessInformation(const PROCESS_INFORMATION& information)
      : process(information.hProcess), thread(information.hThread) {}

  ScopedKernelObject process;
  ScopedKernelObject thread;
};

// A critical section for the whole life of the process. It is never
// deleted: a console handler's thread may take it while the process ends.
class CriticalSection {
 public:
  CriticalSection() { ::InitializeCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  // Takes it and never gives it back: for a cleanup after which the process
  // ends, so that no other thread goes on with what it guards.
  void HoldForGood() { ::EnterCriticalSection(&section_); }

 private:
  friend class ScopedLock;
  CRITICAL_SECTION section_;
};

// Holds a critical section from construction to the end of the scope.
class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& lock) : lock_(lock) { ::EnterCriticalSection(&lock_.section_); }
  ~ScopedLock() { ::LeaveCriticalSection(&lock_.section_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& lock_;
};

// UTF-8 to UTF-16; false (ERROR_NO_UNICODE_TRANSLATION) for bytes that are
// not UTF-8.
bool WideFromUtf8(const std::string& text, std::wstring* wide);
std::string Utf8FromWide(const wchar_t* text, std::size_t length_units);

// A path the tool gives, for the Win32 calls: slashes become backslashes,
// and an absolute path longer than MAX_PATH - 12 units gets the \\?\ form
// (\\?\UNC\ for a share) when it has no "." or ".." level, which that form
// would take literally. False with ERROR_NO_UNICODE_TRANSLATION.
bool WidePath(const std::string& path, std::wstring* wide, DWORD* error);

// A level separator of a Windows path: a backslash or a slash. Every split
// of the tool's paths on Windows goes by this (host_path_syntax.cpp's
// IsPathSeparator too).
bool IsSeparator(wchar_t unit);

// The directory part of a Windows path ("." for a bare name, the root kept
// for "C:\x" and "\x") and its last level.
void SplitLastLevel(const std::wstring& path, std::wstring* directory, std::wstring* name);

// A name that names one entry of a directory: not empty, not "." or "..",
// no separator and none of the characters Windows refuses in names.
bool IsPlainName(const std::wstring& name);

// NtCreateFile of name relative to directory. options are NtCreateFile's
// CreateOptions; FILE_SYNCHRONOUS_IO_NONALERT is always added. An empty name
// opens the directory itself again (a handle of its own). Returns the
// handle, or INVALID_HANDLE_VALUE with *error.
HANDLE OpenRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, DWORD* error);

inline constexpr ULONG kNtDirectoryFile = 0x00000001;     // FILE_DIRECTORY_FILE
inline constexpr ULONG kNtNonDirectoryFile = 0x00000040;  // FILE_NON_DIRECTORY_FILE
inline constexpr ULONG kNtBackupIntent = 0x00004000;      // FILE_OPEN_FOR_BACKUP_INTENT
inline constexpr ULONG kNtOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
inline constexpr ULONG kNtOpen = 1;                       // FILE_OPEN
inline constexpr ULONG kNtCreate = 2;                     // FILE_CREATE

// What a handle is.
struct HandleFacts {
  DWORD attributes = 0;
  DWORD file_type = FILE_TYPE_UNKNOWN;  // GetFileType
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::uint64_t size_bytes = 0;
  std::int64_t last_write = 0;  // FILETIME units (100 ns)
  std::int64_t change = 0;
};
bool FactsOf(HANDLE handle, HandleFacts* facts, DWORD* error);

// One entry of a directory as the directory lists it: the entry itself,
// never what a link there leads to. found is false when no entry has the
// name.
struct EntryFacts {
  bool found = false;
  DWORD attributes = 0;
  std::uint64_t index = 0;  // the file id the listing gives, 0 when none
  std::uint64_t size_bytes = 0;
  std::wstring name;  // as the directory spells it, which may differ in case from the name asked for
};
bool FindEntry(HANDLE directory, const std::wstring& name, EntryFacts* entry, DWORD* error);

// Whether an open handle is, as far as this system shows, the very entry
// that name holds in directory and no link: on Windows the handle's own
// attributes decide; wine opens the target of a Unix link whatever the
// flags say and shows the link only in the listing, so the listing's entry
// must be no reparse point and carry the handle's file id too.
enum class EntryMatch { kSame, kLink, kChanged };
EntryMatch MatchEntry(HANDLE directory, const std::wstring& name, const HandleFacts& facts);

// Sets or clears the handle's delete disposition (the file goes when its
// last handle closes). The handle needs DELETE access.
bool SetDeleteDisposition(HANDLE handle, bool delete_file, DWORD* error);

// Renames the open file to name in the open directory, replacing what holds
// the name only when replace (a directory there is never replaced).
bool RenameInto(HANDLE file, HANDLE directory, const std::wstring& name, bool replace, DWORD* error);

// Sixteen random hex digits, for fresh names.
std::wstring RandomHex();

// Console interrupts (Ctrl-C, Ctrl-Break, the console closed) while the
// host operations hold something to clean up: one console handler runs the
// added cleanups on its own thread, the one added last first, and then ends
// the process with STATUS_CONTROL_C_EXIT, the code Windows gives a console
// program that a Ctrl-C ends. A cleanup may block for good (to keep the
// main thread from going on); the process ends after the last one anyway.
// While none is added, the system's handling stands. A Ctrl-C that the
// process was started to ignore (SetConsoleCtrlHandler(NULL, TRUE) in its
// parent, which children inherit, or CREATE_NEW_PROCESS_GROUP) reaches no
// handler, and the tool never turns that off: it stays ignored, as an
// ignored SIGINT does on Linux.
using InterruptCleanup = void (*)();
void AddInterruptCleanup(InterruptCleanup cleanup);
void RemoveInterruptCleanup(InterruptCleanup cleanup);

// Writes text on the standard error handle with WriteFile: no locks taken,
// for console handlers and exception handlers.
void WriteStandardError(const char* text, std::size_t size_bytes);

}  // namespace platform::win32

#endif
