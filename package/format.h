// The setup file's package layout: magic, PackageHeader and entry records.
//
// All numbers are little-endian. Records are read in place from the mapped
// setup file, so nothing here is a C++ object laid over the bytes: fields are
// read through the checked little-endian helpers below, which never read
// outside the span they are given.
#ifndef KZ_PACKAGE_FORMAT_H
#define KZ_PACKAGE_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace package {

// "zzd." right before the PackageHeader.
inline constexpr std::uint8_t kPackageMagic[4] = {0x7A, 0x7A, 0x64, 0x2E};
inline constexpr std::uint32_t kMagicSize = 4;
inline constexpr std::uint32_t kPackageHeaderSize = 12;

// The PackageHeader: the 12 bytes after the magic. Offsets of its fields,
// from the first byte after the magic.
inline constexpr std::uint32_t kEntryCountOffset = 0;  // signed; must be > 0, otherwise unused
inline constexpr std::uint32_t kBodyLengthOffset = 4;  // bytes of entry records that follow
inline constexpr std::uint32_t kBodyCrc32Offset = 8;   // zlib crc32(0, body, BodyLength)

// Entry record signatures: the package's own and the ZIP local header's.
inline constexpr std::uint32_t kEntrySignature = 0x15145C61;
inline constexpr std::uint32_t kZipLocalSignature = 0x04034B50;

inline constexpr std::uint32_t kEntryHeaderSize = 30;

// The EntryHeader: the 30-byte header of one entry record (the layout of a
// ZIP local file header). Name, Extra and Data follow it in that order.
// Offsets of its fields:
inline constexpr std::uint32_t kSignatureOffset = 0;          // 32 bits
inline constexpr std::uint32_t kVersionNeededOffset = 4;      // 16, not read by the launcher
inline constexpr std::uint32_t kFlagsOffset = 6;              // 16, not read
inline constexpr std::uint32_t kMethodOffset = 8;             // 16, not read: sizes tell stored from deflated
inline constexpr std::uint32_t kModTimeOffset = 10;           // 16, not read
inline constexpr std::uint32_t kModDateOffset = 12;           // 16, not read
inline constexpr std::uint32_t kCrc32Offset = 14;             // 32, compared for deflated entries only
inline constexpr std::uint32_t kCompressedSizeOffset = 18;    // 32, length of Data
inline constexpr std::uint32_t kUncompressedSizeOffset = 22;  // 32, length of the content
inline constexpr std::uint32_t kNameLengthOffset = 26;        // 16
inline constexpr std::uint32_t kExtraLengthOffset = 28;       // 16

// The values a writer puts in the fields that no reader looks at, as current
// setup files carry them; ModTime, ModDate and ExtraLength are written 0.
inline constexpr std::uint16_t kWrittenVersionNeeded = 20;
inline constexpr std::uint16_t kWrittenFlags = 2;
inline constexpr std::uint16_t kWrittenMethod = 9;

// The launcher takes sizes as signed 32-bit values: a setup file of 2^31
// bytes or more holds no package (it is not mapped), and no entry of 2^31
// bytes or more can be staged (a scratch file is sized with a signed 32-bit
// position). NameLength is a 16-bit field.
inline constexpr std::uint64_t kMaxSetupFileBytes = 0x7FFFFFFF;
inline constexpr std::uint32_t kMaxEntryBytes = 0x7FFFFFFF;
inline constexpr std::uint32_t kMaxNameBytes = 0xFFFF;

// Entries whose UncompressedSize is at most this are staged in heap memory;
// larger ones in a scratch file.
inline constexpr std::uint32_t kScratchFileThreshold = 1048576;

// What the launcher's 2 GiB address space holds at once while it extracts:
// the whole setup file, mapped as one view, and the entry being staged
// (above kScratchFileThreshold, a view of its full size). Under wine the two
// together fit up to about 1.04 GiB; Windows spreads its DLLs over the
// address space and leaves less room in one piece, so producers keep well
// below that (docs/format.md has the measurements). A setup file beyond
// either limit gets the incomplete-package notice on most systems.
//
// The largest UncompressedSize of one entry.
inline constexpr std::uint32_t kMaxStagedEntrySize = 536870912;  // 512 MiB
// The largest sum of the setup file's size (further data and certificate
// table included, since the whole file is mapped) and its largest entry's
// UncompressedSize.
inline constexpr std::uint64_t kMaxMappedAndStagedBytes = 805306368;  // 768 MiB

inline constexpr bool FitsLauncherAddressSpace(std::uint64_t setup_file_bytes, std::uint64_t largest_entry_bytes) {
  return largest_entry_bytes <= kMaxStagedEntrySize &&
         setup_file_bytes + largest_entry_bytes <= kMaxMappedAndStagedBytes;
}

// The installer module's entry name and export.
inline constexpr char16_t kInstallerModuleName[] = u"KZInstaller.dll";
inline constexpr char kInstallerModuleExport[] = "InstallerModuleEntry";
// The module's optional second export: called after the entry point has
// returned, its result becomes the process exit code.
inline constexpr char kInstallerModuleResultExport[] = "InstallerModuleResult";

// A read-only byte span; every read through it is bounds-checked.
struct ByteSpan {
  const std::uint8_t* data = nullptr;
  std::uint32_t size_bytes = 0;

  // True when [offset, offset + length) lies inside the span, without
  // wrap-around.
  bool Contains(std::uint32_t offset, std::uint32_t length) const {
    return offset <= size_bytes && length <= size_bytes - offset;
  }
};

// Little-endian reads at offset. They return false (and leave *out as it
// was) when the field does not lie wholly inside the span.
inline bool ReadU16(ByteSpan span, std::uint32_t offset, std::uint16_t* out) {
  if (!span.Contains(offset, 2)) return false;
  const std::uint8_t* p = span.data + offset;
  *out = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  return true;
}

inline bool ReadU32(ByteSpan span, std::uint32_t offset, std::uint32_t* out) {
  if (!span.Contains(offset, 4)) return false;
  const std::uint8_t* p = span.data + offset;
  *out = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return true;
}

}  // namespace package

#endif
