// Checks of the win32 backend's extraction-directory operations, run under
// wine by the native tests: the security descriptor as built for both kinds
// of token (read back as SDDL, since wine keeps no DACL on the directory),
// exclusive creation that holds the directory from the start, and its
// removal through the hold, the creation of missing levels, and where the
// temporary path that the directory is named in comes from. Prints one line per failed case and
// exits 1 when any failed.
#include <windows.h>
#include <sddl.h>

// windows.h maps this name to GetTempPathW; the platform function keeps its own.
#undef GetTempPath

#include <cstdio>
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/directory.h"
#include "platform/environment.h"
#include "platform/files_write.h"
#include "platform/handle.h"
#include "platform/win32/directory_security.h"
#include "platform/win32/temp_path.h"


// A GetTempPath2W of this program's own, exported (undecorated, linked with
// --kill-at) so that the backend can find it in this module as it finds
// the system's in kernel32: it answers with a path no system gives.
constexpr wchar_t kOwnTempPath2[] = L"C:\\KZ-GetTempPath2W\\";
extern "C" __declspec(dllexport) DWORD WINAPI GetTempPath2W(DWORD capacity_units, LPWSTR buffer) {
  const DWORD length = static_cast<DWORD>(std::wcslen(kOwnTempPath2));
  if (capacity_units <= length) return length + 1;
  std::wcscpy(buffer, kOwnTempPath2);
  return length;
}

namespace {

int failures = 0;

void Check(bool ok, const char* description) {
  if (!ok) {
    std::printf("FAILED: %s\n", description);
    ++failures;
  }
}

std::wstring Sddl(PSECURITY_DESCRIPTOR descriptor) {
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                            DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return L"(conversion failed)";
  }
  std::wstring result(text);
  LocalFree(text);
  return result;
}

const char16_t* U(const std::wstring& s) { return reinterpret_cast<const char16_t*>(s.c_str()); }

void CheckDescriptors() {
  HANDLE token = nullptr;
  alignas(8) BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  Check(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
            GetTokenInformation(token, TokenUser, user, sizeof user, &size),
        "the token's user can be read");
  CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  LPWSTR sid_text = nullptr;
  Check(ConvertSidToStringSidW(sid, &sid_text) != FALSE, "the user SID converts to text");
  const std::wstring user_sid = sid_text != nullptr ? sid_text : L"?";
  LocalFree(sid_text);

  struct Case {
    const char* description;
    bool elevated;
    std::wstring sddl;
  } cases[] = {
      {"elevated token", true,
       L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;" + user_sid + L")"},
      {"unelevated token", false, L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user_sid + L")"},
  };
  for (const Case& c : cases) {
    platform::win32::DirectorySecurity security;
    const bool built = platform::win32::BuildDirectorySecurity(c.elevated, sid, &security);
    Check(built, c.description);
    const std::wstring sddl = built ? Sddl(&security.descriptor) : L"";
    if (sddl != c.sddl) {
      std::printf("FAILED: %s: %ls, expected %ls\n", c.description, sddl.c_str(), c.sddl.c_str());
      ++failures;
    }
  }

  // The descriptor the backend builds from this process's own token is one
  // of the two.
  platform::win32::DirectorySecurity own;
  DWORD own_error = ERROR_SUCCESS;
  Check(platform::win32::ReadProcessTokenSecurity(&own, &own_error), "the process token yields a descriptor");
  const std::wstring own_sddl = Sddl(&own.descriptor);
  std::printf("process token: %ls\n", own_sddl.c_str());
  Check(own_sddl == cases[0].sddl || own_sddl == cases[1].sddl, "the process token's descriptor is one of the two");
}

