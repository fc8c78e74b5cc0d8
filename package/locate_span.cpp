#include "package/locate_span.h"

namespace package {

namespace {

// True when the four bytes at offset lie inside the file and are the magic.
bool MagicAt(const FileInPieces& file, std::uint32_t offset) {
  if (offset > file.file_size_bytes || file.file_size_bytes - offset < kMagicSize) return false;
  std::uint8_t bytes[kMagicSize] = {};
  if (!file.read(file.context, offset, bytes, kMagicSize)) return false;
  for (std::uint32_t i = 0; i < kMagicSize; ++i) {
    if (bytes[i] != kPackageMagic[i]) return false;
  }
  return true;
}

bool ReadFromSpan(void* context, std::uint32_t offset, std::uint8_t* out, std::uint32_t length) {
  const ByteSpan& span = *static_cast<const ByteSpan*>(context);
  if (!span.Contains(offset, length)) return false;
  for (std::uint32_t i = 0; i < length; ++i) out[i] = span.data[offset + i];
  return true;
}

}  // namespace

bool FindPackageOffset(const FileInPieces& file, std::uint32_t* offset_out) {
  std::uint64_t image_end = 0;
  std::uint32_t stamp = 0;
  if (ReadImageEnd(file.head, &image_end, &stamp) != ImageEndStatus::kOk) return false;

  // A file that ends at (or before) the image end offset carries no package,
  // and then TimeDateStamp is not consulted either.
  if (image_end >= file.file_size_bytes) return false;
  if (MagicAt(file, static_cast<std::uint32_t>(image_end))) {
    *offset_out = static_cast<std::uint32_t>(image_end);
    return true;
  }

  if (!MagicAt(file, stamp)) return false;
  *offset_out = stamp;
  return true;
}

bool FindPackageOffset(ByteSpan file, std::uint32_t* offset_out) {
  FileInPieces pieces;
  pieces.head = file;
  pieces.file_size_bytes = file.size_bytes;
  pieces.read = &ReadFromSpan;
  pieces.context = &file;
  return FindPackageOffset(pieces, offset_out);
}

bool PackageAccepted(const PackageHeader& h, std::uint32_t computed_body_crc32) {
  // EntryCount matters only for its sign; the record walk is bounded by
  // BodyLength alone.
  return h.entry_count > 0 && h.BodyInside() && computed_body_crc32 == h.body_crc32;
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

FurtherData FurtherDataExtent(std::uint64_t body_end, std::uint64_t file_size_bytes,
                              const CertificateTable* table) {
  std::uint64_t end = file_size_bytes;
  if (table != nullptr && table->present() && table->offset >= body_end &&
      table->offset <= file_size_bytes) {
    end = table->offset;
  }
  FurtherData extent;
  extent.offset = body_end;
  extent.size_bytes = end > body_end ? end - body_end : 0;
  return extent;
}

FurtherDataStatus LocateFurtherData(const FileInPieces& file, FurtherData* out) {
  std::uint32_t package = 0;
  if (!FindPackageOffset(file, &package)) return FurtherDataStatus::kNoPackage;
  // The magic lies inside the file; the PackageHeader follows it.
  const std::uint64_t header_offset = std::uint64_t{package} + kMagicSize;
  if (header_offset + kPackageHeaderSize > file.file_size_bytes) return FurtherDataStatus::kCutOff;
  std::uint8_t header_bytes[kPackageHeaderSize] = {};
  if (!file.read(file.context, static_cast<std::uint32_t>(header_offset), header_bytes,
                 kPackageHeaderSize)) {
    return FurtherDataStatus::kReadFailed;
  }
  PackageHeader header;
  ReadPackageHeader(ByteSpan{header_bytes, kPackageHeaderSize}, 0, &header);
  if (header.entry_count <= 0) return FurtherDataStatus::kNoPackage;
  const std::uint64_t body_end = header_offset + kPackageHeaderSize + header.body_length;
  if (body_end > file.file_size_bytes) return FurtherDataStatus::kCutOff;
  CertificateTable table;
  const bool table_read = ReadCertificateTable(file.head, &table);
  *out = FurtherDataExtent(body_end, file.file_size_bytes, table_read ? &table : nullptr);
  return FurtherDataStatus::kOk;
}

}  // namespace package
