// Runs the tree removal with the win32 backend against real directories in
// the temporary directory (under wine in the tests) and checks what is left.
// One line per case; the exit code is the number of failed cases.
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>

#include "fsutil/tree_removal.h"
#include "tests/win32/rig_text.h"

namespace {

std::wstring g_base;  // a fresh directory holding each case's tree

bool MakeDirectory(const std::wstring& relative) {
  return ::CreateDirectoryW((g_base + L"\\" + relative).c_str(), nullptr) != FALSE;
}

bool MakeFile(const std::wstring& relative, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
  HANDLE file = ::CreateFileW((g_base + L"\\" + relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  ::WriteFile(file, "x", 1, &written, nullptr);
  ::CloseHandle(file);
  return true;
}

// Starts a program of the host system (wine runs Unix programs named by
// their Z: path) in folder. Wine's process handle for such a program does
// not tell when it ends, so the caller polls for its effect.
bool StartHostProgram(const wchar_t* program, std::wstring command, const std::wstring& folder) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!::CreateProcessW(program, &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process)) {
    std::printf("    %ls not started: error %lu\n", program, ::GetLastError());
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

// Waits for what a started Unix program does, for up to two minutes on a
// loaded machine; the limit is reported when reached.
bool WaitFor(bool (*done)(const std::wstring&), const std::wstring& path) {
  for (const ULONGLONG start = ::GetTickCount64(); ::GetTickCount64() - start < 120000;) {
    if (done(path)) return true;
    ::Sleep(20);
  }
  std::printf("    %ls: not there within two minutes\n", path.c_str());
  return false;
}

bool IsLink(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool IsGone(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; }

// Makes a directory symbolic link with the host's ln: wine lists it with
// the directory and reparse-point attributes.
bool MakeDirectoryLink(const std::wstring& target_relative_to_link, const std::wstring& link_relative) {
  std::wstring link = g_base + L"\\" + link_relative;
  std::wstring folder = link.substr(0, link.rfind(L'\\'));
  std::wstring name = link.substr(link.rfind(L'\\') + 1);
  if (!StartHostProgram(L"Z:\\bin\\ln", L"ln -s " + target_relative_to_link + L" " + name, folder)) return false;
  return WaitFor(IsLink, link);
}

// Removes the base and everything in it with the host's rm, which does not
// follow links (wine cannot delete a link to a directory that holds entries).
bool RemoveBase() {
  // rm removes the base last, so its absence marks the end of rm's work.
  if (IsGone(g_base)) return true;
  std::wstring parent = g_base.substr(0, g_base.rfind(L'\\'));
  std::wstring name = g_base.substr(g_base.rfind(L'\\') + 1);
  if (!StartHostProgram(L"Z:\\bin\\rm", L"rm -rf " + name, parent)) return false;
  return WaitFor(IsGone, g_base);
}

std::set<std::wstring> Survivors() {
  // Every path below the base (links not entered), relative to it.
  std::set<std::wstring> out;
  for (const rig::TreeEntry& e : rig::ListTree(g_base, 64)) out.insert(e.relative);
  return out;
}

// Starts a case with an empty base, which is also the current directory.
bool Clear() {
  ::SetCurrentDirectoryW(g_base.substr(0, g_base.rfind(L'\\')).c_str());
  if (!RemoveBase()) return false;
  return ::CreateDirectoryW(g_base.c_str(), nullptr) != FALSE && ::SetCurrentDirectoryW(g_base.c_str()) != FALSE;
}

bool StandardTree() {
  return MakeDirectory(L"top") && MakeDirectory(L"top\\sub") && MakeDirectory(L"top\\sub\\deeper") &&
         MakeFile(L"top\\a.txt") && MakeFile(L"top\\sub\\b.txt") && MakeFile(L"top\\sub\\deeper\\c.txt") &&
         MakeFile(L"top\\hidden.txt", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) &&
         MakeFile(L"top\\sub\\.dotfile") && MakeFile(L"neighbour.txt");
}

HANDLE g_held = INVALID_HANDLE_VALUE;  // a file held open during a case

struct Case {
  const char* description;
  bool (*build)();
  std::wstring (*text)();  // the directory text handed to the removal
  bool result;
  std::set<std::wstring> survivors;
};

std::wstring Top() { return g_base + L"\\top"; }

std::wstring WithSlashes() {
  std::wstring text = Top();
  for (wchar_t& unit : text) {
    if (unit == L'\\') unit = L'/';
  }
  return text;
}

// What the standard tree leaves when nothing is deleted.
const std::set<std::wstring> kUntouched = {
    L"neighbour.txt", L"top",           L"top\\a.txt",           L"top\\hidden.txt",         L"top\\sub",
    L"top\\sub\\.dotfile", L"top\\sub\\b.txt", L"top\\sub\\deeper", L"top\\sub\\deeper\\c.txt"};

const Case kCases[] = {
    {"plain form, hidden and system files included", StandardTree, Top, true, {L"neighbour.txt"}},
    {"trailing backslash", StandardTree, [] { return Top() + L"\\"; }, true, {L"neighbour.txt"}},
    {"trailing slash", StandardTree, [] { return Top() + L"/"; }, true, {L"neighbour.txt"}},
    {"forward slashes throughout", StandardTree, WithSlashes, true, {L"neighbour.txt"}},
    {"absent directory", StandardTree, [] { return g_base + L"\\missing"; }, false, kUntouched},
    {"a read-only file stays with every directory on its path",
     [] {
       return StandardTree() && MakeDirectory(L"top\\sub\\deeper\\keep") &&
              MakeFile(L"top\\sub\\deeper\\keep\\readonly.txt", FILE_ATTRIBUTE_READONLY) &&
              MakeFile(L"top\\sub\\deeper\\keep\\beside.txt");
     },
     Top, false,
     {L"neighbour.txt", L"top", L"top\\sub", L"top\\sub\\deeper", L"top\\sub\\deeper\\keep",
      L"top\\sub\\deeper\\keep\\readonly.txt"}},
    {"a file held open without delete sharing stays",
     [] {
       if (!StandardTree()) return false;
       g_held = ::CreateFileW((Top() + L"\\sub\\b.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
       return g_held != INVALID_HANDLE_VALUE;
     },
     Top, false, {L"neighbour.txt", L"top", L"top\\sub", L"top\\sub\\b.txt"}},
    {"a relative text is refused", StandardTree, [] { return std::wstring(L"top"); }, false, kUntouched},
    {"a dot-relative text is refused", StandardTree, [] { return std::wstring(L".\\top"); }, false, kUntouched},
    {"a drive-relative text is refused", StandardTree, [] { return g_base.substr(0, 2) + L"top"; }, false,
     kUntouched},
    {"a text rooted on the current drive is refused", StandardTree, [] { return Top().substr(2); }, false,
     kUntouched},
    {"an empty text is refused", StandardTree, [] { return std::wstring(); }, false, kUntouched},
    {"a blank text is refused", StandardTree, [] { return std::wstring(L"   "); }, false, kUntouched},
};

// Directory links: wine's RemoveDirectoryW does not remove such a link while
// its target holds entries, so whether the link itself goes differs from
// Windows; what is checked is that the target and its files survive and that
// everything else in the tree goes.
struct LinkCase {
  const char* description;
  const wchar_t* target;  // relative to the link, in the system's form
};

const LinkCase kLinkCases[] = {
    {"link to a directory outside", L"../../outside"},
    {"link to an empty directory outside", L"../../outside/empty"},
    {"link to the directory holding the tree", L"../.."},
};

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

void PrintSet(const char* label, const std::set<std::wstring>& set) {
  std::printf("    %s:", label);
  for (const std::wstring& path : set) std::printf(" %s", Narrow(path).c_str());
  std::printf("\n");
}

fsutil::WideString Wide(const std::wstring& text) {
  fsutil::WideString out;
  out.Assign(reinterpret_cast<const char16_t*>(text.c_str()), text.size());
  return out;
}

}  // namespace

int wmain() {
  wchar_t temp[MAX_PATH];
  if (::GetTempPathW(MAX_PATH, temp) == 0) return 100;
  g_base = std::wstring(temp) + L"kz-tree-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount());
  if (!Clear()) return 101;

  int failures = 0;
  for (const Case& c : kCases) {
    if (!Clear() || !c.build()) {
      std::printf("FAIL %s: fixture not built\n", c.description);
      ++failures;
      continue;
    }
    bool result = fsutil::RemoveDirectoryTree(Wide(c.text()));
    if (g_held != INVALID_HANDLE_VALUE) {
      ::CloseHandle(g_held);
      g_held = INVALID_HANDLE_VALUE;
    }
    std::set<std::wstring> left = Survivors();
    if (result == c.result && left == c.survivors) {
      std::printf("ok   %s\n", c.description);
    } else {
      std::printf("FAIL %s: result %d (wanted %d)\n", c.description, result, c.result);
      PrintSet("left", left);
      PrintSet("wanted", c.survivors);
      ++failures;
    }
  }

  for (const LinkCase& c : kLinkCases) {
    if (!(Clear() && StandardTree() && MakeDirectory(L"outside") && MakeDirectory(L"outside\\empty") &&
          MakeFile(L"outside\\o.txt") && MakeDirectoryLink(c.target, L"top\\sub\\link"))) {
      std::printf("FAIL %s: fixture not built\n", c.description);
      ++failures;
      continue;
    }
    std::set<std::wstring> before = Survivors();
    bool result = fsutil::RemoveDirectoryTree(Wide(Top()));
    std::set<std::wstring> left = Survivors();
    std::set<std::wstring> wanted = {L"neighbour.txt", L"outside", L"outside\\empty", L"outside\\o.txt"};
    const bool link_left = left.count(L"top\\sub\\link") != 0;
    if (link_left) wanted.insert({L"top", L"top\\sub", L"top\\sub\\link"});
    if (left == wanted && result == !link_left) {
      std::printf("ok   %s (the link itself %s)\n", c.description, link_left ? "stays" : "is removed");
    } else {
      std::printf("FAIL %s: result %d\n", c.description, result);
      PrintSet("before", before);
      PrintSet("left", left);
      PrintSet("wanted", wanted);
      ++failures;
    }
  }

  ::SetCurrentDirectoryW(temp);
  if (!RemoveBase()) ++failures;
  std::printf("%d failed\n", failures);
  return failures;
}
