// The host tool's operations on the win32 backend (kz_platform_win32_host)
// against real files in the temporary directory, run under wine by the
// native build's tests. One line per check; the exit code is the number of
// failed checks.
//
// Links: wine 8's CreateSymbolicLinkW reports success and makes nothing,
// and mklink /J fails, so the links here are Unix symbolic links made with
// the host's ln (started as Z:\bin\ln), which wine lists as reparse points.
// Junctions cannot be made under wine and are not covered.
//
// The cases that end a process (an interrupt, an in-page error of a mapped
// view) run this program again as a child with a word that names the case.
// A Ctrl-C is raised in the child as the system delivers one (a thread at
// CtrlRoutine); an in-page error with RaiseException, since no view of a
// file on a share can be made to fail here.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/files_tree.h"
#include "platform/files_write.h"
#include "platform/host/extraction_root.h"
#include "platform/host/files.h"
#include "platform/host/interrupt.h"
#include "platform/host/staging.h"
#include "tests/win32/rig_text.h"

namespace host = platform::host;

namespace {

int g_failures = 0;
std::wstring g_base;            // a fresh directory for this run
std::wstring g_self_path;       // this program
std::wstring g_self_directory;  // where this program and echo_args.exe are

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

std::wstring At(const std::wstring& relative) { return g_base + L"\\" + relative; }
std::string At8(const std::wstring& relative) { return rig::WideToUtf8(At(relative)); }

bool MakeDirectory(const std::wstring& relative) {
  return ::CreateDirectoryW(At(relative).c_str(), nullptr) != FALSE;
}

bool WriteText(const std::wstring& path, const std::string& text) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size();
  ::CloseHandle(file);
  return ok;
}

