#include "setup_file.h"

#include <zlib.h>

namespace fake {
namespace {

void Put16(std::vector<std::uint8_t>* out, std::size_t at, std::uint32_t value) {
  (*out)[at] = static_cast<std::uint8_t>(value);
  (*out)[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::vector<std::uint8_t>* out, std::size_t at, std::uint32_t value) {
  Put16(out, at, value & 0xFFFF);
  Put16(out, at + 2, value >> 16);
}

void Append32(std::vector<std::uint8_t>* out, std::uint32_t value) {
  out->resize(out->size() + 4);
  Put32(out, out->size() - 4, value);
}

}  // namespace

std::vector<std::uint8_t> SetupFile(const std::vector<Entry>& entries, SetupFileOptions options) {
  constexpr std::size_t kNewHeader = 0x40;
  constexpr std::uint32_t kImageEnd = 0x400;
  std::vector<std::uint8_t> file(kImageEnd, 0);
  file[0] = 'M';
  file[1] = 'Z';
  Put32(&file, 0x3C, kNewHeader);
  file[kNewHeader] = 'P';
  file[kNewHeader + 1] = 'E';
  Put16(&file, kNewHeader + 4, 0x14C);      // i386
  Put16(&file, kNewHeader + 6, 1);          // NumberOfSections
  Put32(&file, kNewHeader + 8, kImageEnd);  // TimeDateStamp: the package offset
  const std::size_t section = kNewHeader + 248;
  file[section] = '.';
  file[section + 1] = 't';
  Put32(&file, section + 16, 0x200);  // SizeOfRawData
  Put32(&file, section + 20, 0x200);  // PointerToRawData
  if (!options.with_package) return file;

  std::vector<std::uint8_t> body;
  for (const Entry& e : entries) {
    std::vector<std::uint8_t> record(30, 0);
    Put32(&record, 0, 0x15145C61);
    Put16(&record, 4, 20);
    const auto* data = reinterpret_cast<const Bytef*>(e.content.data());
    Put32(&record, 14, static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(e.content.size()))));
    Put32(&record, 18, static_cast<std::uint32_t>(e.content.size()));  // stored: both sizes equal
    Put32(&record, 22, static_cast<std::uint32_t>(e.content.size()));
    Put16(&record, 26, static_cast<std::uint32_t>(e.name.size()));
    record.insert(record.end(), e.name.begin(), e.name.end());
    record.insert(record.end(), e.content.begin(), e.content.end());
    body.insert(body.end(), record.begin(), record.end());
  }
  std::uint32_t body_crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  if (options.body_crc_wrong) body_crc ^= 1;
  const char magic[] = "zzd.";
  file.insert(file.end(), magic, magic + 4);
  Append32(&file, static_cast<std::uint32_t>(options.entry_count.value_or(static_cast<std::int32_t>(entries.size()))));
  Append32(&file, static_cast<std::uint32_t>(body.size()));
  Append32(&file, body_crc);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

}  // namespace fake
