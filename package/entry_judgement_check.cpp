// JudgeEntry lives apart from the decisions the launcher's walk calls, so
// that the launcher does not link the windowed decoder it never uses.
#include "package/entry_judgement.h"
#include "package/inflate.h"

namespace package {

EntryJudgement JudgeEntry(const EntryRecord& record, const char16_t* name,
                          std::uint32_t prefix_units) {
  EntryJudgement judgement = JudgeEntryBeforeStaging(record, name, prefix_units);
  if (judgement.verdict != EntryVerdict::kWritten || record.IsStored()) return judgement;
  std::uint32_t checksum = 0;
  const bool decoded =
      CheckInflateRaw(record.uncompressed_size, record.data, record.compressed_size, &checksum);
  JudgeEntryContent(record, decoded, checksum, &judgement);
  return judgement;
}

}  // namespace package
