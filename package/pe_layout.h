// The PE fields a setup file is laid out by: where the launcher's image ends,
// the TimeDateStamp that may hold the package offset, and the certificate
// (security directory) entry. Read through format.h's bounds-checked
// ReadU16/ReadU32 from a byte span; no allocation, no system call.
//
// ReadImageEnd reads what the launcher goes by (FindPackageOffset,
// package/locate_span.h), and no more: e_lfanew, NumberOfSections, the
// last section header and TimeDateStamp. The section table is taken to
// follow a 224-byte optional header, at e_lfanew + kSectionTableOffset;
// neither the "PE\0\0" signature nor SizeOfOptionalHeader is consulted. The
// image end offset is PointerToRawData + SizeOfRawData of the last section
// header, their 32-bit sum as the PE format's 32-bit offsets add up (it may
// lie past the file). Positions are formed in 64 bits, so that a huge
// e_lfanew cannot wrap around into the file. kOk with both outs set;
// otherwise the first thing that stopped it, and both outs are left as they
// were.
//
// ReadMzHeader reads what makes a file a PE image at its start: "MZ" and
// e_lfanew, the offset of the "PE\0\0" signature. IsPeImage also finds that
// signature there, inside the span: a file of any PE kind (PE32 or PE32+, an
// executable or a DLL), whatever its name says. Neither looks further.
//
// ReadCertificateTable reads the security directory entry of a PE32 image
// with a 224-byte optional header and the "PE\0\0" signature: the file offset
// and size of the certificate table (both 0 when the image is not signed)
// and the file offset of the entry itself. False, *table untouched, when the
// image is not such a PE32 image or the entry lies outside the span.
//
// PeChecksum is the optional header's CheckSum of a whole file: its 16-bit
// little-endian words (a last odd byte as a word of its own) summed with
// the carry folded back in, the 4 bytes at checksum_offset left out, plus
// the file's length.
//
// ReadSigningFields reads where the fields lie that Authenticode signing
// writes into a PE image of either kind (PE32 or PE32+, by the optional
// header's magic, with the "PE\0\0" signature): CheckSum, the security
// directory entry, and the certificate table that entry names. A file that
// has been signed equals the file before signing once these are left out,
// the table with the zero bytes before it that align it to 8 bytes. False,
// *fields untouched, when the image is neither kind, its optional header is
// too short to hold the security entry, or the entry lies outside the span.
//
// CheckLauncherImage is what a writer demands of a launcher before it puts a
// package behind it, on top of the same reads: an "MZ" header, the "PE\0\0"
// signature, a PE32 optional header of 224 bytes (so that the section table
// is where the launcher looks for it), no certificate table (packing would
// cut it off), at least one section, the whole section table inside the
// file, no section's raw data behind the end of the last section header's
// (it would be overwritten by the package), and an image end offset (here
// the sum without wrap-around) inside the file and behind the section table.
// kOk with *image set; otherwise the first verdict that applies, in the
// order of the enum.
#ifndef KZ_PACKAGE_PE_LAYOUT_H
#define KZ_PACKAGE_PE_LAYOUT_H

#include <cstdint>

#include "package/format.h"

