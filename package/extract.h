// Writing the package's entries into the extraction directory.
#ifndef KZ_PACKAGE_EXTRACT_H
#define KZ_PACKAGE_EXTRACT_H

#include <cstdint>

namespace package {

struct ExtractResult {
  // Entries that passed their checks (counted as the walk counts them).
  std::uint32_t extracted_count = 0;
  // True when an entry of the verified body was lost to a local failure
  // (no staging memory, no scratch file, a failed or short write): the run
  // must not hand off to the installer module then.
  bool local_failure = false;
};

// Walks the records of a verified body (in place, read-only) and writes each
// entry under extraction_directory (absolute, no trailing separator,
// terminated UTF-16), creating directories as names ask.
ExtractResult ExtractPackage(const std::uint8_t* body, std::uint32_t body_length,
                             const char16_t* extraction_directory);

}  // namespace package

#endif
