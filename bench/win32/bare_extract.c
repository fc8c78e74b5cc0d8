/* A bare Win32 loop doing a setup launcher's data path, as a reference for
 * runs under wine: what the extraction itself costs there, without any
 * launcher around it.
 *
 *   bare_extract.exe [/heap] INPUT [OUTDIR]
 *
 * INPUT holds the CRC-32 of a package body (4 bytes, little-endian) and the
 * body. The program maps INPUT read-only, checks the body's CRC-32, walks its
 * records, stages each entry in heap memory up to 1 MiB and above that in a
 * delete-on-close scratch file in the temporary directory (sized, mapped
 * read-write), decodes it with one zlib inflate call, checks its CRC-32,
 * writes it with one WriteFile into a new directory in the temporary
 * directory, and at the end deletes what it wrote, files before
 * directories. With OUTDIR it writes there instead and keeps the files (for
 * checking the output). /heap stages every entry in heap memory, whatever
 * its size: what the scratch file costs. Exit code 0 on success, 1 on any
 * failure.
 *
 * Build (bench/run_bench.py does): i686-w64-mingw32-gcc -O2 -municode -static
 *   -o bare_extract.exe bare_extract.c -lz
 */
#include <windows.h>
#include <zlib.h>

static unsigned long g_threshold = 1048576u;
#define MAX_ITEMS 256

static wchar_t g_files[MAX_ITEMS][MAX_PATH];
static int g_file_count;
static wchar_t g_dirs[MAX_ITEMS][MAX_PATH];
static int g_dir_count;

static unsigned long Le32(const unsigned char *p) {
  return (unsigned long)p[0] | ((unsigned long)p[1] << 8) | ((unsigned long)p[2] << 16) |
         ((unsigned long)p[3] << 24);
}

static int Inflate(const unsigned char *in, unsigned long in_size, unsigned char *out,
                   unsigned long out_size) {
  z_stream zs;
  int rc, ok;
  ZeroMemory(&zs, sizeof zs);
  if (inflateInit2(&zs, -15) != Z_OK) return 0;
  zs.next_in = (Bytef *)in;
  zs.avail_in = in_size;
  zs.next_out = out;
  zs.avail_out = out_size;
  rc = inflate(&zs, Z_NO_FLUSH);
  ok = (rc == Z_OK || rc == Z_STREAM_END) && zs.total_out == out_size;
  inflateEnd(&zs);
  return ok;
}

/* Creates every missing directory on the way to path's last separator. */
static int MakeParents(const wchar_t *path) {
  wchar_t part[MAX_PATH];
  int i;
  for (i = 0; path[i] != 0 && i < MAX_PATH - 1; ++i) {
    part[i] = path[i];
    if (path[i] == L'\\' && i > 2) {
      part[i] = 0;
      if (CreateDirectoryW(part, NULL)) {
        if (g_dir_count < MAX_ITEMS) lstrcpyW(g_dirs[g_dir_count++], part);
      } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
        return 0;
      }
      part[i] = L'\\';
    }
  }
  return 1;
}

static int WriteWhole(const wchar_t *path, const void *data, DWORD size) {
  DWORD written = 0;
  HANDLE f;
  if (!MakeParents(path)) return 0;
  f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (f == INVALID_HANDLE_VALUE) return 0;
  if (size != 0 && !WriteFile(f, data, size, &written, NULL)) written = 0;
  CloseHandle(f);
  if (g_file_count < MAX_ITEMS) lstrcpyW(g_files[g_file_count++], path);
  return written == size;
}

