// The further data, read from the setup file through its handle: the
// package and the certificate table found by package/locate_span.h from the
// file's first bytes and a few positioned reads, the data itself read in
// pieces into the caller's buffer or one buffer of the library's.
#include <windows.h>

#include <stdint.h>

#include "kzmodule/further_data.h"
#include "package/format.h"
#include "package/locate_span.h"

struct kzm_further_data {
  HANDLE file;
  unsigned long long offset;  // in the setup file
  unsigned long long size_bytes;
};

namespace {

// The PE headers that the package is found by lie in a setup file's first
// pages: Windows loaded the file as an image, and its headers are mapped
// from there.
constexpr DWORD kHeadBytes = 65536;
constexpr size_t kDefaultChunkBytes = 65536;

void* Allocate(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }
void Release(void* block) { HeapFree(GetProcessHeap(), 0, block); }

// length bytes at offset, all of them, or false.
bool ReadAt(HANDLE file, unsigned long long offset, void* out, size_t length) {
  auto* at = static_cast<unsigned char*>(out);
  while (length != 0) {
    const DWORD piece = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    OVERLAPPED position = {};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(file, at, piece, &got, &position) || got != piece) return false;
    at += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

bool ReadForLocate(void* context, uint32_t offset, uint8_t* out, uint32_t length) {
  return ReadAt(static_cast<HANDLE>(context), offset, out, length);
}

int Locate(HANDLE file, kzm_further_data* data) {
  LARGE_INTEGER size = {};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
    return KZM_FURTHER_DATA_CANNOT_OPEN;
  }
  // The launcher finds no package in a file of this size.
  if (size.QuadPart <= 0 || static_cast<unsigned long long>(size.QuadPart) > package::kMaxSetupFileBytes) {
    return KZM_FURTHER_DATA_NO_PACKAGE;
  }
  const auto file_bytes = static_cast<uint32_t>(size.QuadPart);
  const DWORD head_bytes = file_bytes < kHeadBytes ? file_bytes : kHeadBytes;
  auto* head = static_cast<uint8_t*>(Allocate(head_bytes));
  if (head == nullptr) return KZM_FURTHER_DATA_NO_MEMORY;
  int result = KZM_FURTHER_DATA_READ_FAILED;
  if (ReadAt(file, 0, head, head_bytes)) {
    package::FileInPieces pieces;
    pieces.head = package::ByteSpan{head, head_bytes};
    pieces.file_size_bytes = file_bytes;
    pieces.read = &ReadForLocate;
    pieces.context = file;
    package::FurtherData extent;
    switch (package::LocateFurtherData(pieces, &extent)) {
      case package::FurtherDataStatus::kOk:
        data->offset = extent.offset;
        data->size_bytes = extent.size_bytes;
        result = KZM_FURTHER_DATA_OK;
        break;
      case package::FurtherDataStatus::kNoPackage:
      case package::FurtherDataStatus::kCutOff:
        result = KZM_FURTHER_DATA_NO_PACKAGE;
        break;
      case package::FurtherDataStatus::kReadFailed:
        break;
    }
  }
  Release(head);
  return result;
}

}  // namespace

extern "C" int kzm_further_data_open_file(const wchar_t* path, kzm_further_data** out) {
  if (out == nullptr) return KZM_FURTHER_DATA_INVALID;
  *out = nullptr;
  if (path == nullptr) return KZM_FURTHER_DATA_INVALID;
  // Others may read the file, rename it or mark it for deletion while it is
  // read, but not write to it.
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return KZM_FURTHER_DATA_CANNOT_OPEN;
  auto* data = static_cast<kzm_further_data*>(Allocate(sizeof(kzm_further_data)));
  if (data == nullptr) {
    CloseHandle(file);
    return KZM_FURTHER_DATA_NO_MEMORY;
  }
  data->file = file;
  data->offset = 0;
  data->size_bytes = 0;
  const int result = Locate(file, data);
  if (result != KZM_FURTHER_DATA_OK) {
    const DWORD error = GetLastError();
    kzm_further_data_close(data);
    SetLastError(error);
    return result;
  }
  *out = data;
  return KZM_FURTHER_DATA_OK;
}

extern "C" int kzm_further_data_open(HINSTANCE instance, kzm_further_data** out) {
  if (out == nullptr) return KZM_FURTHER_DATA_INVALID;
  *out = nullptr;
  // The longest path the system gives, grown to until the name fits.
  for (DWORD units = MAX_PATH; units <= 32768; units *= 2) {
    auto* path = static_cast<wchar_t*>(Allocate(units * sizeof(wchar_t)));
    if (path == nullptr) return KZM_FURTHER_DATA_NO_MEMORY;
    const DWORD length = GetModuleFileNameW(instance, path, units);
    if (length == 0) {
      Release(path);
      return KZM_FURTHER_DATA_CANNOT_OPEN;
    }
    if (length < units) {
      const int result = kzm_further_data_open_file(path, out);
      const DWORD error = GetLastError();
      Release(path);
      SetLastError(error);
      return result;
    }
    Release(path);
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return KZM_FURTHER_DATA_CANNOT_OPEN;
}

extern "C" unsigned long long kzm_further_data_size(const kzm_further_data* data) {
  return data != nullptr ? data->size_bytes : 0;
}

extern "C" int kzm_further_data_read(kzm_further_data* data, unsigned long long offset,
                                     void* buffer, size_t length, size_t* read_out) {
  if (read_out != nullptr) *read_out = 0;
  if (data == nullptr || (buffer == nullptr && length != 0) || offset > data->size_bytes) {
    return KZM_FURTHER_DATA_INVALID;
  }
  const unsigned long long left = data->size_bytes - offset;
  const size_t count = left < length ? static_cast<size_t>(left) : length;
  if (!ReadAt(data->file, data->offset + offset, buffer, count)) return KZM_FURTHER_DATA_READ_FAILED;
  if (read_out != nullptr) *read_out = count;
  return KZM_FURTHER_DATA_OK;
}

extern "C" int kzm_further_data_each(kzm_further_data* data, size_t chunk_bytes,
                                     kzm_further_data_chunk chunk,
                                     kzm_further_data_progress progress, void* context) {
  if (data == nullptr || chunk == nullptr) return KZM_FURTHER_DATA_INVALID;
  if (chunk_bytes == 0) chunk_bytes = kDefaultChunkBytes;
  const unsigned long long total = data->size_bytes;
  const size_t buffer_bytes = total < chunk_bytes ? static_cast<size_t>(total) : chunk_bytes;
  void* buffer = Allocate(buffer_bytes != 0 ? buffer_bytes : 1);
  if (buffer == nullptr) return KZM_FURTHER_DATA_NO_MEMORY;
  int result = KZM_FURTHER_DATA_OK;
  for (unsigned long long done = 0; done < total;) {
    const unsigned long long left = total - done;
    const size_t count = left < buffer_bytes ? static_cast<size_t>(left) : buffer_bytes;
    if (!ReadAt(data->file, data->offset + done, buffer, count)) {
      result = KZM_FURTHER_DATA_READ_FAILED;
      break;
    }
    done += count;
    if (chunk(context, buffer, count) != 0 ||
        (progress != nullptr && progress(context, done, total) != 0)) {
      result = KZM_FURTHER_DATA_CANCELLED;
      break;
    }
  }
  Release(buffer);
  return result;
}

extern "C" void kzm_further_data_close(kzm_further_data* data) {
  if (data == nullptr) return;
  CloseHandle(data->file);
  Release(data);
}
