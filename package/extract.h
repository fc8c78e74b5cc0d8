// Writing the package's entries into the extraction directory.
#ifndef KZ_PACKAGE_EXTRACT_H
#define KZ_PACKAGE_EXTRACT_H

#include <cstdint>

#include "package/entry_judgement.h"
#include "package/entry_record.h"
#include "package/write_target.h"
#include "platform/handle.h"

namespace package {

struct ExtractResult {
  // Entries that passed their checks (counted as the walk counts them).
  std::uint32_t extracted_count = 0;
  // True when an entry of the verified body was lost to a local failure
  // (no staging memory, no scratch file, a failed or short write): the run
  // must not hand off to the installer module then.
  bool local_failure = false;
};

// What became of one entry record of the walk.
enum class EntryOutcome {
  kWritten,        // its file was written and stands under its name
  kDirectoryOnly,  // the name is empty or ends in a separator: directories made, no file
  kNotCreated,     // its file could not be created, or its name kept what it held:
                   // nothing written (counted all the same)
  kSkipped,        // judged and skipped (entry_judgement.h): judgement.verdict says why
  kLeftOut,        // the observer's stage call left it out: nothing staged or written
  kLocalFailure,   // lost to a local failure: no memory, no staging, a failed or short write
};

struct EntryReport {
  std::uint32_t index = 0;   // of the record in the walk, counted from 0
  std::uint32_t offset = 0;  // of the record in the body
  const EntryRecord* record = nullptr;
  EntryOutcome outcome = EntryOutcome::kWritten;
  EntryJudgement judgement;
  // The entry's path beneath the extraction directory as the walk hands it
  // to its target (write_target.h): written, not created or left out; null
  // when the name got no path (a local failure before it, or a skip by name
  // or size). Valid during the call only.
  const char16_t* relative = nullptr;
  // For kNotCreated: the system's error of the failed create, 0 when none
  // was given.
  platform::OsError error = 0;
};

// Told about every entry the walk reads, in order, once its outcome is
// known. stage (may be null) is asked about an entry that passed its name
// and size checks, before its staging buffer is had: false leaves it out.
// Neither is called when no observer is given, as the launcher gives none.
struct ExtractObserver {
  bool (*stage)(void* context, const EntryReport& report) = nullptr;
  void (*report)(void* context, const EntryReport& report) = nullptr;
  void* context = nullptr;
};

// Walks the records of a verified body (in place, read-only) and writes each
// entry through target, creating directories as names ask. Names are
// judged as they stand under extraction_directory (absolute, no trailing
// separator, terminated UTF-16), the directory the target writes beneath;
// the target is handed each entry's path relative to it and nothing else.
//
// The walk is package/record_walk.h's: bounded by body_length alone, it
// ends early at a record with an unknown signature or one that runs past the
// body. Counted: every entry that passed its checks and was written, and
// also one whose file could not be created or whose name kept what it held
// (nothing written) and one whose
// name ends in a separator or is empty (only the directory is made). Skipped, not counted, and no local
// failure: a refused name (see entry_name.h), a deflated entry that does not
// decode or whose CRC-32 differs, an entry of 2^31 bytes or more. A local
// failure (no staging memory, no scratch file, a failed or short write)
// loses the entry, deletes a file written short, and the walk goes on. An
// extraction directory with no room for a path (empty, or longer than 258
// units) is a local failure too, and nothing is written (and nothing
// reported to the observer). An entry left out by the observer is neither
// counted nor a local failure.
ExtractResult ExtractPackage(const std::uint8_t* body, std::uint32_t body_length,
                             const char16_t* extraction_directory, const WriteTarget& target,
                             const ExtractObserver* observer);

// ExtractPackage through a DirectWriteTarget beneath extraction_directory:
// the launcher's walk, which writes by the platform's paths.
ExtractResult ExtractPackageDirectly(const std::uint8_t* body, std::uint32_t body_length,
                                     const char16_t* extraction_directory,
                                     const ExtractObserver* observer = nullptr);

}  // namespace package

#endif
