#include "crafted_setup_file.h"

#include "tests/support/setup_file_builder.h"

namespace fake {

std::vector<std::uint8_t> SetupFile(const std::vector<Entry>& entries, SetupFileOptions options) {
  // One section, raw data 0x200 to 0x400: the package goes at 0x400 and
  // TimeDateStamp names it.
  constexpr std::uint32_t kImageEnd = 0x400;
  testing_setup::PeImage image;
  image.time_date_stamp = kImageEnd;
  image.sections = {{0x200, 0x200}};
  std::vector<std::uint8_t> file = image.Build();
  if (!options.with_package) return file;

  std::vector<testing_setup::Record> records;
  for (const Entry& e : entries) {
    records.push_back(testing_setup::StoredRecord(e.name, testing_setup::Bytes(e.content.begin(), e.content.end())));
  }
  testing_setup::Bytes package = testing_setup::PackageBytes(
      options.entry_count.value_or(static_cast<std::int32_t>(entries.size())), testing_setup::RecordsBody(records));
  if (options.body_crc_wrong) package[package::kMagicSize + package::kBodyCrc32Offset] ^= 1;  // its low byte
  testing_setup::Append(&file, package);
  return file;
}

}  // namespace fake
