#include "tests/support/setup_file_builder.h"

#include <algorithm>

#include "package/pe_layout.h"

namespace testing_setup {

void Put16(Bytes* b, std::size_t at, std::uint16_t v) {
  if (b->size() < at + 2) b->resize(at + 2);
  (*b)[at] = static_cast<std::uint8_t>(v);
  (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes* b, std::size_t at, std::uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t Get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b.at(at)) | (static_cast<std::uint32_t>(b.at(at + 1)) << 8) |
         (static_cast<std::uint32_t>(b.at(at + 2)) << 16) | (static_cast<std::uint32_t>(b.at(at + 3)) << 24);
}

std::array<std::uint8_t, package::kEntryHeaderSize> RecordHeader(const RecordHeaderFields& f) {
  Bytes h(package::kEntryHeaderSize, 0);
  Put32(&h, package::kSignatureOffset, f.signature);
  Put16(&h, package::kVersionNeededOffset, 20);
  Put16(&h, package::kFlagsOffset, 2);
  Put16(&h, package::kMethodOffset, f.method);
  Put16(&h, package::kModTimeOffset, 0);
  Put16(&h, package::kModDateOffset, 0);
  Put32(&h, package::kCrc32Offset, f.crc32);
  Put32(&h, package::kCompressedSizeOffset, f.compressed_size);
  Put32(&h, package::kUncompressedSizeOffset, f.uncompressed_size);
  Put16(&h, package::kNameLengthOffset, f.name_length);
  Put16(&h, package::kExtraLengthOffset, f.extra_length);
  std::array<std::uint8_t, package::kEntryHeaderSize> out{};
  std::copy(h.begin(), h.begin() + package::kEntryHeaderSize, out.begin());
  return out;
}

Bytes PeImage::Build() const {
  using package::kLfanewOffset;
  Bytes b(64, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b, kLfanewOffset, lfanew);
  const std::size_t pe = lfanew;
  Put32(&b, pe, 0x00004550);  // "PE\0\0"
  Put16(&b, pe + 4, 0x014C);  // i386
  Put16(&b, pe + package::kNumberOfSectionsOffset,
        override_section_count ? section_count : static_cast<std::uint16_t>(sections.size()));
  Put32(&b, pe + package::kTimeDateStampOffset, time_date_stamp);
  Put16(&b, pe + 20, 224);      // SizeOfOptionalHeader
  Put16(&b, pe + 22, 0x0102);   // executable, 32-bit machine
  Put16(&b, pe + 24, 0x010B);   // PE32
  Put32(&b, pe + 24 + 92, 16);  // NumberOfRvaAndSizes
  const std::size_t table = pe + package::kSectionTableOffset;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t header = table + package::kSectionHeaderSize * i;
    b.resize(std::max<std::size_t>(b.size(), header + package::kSectionHeaderSize));
    b[header] = '.';
    b[header + 1] = 's';
    b[header + 2] = static_cast<std::uint8_t>('0' + i % 10);
    Put32(&b, header + 8, sections[i].size_of_raw_data);  // VirtualSize
    Put32(&b, header + 12, 0x1000u * static_cast<std::uint32_t>(i + 1));
    Put32(&b, header + package::kSizeOfRawDataOffset, sections[i].size_of_raw_data);
    Put32(&b, header + package::kPointerToRawDataOffset, sections[i].pointer_to_raw_data);
  }
  b.resize(std::max<std::size_t>(b.size(), table + package::kSectionHeaderSize * sections.size()));
  for (const Section& s : sections) {
    const std::uint64_t end = std::uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data;
    if (s.size_of_raw_data == 0 || end > (1u << 20)) continue;
    if (b.size() < end) b.resize(end);
    for (std::uint32_t j = 0; j < s.size_of_raw_data; ++j) {
      b[s.pointer_to_raw_data + j] = static_cast<std::uint8_t>(0x90 + j % 7);
    }
  }
  return b;
}

PeImage StandardImage(std::uint32_t time_date_stamp) {
  PeImage image;
  image.time_date_stamp = time_date_stamp;
  image.sections = {{0x200, 0x200}, {0x400, 0x200}};
  return image;
}

Record StoredRecord(const std::string& name, const Bytes& content) {
  return Record{package::kEntrySignature, name, content, static_cast<std::uint32_t>(content.size()), Crc(content)};
}

Bytes RecordsBody(const std::vector<Record>& records) {
  Bytes body;
  for (const Record& r : records) AppendRecord(&body, r.name, r.data, r.uncompressed_size, r.crc32, r.signature);
  return body;
}

Bytes PackageBytes(std::int32_t entry_count, const Bytes& body) {
  Bytes p(package::kPackageMagic, package::kPackageMagic + package::kMagicSize);
  Bytes header(package::kPackageHeaderSize, 0);
  Put32(&header, package::kEntryCountOffset, static_cast<std::uint32_t>(entry_count));
  Put32(&header, package::kBodyLengthOffset, static_cast<std::uint32_t>(body.size()));
  Put32(&header, package::kBodyCrc32Offset, Crc(body));
  Append(&p, header);
  Append(&p, body);
  return p;
}

Bytes FiveRecordBody() {
  std::vector<Record> records;
  for (int i = 0; i < 5; ++i) {
    const Bytes content(static_cast<std::size_t>(10 + i), static_cast<std::uint8_t>('a' + i));
    records.push_back(StoredRecord("file" + std::to_string(i) + ".txt", content));
  }
  return RecordsBody(records);
}

}  // namespace testing_setup
