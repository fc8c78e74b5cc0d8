// What the walk does with one entry record, decided in one place for the
// launcher's ExtractPackage and for the host tool's test and extract.
//
// An entry goes through these decisions in this order, and the first that
// fails skips it (nothing written, the walk goes on with the next record):
//   1. an UncompressedSize above kMaxEntryBytes cannot be staged;
//   2. the name, as the destination path will hold it, must pass
//      CheckEntryName (entry_name.h);
//   3. the content is produced: a stored entry (equal sizes) is its Data,
//      never compared with Crc32; a deflated one must decode to exactly
//      UncompressedSize bytes (inflate.h) whose CRC-32 is Crc32.
// An entry that passes is written. A name that is empty or ends in a
// separator makes its directory only: its content, if any, is written
// nowhere, which the walk does not refuse.
//
// JudgeEntryBeforeStaging makes decisions 1 and 2; JudgeEntryContent
// decision 3 from what the decoder gave (the launcher decodes into its
// staging buffer). JudgeEntry makes all three, decoding through
// CheckInflateRaw's fixed window, so that a tool can judge an entry without
// staging it; it gives the same verdict the walk reaches.
#ifndef KZ_PACKAGE_ENTRY_JUDGEMENT_H
#define KZ_PACKAGE_ENTRY_JUDGEMENT_H

#include <cstdint>

#include "package/entry_name.h"
#include "package/entry_record.h"

namespace package {

enum class EntryVerdict {
  kWritten,          // a file is written (or, for a directory name, the directory made)
  kTooLargeToStage,  // UncompressedSize above kMaxEntryBytes
  kRefusedName,      // CheckEntryName refused it; see name_verdict
  kDoesNotDecode,    // deflated Data that does not give exactly UncompressedSize bytes
  kCrcMismatch,      // deflated content whose CRC-32 differs from Crc32
};

struct EntryJudgement {
  EntryVerdict verdict = EntryVerdict::kWritten;
  EntryNameVerdict name_verdict = EntryNameVerdict::kAccepted;
  // For kCrcMismatch: the CRC-32 of the decoded content.
  std::uint32_t content_crc32 = 0;
  // For kWritten: the name is empty, ends in a separator or has "." as
  // its last level, so only directories are made and no file is written.
  bool directory_only = false;
};

// name: the record's Name converted by Utf8ToWide, terminated (cut at its
// first NUL unit, as the destination path takes it); prefix_units as for
// CheckEntryName. Gives kWritten when the entry goes on to be staged.
EntryJudgement JudgeEntryBeforeStaging(const EntryRecord& record, const char16_t* name,
                                       std::uint32_t prefix_units);

// decoded: for a deflated entry, whether its Data gave exactly
// UncompressedSize bytes; checksum: their CRC-32. Both are ignored for a
// stored entry. Fills the verdict and content_crc32 of *judgement.
void JudgeEntryContent(const EntryRecord& record, bool decoded, std::uint32_t checksum,
                       EntryJudgement* judgement);

// True when the name (terminated) is empty, ends in '/' or '\', or is "."
// or ends in "/." or "\.".
bool NamesDirectoryOnly(const char16_t* name);

// All of the above, the content decoded through a fixed window
// (CheckInflateRaw): memory and time follow the data, not the sizes the
// record claims. A deflated entry whose window cannot be had counts as not
// decoding.
EntryJudgement JudgeEntry(const EntryRecord& record, const char16_t* name,
                          std::uint32_t prefix_units);

}  // namespace package

#endif