void CheckDirectories(const std::wstring& root) {
  const std::wstring run = root + L"\\12vo1a";
  const std::wstring file = root + L"\\12vo1b";
  HANDLE squat = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(squat != INVALID_HANDLE_VALUE, "a file can squat a name");
  CloseHandle(squat);

  platform::ScopedDirectoryHold hold;
  Check(platform::CreateHeldDirectory(U(run), &hold, nullptr) == platform::CreateDirectoryResult::kCreated,
        "a new name is created");
  Check(hold.IsValid(), "the new directory is held");
  struct Case {
    const char* description;
    std::wstring path;
    platform::CreateDirectoryResult result;
  } cases[] = {
      {"the same name again is taken", run, platform::CreateDirectoryResult::kAlreadyExists},
      {"a name a file holds is taken", file, platform::CreateDirectoryResult::kAlreadyExists},
      {"a missing parent fails", root + L"\\absent\\12vo1c", platform::CreateDirectoryResult::kFailed},
  };
  for (const Case& c : cases) {
    platform::ScopedDirectoryHold none;
    Check(platform::CreateHeldDirectory(U(c.path), &none, nullptr) == c.result, c.description);
    Check(!none.IsValid(), c.description);
  }

  Check(platform::IsSameDirectory(hold, U(run)), "the held directory is the same");
  Check(platform::IsSameDirectory(hold, U(run + L"\\")), "the same with a trailing backslash");
  const std::wstring moved = root + L"\\moved";
  const BOOL moved_while_held = MoveFileW(run.c_str(), moved.c_str());
  const DWORD move_error = GetLastError();
  Check(!moved_while_held && move_error == ERROR_SHARING_VIOLATION, "the held directory cannot be renamed");
  if (moved_while_held) MoveFileW(moved.c_str(), run.c_str());

  // Others may write in it and list it, as a module does (wine's
  // FindFirstFileW opens the directory without delete sharing).
  const std::wstring inside = run + L"\\inside.txt";
  HANDLE written = CreateFileW(inside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(written != INVALID_HANDLE_VALUE, "a file can be made in the held directory");
  if (written != INVALID_HANDLE_VALUE) CloseHandle(written);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((run + L"\\inside.*").c_str(), &found);
  Check(find != INVALID_HANDLE_VALUE && std::wcscmp(found.cFileName, L"inside.txt") == 0,
        "the held directory can be listed");
  if (find != INVALID_HANDLE_VALUE) FindClose(find);

  const std::wstring second = root + L"\\second";
  platform::ScopedDirectoryHold second_hold;
  Check(platform::CreateHeldDirectory(U(second), &second_hold, nullptr) == platform::CreateDirectoryResult::kCreated,
        "another directory is made");
  Check(!platform::IsSameDirectory(second_hold, U(run)), "another directory is not the same");
  Check(!platform::IsSameDirectory(hold, U(second)), "nor the other way round");
  Check(!RemoveDirectoryW(second.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION,
        "the held directory cannot be removed");
  second_hold.Reset();
  Check(RemoveDirectoryW(second.c_str()) != FALSE, "once released, it can");

  hold.Reset();
  Check(MoveFileW(run.c_str(), moved.c_str()) != FALSE, "the released directory can be renamed");
  DeleteFileW((moved + L"\\inside.txt").c_str());
  RemoveDirectoryW(moved.c_str());
  DeleteFileW(file.c_str());

  // The NT name of a "\\?\" path.
  const std::wstring verbatim = L"\\\\?\\" + root + L"\\12vo1d";
  platform::ScopedDirectoryHold verbatim_hold;
  Check(platform::CreateHeldDirectory(U(verbatim), &verbatim_hold, nullptr) == platform::CreateDirectoryResult::kCreated,
        "a \\\\?\\ path is created");
  Check(platform::IsSameDirectory(verbatim_hold, U(root + L"\\12vo1d")), "and names the held directory");
  verbatim_hold.Reset();
  Check(RemoveDirectoryW(verbatim.c_str()) != FALSE, "and is removed once released");
}

// A Unix symbolic link to a directory, made through wine's Z: drive by
// starting /bin/ln; wine lists such a link as a directory reparse point.
bool MakeUnixDirectoryLink(const std::wstring& target, const std::wstring& link) {
  auto unix_path = [](std::wstring path) {
    if (path.size() >= 2 && path[1] == L':') path.erase(0, 2);
    for (wchar_t& c : path) c = c == L'\\' ? L'/' : c;
    return path;
  };
  std::wstring command = L"Z:\\bin\\ln -s " + unix_path(target) + L" " + unix_path(link);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Waiting on a Unix process's handle returns before it has run under
  // wine: wait for the link itself, for up to two minutes on a loaded machine.
  for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < 120000;) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    Sleep(20);
  }
  std::printf("    the link %ls did not appear within two minutes\n", link.c_str());
  return false;
}

void CheckLinks(const std::wstring& root) {
  const std::wstring target = root + L"\\target";
  const std::wstring link = root + L"\\12vo2a";
  platform::ScopedDirectoryHold hold;
  Check(platform::CreateHeldDirectory(U(target), &hold, nullptr) == platform::CreateDirectoryResult::kCreated,
        "a link target is made");
  if (!MakeUnixDirectoryLink(target, link)) {
    Check(false, "a directory link listed as a reparse point can be made");
    return;
  }
  platform::ScopedDirectoryHold link_hold;
  Check(platform::CreateHeldDirectory(U(link), &link_hold, nullptr) == platform::CreateDirectoryResult::kAlreadyExists,
        "a name a link holds is taken");
  Check(!link_hold.IsValid(), "a link is not held");
  Check(!platform::IsSameDirectory(hold, U(link)), "a link to the held directory is not the same");
  hold.Reset();
  DeleteFileW(link.c_str());
  RemoveDirectoryW(link.c_str());
  RemoveDirectoryW(target.c_str());
}

