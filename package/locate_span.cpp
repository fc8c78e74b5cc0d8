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

bool VerifyPackageAt(ByteSpan file, std::uint32_t header_offset, std::uint32_t* body_length_out) {
  *body_length_out = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t body_length = 0;
  std::uint32_t body_crc = 0;
  if (!file.Contains(header_offset, kPackageHeaderSize)) return false;
  ReadU32(file, header_offset + kEntryCountOffset, &entry_count);
  ReadU32(file, header_offset + kBodyLengthOffset, &body_length);
  ReadU32(file, header_offset + kBodyCrc32Offset, &body_crc);

  // EntryCount matters only for its sign; the record walk is bounded by
  // BodyLength alone.
  if (static_cast<std::int32_t>(entry_count) <= 0) return false;

  const std::uint32_t body_offset = header_offset + kPackageHeaderSize;
  if (!file.Contains(body_offset, body_length)) return false;
  const uLong crc = ::crc32(0L, file.data + body_offset, static_cast<uInt>(body_length));
  if (static_cast<std::uint32_t>(crc) != body_crc) return false;
  *body_length_out = body_length;
  return true;
}

}  // namespace package