static int Extract(const unsigned char *body, unsigned long length, const wchar_t *dir,
                   const wchar_t *temp) {
  unsigned long at = 0;
  unsigned int scratch_no = 0;
  while (length - at > 30) {
    const unsigned char *h = body + at;
    unsigned long crc, csize, usize, name_len, extra_len, k;
    unsigned long long record;
    const unsigned char *data;
    wchar_t path[MAX_PATH];
    unsigned char *stage;
    HANDLE scratch = INVALID_HANDLE_VALUE, mapping = NULL;
    int ok, n;
    if (Le32(h) != 0x15145C61UL && Le32(h) != 0x04034B50UL) break;
    crc = Le32(h + 14);
    csize = Le32(h + 18);
    usize = Le32(h + 22);
    name_len = h[26] | (h[27] << 8);
    extra_len = h[28] | (h[29] << 8);
    record = 30ull + name_len + extra_len + csize;
    if (record > length - at) break;
    data = h + 30 + name_len + extra_len;

    n = lstrlenW(dir);
    lstrcpyW(path, dir);
    path[n++] = L'\\';
    k = (unsigned long)MultiByteToWideChar(CP_UTF8, 0, (const char *)(h + 30), (int)name_len,
                                           path + n, MAX_PATH - n - 1);
    path[n + k] = 0;
    for (; path[n] != 0; ++n)
      if (path[n] == L'/') path[n] = L'\\';

    if (usize > g_threshold) {
      wchar_t scratch_path[MAX_PATH];
      wsprintfW(scratch_path, L"%sbare-scratch-%u-%u.tmp", temp, GetCurrentProcessId(), scratch_no++);
      scratch = CreateFileW(scratch_path, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
      if (scratch == INVALID_HANDLE_VALUE) return 0;
      SetFilePointer(scratch, (LONG)usize, NULL, FILE_BEGIN);
      SetEndOfFile(scratch);
      mapping = CreateFileMappingW(scratch, NULL, PAGE_READWRITE, 0, 0, NULL);
      stage = mapping ? (unsigned char *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : NULL;
    } else {
      stage = (unsigned char *)HeapAlloc(GetProcessHeap(), 0, usize ? usize : 1);
    }
    if (stage == NULL) return 0;
    if (csize == usize) {
      CopyMemory(stage, data, usize);
      ok = 1;
    } else {
      ok = Inflate(data, csize, stage, usize) && crc32(0, stage, usize) == crc;
    }
    if (ok) ok = WriteWhole(path, stage, usize);
    if (usize > g_threshold) {
      UnmapViewOfFile(stage);
      CloseHandle(mapping);
      CloseHandle(scratch);
    } else {
      HeapFree(GetProcessHeap(), 0, stage);
    }
    if (!ok) return 0;
    at += (unsigned long)record;
  }
  return 1;
}

int wmain(int argc, wchar_t **argv) {
  wchar_t temp[MAX_PATH], dir[MAX_PATH];
  HANDLE file, mapping;
  const unsigned char *view;
  DWORD size;
  int ok, i, keep;
  if (argc > 1 && lstrcmpiW(argv[1], L"/heap") == 0) {
    g_threshold = 0xFFFFFFFFu;
    --argc;
    ++argv;
  }
  if (argc < 2) return 1;
  keep = argc > 2;
  if (GetTempPathW(MAX_PATH, temp) == 0) return 1;
  if (keep) {
    lstrcpyW(dir, argv[2]);
  } else {
    wsprintfW(dir, L"%sbare%x", temp, GetTickCount());
  }
  file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  size = GetFileSize(file, NULL);
  mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
  view = mapping ? (const unsigned char *)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : NULL;
  if (mapping) CloseHandle(mapping);
  CloseHandle(file);
  if (view == NULL || size < 4) return 1;
  ok = crc32(0, view + 4, size - 4) == Le32(view);
  if (ok) {
    if (!CreateDirectoryW(dir, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return 1;
    ok = Extract(view + 4, size - 4, dir, temp);
  }
  UnmapViewOfFile(view);
  if (!keep) {
    for (i = 0; i < g_file_count; ++i) DeleteFileW(g_files[i]);
    for (i = g_dir_count - 1; i >= 0; --i) RemoveDirectoryW(g_dirs[i]);
    RemoveDirectoryW(dir);
  }
  return ok ? 0 : 1;
}