// The temporary path comes from GetTempPath2W in the module that has it
// and from GetTempPathW in one that does not; the launcher's own call asks
// kernel32, where GetTempPath2W exists on current Windows (and not on
// wine 8), and for this account both give the same path.
void CheckTempPathSource() {
  wchar_t system_path[MAX_PATH + 1] = {};
  Check(GetTempPathW(MAX_PATH + 1, system_path) != 0, "GetTempPathW gives a path");
  struct Case {
    const char* description;
    HMODULE module;
    std::wstring expected;
  } cases[] = {
      {"a module with GetTempPath2W: its answer", GetModuleHandleW(nullptr), kOwnTempPath2},
      {"a module without GetTempPath2W (ntdll): GetTempPathW's", GetModuleHandleW(L"ntdll.dll"), system_path},
      {"no module: GetTempPathW's", nullptr, system_path},
  };
  for (const Case& c : cases) {
    char16_t buffer[MAX_PATH] = {};
    const std::uint32_t length = platform::win32::GetTempPathFrom(c.module, buffer, MAX_PATH);
    const std::wstring got(reinterpret_cast<const wchar_t*>(buffer));
    if (length != c.expected.size() || got != c.expected) {
      std::printf("FAILED: %s: %u \"%ls\", expected \"%ls\"\n", c.description, static_cast<unsigned>(length),
                  got.c_str(), c.expected.c_str());
      ++failures;
    }
  }
  char16_t too_small[4] = {};
  Check(platform::win32::GetTempPathFrom(GetModuleHandleW(nullptr), too_small, 4) == std::wcslen(kOwnTempPath2) + 1,
        "GetTempPath2W's size when the buffer is too small is passed on");
  char16_t launcher_path[MAX_PATH] = {};
  const std::uint32_t launcher_length = platform::GetTempPath(launcher_path, MAX_PATH);
  Check(launcher_length != 0 && std::wstring(reinterpret_cast<const wchar_t*>(launcher_path)) == system_path,
        "the backend's temporary path for this account is GetTempPathW's");
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// CreateDirectoryTree: every missing level made, in the order the rows run.
void CheckDirectoryTrees(const std::wstring& root) {
  const std::wstring tree = root + L"\\tree";
  Check(CreateDirectoryW(tree.c_str(), nullptr) != FALSE, "the tree's root can be made");
  HANDLE blocker = CreateFileW((tree + L"\\file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  Check(blocker != INVALID_HANDLE_VALUE, "a file can be made in the tree");
  CloseHandle(blocker);
  const std::wstring too_long = tree + L"\\" + std::wstring(MAX_PATH - tree.size() - 1, L'x');
  struct Case {
    const char* description;
    std::wstring path;
    bool result;
    std::wstring directory;  // a directory there afterwards, or empty
    std::wstring absent;     // nothing there afterwards, or empty
  } cases[] = {
      {"one missing level", tree + L"\\one", true, tree + L"\\one", L""},
      {"three missing levels", tree + L"\\a\\b\\c", true, tree + L"\\a\\b\\c", L""},
      {"a directory that is there", tree + L"\\a\\b", true, tree + L"\\a\\b", L""},
      {"slashes and a trailing separator", tree + L"/s/t/", true, tree + L"\\s\\t", L""},
      {"a file where a level should be", tree + L"\\file\\under", false, L"", tree + L"\\file\\under"},
      {"a relative path", L"kz-relative-level", false, L"", L"kz-relative-level"},
      {"a path of MAX_PATH units", too_long, false, L"", too_long},
  };
  for (const Case& c : cases) {
    Check(platform::CreateDirectoryTree(U(c.path)) == c.result, c.description);
    if (!c.directory.empty()) Check(IsDirectory(c.directory), c.description);
    if (!c.absent.empty()) Check(GetFileAttributesW(c.absent.c_str()) == INVALID_FILE_ATTRIBUTES, c.description);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: directory_checks SCRATCH_DIR\n");
    return 2;
  }
  CheckDescriptors();
  CheckDirectories(argv[1]);
  CheckLinks(argv[1]);
  CheckDirectoryTrees(argv[1]);
  CheckTempPathSource();
  std::printf(failures == 0 ? "all checks passed\n" : "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
