// Package location and verification over arbitrary bytes taken as a whole
// setup file. The input is copied into a heap buffer of exactly its size,
// so any read past the end of the file is an AddressSanitizer report.
//
// Properties checked on every input:
// - a found offset has the whole magic inside the file, and is the image end
//   offset when the magic stands there, else TimeDateStamp; the image end
//   offset lies below the file size; nothing is written out on failure;
// - a verified body lies wholly inside the file, after a PackageHeader with
//   EntryCount above 0 and a BodyCrc32 equal to the body's CRC-32; and every
//   header that meets those conditions is verified (no good package is
//   refused); a refused header leaves the length at 0.
// - a launcher image a writer accepts (CheckLauncherImage) has an "MZ"
//   header, the "PE\0\0" signature and an image end offset without
//   wrap-around inside the file, behind its section table, that the
//   launcher's own reading gives too; a certificate entry read lies inside
//   the file, in a PE32 optional header of 224 bytes; nothing is written out
//   on a refusal.
// - the same file read in pieces, with a head of its first 64 KiB (as the
//   module SDK reads it) or of fewer bytes, finds the same package whenever
//   the PE fields lie in the head, and nothing otherwise; LocateFurtherData
//   gives kOk exactly for a found package whose PackageHeader and body lie
//   inside the file with EntryCount above 0, and then the further data from
//   the body's end to a certificate table between there and the end of the
//   file, or to the end; its reads lie inside the file, none longer than the
//   PackageHeader.
// The PE fields are read here again with 64-bit arithmetic of their own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "package/format.h"
#include "package/locate_span.h"
#include "package/pe_layout.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/crc.h"

namespace {

// Reads a little-endian field when it lies inside the file.
bool Field(const std::uint8_t* data, std::uint64_t size, std::uint64_t at, int width,
           std::uint64_t* out) {
  if (at + width > size) return false;
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | data[at + i];
  *out = v;
  return true;
}

bool MagicAt(const std::uint8_t* data, std::uint64_t size, std::uint64_t at) {
  return at + 4 <= size && std::memcmp(data + at, package::kPackageMagic, 4) == 0;
}

void CheckVerification(package::ByteSpan file, std::uint32_t header_offset) {
  const std::uint64_t size = file.size_bytes;
  std::uint32_t length = 0xA5A5A5A5u;
  const bool verified = package::VerifyPackageAt(file, header_offset, &length);

  std::uint64_t entry_count = 0;
  std::uint64_t body_length = 0;
  std::uint64_t body_crc = 0;
  bool acceptable = Field(file.data, size, header_offset, 4, &entry_count) &&
                    Field(file.data, size, std::uint64_t{header_offset} + 4, 4, &body_length) &&
                    Field(file.data, size, std::uint64_t{header_offset} + 8, 4, &body_crc) &&
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(entry_count)) > 0 &&
                    std::uint64_t{header_offset} + 12 + body_length <= size;
  if (acceptable) {
    const std::uint8_t* body = file.data + header_offset + 12;
    acceptable = testing_setup::Crc32(body, static_cast<std::size_t>(body_length)) == body_crc;
  }

  KZ_FUZZ_CHECK(verified == acceptable);
  KZ_FUZZ_CHECK(length == (verified ? body_length : 0));
}

struct PieceReads {
  package::ByteSpan file;
  bool all_inside = true;
  std::uint32_t longest = 0;
};

