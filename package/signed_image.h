// What an Authenticode signature of a PE image covers, and the certificate
// table that holds it, judged from the bytes alone (package/pe_layout.h's
// facts; no allocation, no system call, no cryptography).
//
// The signed digest is taken over the image with three pieces left out:
// CheckSum, the security directory entry and the certificate table. In
// order, the digest reads:
//   1. the headers, [0, SizeOfHeaders), less CheckSum and the security entry;
//   2. the raw data of every section with a SizeOfRawData above 0, in the
//      order of their PointerToRawData (then of SizeOfRawData);
//   3. the bytes from the end of the furthest section's raw data (or of the
//      headers, when that is further) up to the certificate table, or up to
//      the end of the file when the image is not signed.
// Bytes between sections that no section covers are not read, as Windows
// does not read them.
#ifndef KZ_PACKAGE_SIGNED_IMAGE_H
#define KZ_PACKAGE_SIGNED_IMAGE_H

#include <cstdint>

#include "package/format.h"
#include "package/pe_layout.h"

namespace package {

enum class SignedImageVerdict {
  kSigned,     // a certificate table whose bounds and entries are sound
  kNotSigned,  // no security entry, or one whose size is 0
  // The image itself.
  kNoPeHeader,             // no "MZ" or no "PE\0\0" at e_lfanew
  kUnknownOptionalHeader,  // neither PE32 nor PE32+, or cut short
  kSectionTableOutside,    // the section table reaches past the end of the file
  kHeadersTooShort,        // SizeOfHeaders ends before the section table does
  kHeadersOutside,         // SizeOfHeaders reaches past the end of the file
  kSectionInHeaders,       // a section's raw data starts inside the headers
  kSectionOutside,         // a section's raw data reaches past the end of the file
  // The security entry.
  kTableWrapsAround,       // its offset plus its size pass 4 GiB (0xFFFFFFF0 and the like)
  kTablePastEnd,           // the table reaches past the end of the file
  kTableInHeaders,         // the table starts inside the headers
  kTableOverlapsSections,  // the table starts inside a section's raw data
  kTableMisaligned,        // the table's offset is not a multiple of 8
  kTableNotLast,           // bytes follow the table: they would be covered by nothing
  // A WIN_CERTIFICATE entry in the table.
  kCertificateLengthWrong,  // dwLength below 8, or past the table's end
  kCertificateRevisionWrong,  // wRevision is not 0x0200
  kCertificateTypeWrong,      // wCertificateType is not PKCS_SIGNED_DATA (2)
};

// Where the image's parts lie (file offsets), once ReadSignedImage has
// found them. table_offset and table_size are the security entry's as soon
// as the headers are read (0 and 0 when there is none); hashed_end is where
// the digest's last range ends: table_offset, or the file's size when not
// signed.
struct SignedImage {
  PeHeaders headers;
  std::uint32_t sections_end = 0;  // the furthest end of a section's raw data, or SizeOfHeaders
  std::uint32_t table_offset = 0;
  std::uint32_t table_size = 0;
  std::uint32_t hashed_end = 0;
  // The entry that the verdict is about, for the kCertificate* verdicts:
  // its offset in the file.
  std::uint32_t bad_entry_offset = 0;
};

// Judges the image and its certificate table: kSigned or kNotSigned with
// *image wholly set; otherwise the first verdict that applies, in the order
// of the enum, with *image set as far as it was read. Every WIN_CERTIFICATE
// entry of the table is read; up to 7 bytes behind an entry's dwLength
// before the next (or the table's end) are its padding.
SignedImageVerdict ReadSignedImage(ByteSpan file, SignedImage* image);

// One WIN_CERTIFICATE entry: where its certificate (the bytes behind the
// 8-byte header) lies and how long it is, as dwLength gives it.
struct WinCertificate {
  std::uint32_t entry_offset = 0;
  std::uint32_t content_offset = 0;
  std::uint32_t content_size = 0;
  std::uint16_t revision = 0;
  std::uint16_t type = 0;
};

// The entries of a table that ReadSignedImage judged kSigned, one by one:
// *cursor starts at 0 and is moved on; false when none is left.
bool NextWinCertificate(ByteSpan file, const SignedImage& image, std::uint32_t* cursor,
                        WinCertificate* certificate);

struct ByteRange {
  std::uint32_t offset = 0;
  std::uint32_t size_bytes = 0;
};

// How many ranges ImageDigestRanges may write for this image.
inline std::uint32_t MaxImageDigestRanges(const SignedImage& image) {
  return std::uint32_t{image.headers.section_count} + 4;
}

// Writes the ranges the digest reads, in order (the list above), into
// ranges, which has room for MaxImageDigestRanges(image); returns how many.
// Empty ranges are left out. image is one that ReadSignedImage judged
// kSigned or kNotSigned for this file.
std::uint32_t ImageDigestRanges(ByteSpan file, const SignedImage& image, ByteRange* ranges);

}  // namespace package

#endif
