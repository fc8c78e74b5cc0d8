// further_data_module.dll: an installer module that reads the setup file's
// further data through kzmodule and writes down what it read, for the tests
// to compare with the file they gave to `kzsetup pack --further-data`. The
// report goes to the file named by KZ_FURTHER_REPORT, as JSON:
//   open_status            kzm_further_data_open's result
//   size                   kzm_further_data_size
//   read_crc32, read_bytes the data read with kzm_further_data_read into a
//                          buffer of an odd size, until it gives 0 bytes
//   each_status, each_crc32, each_bytes, each_chunks, each_largest_chunk,
//   progress_ok            the data read with kzm_further_data_each in
//                          pieces of 64 KiB; progress_ok: each progress call
//                          gave the bytes handed out so far and the size
//   cancel_status, cancel_chunks  kzm_further_data_each stopped by its chunk
//                          callback at the second piece
//   at_end_status, at_end_bytes, past_end_status  reads at the size and one
//                          byte past it
//   peak_working_set_start, peak_working_set_end  PeakWorkingSetSize when
//                          the module is called and after the reads
// With KZ_FURTHER_COPY set, it also writes the bytes it read with
// kzm_further_data_each to that file.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kzmodule/further_data.h"
#include "tests/support/crc.h"

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

unsigned long long PeakWorkingSet() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

struct EachState {
  std::uint32_t crc = 0;
  unsigned long long bytes = 0;
  unsigned long long chunks = 0;
  unsigned long long largest = 0;
  bool progress_ok = true;
  unsigned long long stop_at_chunk = 0;  // 0: never
  HANDLE copy = INVALID_HANDLE_VALUE;
};

int OnChunk(void* context, const void* bytes, size_t length) {
  auto& s = *static_cast<EachState*>(context);
  s.crc = testing_setup::Crc32Continue(s.crc, bytes, length);
  s.bytes += length;
  ++s.chunks;
  if (length > s.largest) s.largest = length;
  if (s.copy != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(s.copy, bytes, static_cast<DWORD>(length), &written, nullptr);
  }
  return s.stop_at_chunk != 0 && s.chunks == s.stop_at_chunk;
}

int OnProgress(void* context, unsigned long long done, unsigned long long total) {
  auto& s = *static_cast<EachState*>(context);
  if (done != s.bytes || total < done) s.progress_ok = false;
  return 0;
}

}  // namespace

extern "C" __declspec(dllexport) void __cdecl InstallerModuleEntry(HINSTANCE instance, const wchar_t*,
                                                                   const wchar_t*) {
  const unsigned long long peak_start = PeakWorkingSet();
  std::string json = "{";
  auto put = [&json](const char* key, unsigned long long value) {
    if (json.size() > 1) json += ", ";
    json += "\"" + std::string(key) + "\": " + std::to_string(value);
  };
  auto put_bool = [&json](const char* key, bool value) {
    if (json.size() > 1) json += ", ";
    json += "\"" + std::string(key) + "\": " + (value ? "true" : "false");
  };

  kzm_further_data* data = nullptr;
  const int open_status = kzm_further_data_open(instance, &data);
  put("open_status", static_cast<unsigned long long>(open_status));
  if (open_status == KZM_FURTHER_DATA_OK) {
    const unsigned long long size = kzm_further_data_size(data);
    put("size", size);

    // Into a buffer of an odd size, until a read gives nothing.
    std::vector<unsigned char> buffer(100003);
    std::uint32_t read_crc = 0;
    unsigned long long offset = 0;
    int read_status = KZM_FURTHER_DATA_OK;
    for (;;) {
      size_t got = 0;
      read_status = kzm_further_data_read(data, offset, buffer.data(), buffer.size(), &got);
      if (read_status != KZM_FURTHER_DATA_OK || got == 0) break;
      read_crc = testing_setup::Crc32Continue(read_crc, buffer.data(), got);
      offset += got;
    }
    put("read_status", static_cast<unsigned long long>(read_status));
    put("read_crc32", read_crc);
    put("read_bytes", offset);

    EachState each;
    const std::wstring copy = Env(L"KZ_FURTHER_COPY");
    if (!copy.empty()) {
      each.copy = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    put("each_status",
        static_cast<unsigned long long>(kzm_further_data_each(data, 65536, &OnChunk, &OnProgress, &each)));
    if (each.copy != INVALID_HANDLE_VALUE) CloseHandle(each.copy);
    put("each_crc32", each.crc);
    put("each_bytes", each.bytes);
    put("each_chunks", each.chunks);
    put("each_largest_chunk", each.largest);
    put_bool("progress_ok", each.progress_ok);

    EachState cancel;
    cancel.stop_at_chunk = 2;
    put("cancel_status",
        static_cast<unsigned long long>(kzm_further_data_each(data, 65536, &OnChunk, nullptr, &cancel)));
    put("cancel_chunks", cancel.chunks);

    size_t at_end = 12345;
    put("at_end_status", static_cast<unsigned long long>(
                             kzm_further_data_read(data, size, buffer.data(), buffer.size(), &at_end)));
    put("at_end_bytes", at_end);
    put("past_end_status", static_cast<unsigned long long>(
                               kzm_further_data_read(data, size + 1, buffer.data(), buffer.size(), nullptr)));
    kzm_further_data_close(data);
  }
  put("peak_working_set_start", peak_start);
  put("peak_working_set_end", PeakWorkingSet());
  json += "}\n";

  const std::wstring report = Env(L"KZ_FURTHER_REPORT");
  HANDLE file = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, json.data(), static_cast<DWORD>(json.size()), &written, nullptr);
    CloseHandle(file);
  }
}
