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

ImageEndStatus ReadImageEnd(ByteSpan file, std::uint64_t* image_end_out,
                            std::uint32_t* time_date_stamp_out) {
  std::uint32_t lfanew = 0;
  std::uint16_t section_count = 0;
  if (!ReadU32(file, kLfanewOffset, &lfanew)) return ImageEndStatus::kHeadersOutside;
  // e_lfanew may hold anything: the sums below are formed in 64 bits so that
  // a value near 4 GiB cannot wrap around to an offset inside the file.
  const std::uint64_t pe = lfanew;
  if (pe + kNumberOfSectionsOffset > file.size_bytes) return ImageEndStatus::kHeadersOutside;
  if (!ReadU16(file, static_cast<std::uint32_t>(pe + kNumberOfSectionsOffset), &section_count)) {
    return ImageEndStatus::kHeadersOutside;
  }
  if (section_count == 0) return ImageEndStatus::kNoSections;

  const std::uint64_t last_header =
      pe + kSectionTableOffset + std::uint64_t{kSectionHeaderSize} * (section_count - 1u);
  if (last_header + kSectionHeaderSize > file.size_bytes) {
    return ImageEndStatus::kSectionTableOutside;
  }
  std::uint32_t raw_size = 0;
  std::uint32_t raw_pointer = 0;
  std::uint32_t stamp = 0;
  const auto header = static_cast<std::uint32_t>(last_header);
  // TimeDateStamp lies before the section table, so inside the file too.
  if (!ReadU32(file, header + kSizeOfRawDataOffset, &raw_size) ||
      !ReadU32(file, header + kPointerToRawDataOffset, &raw_pointer) ||
      !ReadU32(file, static_cast<std::uint32_t>(pe + kTimeDateStampOffset), &stamp)) {
    return ImageEndStatus::kSectionTableOutside;
  }
  // The 32-bit sum: a sum past 4 GiB wraps, as the format's offsets do.
  *image_end_out = static_cast<std::uint32_t>(raw_pointer + raw_size);
  *time_date_stamp_out = stamp;
  return ImageEndStatus::kOk;
}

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
