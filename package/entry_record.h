// Reading one entry record in place.
//
// ReadEntryRecord reads the record at the start of remaining (the part of
// the body not yet walked). It reads the signature, the sizes, Crc32 and the
// name and extra lengths, and nothing else: Method, the times and Extra play
// no part. It returns kBadSignature when the signature is neither of the two
// accepted values, kTooLong when the record (30 + NameLength + ExtraLength +
// CompressedSize, computed without wrap-around) is longer than remaining or
// remaining holds no whole header, and kOk otherwise, with *record pointing
// into remaining (nothing is copied).
#ifndef KZ_PACKAGE_ENTRY_RECORD_H
#define KZ_PACKAGE_ENTRY_RECORD_H

#include <cstdint>

#include "package/format.h"

namespace package {

struct EntryRecord {
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  const std::uint8_t* name = nullptr;
  std::uint16_t name_length = 0;
  const std::uint8_t* data = nullptr;  // compressed_size bytes
  std::uint32_t record_size = 0;       // bytes up to the next record

  // Equal sizes mean the data is the content itself; Method is not read.
  bool IsStored() const { return compressed_size == uncompressed_size; }
};

enum class RecordStatus { kOk, kBadSignature, kTooLong };

RecordStatus ReadEntryRecord(ByteSpan remaining, EntryRecord* record);

}  // namespace package

#endif
