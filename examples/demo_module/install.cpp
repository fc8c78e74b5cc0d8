#include "install.h"

#include <shlobj.h>

#include <cstdarg>
#include <cwchar>

#include "kz_installer_module.h"

namespace demo {
namespace {

constexpr DWORD kCopyChunkBytes = 256 * 1024;
constexpr wchar_t kLogName[] = L"install.log";

// The log, kept as UTF-16 text in a growing heap block and written as UTF-8
// at the end. A line that cannot be stored is dropped; the install goes on.
class LogText {
 public:
  LogText() = default;
  LogText(const LogText&) = delete;
  LogText& operator=(const LogText&) = delete;
  ~LogText() {
    if (text_ != nullptr) HeapFree(GetProcessHeap(), 0, text_);
  }

  void Line(const wchar_t* format, ...) {
    wchar_t line[2 * MAX_PATH + 64];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vswprintf(line, sizeof(line) / sizeof(line[0]) - 2, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    line[length++] = L'\r';
    line[length++] = L'\n';
    if (!Reserve(length_ + length)) return;
    CopyMemory(text_ + length_, line, length * sizeof(wchar_t));
    length_ += length;
  }

  bool WriteUtf8(const wchar_t* path) const {
    int bytes = length_ == 0 ? 0
                             : WideCharToMultiByte(CP_UTF8, 0, text_, static_cast<int>(length_), nullptr, 0,
                                                   nullptr, nullptr);
    // A byte-order mark first, so that older editors read it as UTF-8.
    char* utf8 = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, bytes + 3));
    if (utf8 == nullptr) return false;
    utf8[0] = '\xEF';
    utf8[1] = '\xBB';
    utf8[2] = '\xBF';
    if (bytes > 0) {
      WideCharToMultiByte(CP_UTF8, 0, text_, static_cast<int>(length_), utf8 + 3, bytes, nullptr, nullptr);
    }
    bool written = false;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD done = 0;
      written = WriteFile(file, utf8, bytes + 3, &done, nullptr) && done == static_cast<DWORD>(bytes + 3);
      written = CloseHandle(file) && written;
    }
    HeapFree(GetProcessHeap(), 0, utf8);
    return written;
  }

 private:
  bool Reserve(size_t units) {
    if (units <= capacity_) return true;
    size_t capacity = capacity_ == 0 ? 4096 : capacity_ * 2;
    while (capacity < units) capacity *= 2;
    void* grown = text_ == nullptr ? HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t))
                                   : HeapReAlloc(GetProcessHeap(), 0, text_, capacity * sizeof(wchar_t));
    if (grown == nullptr) return false;
    text_ = static_cast<wchar_t*>(grown);
    capacity_ = capacity;
    return true;
  }

  wchar_t* text_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// A path buffer that names one entry at a time: Push appends "\name",
// Pop goes back to the previous length.
struct PathBuffer {
  wchar_t text[MAX_PATH];
  size_t length = 0;

  bool Set(const wchar_t* path) {
    length = lstrlenW(path);
    if (length >= MAX_PATH) return false;
    lstrcpyW(text, path);
    return true;
  }
  bool Push(const wchar_t* name) {
    bool separator = length > 0 && text[length - 1] != L'\\';
    size_t name_length = lstrlenW(name);
    if (length + separator + name_length >= MAX_PATH) return false;
    if (separator) text[length++] = L'\\';
    lstrcpyW(text + length, name);
    length += name_length;
    return true;
  }
  void Pop(size_t previous) {
    length = previous;
    text[length] = L'\0';
  }
};

// What the window shows: the bytes copied of all, the file being copied,
// and how many files are done.
struct Tally {
  kzm_progress* window;
  unsigned long long done_bytes;
  unsigned long long total_bytes;
  unsigned files_done;
  unsigned total_files;
};

struct Walk {
  InstallJob& job;
  LogText& log;
  bool copying;  // false: only count what there is to copy
  PathBuffer source;
  PathBuffer target;
  size_t relative_start = 0;  // where the name below the source starts
  unsigned char* buffer = nullptr;
  unsigned counted_files = 0;
  unsigned long long counted_bytes = 0;
  Tally tally = {};

  // The source's name below the extraction directory; empty at its top.
  const wchar_t* Relative() const { return source.length > relative_start ? source.text + relative_start : L""; }
};

void ShowCount(const Tally& tally) {
  wchar_t count[64];
  std::swprintf(count, sizeof(count) / sizeof(count[0]), L"%u of %u files", tally.files_done, tally.total_files);
  kzm_progress_set_detail(tally.window, count);
}

void Publish(Tally& tally, unsigned long long bytes, const wchar_t* starting_file, bool file_done) {
  if (tally.window == nullptr) return;
  tally.done_bytes += bytes;
  if (starting_file != nullptr) kzm_progress_set_text(tally.window, starting_file);
  if (file_done) {
    ++tally.files_done;
    ShowCount(tally);
  }
  // Without bytes to copy, the bar follows the files.
  if (tally.total_bytes != 0) {
    kzm_progress_set_position(tally.window, tally.done_bytes, tally.total_bytes);
  } else {
    kzm_progress_set_position(tally.window, tally.files_done, tally.total_files);
  }
}