bool ReadPiece(void* context, std::uint32_t offset, std::uint8_t* out, std::uint32_t length) {
  auto& reads = *static_cast<PieceReads*>(context);
  if (length > reads.longest) reads.longest = length;
  if (!reads.file.Contains(offset, length)) {
    reads.all_inside = false;
    return false;
  }
  std::memcpy(out, reads.file.data + offset, length);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const package::ByteSpan file{copy.get(), static_cast<std::uint32_t>(size)};
  const std::uint8_t* bytes = copy.get();

  std::uint32_t offset = 0x5A5A5A5Au;
  const bool found = package::FindPackageOffset(file, &offset);

  // Where the two rules point, read independently.
  std::uint64_t lfanew = 0;
  std::uint64_t sections = 0;
  std::uint64_t raw_size = 0;
  std::uint64_t raw_pointer = 0;
  std::uint64_t stamp = 0;
  const bool headers_inside =
      Field(bytes, size, 60, 4, &lfanew) && Field(bytes, size, lfanew + 6, 2, &sections) &&
      sections != 0 && lfanew + 248 + 40 * sections <= size &&
      Field(bytes, size, lfanew + 248 + 40 * (sections - 1) + 16, 4, &raw_size) &&
      Field(bytes, size, lfanew + 248 + 40 * (sections - 1) + 20, 4, &raw_pointer);
  // The image end offset is the 32-bit sum of the two fields.
  const std::uint64_t image_end = (raw_pointer + raw_size) & 0xFFFFFFFFu;
  const bool has_stamp = headers_inside && Field(bytes, size, lfanew + 8, 4, &stamp);

  bool expected = false;
  std::uint64_t expected_offset = 0;
  if (headers_inside && image_end < size) {
    if (MagicAt(bytes, size, image_end)) {
      expected = true;
      expected_offset = image_end;
    } else if (has_stamp && MagicAt(bytes, size, stamp)) {
      expected = true;
      expected_offset = stamp;
    }
  }

  KZ_FUZZ_CHECK(found == expected);
  if (!found) {
    KZ_FUZZ_CHECK(offset == 0x5A5A5A5Au);
  } else {
    KZ_FUZZ_CHECK(offset == expected_offset);
    KZ_FUZZ_CHECK(std::uint64_t{offset} + package::kMagicSize <= size);
    KZ_FUZZ_CHECK(std::memcmp(bytes + offset, package::kPackageMagic, 4) == 0);
    CheckVerification(file, offset + package::kMagicSize);
  }

  package::LauncherImage image;
  image.image_end_offset = 0x5A5A5A5Au;
  image.time_date_stamp_offset = 0x5A5A5A5Au;
  std::uint64_t word = 0;
  const bool pe32 = Field(bytes, size, lfanew, 4, &word) && word == package::kPeSignature &&
                    Field(bytes, size, lfanew + 20, 2, &word) && word == 224 &&
                    Field(bytes, size, lfanew + 24, 2, &word) && word == package::kPe32Magic;
  if (package::CheckLauncherImage(file, &image) == package::LauncherImageVerdict::kOk) {
    KZ_FUZZ_CHECK(headers_inside && pe32 && bytes[0] == 'M' && bytes[1] == 'Z');
    KZ_FUZZ_CHECK(image.image_end_offset == raw_pointer + raw_size);
    KZ_FUZZ_CHECK(image.image_end_offset <= size);
    KZ_FUZZ_CHECK(image.image_end_offset >= lfanew + 248 + 40 * sections);
    KZ_FUZZ_CHECK(image.time_date_stamp_offset == lfanew + 8);
    std::uint64_t launcher_end = 0;
    std::uint32_t launcher_stamp = 0;
    KZ_FUZZ_CHECK(package::ReadImageEnd(file, &launcher_end, &launcher_stamp) ==
                  package::ImageEndStatus::kOk);
    KZ_FUZZ_CHECK(launcher_end == image.image_end_offset && launcher_stamp == stamp);
  } else {
    KZ_FUZZ_CHECK(image.image_end_offset == 0x5A5A5A5Au &&
                  image.time_date_stamp_offset == 0x5A5A5A5Au);
  }
  package::CertificateTable table;
  table.offset = 0x5A5A5A5Au;
  const bool table_read = package::ReadCertificateTable(file, &table);
  if (table_read) {
    KZ_FUZZ_CHECK(pe32 && table.entry_offset == lfanew + 24 + 128);
    KZ_FUZZ_CHECK(std::uint64_t{table.entry_offset} + 8 <= size);
    std::uint64_t offset_field = 0;
    std::uint64_t size_field = 0;
    Field(bytes, size, table.entry_offset, 4, &offset_field);
    Field(bytes, size, table.entry_offset + 4, 4, &size_field);
    KZ_FUZZ_CHECK(table.offset == offset_field && table.size_bytes == size_field);
  } else {
    KZ_FUZZ_CHECK(table.offset == 0x5A5A5A5Au);
  }
  // What signing writes, in either kind of image; where the PE32 reading
  // above succeeds, the same security entry.
  package::SigningFields fields;
  fields.check_sum_offset = 0x5A5A5A5Au;
  if (package::ReadSigningFields(file, &fields)) {
    std::uint64_t magic = 0;
    std::uint64_t optional_size = 0;
    KZ_FUZZ_CHECK(Field(bytes, size, lfanew + 24, 2, &magic) && Field(bytes, size, lfanew + 20, 2, &optional_size));
    const std::uint64_t security = magic == package::kPe32Magic ? 128 : 144;
    KZ_FUZZ_CHECK(magic == package::kPe32Magic || magic == package::kPe32PlusMagic);
    KZ_FUZZ_CHECK(optional_size >= security + 8);
    KZ_FUZZ_CHECK(fields.check_sum_offset == lfanew + 24 + 64 && fields.table.entry_offset == lfanew + 24 + security);
    KZ_FUZZ_CHECK(std::uint64_t{fields.table.entry_offset} + 8 <= size);
    std::uint64_t offset_field = 0;
    std::uint64_t size_field = 0;
    Field(bytes, size, fields.table.entry_offset, 4, &offset_field);
    Field(bytes, size, fields.table.entry_offset + 4, 4, &size_field);
    KZ_FUZZ_CHECK(fields.table.offset == offset_field && fields.table.size_bytes == size_field);
    if (table_read) {
      KZ_FUZZ_CHECK(fields.table.entry_offset == table.entry_offset && fields.table.offset == table.offset &&
                    fields.table.size_bytes == table.size_bytes);
    }
  } else {
    KZ_FUZZ_CHECK(fields.check_sum_offset == 0x5A5A5A5Au);
    KZ_FUZZ_CHECK(!table_read);
  }

  // In pieces, with heads of the first 64 KiB and of fewer bytes.
  const std::uint32_t heads[] = {65536u, static_cast<std::uint32_t>(lfanew + 248 + 40 * sections),
                                 static_cast<std::uint32_t>(size / 2)};
  for (std::uint32_t head_bytes : heads) {
    if (head_bytes > size) head_bytes = static_cast<std::uint32_t>(size);
    std::unique_ptr<std::uint8_t[]> head(new std::uint8_t[head_bytes]);
    if (head_bytes != 0) std::memcpy(head.get(), bytes, head_bytes);
    PieceReads reads;
    reads.file = file;
    package::FileInPieces pieces;
    pieces.head = package::ByteSpan{head.get(), head_bytes};
    pieces.file_size_bytes = file.size_bytes;
    pieces.read = &ReadPiece;
    pieces.context = &reads;
    // The PE fields the rule reads, inside the head.
    const bool in_head = headers_inside && lfanew + 248 + 40 * sections <= head_bytes;
    std::uint32_t piece_offset = 0x5A5A5A5Au;
    const bool piece_found = package::FindPackageOffset(pieces, &piece_offset);
    KZ_FUZZ_CHECK(piece_found == (found && in_head));
    KZ_FUZZ_CHECK(piece_offset == (piece_found ? offset : 0x5A5A5A5Au));

    package::FurtherData extent{0x5A5A5A5Au, 0x5A5A5A5Au};
    const package::FurtherDataStatus status = package::LocateFurtherData(pieces, &extent);
    KZ_FUZZ_CHECK(reads.all_inside && reads.longest <= package::kPackageHeaderSize);
    std::uint64_t entry_count = 0;
    std::uint64_t body_length = 0;
    const std::uint64_t header = std::uint64_t{offset} + 4;
    const bool whole = piece_found && Field(bytes, size, header, 4, &entry_count) &&
                       Field(bytes, size, header + 4, 4, &body_length) &&
                       static_cast<std::int32_t>(static_cast<std::uint32_t>(entry_count)) > 0 &&
                       header + 12 + body_length <= size;
    KZ_FUZZ_CHECK((status == package::FurtherDataStatus::kOk) == whole);
    if (!whole) {
      KZ_FUZZ_CHECK(extent.offset == 0x5A5A5A5Au && extent.size_bytes == 0x5A5A5A5Au);
      continue;
    }
    const std::uint64_t body_end = header + 12 + body_length;
    std::uint64_t further_end = size;
    std::uint64_t table_offset = 0;
    std::uint64_t table_size = 0;
    if (pe32 && Field(bytes, head_bytes, lfanew + 24 + 128, 4, &table_offset) &&
        Field(bytes, head_bytes, lfanew + 24 + 132, 4, &table_size) && table_size != 0 &&
        table_offset >= body_end && table_offset <= size) {
      further_end = table_offset;
    }
    KZ_FUZZ_CHECK(extent.offset == body_end && extent.size_bytes == further_end - body_end);
  }

  // The header offsets at the edges of the file, found or not.
  const std::uint32_t size32 = file.size_bytes;
  const std::uint32_t edges[] = {0u, size32 - 12u, size32 - 11u, size32, size32 + 1u,
                                 0xFFFFFFFFu - 11u, 0xFFFFFFFFu};
  for (std::uint32_t edge : edges) CheckVerification(file, edge);
  return 0;
}