// The file's whole content, or "<missing>".
std::string ReadText(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got != 0) text.append(buffer, got);
  ::CloseHandle(file);
  return text;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsLink(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The names directly in a directory, as FindFirstFileW lists them.
std::set<std::wstring> NamesIn(const std::wstring& directory) {
  std::set<std::wstring> names;
  for (const rig::TreeEntry& entry : rig::ListTree(directory, 0)) names.insert(entry.relative);
  return names;
}

// The attributes the directory lists for path's entry, or
// INVALID_FILE_ATTRIBUTES when it lists none.
DWORD ListedAttributes(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return INVALID_FILE_ATTRIBUTES;
  ::FindClose(find);
  return data.dwFileAttributes;
}

// Whether this system shows Unix links to files as reparse points: wine 8
// shows only links to directories, and a link to a file (or to nothing) is
// the file itself to every call. Cases with such links are left out then,
// and say so.
bool g_file_links_visible = false;

void LeftOut(const std::string& what) {
  std::printf("skip %s: this system shows a Unix link to a file as the file itself\n", what.c_str());
}

// Makes a Unix symbolic link with the host's ln in the link's directory.
// Wine's process handle for a Unix program does not tell when it ends, so
// the link's entry is waited for.
bool MakeLink(const std::wstring& target, const std::wstring& link_relative) {
  const std::wstring link = At(link_relative);
  const std::wstring folder = link.substr(0, link.rfind(L'\\'));
  std::wstring command = L"ln -s " + target + L" " + link.substr(link.rfind(L'\\') + 1);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(L"Z:\\bin\\ln", &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process)) {
    std::printf("     ln not started: error %lu\n", ::GetLastError());
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  for (const ULONGLONG start = ::GetTickCount64(); ::GetTickCount64() - start < 120000; ::Sleep(20)) {
    if (ListedAttributes(link) != INVALID_FILE_ATTRIBUTES) return true;
  }
  std::printf("     %ls: no link within two minutes\n", link.c_str());
  return false;
}

std::u16string U16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

const char* KindName(host::InputKind kind) {
  switch (kind) {
    case host::InputKind::kRegular:
      return "regular";
    case host::InputKind::kDirectory:
      return "directory";
    case host::InputKind::kLink:
      return "link";
    case host::InputKind::kOther:
      return "other";
    case host::InputKind::kError:
      return "error";
  }
  return "?";
}

// ---- inputs ------------------------------------------------------------------

void CheckInputs() {
  const bool made = MakeDirectory(L"in") && MakeDirectory(L"in\\dir") && WriteText(At(L"in\\file.txt"), "12345") &&
                    MakeDirectory(L"outside") && WriteText(At(L"outside\\secret.txt"), "secret");
  const bool links = made && MakeLink(L"file.txt", L"in\\file-link") && MakeLink(L"../outside", L"in\\dir-link");
  Check(made && links, "input fixtures and links made");
  g_file_links_visible = links && (ListedAttributes(At(L"in\\file-link")) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Wine does not list a link that leads nowhere at all.
  if (g_file_links_visible) Check(MakeLink(L"nowhere", L"in\\dangling"), "a link that leads nowhere made");

  struct Row {
    const wchar_t* name;
    bool follow;
    host::InputKind kind;
    std::uint64_t size_bytes;  // of a regular file
    bool file_link;            // the row needs links to files shown as links
  };
  const Row rows[] = {
      {L"file.txt", false, host::InputKind::kRegular, 5, false},
      {L"dir", false, host::InputKind::kDirectory, 0, false},
      {L"missing", false, host::InputKind::kError, 0, false},
      {L"file-link", false, host::InputKind::kLink, 0, true},
      {L"file-link", true, host::InputKind::kRegular, 5, false},
      {L"dir-link", false, host::InputKind::kLink, 0, false},
      {L"dir-link", true, host::InputKind::kDirectory, 0, false},
      {L"dangling", false, host::InputKind::kLink, 0, true},
      {L"dangling", true, host::InputKind::kError, 0, false},
  };
  host::Input directory = host::OpenInput(At8(L"in"), false);
  Check(directory.kind == host::InputKind::kDirectory, "OpenInput opens a directory");
  for (const Row& row : rows) {
    const std::string name = rig::WideToUtf8(row.name);
    const std::string label = name + (row.follow ? " (links followed)" : "");
    if (row.file_link && !g_file_links_visible) {
      LeftOut("OpenInput " + label);
      continue;
    }
    host::Input by_path = host::OpenInput(At8(std::wstring(L"in\\") + row.name), row.follow);
    host::Input by_handle = host::OpenInputAt(directory.handle.Get(), name, row.follow);
    for (const host::Input* input : {&by_path, &by_handle}) {
      const std::string how = input == &by_path ? "OpenInput " : "OpenInputAt ";
      bool ok = input->kind == row.kind;
      if (row.kind == host::InputKind::kRegular) ok = ok && input->identity.size_bytes == row.size_bytes;
      if (row.kind == host::InputKind::kError) ok = ok && host::IsMissing(input->error);
      const bool open = row.kind == host::InputKind::kRegular || row.kind == host::InputKind::kDirectory;
      ok = ok && input->handle.IsValid() == open;
      Check(ok, how + label + ": " + KindName(input->kind) + " (expected " + KindName(row.kind) + ")");
    }
  }
  // The same file twice: one identity; the identity moves with a write.
  host::Input first = host::OpenInputAt(directory.handle.Get(), "file.txt", false);
  host::Input second = host::OpenInput(At8(L"in\\file.txt"), false);
  Check(first.identity == second.identity && first.identity.inode != 0, "one file opened twice has one identity");
  WriteText(At(L"in\\file.txt"), "1234567");
  host::FileIdentity now;
  Check(host::IdentityOf(first.handle.Get(), &now) && now != first.identity && now.size_bytes == 7,
        "a rewritten file's identity differs");

  // Names that are not one level of the directory.
  const char* refused[] = {"..", "dir\\..", "dir/x", "dir\\x", ""};
  for (const char* name : refused) {
    host::Input input = host::OpenInputAt(directory.handle.Get(), name, false);
    Check(input.kind == host::InputKind::kError && !input.handle.IsValid(),
          std::string("OpenInputAt refuses \"") + name + "\"");
  }
  host::Input self = host::OpenInputAt(directory.handle.Get(), ".", false);
  Check(self.kind == host::InputKind::kDirectory && self.identity.inode == directory.identity.inode,
        "OpenInputAt \".\" opens the directory itself");

  // Held inputs share reading and writing, not deletion.
  Check(!::DeleteFileW(At(L"in\\file.txt").c_str()) && Exists(At(L"in\\file.txt")),
        "a held input cannot be deleted");
  Check(!::MoveFileW(At(L"in\\file.txt").c_str(), At(L"in\\moved.txt").c_str()), "a held input cannot be renamed");

  // Reads at offsets, to the end and past it.
  char buffer[16] = {};
  std::size_t got = 0;
  platform::OsError error = 0;
  Check(host::ReadAt(first.handle.Get(), buffer, 4, 2, &got, &error) && got == 4 && std::string(buffer, 4) == "3456",
        "ReadAt reads at an offset");
  Check(host::ReadAt(first.handle.Get(), buffer, 16, 5, &got, &error) && got == 2, "ReadAt stops at the end");
  Check(host::ReadAt(first.handle.Get(), buffer, 4, 100, &got, &error) && got == 0, "ReadAt past the end reads nothing");
}

void CheckListing() {
  const std::wstring odd = L"\u00e9t\u00e9 \u65e5\u672c \U0001F600.txt";
  const bool made = MakeDirectory(L"list") && WriteText(At(L"list\\plain"), "") && MakeDirectory(L"list\\sub") &&
                    WriteText(At(L"list\\" + odd), "x");
  host::Input directory = host::OpenInput(At8(L"list"), false);
  std::vector<std::string> names;
  platform::OsError error = 0;
  const bool listed = made && host::ListDirectory(directory.handle.Get(), &names, &error);
  const std::set<std::string> got(names.begin(), names.end());
  const std::set<std::string> expected = {"plain", "sub", rig::WideToUtf8(odd)};
  Check(listed && got == expected && names.size() == 3, "ListDirectory gives every name as UTF-8, no . or ..");
  names.clear();
  Check(host::ListDirectory(directory.handle.Get(), &names, &error) && names.size() == 3,
        "ListDirectory lists again from the start");
  host::Input entry = host::OpenInputAt(directory.handle.Get(), rig::WideToUtf8(odd), false);
  Check(entry.kind == host::InputKind::kRegular, "a listed non-ASCII name opens");
}

void CheckErrorText() {
  struct Row {
    platform::OsError error;
    bool missing;
  };
  const Row rows[] = {{ERROR_FILE_NOT_FOUND, true},
                      {ERROR_PATH_NOT_FOUND, true},
                      {ERROR_ACCESS_DENIED, false},
                      {ERROR_SHARING_VIOLATION, false}};
  for (const Row& row : rows) {
    const std::string text = host::ErrorText(row.error);
    const bool words = text.size() > 8 && text.find(' ') != std::string::npos && text.back() != '.' &&
                       text.back() != '\n' && text.back() != '\r';
    Check(words && host::IsMissing(row.error) == row.missing,
          "error " + std::to_string(row.error) + ": \"" + text + "\"");
  }
  Check(host::ErrorText(host::NotDirectoryError()).find(' ') != std::string::npos,
        "the not-a-directory error has words: \"" + host::ErrorText(host::NotDirectoryError()) + "\"");
}

// ---- the output file ---------------------------------------------------------

void CheckOutput() {
  const bool made = MakeDirectory(L"out") && WriteText(At(L"out\\existing.bin"), "old content") &&
                    WriteText(At(L"victim.txt"), "victim") && MakeLink(L"../victim.txt", L"out\\link.bin");
  Check(made, "output fixtures made");
  const std::set<std::wstring> before = NamesIn(At(L"out"));
  platform::OsError error = 0;
  {
    host::OutputFile output;
    const bool written = output.Open(At8(L"out\\existing.bin"), "interrupted\n", &error) &&
                         output.Write("new data here", 13, &error) && output.WriteAt("N", 1, 0, &error) &&
                         output.Write("!", 1, &error) && output.Truncate(12, &error);
    Check(written && NamesIn(At(L"out")).size() == before.size() + 1, "an open output is one temporary beside the target");
    Check(written && ReadText(At(L"out\\existing.bin")) == "old content", "the target stays until Commit");
    Check(output.Commit(&error), "Commit succeeds");
  }
  Check(ReadText(At(L"out\\existing.bin")) == "New data her", "Commit replaces an existing file with what was written");
  Check(NamesIn(At(L"out")) == before, "Commit leaves no temporary");
  {
    host::OutputFile output;
    Check(output.Open(At8(L"out\\dropped.bin"), "interrupted\n", &error) && output.Write("abc", 3, &error),
          "an output that is never committed is written");
  }
  Check(!Exists(At(L"out\\dropped.bin")) && NamesIn(At(L"out")) == before,
        "an output destroyed without Commit leaves nothing");
  {
    host::OutputFile output;
    Check(output.Open(At8(L"out/link.bin"), "interrupted\n", &error) && output.Write("replaced", 8, &error) &&
              output.Commit(&error),
          "an output at a link's name (slashes) commits");
  }
  Check(ReadText(At(L"victim.txt")) == "victim" && !IsLink(At(L"out\\link.bin")) &&
            ReadText(At(L"out\\link.bin")) == "replaced",
        "Commit replaces a link at the target's name, not what it leads to");
  host::OutputFile missing;
  Check(!missing.Open(At8(L"no-such-directory\\x.bin"), "interrupted\n", &error) && host::IsMissing(error),
        "an output in a missing directory fails with a missing-name error");
}

// ---- interruptions -----------------------------------------------------------

// Whether a process of the program's name runs.
bool Running(const wchar_t* program) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found; more = ::Process32NextW(snapshot, &entry)) {
    found = ::lstrcmpiW(entry.szExeFile, program) == 0;
  }
  ::CloseHandle(snapshot);
  return found;
}

