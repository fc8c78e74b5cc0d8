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
// at header_offset + kPackageHeaderSize. It lives apart, in
// locate_span_verify.cpp, the one part here that needs zlib (for the CRC-32),
// so that the module SDK links the rest without it.
//
// A setup file read in pieces (FileInPieces), for a reader that does not
// hold the whole file in memory (the module SDK reads the setup file through
// its handle): head holds the file's first bytes, and read copies any other
// bytes. FindPackageOffset on it applies the same rule as on a span, with
// the PE fields read from head: the same answer whenever they lie in head,
// false when they do not.
//
// FurtherDataExtent: the further data runs from the end of the body to the
// certificate table when the table starts between there and the end of the
// file, and otherwise to the end of the file (table null: no table read).
//
// LocateFurtherData: a setup file's package found in pieces, its
// PackageHeader read, and the extent of its further data. kOk when the
// package is found, EntryCount is above 0 and the whole body lies inside the
// file (the body's CRC-32 is not computed: the launcher has tested it before
// it calls the module); the further data then lies between the body's end
// and the certificate table or the end of the file.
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

// VerifyPackageAt's judgement of a header already read, given the CRC-32 of
// the body's bytes present (for a reader that computes it as it goes).
bool PackageAccepted(const PackageHeader& header, std::uint32_t computed_body_crc32);

// Copies length bytes at file offset `offset` into out; false when they do
// not all lie inside the file or cannot be read.
using ReadFileBytes = bool (*)(void* context, std::uint32_t offset, std::uint8_t* out,
                               std::uint32_t length);

struct FileInPieces {
  ByteSpan head;                     // the file's first head.size_bytes bytes
  std::uint32_t file_size_bytes = 0;  // at least head.size_bytes
  ReadFileBytes read = nullptr;
  void* context = nullptr;
};

bool FindPackageOffset(const FileInPieces& file, std::uint32_t* offset_out);

struct FurtherData {
  std::uint64_t offset = 0;  // in the file
  std::uint64_t size_bytes = 0;
};

FurtherData FurtherDataExtent(std::uint64_t body_end, std::uint64_t file_size_bytes,
                              const CertificateTable* table);

enum class FurtherDataStatus {
  kOk,
  kNoPackage,    // no magic by the launcher's rule, or EntryCount is not above 0
  kCutOff,       // the PackageHeader or the body reaches past the end of the file
  kReadFailed,   // read failed
};

FurtherDataStatus LocateFurtherData(const FileInPieces& file, FurtherData* out);

}  // namespace package

#endif
