#include "package/signed_image.h"

#include <algorithm>

namespace package {

namespace {

bool EndsInside(std::uint64_t offset, std::uint64_t size_bytes, ByteSpan file) {
  return offset + size_bytes <= file.size_bytes;
}

// The section header's raw data pointer and size; the header lies inside
// the file (ReadPeHeaders checked the whole table).
ByteRange SectionRawData(ByteSpan file, const PeHeaders& h, std::uint32_t index) {
  const std::uint32_t header = h.section_table_offset + kSectionHeaderSize * index;
  ByteRange range;
  ReadU32(file, header + kPointerToRawDataOffset, &range.offset);
  ReadU32(file, header + kSizeOfRawDataOffset, &range.size_bytes);
  return range;
}

SignedImageVerdict CheckEntries(ByteSpan file, SignedImage* image) {
  std::uint32_t cursor = 0;
  WinCertificate certificate;
  while (cursor < image->table_size) {
    image->bad_entry_offset = image->table_offset + cursor;
    if (!NextWinCertificate(file, *image, &cursor, &certificate)) {
      return SignedImageVerdict::kCertificateLengthWrong;
    }
    if (certificate.revision != kWinCertificateRevision2) {
      return SignedImageVerdict::kCertificateRevisionWrong;
    }
    if (certificate.type != kWinCertificateTypePkcsSignedData) {
      return SignedImageVerdict::kCertificateTypeWrong;
    }
  }
  image->bad_entry_offset = 0;
  return SignedImageVerdict::kSigned;
}

}  // namespace

SignedImageVerdict ReadSignedImage(ByteSpan file, SignedImage* image) {
  switch (ReadPeHeaders(file, &image->headers)) {
    case PeHeadersStatus::kOk:
      break;
    case PeHeadersStatus::kNoPeHeader:
      return SignedImageVerdict::kNoPeHeader;
    case PeHeadersStatus::kUnknownOptionalHeader:
      return SignedImageVerdict::kUnknownOptionalHeader;
    case PeHeadersStatus::kSectionTableOutside:
      return SignedImageVerdict::kSectionTableOutside;
  }
  const PeHeaders& h = image->headers;
  image->table_offset = 0;
  image->table_size = 0;
  if (h.security_entry_offset != 0) {
    ReadU32(file, h.security_entry_offset, &image->table_offset);  // inside: ReadPeHeaders
    ReadU32(file, h.security_entry_offset + 4, &image->table_size);
  }
  const std::uint64_t table_end =
      std::uint64_t{h.section_table_offset} + std::uint64_t{kSectionHeaderSize} * h.section_count;
  if (h.size_of_headers < table_end) return SignedImageVerdict::kHeadersTooShort;
  if (h.size_of_headers > file.size_bytes) return SignedImageVerdict::kHeadersOutside;
  std::uint32_t sections_end = h.size_of_headers;
  for (std::uint32_t i = 0; i < h.section_count; ++i) {
    const ByteRange raw = SectionRawData(file, h, i);
    if (raw.size_bytes == 0) continue;
    if (raw.offset < h.size_of_headers) return SignedImageVerdict::kSectionInHeaders;
    if (!EndsInside(raw.offset, raw.size_bytes, file)) return SignedImageVerdict::kSectionOutside;
    sections_end = std::max(sections_end, raw.offset + raw.size_bytes);
  }
  image->sections_end = sections_end;
  if (image->table_size == 0) {
    image->table_offset = 0;
    image->hashed_end = file.size_bytes;
    return SignedImageVerdict::kNotSigned;
  }
  const std::uint64_t offset = image->table_offset;
  const std::uint64_t end = offset + image->table_size;
  if (end > 0xFFFFFFFFull) return SignedImageVerdict::kTableWrapsAround;
  if (end > file.size_bytes) return SignedImageVerdict::kTablePastEnd;
  if (offset < h.size_of_headers) return SignedImageVerdict::kTableInHeaders;
  if (offset < sections_end) return SignedImageVerdict::kTableOverlapsSections;
  if (offset % kCertificateTableAlignment != 0) return SignedImageVerdict::kTableMisaligned;
  if (end != file.size_bytes) return SignedImageVerdict::kTableNotLast;
  image->hashed_end = image->table_offset;
  return CheckEntries(file, image);
}

bool NextWinCertificate(ByteSpan file, const SignedImage& image, std::uint32_t* cursor,
                        WinCertificate* certificate) {
  if (*cursor >= image.table_size) return false;
  const std::uint32_t left = image.table_size - *cursor;
  const std::uint32_t at = image.table_offset + *cursor;
  WinCertificate c;
  std::uint32_t length = 0;
  if (left < kWinCertificateHeaderSize || !ReadU32(file, at, &length) ||
      !ReadU16(file, at + kWinCertificateRevisionOffset, &c.revision) ||
      !ReadU16(file, at + kWinCertificateTypeOffset, &c.type) ||
      length < kWinCertificateHeaderSize || length > left) {
    return false;
  }
  c.entry_offset = at;
  c.content_offset = at + kWinCertificateHeaderSize;
  c.content_size = length - kWinCertificateHeaderSize;
  // The next entry starts at the next multiple of 8, or the table ends.
  const std::uint32_t padded =
      (length + kCertificateTableAlignment - 1) / kCertificateTableAlignment * kCertificateTableAlignment;
  *cursor += padded > left ? left : padded;
  *certificate = c;
  return true;
}

std::uint32_t ImageDigestRanges(ByteSpan file, const SignedImage& image, ByteRange* ranges) {
  const PeHeaders& h = image.headers;
  std::uint32_t count = 0;
  auto add = [&](std::uint32_t from, std::uint32_t to) {
    if (to > from) ranges[count++] = ByteRange{from, to - from};
  };
  // The headers, around CheckSum and the security entry (which lie, in
  // that order, before the section table and so inside SizeOfHeaders).
  add(0, h.checksum_offset);
  if (h.security_entry_offset != 0) {
    add(h.checksum_offset + 4, h.security_entry_offset);
    add(h.security_entry_offset + kDataDirectoryEntrySize, h.size_of_headers);
  } else {
    add(h.checksum_offset + 4, h.size_of_headers);
  }
  ByteRange* const sections = ranges + count;
  std::uint32_t section_count = 0;
  for (std::uint32_t i = 0; i < h.section_count; ++i) {
    const ByteRange raw = SectionRawData(file, h, i);
    if (raw.size_bytes != 0) sections[section_count++] = raw;
  }
  std::sort(sections, sections + section_count, [](const ByteRange& a, const ByteRange& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.size_bytes < b.size_bytes;
  });
  count += section_count;
  add(image.sections_end, image.hashed_end);
  return count;
}

}  // namespace package