// Raises a console Ctrl-C in this process the way the system delivers one:
// a new thread at CtrlRoutine, which runs the registered handlers, last
// registered first, and the system's own, which ends the process. Wine 8
// sends no console events to processes started without a terminal
// (GenerateConsoleCtrlEvent fails with error 12), and the wine process that
// would take a Unix SIGINT cannot be found from here.
// Returns the thread, or null.
HANDLE StartInterrupt() {
  for (const wchar_t* module_name : {L"kernelbase.dll", L"kernel32.dll"}) {
    HMODULE module = ::GetModuleHandleW(module_name);
    FARPROC routine = module != nullptr ? ::GetProcAddress(module, "CtrlRoutine") : nullptr;
    if (routine == nullptr) continue;
    return ::CreateThread(nullptr, 0,
                          reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(routine)),
                          reinterpret_cast<void*>(static_cast<std::uintptr_t>(CTRL_C_EVENT)), 0, nullptr);
  }
  return nullptr;
}

bool RaiseInterrupt() {
  HANDLE thread = StartInterrupt();
  if (thread == nullptr) return false;
  ::CloseHandle(thread);
  return true;
}

// The children of the interrupt cases: each makes its state, is
// interrupted, and waits to be ended; an exit code of their own means the
// interrupt did not end them.
int OutputAndWait(const std::wstring& target) {
  host::OutputFile output;
  platform::OsError error = 0;
  if (!output.Open(rig::WideToUtf8(target), "kzsetup: out.bin: interrupted\n", &error) ||
      !output.Write("partial", 7, &error) || !RaiseInterrupt()) {
    return 2;
  }
  ::Sleep(60000);
  return 3;
}

std::wstring g_started;  // the file the running command writes first

DWORD WINAPI InterruptOnceStarted(void*) {
  for (const ULONGLONG start = ::GetTickCount64(); ::GetTickCount64() - start < 60000; ::Sleep(20)) {
    if (Exists(g_started)) break;
  }
  RaiseInterrupt();
  return 0;
}

int StageAndRun(const std::wstring& ready, const std::wstring& started) {
  host::StagingDirectory staging;
  platform::OsError error = 0;
  platform::ScopedFile file;
  if (!staging.Create("kzsetup: setup.exe: interrupted: nothing written\n", &error) ||
      !staging.MakeDirectory("d", &error) || !staging.WriteNewFile("d", "f.bin", "abc", 3, &file, &error) ||
      !WriteText(ready, staging.path())) {
    return 2;
  }
  file.Reset();
  g_started = started;
  HANDLE thread = ::CreateThread(nullptr, 0, InterruptOnceStarted, nullptr, 0, nullptr);
  if (thread == nullptr) return 4;
  ::CloseHandle(thread);
  host::RunCommand({rig::WideToUtf8(g_self_directory + L"\\echo_args.exe"), rig::WideToUtf8(started), "wait"},
                   120000);
  return 3;
}

// The child of the watched interrupt cases: writes two files beneath the
// root directory as the walk does, with an interrupt watch on, and is
// interrupted. A caught interrupt keeps the handler's thread (the watch's
// cleanup waits for the end), an ignored one lets it end at once: either
// ends the wait. Caught, it removes what it wrote and ends as interrupted;
// exit code 5 says that no interrupt came.
int ExtractAndInterrupt(const std::wstring& directory) {
  host::ExtractionRoot root(rig::WideToUtf8(directory), host::ExistingNames::kKeep);
  if (root.error() != 0) return 2;
  host::InterruptWatch watch;
  auto write = [&](const char16_t* relative) {
    const platform::NativeHandle file = root.CreateFileForWrite(relative, nullptr);
    if (file == platform::kInvalidFile) return false;
    const bool whole = platform::WriteFile(file, "x", 1) == 1;
    return root.CloseWrittenFile(file, whole) && whole;
  };
  if (!write(u"a.txt") || !root.MakeDirectories(u"sub") || !write(u"sub\\b.txt")) return 2;
  HANDLE thread = StartInterrupt();
  if (thread == nullptr) return 2;
  while (!host::InterruptWatch::Interrupted() && ::WaitForSingleObject(thread, 10) == WAIT_TIMEOUT) {
  }
  if (!watch.Finish()) return 5;
  root.RemoveWrittenFile("a.txt");
  root.RemoveWrittenFile("sub/b.txt");
  root.RemoveMadeDirectories();
  host::InterruptWatch::EndInterrupted("kzsetup: out: interrupted: nothing extracted\n");
}

