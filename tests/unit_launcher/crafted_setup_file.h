// Crafted setup files for the run-sequence tests (built with tests/support):
// the smallest PE image that
// location accepts (one section, image end 0x400, TimeDateStamp naming the
// package) with a package of stored entries behind it.
#ifndef KZ_TESTS_UNIT_LAUNCHER_CRAFTED_SETUP_FILE_H
#define KZ_TESTS_UNIT_LAUNCHER_CRAFTED_SETUP_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct Entry {
  std::string name;  // UTF-8, as the package stores it
  std::string content;
};

struct SetupFileOptions {
  bool with_package = true;
  bool body_crc_wrong = false;
  std::optional<std::int32_t> entry_count;  // the number of entries when not given
};

std::vector<std::uint8_t> SetupFile(const std::vector<Entry>& entries, SetupFileOptions options = {});

}  // namespace fake

#endif
