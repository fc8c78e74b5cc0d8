/* The smallest useful installer module, in C, on kzmodule.
 *
 * It reads the switches of the setup file's command line:
 *   /S          silent: no message box at the end
 *   /D=path     where to install (default: <local application data>\KZ C Example);
 *               last on the line, blanks allowed without quotes
 *   /LOG=file   where to write the log (default: install.log in the target)
 * copies every file of the package below the target (all but itself), writes
 * the setup file's further data there as further-data.bin, and logs what it
 * did, switches it does not know included. Its result, the setup file's
 * exit code, is 0 when every file was installed, 1603 (ERROR_INSTALL_FAILURE)
 * when one was not, and 8 (ERROR_NOT_ENOUGH_MEMORY) when it could not even
 * start; it always returns, so that the launcher removes its files.
 */
#define KZ_INSTALLER_MODULE_BUILD
#include <windows.h>

#include "kzmodule/kzmodule.h"

/* Text the module builds its paths in: long enough for any path the
 * system's wide calls take. */
#define PATH_UNITS 32768

typedef struct install {
  HANDLE log;
  unsigned files;
  unsigned failed;
} install;

static void log_text(install* in, const wchar_t* text) {
  char utf8[4 * 1024];
  DWORD written;
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, (int)sizeof utf8, NULL, NULL);
  if (in->log == INVALID_HANDLE_VALUE || n <= 1) return;
  WriteFile(in->log, utf8, (DWORD)(n - 1), &written, NULL);
}

static void log_line(install* in, const wchar_t* a, const wchar_t* b) {
  log_text(in, a);
  if (b != NULL) log_text(in, b);
  log_text(in, L"\r\n");
}

/* dir + "\" + name into out (PATH_UNITS long); 0 when it would not fit. */
static int join(wchar_t* out, const wchar_t* dir, const wchar_t* name) {
  size_t d = lstrlenW(dir), n = lstrlenW(name);
  if (d + 1 + n + 1 > PATH_UNITS) return 0;
  CopyMemory(out, dir, d * sizeof(wchar_t));
  out[d] = L'\\';
  CopyMemory(out + d + 1, name, (n + 1) * sizeof(wchar_t));
  return 1;
}

/* Makes dir and every missing level above it. */
static void make_directories(wchar_t* dir) {
  wchar_t* p;
  for (p = dir + 3; *p != 0; ++p) {
    if (*p == L'\\') {
      *p = 0;
      CreateDirectoryW(dir, NULL);
      *p = L'\\';
    }
  }
  CreateDirectoryW(dir, NULL);
}

/* Copies the tree below from to below to; at the top, not the module. */
static void copy_tree(install* in, const wchar_t* from, const wchar_t* to, int top) {
  WIN32_FIND_DATAW found;
  HANDLE find;
  wchar_t* pattern = HeapAlloc(GetProcessHeap(), 0, 3 * PATH_UNITS * sizeof(wchar_t));
  wchar_t* source = pattern + PATH_UNITS;
  wchar_t* target = source + PATH_UNITS;
  if (pattern == NULL || !join(pattern, from, L"*")) {
    ++in->failed;
    if (pattern != NULL) HeapFree(GetProcessHeap(), 0, pattern);
    return;
  }
  find = FindFirstFileW(pattern, &found);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const wchar_t* name = found.cFileName;
      if (lstrcmpW(name, L".") == 0 || lstrcmpW(name, L"..") == 0) continue;
      if (top && lstrcmpiW(name, KZ_INSTALLER_MODULE_FILE) == 0) continue;
      if (!join(source, from, name) || !join(target, to, name)) {
        ++in->failed;
        continue;
      }
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        CreateDirectoryW(target, NULL);
        copy_tree(in, source, target, 0);
      } else if (CopyFileW(source, target, FALSE)) {
        ++in->files;
        log_line(in, L"copied     ", target);
      } else {
        ++in->failed;
        log_line(in, L"NOT copied ", target);
      }
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  HeapFree(GetProcessHeap(), 0, pattern);
}