// Runs this program with the words, its stdout and stderr into errors, and
// returns its exit code. With ignoring_interrupts the child starts with
// Ctrl-C ignored, which it inherits from this process's setting.
DWORD RunChild(const std::wstring& words, const std::wstring& errors, bool ignoring_interrupts = false) {
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE error_file = ::CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  std::wstring command = L"\"" + g_self_path + L"\" " + words;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = error_file;
  startup.hStdError = error_file;
  PROCESS_INFORMATION process = {};
  if (ignoring_interrupts) ::SetConsoleCtrlHandler(nullptr, TRUE);
  const bool started = ::CreateProcessW(g_self_path.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process) != FALSE;
  if (ignoring_interrupts) ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::CloseHandle(error_file);
  if (!started) return 1000;
  DWORD code = 1001;
  if (::WaitForSingleObject(process.hProcess, 90000) != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1002);
  ::GetExitCodeProcess(process.hProcess, &code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return code;
}

void CheckInterrupts() {
  MakeDirectory(L"interrupted");
  const std::wstring target = At(L"interrupted\\out.bin");
  const std::wstring errors = At(L"interrupted-output.txt");
  DWORD code = RunChild(L"--output-and-wait \"" + target + L"\"", errors);
  Check(code == STATUS_CONTROL_C_EXIT, "an interrupt ends a process with an open output by STATUS_CONTROL_C_EXIT (" +
                                           std::to_string(code) + ")");
  Check(ReadText(errors) == "kzsetup: out.bin: interrupted\n", "the output's interrupted message is written");
  Check(NamesIn(At(L"interrupted")).empty(), "an interrupted output leaves nothing beside its target");

  const std::wstring ready = At(L"ready-staging.txt");
  const std::wstring started = At(L"command-started.txt");
  code = RunChild(L"--stage-and-run \"" + ready + L"\" \"" + started + L"\"", At(L"interrupted-staging.txt"));
  const std::string staged = ReadText(ready);
  Check(code == STATUS_CONTROL_C_EXIT, "an interrupt while a command runs ends the process by STATUS_CONTROL_C_EXIT (" +
                                           std::to_string(code) + ")");
  Check(ReadText(At(L"interrupted-staging.txt")) == "kzsetup: setup.exe: interrupted: nothing written\n",
        "the staging directory's interrupted message is written");
  Check(staged != "<missing>" && !Exists(rig::Utf8ToWide(staged)), "an interrupt removes the staging directory");
  Check(Exists(started) && !Running(L"echo_args.exe"), "the running command is ended with the tool");

  // A watched extraction: a caught interrupt removes what it wrote (not
  // what was there) and ends the process as an interrupt does; one the
  // process was started to ignore reaches no handler.
  struct Row {
    const char* what;
    bool ignoring;
    DWORD code;
    std::set<std::wstring> left;
  };
  const Row rows[] = {
      {"a caught interrupt", false, static_cast<DWORD>(STATUS_CONTROL_C_EXIT), {L"kept.txt"}},
      {"an interrupt ignored at start", true, 5, {L"kept.txt", L"a.txt", L"sub"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    const std::wstring directory = At(L"extracted-" + std::to_wstring(n++));
    const std::wstring output = directory + L"-output.txt";
    const bool made = ::CreateDirectoryW(directory.c_str(), nullptr) && WriteText(directory + L"\\kept.txt", "kept");
    code = RunChild(L"--extract-and-interrupt \"" + directory + L"\"", output, row.ignoring);
    Check(made && code == row.code, std::string("watched extract, ") + row.what + ": exit code " + std::to_string(code));
    Check(NamesIn(directory) == row.left, std::string("watched extract, ") + row.what + ": what is left");
    Check(ReadText(output) == (row.ignoring ? "" : "kzsetup: out: interrupted: nothing extracted\n"),
          std::string("watched extract, ") + row.what + ": the message");
  }
}

// ---- long paths and the mapped input's guard ---------------------------------

void CheckLongPath() {
  // Levels of 60 units to past MAX_PATH, made through the \\?\ form.
  std::wstring relative = L"long";
  bool made = MakeDirectory(relative);
  while ((At(relative)).size() < MAX_PATH + 40) {
    relative += L"\\" + std::wstring(60, L'x');
    made = made && ::CreateDirectoryW((L"\\\\?\\" + At(relative)).c_str(), nullptr) != FALSE;
  }
  const std::string target = At8(relative + L"\\file.bin");
  host::OutputFile output;
  platform::OsError error = 0;
  Check(made && output.Open(target, "interrupted\n", &error) && output.Write("long", 4, &error) &&
            output.Commit(&error),
        "an output at an absolute path longer than MAX_PATH commits");
  host::Input input = host::OpenInput(target, false);
  Check(input.kind == host::InputKind::kRegular && input.identity.size_bytes == 4,
        "an input at an absolute path longer than MAX_PATH opens");
}

// The child of the guard cases: raises the in-page error a view of a file on
// a share raises when its read fails, at an address inside or outside the
// guarded range, or inside after the guard is released.
int RaisePageError(const std::wstring& where) {
  static char mapped[4096];
  host::GuardMappedInput(mapped, sizeof mapped, "kzsetup: setup.exe: cannot read\n");
  if (where == L"released") host::ReleaseMappedInputGuard();
  constexpr ULONG_PTR kUnexpectedNetworkError = 0xC00000C4;  // STATUS_UNEXPECTED_NETWORK_ERROR
  const char* address = where == L"outside" ? mapped + sizeof mapped : mapped + 100;
  const ULONG_PTR information[3] = {0, reinterpret_cast<ULONG_PTR>(address), kUnexpectedNetworkError};
  ::RaiseException(EXCEPTION_IN_PAGE_ERROR, 0, 3, information);
  return 3;
}

void CheckMappedInputGuard() {
  struct Row {
    const wchar_t* where;
    DWORD code;
    const char* message;
  };
  const Row rows[] = {
      {L"inside", 1, "kzsetup: setup.exe: cannot read\n"},
      {L"outside", EXCEPTION_IN_PAGE_ERROR, ""},
      {L"released", EXCEPTION_IN_PAGE_ERROR, ""},
  };
  for (const Row& row : rows) {
    const std::wstring errors = At(std::wstring(L"page-error-") + row.where + L".txt");
    const DWORD code = RunChild(std::wstring(L"--page-error ") + row.where, errors);
    const std::string written = ReadText(errors);
    // Without the guard the process ends by the exception, and only the
    // system may have written something.
    const bool message_right = row.message[0] != '\0' ? written == row.message
                                                      : written.find("cannot read") == std::string::npos;
    Check(code == row.code && message_right,
          "an in-page error " + rig::WideToUtf8(row.where) + " the guarded view: exit " + std::to_string(code));
  }
}

// ---- the staging directory and commands ------------------------------------

void CheckStaging() {
  std::string path;
  {
    host::StagingDirectory staging;
    platform::OsError error = 0;
    Check(staging.Create("interrupted\n", &error) && staging.exists(), "a staging directory is made");
    path = staging.path();
    wchar_t temporary[MAX_PATH + 1];
    const DWORD units = ::GetTempPathW(MAX_PATH + 1, temporary);
    Check(rig::Utf8ToWide(path).compare(0, units, temporary, units) == 0 && Exists(rig::Utf8ToWide(path)),
          "it lies in the temporary directory: " + path);
    platform::ScopedFile file;
    const bool wrote = staging.MakeDirectory("d", &error) &&
                       staging.WriteNewFile("d", "f.bin", "staged", 6, &file, &error) &&
                       staging.Append(file, "+more", 5, &error);
    Check(wrote, "a file is staged and appended to");
    Check(!staging.WriteNewFile("d", "f.bin", "again", 5, &file, &error), "a staged name is never written twice");
    Check(!staging.MakeDirectory("d", &error), "a staged directory is never made twice");
    file.Reset();
    host::Input staged = staging.Open("d", "f.bin");
    char buffer[16] = {};
    std::size_t got = 0;
    Check(staged.kind == host::InputKind::kRegular &&
              host::ReadAt(staged.handle.Get(), buffer, sizeof buffer, 0, &got, &error) &&
              std::string(buffer, got) == "staged+more",
          "the staged file reads back");
    host::Input none = staging.Open("d", "none.bin");
    Check(none.kind == host::InputKind::kError && host::IsMissing(none.error), "a missing staged file is missing");
    Check(staging.Open("..", "f.bin").kind == host::InputKind::kError, "a staged directory named .. is refused");
    const std::wstring base_name = g_base.substr(g_base.rfind(L'\\') + 1);
    const std::wstring staged_name = rig::Utf8ToWide(path.substr(path.rfind('\\') + 1));
    const bool linked = MakeDirectory(L"staging-victim") && WriteText(At(L"staging-victim\\kept.txt"), "victim") &&
                        MakeLink(L"../../" + base_name + L"/staging-victim", L"..\\" + staged_name + L"\\d\\planted");
    host::Input planted = staging.Open("d", "planted");
    Check(linked && planted.kind == host::InputKind::kLink, "a link a command leaves is reported as a link");
    staging.Remove();
    // A file the tool still holds keeps its name (and its directory's)
    // until its handle closes where the system has no POSIX deletion.
    std::set<std::wstring> left;
    for (const rig::TreeEntry& entry : rig::ListTree(rig::Utf8ToWide(path))) left.insert(entry.relative);
    // Wine opens what a Unix link to a directory leads to, whatever the
    // flags, so such a link can be neither told from its target by its
    // handle nor removed through it: it stays, and what it leads to too.
    std::set<std::wstring> allowed = {L"d", L"d\\f.bin"};
    if (!g_file_links_visible) allowed.insert(L"d\\planted");
    bool only_allowed = true;
    for (const std::wstring& name : left) {
      if (allowed.count(name) == 0) {
        std::printf("     left after Remove: %ls\n", name.c_str());
        only_allowed = false;
      }
    }
    Check(!staging.exists() && only_allowed, "Remove deletes the tree but for a file still open in it");
    Check(ReadText(At(L"staging-victim\\kept.txt")) == "victim", "Remove leaves what a link led to");
    Check(host::ReadAt(staged.handle.Get(), buffer, sizeof buffer, 0, &got, &error) && got == 11,
          "a staged file held open stays readable after Remove");
  }
  {
    host::StagingDirectory staging;
    platform::OsError error = 0;
    staging.Create("interrupted\n", &error);
    path = staging.path();
    platform::ScopedFile file;
    staging.MakeDirectory("d", &error);
    staging.WriteNewFile("d", "kept.bin", "abc", 3, &file, &error);
  }
  Check(!Exists(rig::Utf8ToWide(path)), "the destructor deletes the tree");

  // What a killed tool left: Create removes the directories of owners that
  // are gone, and nothing else that looks like one.
  {
    wchar_t temporary[MAX_PATH + 1];
    const std::wstring temp(temporary, ::GetTempPathW(MAX_PATH + 1, temporary));
    const std::wstring own = L"kzsetup-sign." + std::to_wstring(::GetCurrentProcessId()) + L".0b";
    struct Leftover {
      std::wstring name;
      bool directory;
      bool removed;
    } const leftovers[] = {
        {L"kzsetup-sign.4000000000.0a", true, true},
        {own, true, false},
        {L"kzsetup-sign.4000000000.0c", false, false},
        {L"kzsetup-sign.x4000000000.0d", true, false},
    };
    for (const Leftover& l : leftovers) {
      if (l.directory) {
        ::CreateDirectoryW((temp + l.name).c_str(), nullptr);
        WriteText(temp + l.name + L"\\left.txt", "left behind");
      } else {
        WriteText(temp + l.name, "a file");
      }
    }
    host::StagingDirectory staging;
    platform::OsError error = 0;
    Check(staging.Create("interrupted\n", &error), "a staging directory is made beside leftovers");
    for (const Leftover& l : leftovers) {
      Check(Exists(temp + l.name) != l.removed,
            "the leftover " + rig::WideToUtf8(l.name) + (l.removed ? " is removed" : " is kept"));
      ::DeleteFileW((temp + l.name + L"\\left.txt").c_str());
      ::RemoveDirectoryW((temp + l.name).c_str());
      ::DeleteFileW((temp + l.name).c_str());
    }
  }

  // A staged file held open across Remove: its tree is gone once the
  // process has ended.
  const std::wstring report = At(L"staged-path.txt");
  std::wstring command = L"\"" + g_self_path + L"\" --stage-and-hold \"" + report + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  DWORD code = 1;
  if (::CreateProcessW(g_self_path.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  const std::string held_path = ReadText(report);
  Check(code == 0 && held_path.size() > 3 && !Exists(rig::Utf8ToWide(held_path)),
        "a tree whose file was held across Remove is gone when the process ends");
}

// The child of the case above: stages a file, holds it, removes the tree,
// reads the file, writes the tree's path into report and ends.
int StageAndHold(const std::wstring& report) {
  host::StagingDirectory staging;
  platform::OsError error = 0;
  platform::ScopedFile file;
  if (!staging.Create("interrupted\n", &error) || !staging.MakeDirectory("d", &error) ||
      !staging.WriteNewFile("d", "f.bin", "abc", 3, &file, &error)) {
    return 2;
  }
  file.Reset();
  host::Input held = staging.Open("d", "f.bin");
  const std::string path = staging.path();
  staging.Remove();
  char buffer[4];
  std::size_t got = 0;
  if (!host::ReadAt(held.handle.Get(), buffer, sizeof buffer, 0, &got, &error) || got != 3) return 3;
  return WriteText(report, path) ? 0 : 4;
}

void CheckCommands() {
  const std::wstring echo = g_self_directory + L"\\echo_args.exe";
  const std::wstring out = At(L"args.txt");
  struct Row {
    std::vector<std::string> words;
  };
  const Row rows[] = {
      {{"plain"}},
      {{"two words", "tab\there"}},
      {{"say \"hi\"", "\"", "\\\"", "ends\\", "ends with blank\\", "a\\\\b"}},
      {{"", "x"}},
      {{"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> words = {rig::WideToUtf8(echo), rig::WideToUtf8(out), "7"};
    words.insert(words.end(), row.words.begin(), row.words.end());
    ::DeleteFileW(out.c_str());
    const host::CommandResult result = host::RunCommand(words, 60000);
    std::string expected;
    for (const std::string& word : row.words) expected += word + "\n";
    Check(result.started && result.exited && result.exit_status == 7 && ReadText(out) == expected,
          "RunCommand hands on each word whole: " + expected.substr(0, expected.size() - 1));
  }
  // Found on PATH alone, ".exe" added; never in the current directory.
  wchar_t saved_path[32768];
  const DWORD saved_units = ::GetEnvironmentVariableW(L"PATH", saved_path, 32768);
  wchar_t saved_directory[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, saved_directory);
  ::SetEnvironmentVariableW(L"PATH", g_self_directory.c_str());
  host::CommandResult found = host::RunCommand({"echo_args", rig::WideToUtf8(out), "3"}, 60000);
  Check(found.started && found.exit_status == 3, "a bare name is found on PATH with .exe added");
  const std::wstring without_extension = echo.substr(0, echo.size() - 4);
  host::CommandResult by_path = host::RunCommand({rig::WideToUtf8(without_extension), rig::WideToUtf8(out), "4"}, 60000);
  Check(by_path.started && by_path.exit_status == 4, "a path without .exe runs the .exe beside it");
  MakeDirectory(L"cwd");
  ::CopyFileW(echo.c_str(), At(L"cwd\\only_here.exe").c_str(), FALSE);
  ::SetCurrentDirectoryW(At(L"cwd").c_str());
  host::CommandResult here = host::RunCommand({"only_here", rig::WideToUtf8(out), "0"}, 60000);
  Check(!here.started && host::IsMissing(here.error), "a program in the current directory alone is not found");
  ::SetCurrentDirectoryW(saved_directory);
  ::SetEnvironmentVariableW(L"PATH", saved_units != 0 ? saved_path : nullptr);
  host::CommandResult absent = host::RunCommand({"no-such-program-here"}, 60000);
  Check(!absent.started && host::IsMissing(absent.error), "a missing program is not started: " +
                                                              host::ErrorText(absent.error));
  // A command that runs past its time is ended, and the wait with it.
  const ULONGLONG before = ::GetTickCount64();
  host::CommandResult late = host::RunCommand({rig::WideToUtf8(echo), rig::WideToUtf8(out), "wait"}, 500);
  Check(late.started && late.timed_out && !late.exited && ::GetTickCount64() - before < 20000,
        "a command past its timeout is ended");
}

// However a run ends, the tool keeps only the handles it had (the job, the
// process and its thread, and the copies of the standard handles all
// close), and the command is no longer running.
// The handles this process holds, as the system's handle table lists them
// (NtQuerySystemInformation's SystemHandleInformation; wine has no
// GetProcessHandleCount); 0 when the table cannot be read.
DWORD OwnHandleCount() {
  struct HandleEntry {
    ULONG owner_pid;
    BYTE object_type;
    BYTE flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
  };
  struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
  };
  using QueryFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  constexpr ULONG kSystemHandleInformation = 16;
  std::vector<std::uint64_t> buffer(1 << 16);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const ULONG bytes = static_cast<ULONG>(buffer.size() * sizeof buffer[0]);
    const LONG status = query(kSystemHandleInformation, buffer.data(), bytes, &needed);
    if (status == static_cast<LONG>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (status < 0) return 0;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    DWORD own = 0;
    for (ULONG i = 0; i < table->count; ++i) own += table->entries[i].owner_pid == ::GetCurrentProcessId() ? 1 : 0;
    return own;
  }
  return 0;
}

void CheckCommandsLeaveNoHandle() {
  const auto handles = OwnHandleCount;
  const DWORD bare = handles();
  HANDLE extra = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const bool counted = bare != 0 && handles() == bare + 1;
  ::CloseHandle(extra);
  Check(counted && handles() == bare, "the process's handle count follows its handles");
  const std::string echo = rig::WideToUtf8(g_self_directory + L"\\echo_args.exe");
  const std::string out = At8(L"args.txt");
  WriteText(At(L"not-a-program.exe"), "only text");
  struct Row {
    const char* what;
    std::vector<std::string> words;
    std::uint64_t timeout_ms;
    bool started;
    bool timed_out;
  };
  const Row rows[] = {
      {"a program found nowhere", {"no-such-program-here"}, 60000, false, false},
      {"a word that is not UTF-8", {echo, "\xff"}, 60000, false, false},
      {"a file that is no program", {At8(L"not-a-program.exe")}, 60000, false, false},
      {"a command past its timeout", {echo, out, "wait"}, 300, true, true},
      {"a command that exits", {echo, out, "5"}, 60000, true, false},
  };
  for (const Row& row : rows) {
    const DWORD before = handles();
    const host::CommandResult result = host::RunCommand(row.words, row.timeout_ms);
    const DWORD after = handles();
    Check(result.started == row.started && result.timed_out == row.timed_out && after == before &&
              !Running(L"echo_args.exe"),
          std::string("RunCommand leaves no handle open and no command running: ") + row.what + " (" + std::to_string(before) + " before, " +
              std::to_string(after) + " after)");
  }
}

// ---- the extraction root -----------------------------------------------------

// Writes text at relative beneath the root as the walk does; false when the
// file cannot be created or the write is short. *named: whether the file
// stands under its name afterwards.
bool WriteBeneath(host::ExtractionRoot* root, const std::wstring& relative, const std::string& text,
                  bool* named) {
  const platform::NativeHandle file = root->CreateFileForWrite(U16(relative).c_str(), nullptr);
  *named = false;
  if (file == platform::kInvalidFile) return false;
  const bool all =
      platform::WriteFile(file, text.data(), static_cast<std::uint32_t>(text.size())) == text.size();
  *named = root->CloseWrittenFile(file, all);
  return all;
}

void CheckExtractionRoot() {
  const bool made = MakeDirectory(L"root") && MakeDirectory(L"elsewhere") && WriteText(At(L"root\\kept.txt"), "mine") &&
                    WriteText(At(L"root\\plain-file"), "file") && WriteText(At(L"elsewhere\\target.txt"), "target") &&
                    MakeLink(L"../elsewhere", L"root\\dir-link") &&
                    MakeLink(L"../elsewhere/target.txt", L"root\\file-link");
  Check(made, "extraction root fixtures made");
  Check(host::ExtractionRoot(At8(L"root\\plain-file"), host::ExistingNames::kKeep).error() == ERROR_DIRECTORY,
        "a file is refused as the root");

  bool named = false;
  {
    // Names that exist: kKeep keeps what the root did not write.
    host::ExtractionRoot root(At8(L"root"), host::ExistingNames::kKeep);
    Check(root.error() == 0, "the root is held");
    Check(!::MoveFileW(At(L"root").c_str(), At(L"root-moved").c_str()), "a held root cannot be renamed");
    Check(WriteBeneath(&root, L"new.txt", "new", &named) && named && ReadText(At(L"root\\new.txt")) == "new",
          "kKeep: a new name is written");
    Check(WriteBeneath(&root, L"kept.txt", "theirs", &named) && !named && ReadText(At(L"root\\kept.txt")) == "mine",
          "kKeep: a name that held a file before stays");
    Check(WriteBeneath(&root, L"new.txt", "newer", &named) && named && ReadText(At(L"root\\new.txt")) == "newer",
          "kKeep: a file the root wrote is replaced");
    Check(root.MakeDirectories(u"sub\\deeper") && Exists(At(L"root\\sub\\deeper")), "levels are made beneath the root");
    Check(!::MoveFileW(At(L"root\\sub").c_str(), At(L"root\\sub-moved").c_str()),
          "a level the walk holds cannot be renamed");
    Check(WriteBeneath(&root, L"sub/deeper/f.txt", "deep", &named) && named &&
              ReadText(At(L"root\\sub\\deeper\\f.txt")) == "deep",
          "a file is written in made levels (slashes)");

    // Levels that are links, files, or outside.
    const std::set<std::wstring> elsewhere = NamesIn(At(L"elsewhere"));
    Check(!WriteBeneath(&root, L"dir-link\\x.txt", "x", &named) && NamesIn(At(L"elsewhere")) == elsewhere,
          "no file is written through a level that is a link");
    Check(!root.MakeDirectories(u"dir-link\\made") && NamesIn(At(L"elsewhere")) == elsewhere,
          "no level is made through a level that is a link");
    Check(!WriteBeneath(&root, L"plain-file\\x.txt", "x", &named), "no file is written beneath a level that is a file");
    Check(!WriteBeneath(&root, L"..\\elsewhere\\out.txt", "x", &named) && !Exists(At(L"elsewhere\\out.txt")),
          "a path that leads out of the root is refused");
    Check(!WriteBeneath(&root, L".\\dot.txt", "x", &named) && !Exists(At(L"root\\dot.txt")),
          "a path with a \".\" level, which the walk never forms, is refused");
    struct InspectRow {
      const char* relative;
      const char* blocked_by;
      host::NodeKind blocked_kind;
      host::NodeKind kind;
    };
    const InspectRow inspections[] = {
        {"dir-link/x.txt", "dir-link", host::NodeKind::kLink, host::NodeKind::kMissing},
        {"plain-file/x/y", "plain-file", host::NodeKind::kFile, host::NodeKind::kMissing},
        {"file-link", "", host::NodeKind::kMissing, host::NodeKind::kLink},
        {"sub/deeper", "", host::NodeKind::kMissing, host::NodeKind::kDirectory},
        {"kept.txt", "", host::NodeKind::kMissing, host::NodeKind::kFile},
        {"missing/x", "", host::NodeKind::kMissing, host::NodeKind::kMissing},
    };
    for (const InspectRow& row : inspections) {
      if (std::string(row.relative) == "file-link" && !g_file_links_visible) {
        LeftOut(std::string("Inspect ") + row.relative);
        continue;
      }
      host::RootPathState state;
      const bool inspected = root.Inspect(row.relative, &state);
      Check(inspected && state.blocked_by == row.blocked_by && state.blocked_kind == row.blocked_kind &&
                state.kind == row.kind,
            std::string("Inspect ") + row.relative + ": blocked by \"" + state.blocked_by + "\"");
    }
    host::RootPathState state;
    Check(!root.Inspect("sub/../kept.txt", &state), "Inspect refuses ..");

    // Removal: only what the root wrote.
    Check(!root.RemoveWrittenFile("kept.txt") && Exists(At(L"root\\kept.txt")),
          "a file the root did not write is not removed");
    Check(root.RemoveWrittenFile("new.txt") && !Exists(At(L"root\\new.txt")), "a file the root wrote is removed");
  }

  {
    // kReplace: files and links at the name are replaced, a directory is not.
    host::ExtractionRoot root(At8(L"root"), host::ExistingNames::kReplace);
    Check(root.error() == 0, "the root is held again");
    Check(WriteBeneath(&root, L"kept.txt", "replaced", &named) && named && ReadText(At(L"root\\kept.txt")) == "replaced",
          "kReplace: an existing file is replaced");
    Check(WriteBeneath(&root, L"file-link", "over the link", &named) && named && !IsLink(At(L"root\\file-link")) &&
              ReadText(At(L"elsewhere\\target.txt")) == "target",
          "kReplace: a link at the name is replaced, its target untouched");
    Check(WriteBeneath(&root, L"sub", "x", &named) && !named && Exists(At(L"root\\sub\\deeper")),
          "kReplace: a directory at the name is not replaced");
  }

  {
    // What an interrupted walk made goes again, also when later paths
    // spelled a made level in another letter case, as names that are one
    // file on Windows do.
    host::ExtractionRoot root(At8(L"root"), host::ExistingNames::kKeep);
    const bool written = root.MakeDirectories(u"Made\\inner") &&
                         WriteBeneath(&root, L"MADE\\inner\\f.txt", "f", &named) && named &&
                         WriteBeneath(&root, L"made\\g.txt", "g", &named) && named;
    Check(written && Exists(At(L"root\\Made\\inner\\f.txt")), "files are written in a level spelled two more ways");
    Check(root.RemoveWrittenFile("MADE/inner/f.txt") && root.RemoveWrittenFile("made/g.txt"),
          "the files written there are removed");
    root.RemoveMadeDirectories();
    Check(!Exists(At(L"root\\Made")), "the directories the root made are removed, however later paths spelled them");
  }

  // Nothing of the walk's temporaries is left anywhere.
  bool clean = true;
  for (const rig::TreeEntry& entry : rig::ListTree(At(L"root"))) {
    if (entry.relative.find(L".kz") != std::wstring::npos) clean = false;
  }
  Check(clean, "no temporary file is left beneath the root");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  wchar_t self[MAX_PATH];
  const DWORD self_units = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  g_self_path = std::wstring(self, self_units);
  g_self_directory = g_self_path.substr(0, g_self_path.rfind(L'\\'));
  if (argc == 3 && std::wstring(argv[1]) == L"--stage-and-hold") return StageAndHold(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"--output-and-wait") return OutputAndWait(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"--page-error") return RaisePageError(argv[2]);
  if (argc == 4 && std::wstring(argv[1]) == L"--stage-and-run") return StageAndRun(argv[2], argv[3]);
  if (argc == 3 && std::wstring(argv[1]) == L"--extract-and-interrupt") return ExtractAndInterrupt(argv[2]);
  wchar_t temporary[MAX_PATH + 1];
  const DWORD units = ::GetTempPathW(MAX_PATH + 1, temporary);
  g_base = std::wstring(temporary, units) + L"kz-host-checks-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64());
  if (!::CreateDirectoryW(g_base.c_str(), nullptr)) {
    std::printf("FAIL no base directory: error %lu\n", ::GetLastError());
    return 1;
  }
  CheckInputs();
  CheckListing();
  CheckErrorText();
  CheckOutput();
  CheckLongPath();
  CheckStaging();
  CheckCommands();
  CheckCommandsLeaveNoHandle();
  CheckInterrupts();
  CheckMappedInputGuard();
  CheckExtractionRoot();
  std::printf("%d failed\n", g_failures);
  return g_failures;
}
