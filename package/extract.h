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
//
// The walk is bounded by body_length alone and ends early at a record with
// an unknown signature or one that runs past the body. Counted: every entry
// that passed its checks and was written, and also one whose file could not
// be created (nothing written) and one whose name ends in a separator or is
// empty (only the directory is made). Skipped, not counted, and no local
// failure: a refused name (see entry_name.h), a deflated entry that does not
// decode or whose CRC-32 differs, an entry of 2^31 bytes or more. A local
// failure (no staging memory, no scratch file, a failed or short write)
// loses the entry, deletes a file written short, and the walk goes on. An
// extraction directory with no room for a path (empty, or longer than 258
// units) is a local failure too, and nothing is written.
ExtractResult ExtractPackage(const std::uint8_t* body, std::uint32_t body_length,
                             const char16_t* extraction_directory);

}  // namespace package

#endif