/* kzm_further_data_each hands each piece to this: appended to the file. */
static int write_piece(void* context, const void* bytes, size_t length) {
  DWORD written = 0;
  return !WriteFile((HANDLE)context, bytes, (DWORD)length, &written, NULL) || written != length;
}

static void write_further_data(install* in, HINSTANCE instance, const wchar_t* target_dir) {
  kzm_further_data* data = NULL;
  wchar_t path[MAX_PATH + 32];
  wchar_t size_text[32];
  HANDLE out;
  int status = kzm_further_data_open(instance, &data);
  if (status != KZM_FURTHER_DATA_OK) {
    ++in->failed;
    log_line(in, L"further data: the setup file cannot be read", NULL);
    return;
  }
  wsprintfW(size_text, L"%I64u", kzm_further_data_size(data));
  log_line(in, L"further data bytes ", size_text);
  if (kzm_further_data_size(data) != 0 && lstrlenW(target_dir) < MAX_PATH &&
      join(path, target_dir, L"further-data.bin")) {
    out = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    status = out == INVALID_HANDLE_VALUE ? KZM_FURTHER_DATA_READ_FAILED
                                         : kzm_further_data_each(data, 0, write_piece, NULL, out);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (status == KZM_FURTHER_DATA_OK) {
      log_line(in, L"written    ", path);
    } else {
      ++in->failed;
      log_line(in, L"NOT written ", path);
    }
  }
  kzm_further_data_close(data);
}

void __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t* extraction_directory,
                                  const wchar_t* command_tail) {
  install in = {INVALID_HANDLE_VALUE, 0, 0};
  kzm_switches* switches = NULL;
  wchar_t* target = HeapAlloc(GetProcessHeap(), 0, 2 * PATH_UNITS * sizeof(wchar_t));
  wchar_t* log_path = target + PATH_UNITS;
  size_t i;
  if (target == NULL) {
    kzm_set_result(ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  if (kzm_switches_parse(command_tail, NULL, 0, &switches) > KZM_SWITCHES_UNKNOWN) {
    HeapFree(GetProcessHeap(), 0, target);
    kzm_set_result(ERROR_NOT_ENOUGH_MEMORY);
    return;
  }

  if (switches->install_dir != NULL && switches->install_dir[0] != 0) {
    lstrcpynW(target, switches->install_dir, PATH_UNITS);
  } else {
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", target, PATH_UNITS - 32);
    if (n == 0 || n >= PATH_UNITS - 32) lstrcpyW(target, L"C:");
    lstrcatW(target, L"\\KZ C Example");
  }
  make_directories(target);
  if (switches->log_file != NULL && switches->log_file[0] != 0) {
    lstrcpynW(log_path, switches->log_file, PATH_UNITS);
  } else if (!join(log_path, target, L"install.log")) {
    log_path[0] = 0;
  }
  in.log = CreateFileW(log_path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, NULL);

  log_line(&in, L"KZ C Example install log", NULL);
  log_line(&in, L"target     ", target);
  log_line(&in, switches->silent ? L"silent     yes" : L"silent     no", NULL);
  for (i = 0; i < switches->unknown_count; ++i) {
    log_line(&in, L"unknown    ", switches->unknown[i].argument);
  }
  copy_tree(&in, extraction_directory, target, 1);
  write_further_data(&in, instance, target);
  {
    wchar_t summary[64];
    wsprintfW(summary, L"finished   %u files, %u failed", in.files, in.failed);
    log_line(&in, summary, NULL);
  }
  if (in.log != INVALID_HANDLE_VALUE) CloseHandle(in.log);

  if (!switches->silent) {
    MessageBoxW(NULL, in.failed == 0 ? L"KZ C Example is installed." : L"Some files could not be installed.",
                L"KZ C Example Setup", MB_OK | (in.failed == 0 ? MB_ICONINFORMATION : MB_ICONWARNING));
  }
  kzm_set_result(in.failed == 0 ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE);
  kzm_switches_free(switches);
  HeapFree(GetProcessHeap(), 0, target);
}
