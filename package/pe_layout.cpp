#include "package/pe_layout.h"

namespace package {

namespace {

// Reads at a position formed in 64 bits: a position past 4 GiB lies outside
// every span.
bool ReadU16At(ByteSpan file, std::uint64_t at, std::uint16_t* out) {
  return at <= file.size_bytes && ReadU16(file, static_cast<std::uint32_t>(at), out);
}

bool ReadU32At(ByteSpan file, std::uint64_t at, std::uint32_t* out) {
  return at <= file.size_bytes && ReadU32(file, static_cast<std::uint32_t>(at), out);
}

// The fields of the last section header and the headers before it, as the
// launcher reads them.
struct LastSection {
  std::uint64_t pe = 0;  // e_lfanew
  std::uint16_t count = 0;
  std::uint32_t raw_pointer = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t stamp = 0;
};

ImageEndStatus ReadLastSection(ByteSpan file, LastSection* out) {
  std::uint32_t lfanew = 0;
  if (!ReadU32(file, kLfanewOffset, &lfanew)) return ImageEndStatus::kHeadersOutside;
  // e_lfanew may hold anything: the sums below are formed in 64 bits so that
  // a value near 4 GiB cannot wrap around to an offset inside the file.
  const std::uint64_t pe = lfanew;
  std::uint16_t count = 0;
  if (!ReadU16At(file, pe + kNumberOfSectionsOffset, &count)) {
    return ImageEndStatus::kHeadersOutside;
  }
  if (count == 0) return ImageEndStatus::kNoSections;

  const std::uint64_t last_header =
      pe + kSectionTableOffset + std::uint64_t{kSectionHeaderSize} * (count - 1u);
  if (last_header + kSectionHeaderSize > file.size_bytes) {
    return ImageEndStatus::kSectionTableOutside;
  }
  // The whole last header lies inside the file, and TimeDateStamp before it.
  const auto header = static_cast<std::uint32_t>(last_header);
  if (!ReadU32(file, header + kSizeOfRawDataOffset, &out->raw_size) ||
      !ReadU32(file, header + kPointerToRawDataOffset, &out->raw_pointer) ||
      !ReadU32(file, static_cast<std::uint32_t>(pe + kTimeDateStampOffset), &out->stamp)) {
    return ImageEndStatus::kSectionTableOutside;
  }
  out->pe = pe;
  out->count = count;
  return ImageEndStatus::kOk;
}

// What every reader of the optional header starts from: the "PE\0\0"
// signature at e_lfanew, NumberOfSections, SizeOfOptionalHeader and the
// optional header's magic, which says where its directories lie. Each
// caller adds its own rule on top: an "MZ" first or not, a PE32 header of
// 224 bytes only, or an optional header long enough for the field it needs.
struct OptionalHeader {
  std::uint64_t pe = 0;            // e_lfanew
  std::uint64_t offset = 0;        // file offset of the optional header
  std::uint16_t size_bytes = 0;    // SizeOfOptionalHeader
  std::uint16_t section_count = 0;
  bool pe32_plus = false;
  std::uint32_t rva_count_at = 0;  // NumberOfRvaAndSizes, from the optional header's start
  std::uint32_t security_at = 0;   // the security directory entry, from the same
};

PeHeadersStatus ReadOptionalHeader(ByteSpan file, OptionalHeader* out) {
  std::uint32_t lfanew = 0;
  std::uint32_t signature = 0;
  if (!ReadU32(file, kLfanewOffset, &lfanew) || !ReadU32(file, lfanew, &signature) ||
      signature != kPeSignature) {
    return PeHeadersStatus::kNoPeHeader;
  }
  const std::uint64_t pe = lfanew;
  std::uint16_t magic = 0;
  if (!ReadU16At(file, pe + kNumberOfSectionsOffset, &out->section_count) ||
      !ReadU16At(file, pe + kSizeOfOptionalHeaderOffset, &out->size_bytes) ||
      !ReadU16At(file, pe + kOptionalHeaderOffset, &magic) ||
      (magic != kPe32Magic && magic != kPe32PlusMagic)) {
    return PeHeadersStatus::kUnknownOptionalHeader;
  }
  out->pe = pe;
  out->offset = pe + kOptionalHeaderOffset;
  out->pe32_plus = magic == kPe32PlusMagic;
  out->rva_count_at =
      out->pe32_plus ? kPe32PlusNumberOfRvaAndSizesOffset : kPe32NumberOfRvaAndSizesOffset;
  out->security_at = out->pe32_plus ? kPe32PlusSecurityDirectoryOffset : kSecurityDirectoryOffset;
  return PeHeadersStatus::kOk;
}

// The "PE\0\0" signature at e_lfanew and a PE32 optional header of 224
// bytes; *pe_out = e_lfanew on kOk.
LauncherImageVerdict CheckPe32Headers(ByteSpan file, std::uint64_t* pe_out) {
  OptionalHeader optional;
  const PeHeadersStatus status = ReadOptionalHeader(file, &optional);
  if (status == PeHeadersStatus::kNoPeHeader) return LauncherImageVerdict::kNoPeHeader;
  if (status != PeHeadersStatus::kOk || optional.pe32_plus ||
      optional.size_bytes != kPe32OptionalHeaderSize) {
    return LauncherImageVerdict::kNotPe32;
  }
  *pe_out = optional.pe;
  return LauncherImageVerdict::kOk;
}

}  // namespace

ImageEndStatus ReadImageEnd(ByteSpan file, std::uint64_t* image_end_out,
                            std::uint32_t* time_date_stamp_out) {
  LastSection last;
  const ImageEndStatus status = ReadLastSection(file, &last);
  if (status != ImageEndStatus::kOk) return status;
  // The 32-bit sum: a sum past 4 GiB wraps, as the format's offsets do.
  *image_end_out = static_cast<std::uint32_t>(last.raw_pointer + last.raw_size);
  *time_date_stamp_out = last.stamp;
  return ImageEndStatus::kOk;
}

bool ReadMzHeader(ByteSpan file, std::uint32_t* pe_offset) {
  std::uint16_t mz = 0;
  return ReadU16(file, 0, &mz) && mz == kMzSignature && ReadU32(file, kLfanewOffset, pe_offset);
}

bool IsPeImage(ByteSpan file) {
  std::uint32_t pe = 0;
  std::uint32_t signature = 0;
  return ReadMzHeader(file, &pe) && ReadU32(file, pe, &signature) && signature == kPeSignature;
}

bool ReadCertificateTable(ByteSpan file, CertificateTable* table) {
  std::uint64_t pe = 0;
  if (CheckPe32Headers(file, &pe) != LauncherImageVerdict::kOk) return false;
  const std::uint64_t entry = pe + kOptionalHeaderOffset + kSecurityDirectoryOffset;
  std::uint32_t offset = 0;
  std::uint32_t size_bytes = 0;
  if (!ReadU32At(file, entry, &offset) || !ReadU32At(file, entry + 4, &size_bytes)) return false;
  table->entry_offset = static_cast<std::uint32_t>(entry);
  table->offset = offset;
  table->size_bytes = size_bytes;
  return true;
}

PeHeadersStatus ReadPeHeaders(ByteSpan file, PeHeaders* headers) {
  std::uint32_t lfanew = 0;
  if (!ReadMzHeader(file, &lfanew)) return PeHeadersStatus::kNoPeHeader;
  OptionalHeader optional;
  const PeHeadersStatus status = ReadOptionalHeader(file, &optional);
  if (status != PeHeadersStatus::kOk) return status;
  std::uint32_t size_of_headers = 0;
  std::uint32_t rva_count = 0;
  if (optional.size_bytes < optional.rva_count_at + 4 ||
      !ReadU32At(file, optional.offset + optional.rva_count_at, &rva_count) ||
      !ReadU32At(file, optional.offset + kSizeOfHeadersOffset, &size_of_headers)) {
    return PeHeadersStatus::kUnknownOptionalHeader;
  }
  // The security entry counts when NumberOfRvaAndSizes includes it and it
  // lies inside the optional header that SizeOfOptionalHeader gives.
  const bool has_security = rva_count > kSecurityDirectoryIndex &&
                            optional.size_bytes >= optional.security_at + kDataDirectoryEntrySize;
  const std::uint64_t table = optional.offset + optional.size_bytes;
  if (table + std::uint64_t{kSectionHeaderSize} * optional.section_count > file.size_bytes) {
    return PeHeadersStatus::kSectionTableOutside;
  }
  // Everything above lies before the section table's end, inside the file.
  headers->pe32_plus = optional.pe32_plus;
  headers->checksum_offset = static_cast<std::uint32_t>(optional.offset + kCheckSumOffset);
  headers->security_entry_offset =
      has_security ? static_cast<std::uint32_t>(optional.offset + optional.security_at) : 0;
  headers->size_of_headers = size_of_headers;
  headers->section_table_offset = static_cast<std::uint32_t>(table);
  headers->section_count = optional.section_count;
  return PeHeadersStatus::kOk;
}

std::uint32_t PeChecksum(ByteSpan file, std::uint32_t checksum_offset) {
  std::uint64_t sum = 0;
  for (std::uint32_t at = 0; at < file.size_bytes; at += 2) {
    // The field is word-aligned in every PE image, so it covers two words.
    if (at >= checksum_offset && at < checksum_offset + 4u) continue;
    std::uint32_t word = file.data[at];
    if (at + 1 < file.size_bytes) word |= std::uint32_t{file.data[at + 1]} << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint32_t>(sum + file.size_bytes);
}

bool ReadSigningFields(ByteSpan file, SigningFields* fields) {
  OptionalHeader optional;
  if (ReadOptionalHeader(file, &optional) != PeHeadersStatus::kOk ||
      optional.size_bytes < optional.security_at + kDataDirectoryEntrySize) {
    return false;
  }
  const std::uint64_t entry = optional.offset + optional.security_at;
  std::uint32_t offset = 0;
  std::uint32_t size_bytes = 0;
  std::uint32_t check_sum = 0;
  if (!ReadU32At(file, optional.offset + kCheckSumOffset, &check_sum) ||
      !ReadU32At(file, entry, &offset) || !ReadU32At(file, entry + 4, &size_bytes)) {
    return false;
  }
  fields->check_sum_offset = static_cast<std::uint32_t>(optional.offset + kCheckSumOffset);
  fields->table.entry_offset = static_cast<std::uint32_t>(entry);
  fields->table.offset = offset;
  fields->table.size_bytes = size_bytes;
  return true;
}

LauncherImageVerdict CheckLauncherImage(ByteSpan file, LauncherImage* image) {
  std::uint16_t mz = 0;
  if (file.size_bytes < 64 || !ReadU16(file, 0, &mz) || mz != kMzSignature) {
    return LauncherImageVerdict::kNoMzHeader;
  }
  std::uint32_t lfanew = 0;
  ReadU32(file, kLfanewOffset, &lfanew);  // inside: the file has 64 bytes
  if (std::uint64_t{lfanew} + kSectionTableOffset > file.size_bytes) {
    return LauncherImageVerdict::kNoPeHeader;
  }
  std::uint64_t pe = 0;
  const LauncherImageVerdict headers = CheckPe32Headers(file, &pe);
  if (headers != LauncherImageVerdict::kOk) return headers;
  CertificateTable certificate;
  if (!ReadCertificateTable(file, &certificate)) return LauncherImageVerdict::kNotPe32;
  if (certificate.present()) return LauncherImageVerdict::kCertificateTable;

  LastSection last;
  switch (ReadLastSection(file, &last)) {
    case ImageEndStatus::kOk:
      break;
    case ImageEndStatus::kHeadersOutside:
      return LauncherImageVerdict::kNoPeHeader;
    case ImageEndStatus::kNoSections:
      return LauncherImageVerdict::kNoSections;
    case ImageEndStatus::kSectionTableOutside:
      return LauncherImageVerdict::kSectionTableOutside;
  }
  const std::uint64_t table = pe + kSectionTableOffset;
  const std::uint64_t table_end = table + std::uint64_t{kSectionHeaderSize} * last.count;
  // Here without wrap-around: an image end past 4 GiB is past the file.
  const std::uint64_t end = std::uint64_t{last.raw_pointer} + last.raw_size;
  std::uint64_t furthest = 0;
  for (std::uint32_t i = 0; i < last.count; ++i) {
    const std::uint64_t header = table + std::uint64_t{kSectionHeaderSize} * i;
    std::uint32_t raw_pointer = 0;
    std::uint32_t raw_size = 0;
    ReadU32At(file, header + kPointerToRawDataOffset, &raw_pointer);  // inside the table
    ReadU32At(file, header + kSizeOfRawDataOffset, &raw_size);
    if (raw_size != 0 && std::uint64_t{raw_pointer} + raw_size > furthest) {
      furthest = std::uint64_t{raw_pointer} + raw_size;
    }
  }
  if (furthest > end) return LauncherImageVerdict::kDataBehindLastSection;
  if (end > file.size_bytes) return LauncherImageVerdict::kShorterThanImageEnd;
  if (end < table_end) return LauncherImageVerdict::kImageEndInsideHeaders;
  image->image_end_offset = static_cast<std::uint32_t>(end);
  image->time_date_stamp_offset = static_cast<std::uint32_t>(pe + kTimeDateStampOffset);
  return LauncherImageVerdict::kOk;
}

}  // namespace package
