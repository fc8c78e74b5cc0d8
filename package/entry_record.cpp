#include "package/entry_record.h"

namespace package {

RecordStatus ReadEntryRecord(ByteSpan remaining, EntryRecord* record) {
  std::uint32_t signature = 0;
  if (!ReadU32(remaining, kSignatureOffset, &signature)) return RecordStatus::kTooLong;
  if (signature != kEntrySignature && signature != kZipLocalSignature) {
    return RecordStatus::kBadSignature;
  }
  EntryRecord r;
  std::uint16_t extra_length = 0;
  if (!ReadU32(remaining, kCrc32Offset, &r.crc32) ||
      !ReadU32(remaining, kCompressedSizeOffset, &r.compressed_size) ||
      !ReadU32(remaining, kUncompressedSizeOffset, &r.uncompressed_size) ||
      !ReadU16(remaining, kNameLengthOffset, &r.name_length) ||
      !ReadU16(remaining, kExtraLengthOffset, &extra_length)) {
    return RecordStatus::kTooLong;
  }
  // At most 30 + 2 * 65535 + 2^32 - 1: no wrap-around in 64 bits.
  const std::uint64_t header_and_name = kEntryHeaderSize + std::uint64_t{r.name_length};
  const std::uint64_t data_offset = header_and_name + extra_length;
  const std::uint64_t size = data_offset + r.compressed_size;
  if (size > remaining.size_bytes) return RecordStatus::kTooLong;
  r.name = remaining.data + kEntryHeaderSize;
  r.data = remaining.data + data_offset;
  r.record_size = static_cast<std::uint32_t>(size);
  *record = r;
  return RecordStatus::kOk;
}

}  // namespace package
