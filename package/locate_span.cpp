#include "package/locate_span.h"

#include <zlib.h>

namespace package {

namespace {

// True when the four bytes at offset lie inside the file and are the magic.
bool MagicAt(ByteSpan file, std::uint32_t offset) {
  if (!file.Contains(offset, kMagicSize)) return false;
  const std::uint8_t* p = file.data + offset;
  for (std::uint32_t i = 0; i < kMagicSize; ++i) {
    if (p[i] != kPackageMagic[i]) return false;
  }
  return true;
}

}  // namespace

bool FindPackageOffset(ByteSpan file, std::uint32_t* offset_out) {
  std::uint64_t image_end = 0;
  std::uint32_t stamp = 0;
  if (ReadImageEnd(file, &image_end, &stamp) != ImageEndStatus::kOk) return false;

  // A file that ends at (or before) the image end offset carries no package,
  // and then TimeDateStamp is not consulted either.
  if (image_end >= file.size_bytes) return false;
  if (MagicAt(file, static_cast<std::uint32_t>(image_end))) {
    *offset_out = static_cast<std::uint32_t>(image_end);
    return true;
  }

  if (!MagicAt(file, stamp)) return false;
  *offset_out = stamp;
  return true;
}

bool ReadPackageHeader(ByteSpan file, std::uint32_t header_offset, PackageHeader* header_out) {
  if (!file.Contains(header_offset, kPackageHeaderSize)) return false;
  PackageHeader h;
  std::uint32_t entry_count = 0;
  ReadU32(file, header_offset + kEntryCountOffset, &entry_count);
  ReadU32(file, header_offset + kBodyLengthOffset, &h.body_length);
  ReadU32(file, header_offset + kBodyCrc32Offset, &h.body_crc32);
  h.entry_count = static_cast<std::int32_t>(entry_count);
  // The header lies inside, so this neither wraps nor passes the span's end.
  h.body_offset = header_offset + kPackageHeaderSize;
  const std::uint32_t after_header = file.size_bytes - h.body_offset;
  h.body_bytes_present = h.body_length < after_header ? h.body_length : after_header;
  *header_out = h;
  return true;
}

bool VerifyPackageAt(ByteSpan file, std::uint32_t header_offset, std::uint32_t* body_length_out) {
  *body_length_out = 0;
  PackageHeader h;
  if (!ReadPackageHeader(file, header_offset, &h)) return false;
  // EntryCount matters only for its sign; the record walk is bounded by
  // BodyLength alone.
  if (h.entry_count <= 0 || !h.BodyInside()) return false;
  const uLong crc = ::crc32(0L, file.data + h.body_offset, static_cast<uInt>(h.body_length));
  if (static_cast<std::uint32_t>(crc) != h.body_crc32) return false;
  *body_length_out = h.body_length;
  return true;
}

}  // namespace package
