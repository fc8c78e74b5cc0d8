#include "setup_file.h"

#include "tests/unit/setup_file_builder.h"

namespace fake {

using testing_setup::Put16;
using testing_setup::Put32;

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

  testing_setup::Bytes body;
  for (const Entry& e : entries) {
    const testing_setup::Bytes content(e.content.begin(), e.content.end());
    // Stored: both sizes equal.
    testing_setup::AppendRecordHeader(&body, 0x15145C61, 9, testing_setup::Crc(content),
                                      static_cast<std::uint32_t>(content.size()),
                                      static_cast<std::uint32_t>(content.size()),
                                      static_cast<std::uint16_t>(e.name.size()), 0);
    body.insert(body.end(), e.name.begin(), e.name.end());
    testing_setup::Append(&body, content);
  }
  testing_setup::Bytes package = testing_setup::PackageBytes(
      options.entry_count.value_or(static_cast<std::int32_t>(entries.size())), body);
  if (options.body_crc_wrong) package[12] ^= 1;  // the low byte of BodyCrc32
  testing_setup::Append(&file, package);
  return file;
}

}  // namespace fake
