// Crafted setup files for the tests, probes, fuzz seeds and benchmarks: a
// minimal PE32 image (DOS header with e_lfanew, PE signature, file header,
// 224-byte optional header, section table, section data), entry records
// written field by field at package/format.h's offsets, and the package
// around a body. Nothing here shares code with the production writer: the
// writer's tests hold it to these bytes.
//
// AppendRecordHeader and AppendRecord take any byte buffer (std::string or a
// vector of 8-bit values). Everything returns its buffers by value.
#ifndef KZ_TESTS_SUPPORT_SETUP_FILE_BUILDER_H
#define KZ_TESTS_SUPPORT_SETUP_FILE_BUILDER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "package/format.h"
#include "tests/support/crc.h"
#include "tests/support/raw_deflate.h"

namespace testing_setup {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes* b, std::size_t at, std::uint16_t v);
void Put32(Bytes* b, std::size_t at, std::uint32_t v);
inline void Append16(Bytes* b, std::uint16_t v) { Put16(b, b->size(), v); }
inline void Append32(Bytes* b, std::uint32_t v) { Put32(b, b->size(), v); }
inline void Append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }
std::uint16_t Get16(const Bytes& b, std::size_t at);
std::uint32_t Get32(const Bytes& b, std::size_t at);

inline std::uint32_t Crc(const Bytes& b) { return Crc32(b); }

// The fields of a record's 30-byte header. VersionNeeded, Flags, ModTime and
// ModDate are written as docs/format.md asks (20, 2, 0, 0).
struct RecordHeaderFields {
  std::uint32_t signature = package::kEntrySignature;
  std::uint16_t method = 9;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint16_t name_length = 0;
  std::uint16_t extra_length = 0;
};

std::array<std::uint8_t, package::kEntryHeaderSize> RecordHeader(const RecordHeaderFields& fields);

// The 30 fixed bytes of an entry record appended to out.
template <typename Buffer>
void AppendRecordHeader(Buffer* out, std::uint32_t signature, std::uint16_t method, std::uint32_t crc32,
                        std::uint32_t compressed_size, std::uint32_t uncompressed_size,
                        std::uint16_t name_length, std::uint16_t extra_length) {
  const auto header = RecordHeader(
      {signature, method, crc32, compressed_size, uncompressed_size, name_length, extra_length});
  out->insert(out->end(), header.begin(), header.end());
}

// A whole record appended to out: header, name, extra and data, with
// CompressedSize the data's length and the other fields as given.
template <typename Buffer>
void AppendRecord(Buffer* out, const std::string& name, const Buffer& data, std::uint32_t uncompressed_size,
                  std::uint32_t crc32, std::uint32_t signature = package::kEntrySignature,
                  std::uint16_t method = 9, const std::string& extra = std::string()) {
  AppendRecordHeader(out, signature, method, crc32, static_cast<std::uint32_t>(data.size()), uncompressed_size,
                     static_cast<std::uint16_t>(name.size()), static_cast<std::uint16_t>(extra.size()));
  out->insert(out->end(), name.begin(), name.end());
  out->insert(out->end(), extra.begin(), extra.end());
  out->insert(out->end(), data.begin(), data.end());
}

// content's record, deflated (raw deflate at zlib level 9) when that is
// strictly shorter, stored otherwise, with its true sizes and CRC-32.
template <typename Buffer>
void AppendPackedRecord(Buffer* out, const std::string& name, const Buffer& content) {
  int result = 0;
  const Buffer deflated = RawDeflate(content, &result);
  const bool deflate = result == Z_STREAM_END && deflated.size() < content.size();
  AppendRecord(out, name, deflate ? deflated : content, static_cast<std::uint32_t>(content.size()),
               Crc32(content));
}

struct Section {
  std::uint32_t pointer_to_raw_data = 0;
  std::uint32_t size_of_raw_data = 0;
};

// A PE32 image. Build() lays out the headers and fills every section's raw
// data with a byte pattern that never forms the magic; the result is as
// long as the furthest of headers and section data that lies below 1 MiB.
struct PeImage {
  std::uint32_t lfanew = 64;
  std::uint32_t time_date_stamp = 0;
  std::vector<Section> sections;
  // When set, NumberOfSections holds this instead of sections.size().
  bool override_section_count = false;
  std::uint16_t section_count = 0;

  Bytes Build() const;
};

// The usual image of these tests: two sections, raw data from 0x200 to the
// image end offset 0x600.
inline constexpr std::uint32_t kImageEnd = 0x600;
PeImage StandardImage(std::uint32_t time_date_stamp = kImageEnd);

// One entry record, written as it stands (sizes and CRC as given).
struct Record {
  std::uint32_t signature = package::kEntrySignature;
  std::string name;
  Bytes data;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
};

// A stored record of the given content.
Record StoredRecord(const std::string& name, const Bytes& content);
Bytes RecordsBody(const std::vector<Record>& records);

// Magic, PackageHeader and body, with the body's true length and CRC-32.
Bytes PackageBytes(std::int32_t entry_count, const Bytes& body);

// A body of five small stored records.
Bytes FiveRecordBody();

}  // namespace testing_setup

#endif