namespace package {

// Positions in the PE headers, relative to e_lfanew unless noted.
inline constexpr std::uint16_t kMzSignature = 0x5A4D;  // "MZ", at the start of the file
inline constexpr std::uint32_t kLfanewOffset = 60;  // from the start of the file
inline constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0", at e_lfanew
inline constexpr std::uint32_t kMachineOffset = 4;
inline constexpr std::uint32_t kNumberOfSectionsOffset = 6;
inline constexpr std::uint32_t kTimeDateStampOffset = 8;
inline constexpr std::uint32_t kSizeOfOptionalHeaderOffset = 20;
inline constexpr std::uint32_t kCharacteristicsOffset = 22;
inline constexpr std::uint32_t kOptionalHeaderOffset = 24;
inline constexpr std::uint32_t kSectionTableOffset = 248;  // behind a 224-byte optional header
inline constexpr std::uint32_t kSectionHeaderSize = 40;
inline constexpr std::uint32_t kSizeOfRawDataOffset = 16;     // in a section header
inline constexpr std::uint32_t kPointerToRawDataOffset = 20;  // in a section header
inline constexpr std::uint32_t kVirtualSizeOffset = 8;       // in a section header
inline constexpr std::uint32_t kVirtualAddressOffset = 12;   // in a section header

// Machine and Characteristics values.
inline constexpr std::uint16_t kMachineI386 = 0x014C;
inline constexpr std::uint16_t kImageFileDll = 0x2000;  // IMAGE_FILE_DLL

// In the optional header.
inline constexpr std::uint16_t kPe32Magic = 0x10B;      // at its start
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;  // a 64-bit image's
inline constexpr std::uint16_t kPe32OptionalHeaderSize = 224;
inline constexpr std::uint32_t kSizeOfInitializedDataOffset = 8;
inline constexpr std::uint32_t kSectionAlignmentOffset = 32;
inline constexpr std::uint32_t kFileAlignmentOffset = 36;
inline constexpr std::uint32_t kSizeOfImageOffset = 56;
inline constexpr std::uint32_t kSizeOfHeadersOffset = 60;  // PE32 and PE32+ alike
inline constexpr std::uint32_t kCheckSumOffset = 64;       // PE32 and PE32+ alike
// NumberOfRvaAndSizes, followed by the data directory entries (a 32-bit
// address or file offset and a size each).
inline constexpr std::uint32_t kPe32NumberOfRvaAndSizesOffset = 92;
inline constexpr std::uint32_t kPe32PlusNumberOfRvaAndSizesOffset = 108;
inline constexpr std::uint32_t kDataDirectoryEntrySize = 8;
// The fifth data directory entry, security: the certificate table's file
// offset and size.
inline constexpr std::uint32_t kSecurityDirectoryIndex = 4;
inline constexpr std::uint32_t kSecurityDirectoryOffset =
    kPe32NumberOfRvaAndSizesOffset + 4 + kSecurityDirectoryIndex * kDataDirectoryEntrySize;
inline constexpr std::uint32_t kPe32PlusSecurityDirectoryOffset =
    kPe32PlusNumberOfRvaAndSizesOffset + 4 + kSecurityDirectoryIndex * kDataDirectoryEntrySize;
// The third data directory entry, resources: an RVA and a size (PE32).
inline constexpr std::uint32_t kResourceDirectoryIndex = 2;
inline constexpr std::uint32_t kResourceDirectoryOffset =
    kPe32NumberOfRvaAndSizesOffset + 4 + kResourceDirectoryIndex * kDataDirectoryEntrySize;
// The first data directory entry, exports: an RVA and a size (PE32).
inline constexpr std::uint32_t kExportDirectoryIndex = 0;
inline constexpr std::uint32_t kExportDirectoryOffset =
    kPe32NumberOfRvaAndSizesOffset + 4 + kExportDirectoryIndex * kDataDirectoryEntrySize;

// The export directory that entry names, and its fields: the counts and
// RVAs of the function address, name pointer and ordinal tables.
inline constexpr std::uint32_t kExportDirectorySize = 40;
inline constexpr std::uint32_t kExportFunctionCountOffset = 20;
inline constexpr std::uint32_t kExportNameCountOffset = 24;
inline constexpr std::uint32_t kExportFunctionsRvaOffset = 28;
inline constexpr std::uint32_t kExportNamesRvaOffset = 32;
inline constexpr std::uint32_t kExportOrdinalsRvaOffset = 36;

// The certificate table: WIN_CERTIFICATE entries, each dwLength (the entry's
// length, its 8-byte header included), wRevision and wCertificateType, then
// the certificate, the next entry starting at a multiple of 8 bytes.
inline constexpr std::uint32_t kWinCertificateHeaderSize = 8;
inline constexpr std::uint32_t kWinCertificateRevisionOffset = 4;
inline constexpr std::uint32_t kWinCertificateTypeOffset = 6;
inline constexpr std::uint16_t kWinCertificateRevision2 = 0x0200;
inline constexpr std::uint16_t kWinCertificateTypePkcsSignedData = 0x0002;
inline constexpr std::uint32_t kCertificateTableAlignment = 8;

enum class ImageEndStatus {
  kOk,
  kHeadersOutside,       // e_lfanew or NumberOfSections lies outside the file
  kNoSections,           // NumberOfSections is 0
  kSectionTableOutside,  // the last section header is not wholly inside
};

ImageEndStatus ReadImageEnd(ByteSpan file, std::uint64_t* image_end_out,
                            std::uint32_t* time_date_stamp_out);

bool ReadMzHeader(ByteSpan file, std::uint32_t* pe_offset);
bool IsPeImage(ByteSpan file);

struct CertificateTable {
  std::uint32_t entry_offset = 0;  // file offset of the security directory entry
  std::uint32_t offset = 0;        // the table's file offset
  std::uint32_t size_bytes = 0;
  bool present() const { return size_bytes != 0; }
};

bool ReadCertificateTable(ByteSpan file, CertificateTable* table);

// The headers of any PE image, PE32 or PE32+, as far as a signature of it
// is concerned: where the optional header, CheckSum and the security entry
// lie, SizeOfHeaders, and the section table as SizeOfOptionalHeader places
// it. security_entry_offset is 0 when NumberOfRvaAndSizes gives no security
// entry. File offsets, all inside the file.
struct PeHeaders {
  bool pe32_plus = false;
  std::uint32_t checksum_offset = 0;
  std::uint32_t security_entry_offset = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t section_table_offset = 0;
  std::uint16_t section_count = 0;
};

enum class PeHeadersStatus {
  kOk,
  kNoPeHeader,             // no "MZ", or no "PE\0\0" at e_lfanew inside the file
  kUnknownOptionalHeader,  // neither PE32 nor PE32+, or shorter than its fields up to NumberOfRvaAndSizes
  kSectionTableOutside,    // the section table does not lie wholly inside the file
};

// kOk with *headers set; otherwise the first status that applies, in the
// order of the enum, and *headers as it was.
PeHeadersStatus ReadPeHeaders(ByteSpan file, PeHeaders* headers);

std::uint32_t PeChecksum(ByteSpan file, std::uint32_t checksum_offset);

struct SigningFields {
  std::uint32_t check_sum_offset = 0;  // file offset of the optional header's CheckSum
  CertificateTable table;              // entry_offset: the security directory entry
};

bool ReadSigningFields(ByteSpan file, SigningFields* fields);

enum class LauncherImageVerdict {
  kOk,
  kNoMzHeader,
  kNoPeHeader,              // the signature or the section table's start is outside, or no "PE\0\0"
  kNotPe32,                 // not a PE32 optional header of 224 bytes
  kCertificateTable,        // the security directory entry gives a table
  kNoSections,
  kSectionTableOutside,
  kDataBehindLastSection,   // a section's raw data ends behind the last header's
  kShorterThanImageEnd,
  kImageEndInsideHeaders,   // the image end offset lies before the section table's end
};

struct LauncherImage {
  std::uint32_t image_end_offset = 0;        // where the package goes
  std::uint32_t time_date_stamp_offset = 0;  // file offset of TimeDateStamp
};

LauncherImageVerdict CheckLauncherImage(ByteSpan file, LauncherImage* image);

}  // namespace package

#endif