// Copies walk.source to walk.target; 0 on success, else the system's error.
// A failed copy leaves no partial file behind.
DWORD CopyOneFile(Walk& walk, unsigned long long& copied) {
  copied = 0;
  HANDLE in = CreateFileW(walk.source.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return GetLastError();
  // A read-only file of the same name would refuse to be replaced.
  SetFileAttributesW(walk.target.text, FILE_ATTRIBUTE_NORMAL);
  HANDLE out = CreateFileW(walk.target.text, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    CloseHandle(in);
    return error;
  }
  DWORD error = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(in, walk.buffer, kCopyChunkBytes, &read, nullptr)) {
      error = GetLastError();
      break;
    }
    if (read == 0) break;
    DWORD written = 0;
    if (!WriteFile(out, walk.buffer, read, &written, nullptr)) {
      error = GetLastError();
      break;
    }
    // A short write without an error: the volume is full.
    if (written != read) {
      error = ERROR_DISK_FULL;
      break;
    }
    copied += read;
    Publish(walk.tally, read, nullptr, false);
  }
  CloseHandle(in);
  if (!CloseHandle(out) && error == 0) error = GetLastError();
  if (error != 0) DeleteFileW(walk.target.text);
  return error;
}

void VisitFile(Walk& walk, const WIN32_FIND_DATAW& found) {
  unsigned long long size = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
  if (!walk.copying) {
    ++walk.counted_files;
    walk.counted_bytes += size;
    return;
  }
  Publish(walk.tally, 0, walk.Relative(), false);
  unsigned long long copied = 0;
  DWORD error = CopyOneFile(walk, copied);
  if (error == 0) {
    ++walk.job.files_copied;
    walk.job.bytes_copied += copied;
    walk.log.Line(L"copied  %12llu  %ls", copied, walk.Relative());
  } else {
    ++walk.job.files_failed;
    walk.log.Line(L"FAILED  (error %lu)  %ls", error, walk.Relative());
  }
  // What was not copied still counts as done for the progress bar.
  Publish(walk.tally, size > copied ? size - copied : 0, nullptr, true);
}

// Walks the directory that walk.source names, mirrored in walk.target.
void VisitDirectory(Walk& walk, bool top) {
  size_t source_length = walk.source.length;
  size_t target_length = walk.target.length;
  if (!walk.source.Push(L"*")) return;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(walk.source.text, &found);
  walk.source.Pop(source_length);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t* name = found.cFileName;
    if (lstrcmpW(name, L".") == 0 || lstrcmpW(name, L"..") == 0) continue;
    bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The module itself is the installer, not part of what it installs.
    if (top && !directory && lstrcmpiW(name, KZ_INSTALLER_MODULE_FILE) == 0) continue;
    if (!walk.source.Push(name) || !walk.target.Push(name)) {
      walk.source.Pop(source_length);
      if (walk.copying) {
        ++walk.job.files_failed;
        const wchar_t* parent = walk.Relative();
        walk.log.Line(L"FAILED  (path too long)  %ls%ls%ls", parent, parent[0] != L'\0' ? L"\\" : L"", name);
      }
    } else if (directory && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // A link to a directory elsewhere is not followed.
      if (walk.copying) walk.log.Line(L"skipped (link)  %ls", walk.Relative());
    } else if (directory) {
      if (walk.copying && !CreateDirectoryW(walk.target.text, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        walk.log.Line(L"FAILED  (error %lu)  %ls\\", GetLastError(), walk.Relative());
      }
      VisitDirectory(walk, false);
    } else {
      VisitFile(walk, found);
    }
    walk.source.Pop(source_length);
    walk.target.Pop(target_length);
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

}  // namespace

bool TargetInsideSource(const wchar_t* source, const wchar_t* target) {
  int source_length = lstrlenW(source);
  if (lstrlenW(target) < source_length) return false;
  if (CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, source, source_length, target, source_length) !=
      CSTR_EQUAL) {
    return false;
  }
  return target[source_length] == L'\0' || target[source_length] == L'\\';
}

void RunInstall(InstallJob& job) {
  SYSTEMTIME started;
  GetLocalTime(&started);
  DWORD started_ticks = GetTickCount();

  int created = SHCreateDirectoryExW(nullptr, job.target, nullptr);
  job.target_created = created == ERROR_SUCCESS || created == ERROR_ALREADY_EXISTS;
  if (!job.target_created) return;

  LogText log;
  log.Line(L"Nivra Demo install log");
  log.Line(L"started   %04u-%02u-%02u %02u:%02u:%02u", started.wYear, started.wMonth, started.wDay, started.wHour,
           started.wMinute, started.wSecond);
  log.Line(L"setup     %ls", job.setup_file);
  log.Line(L"source    %ls", job.source);
  log.Line(L"target    %ls", job.target);

  void* buffer = VirtualAlloc(nullptr, kCopyChunkBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  Walk walk{job, log, false, {}, {}, 0, static_cast<unsigned char*>(buffer)};
  if (buffer != nullptr && walk.source.Set(job.source) && walk.target.Set(job.target)) {
    walk.relative_start = walk.source.length + 1;
    VisitDirectory(walk, true);
    walk.tally = {job.progress, 0, walk.counted_bytes, 0, walk.counted_files};
    ShowCount(walk.tally);
    walk.copying = true;
    VisitDirectory(walk, true);
  } else {
    log.Line(L"FAILED  (out of memory)");
  }
  if (buffer != nullptr) VirtualFree(buffer, 0, MEM_RELEASE);

  DWORD elapsed = GetTickCount() - started_ticks;
  log.Line(L"finished  %u files, %llu bytes copied, %u failed, %lu.%03lu s", job.files_copied, job.bytes_copied,
           job.files_failed, elapsed / 1000, elapsed % 1000);

  PathBuffer log_path;
  job.log_written = log_path.Set(job.target) && log_path.Push(kLogName) && log.WriteUtf8(log_path.text);
}

unsigned long RunInstallWork(kzm_progress* progress, void* context) {
  InstallJob& job = *static_cast<InstallJob*>(context);
  job.progress = progress;
  RunInstall(job);
  return 0;
}

}  // namespace demo
