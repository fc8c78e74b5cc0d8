// Finding and testing the package in the bytes of a setup file.
//
// Pure functions over a byte span (the mapped setup file, or any buffer):
// no allocation, no system call, every read bounds-checked against the span,
// so they are safe on truncated or damaged input. LocatePackage and
// VerifyPackage (package/locate.h) are these functions applied to a view.
//
// FindPackageOffset: the offset of the magic "zzd." in the file, found at the
// image end offset (PointerToRawData + SizeOfRawData of the last section
// header, their 32-bit sum as the PE format's 32-bit offsets add up) or
// else at the offset held in TimeDateStamp. False when a PE field it reads
// (e_lfanew, NumberOfSections, the whole 40-byte last section header,
// TimeDateStamp) lies outside the span, NumberOfSections is 0, the image end
// offset is not below the file size, or no magic lies wholly inside the file
// at either offset. *offset_out is written on success only.
//
// The PE fields FindPackageOffset goes by are read by ReadImageEnd
// (package/pe_layout.h).
//
// ReadPackageHeader: the fields of the PackageHeader that begins at
// header_offset (right after the magic), and how much of the body behind it
// lies inside the span. False, with *header_out left as it was, when the
// 12-byte header does not lie wholly inside the span.
//
// VerifyPackageAt: tests the PackageHeader that begins at header_offset.
// True, with *body_length_out = BodyLength, when the header and the whole
// body lie inside the span, EntryCount is above 0 and the body's CRC-32
// equals BodyCrc32. On failure *body_length_out is 0. The body then begins
// at header_offset + kPackageHeaderSize.
#ifndef KZ_PACKAGE_LOCATE_SPAN_H
#define KZ_PACKAGE_LOCATE_SPAN_H

#include <cstdint>

#include "package/format.h"
#include "package/pe_layout.h"

namespace package {

bool FindPackageOffset(ByteSpan file, std::uint32_t* offset_out);

struct PackageHeader {
  std::int32_t entry_count = 0;  // only its sign matters: the walk goes by BodyLength
  std::uint32_t body_length = 0;
  std::uint32_t body_crc32 = 0;
  std::uint32_t body_offset = 0;         // in the span: header_offset + kPackageHeaderSize
  std::uint32_t body_bytes_present = 0;  // of body_length, those inside the span
  bool BodyInside() const { return body_bytes_present == body_length; }
};

bool ReadPackageHeader(ByteSpan file, std::uint32_t header_offset, PackageHeader* header_out);

bool VerifyPackageAt(ByteSpan file, std::uint32_t header_offset, std::uint32_t* body_length_out);

}  // namespace package

#endif
