/* The installer DLL that both installers under comparison call: our setup
 * file loads it as its installer module, the NSIS installer through
 * CallInstDLL. Either way it receives the directory the installer extracted
 * into and, when the environment variable KZ_BENCH_REPORT names a file,
 * writes there one line per file found below that directory:
 * "<size> <crc32 or -> <relative path>". The CRC-32 is computed only when
 * KZ_BENCH_REPORT_CRC is set, so that timed runs read no file contents.
 * The bench script checks the report against the payload to prove that the
 * installer really extracted it.
 *
 * Build (bench/run_bench.py does): i686-w64-mingw32-gcc -O2 -shared -s
 *   -Wl,--no-insert-timestamp -Wl,--disable-auto-image-base -o KZInstaller.dll bench_module.c
 */
#include <windows.h>

#define REPORT_MAX (1 << 16)

static char g_report[REPORT_MAX];
static int g_report_len;
static unsigned long g_crc_table[256];
static int g_with_crc;

static void Append(const char *text) {
  while (*text != '\0' && g_report_len < REPORT_MAX - 1) g_report[g_report_len++] = *text++;
}

static void AppendUnsigned(unsigned long long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && g_report_len < REPORT_MAX - 1) g_report[g_report_len++] = digits[--n];
}

static void AppendHex(unsigned long v) {
  static const char hex[] = "0123456789abcdef";
  int shift;
  for (shift = 28; shift >= 0; shift -= 4) {
    char c[2] = {hex[(v >> shift) & 15], 0};
    Append(c);
  }
}

static void AppendWide(const wchar_t *text) {
  char utf8[1024];
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
  if (n > 0) Append(utf8);
}

static void BuildCrcTable(void) {
  unsigned long i, k, c;
  for (i = 0; i < 256; ++i) {
    c = i;
    for (k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320UL ^ (c >> 1) : c >> 1;
    g_crc_table[i] = c;
  }
}

static int FileCrc(const wchar_t *path, unsigned long *crc_out) {
  static unsigned char buf[1 << 16];
  unsigned long crc = 0xFFFFFFFFUL;
  DWORD got, i;
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, NULL);
  if (f == INVALID_HANDLE_VALUE) return 0;
  while (ReadFile(f, buf, sizeof buf, &got, NULL) && got != 0)
    for (i = 0; i < got; ++i) crc = g_crc_table[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
  CloseHandle(f);
  *crc_out = crc ^ 0xFFFFFFFFUL;
  return 1;
}

/* Lists dir (absolute) recursively; rel is the path below the top, "" at
 * the top. */
static void ListTree(const wchar_t *dir, const wchar_t *rel) {
  wchar_t pattern[MAX_PATH], path[MAX_PATH], sub_rel[MAX_PATH];
  WIN32_FIND_DATAW fd;
  HANDLE h;
  if (lstrlenW(dir) + 3 >= MAX_PATH) return;
  lstrcpyW(pattern, dir);
  lstrcatW(pattern, L"\\*");
  h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (lstrcmpW(fd.cFileName, L".") == 0 || lstrcmpW(fd.cFileName, L"..") == 0) continue;
    if (lstrlenW(dir) + lstrlenW(fd.cFileName) + 2 >= MAX_PATH ||
        lstrlenW(rel) + lstrlenW(fd.cFileName) + 2 >= MAX_PATH)
      continue;
    lstrcpyW(path, dir);
    lstrcatW(path, L"\\");
    lstrcatW(path, fd.cFileName);
    lstrcpyW(sub_rel, rel);
    if (rel[0] != 0) lstrcatW(sub_rel, L"/");
    lstrcatW(sub_rel, fd.cFileName);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      ListTree(path, sub_rel);
    } else {
      unsigned long crc = 0;
      AppendUnsigned(((unsigned long long)fd.nFileSizeHigh << 32) | fd.nFileSizeLow);
      Append(" ");
      if (g_with_crc && FileCrc(path, &crc)) AppendHex(crc); else Append("-");
      Append(" ");
      AppendWide(sub_rel);
      Append("\n");
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

static void Report(const wchar_t *dir) {
  wchar_t target[MAX_PATH];
  HANDLE f;
  DWORD written;
  if (GetEnvironmentVariableW(L"KZ_BENCH_REPORT", target, MAX_PATH) == 0) return;
  g_with_crc = GetEnvironmentVariableW(L"KZ_BENCH_REPORT_CRC", NULL, 0) != 0;
  if (g_with_crc) BuildCrcTable();
  g_report_len = 0;
  Append("dir ");
  AppendWide(dir);
  Append("\n");
  ListTree(dir, L"");
  f = CreateFileW(target, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return;
  WriteFile(f, g_report, (DWORD)g_report_len, &written, NULL);
  CloseHandle(f);
}

/* Our setup file's installer module export. */
__declspec(dllexport) int __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t *dir,
                                                       const wchar_t *tail) {
  (void)instance;
  (void)tail;
  Report(dir);
  return 0;
}

/* The NSIS plugin calling convention (Unicode build): the installer pushes
 * the directory before CallInstDLL; pop it from the stack. */
typedef struct nsis_stack {
  struct nsis_stack *next;
  wchar_t text[1];
} nsis_stack;

__declspec(dllexport) void __cdecl nsis_report(HWND parent, int string_size, wchar_t *variables,
                                               nsis_stack **stacktop, void *extra) {
  nsis_stack *top;
  (void)parent;
  (void)string_size;
  (void)variables;
  (void)extra;
  if (stacktop == NULL || *stacktop == NULL) return;
  top = *stacktop;
  *stacktop = top->next;
  Report(top->text);
  GlobalFree((HGLOBAL)top);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
