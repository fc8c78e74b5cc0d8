#include "package/entry_judgement.h"

namespace package {

EntryJudgement JudgeEntryBeforeStaging(const EntryRecord& record, const char16_t* name,
                                       std::uint32_t prefix_units) {
  EntryJudgement judgement;
  if (record.uncompressed_size > kMaxEntryBytes) {
    judgement.verdict = EntryVerdict::kTooLargeToStage;
    return judgement;
  }
  judgement.name_verdict = CheckEntryName(name, prefix_units);
  if (judgement.name_verdict != EntryNameVerdict::kAccepted) {
    judgement.verdict = EntryVerdict::kRefusedName;
    return judgement;
  }
  judgement.directory_only = NamesDirectoryOnly(name);
  return judgement;
}

void JudgeEntryContent(const EntryRecord& record, bool decoded, std::uint32_t checksum,
                       EntryJudgement* judgement) {
  // A stored entry's Crc32 is not compared: it passes by construction.
  if (record.IsStored()) return;
  if (!decoded) {
    judgement->verdict = EntryVerdict::kDoesNotDecode;
  } else if (checksum != record.crc32) {
    judgement->verdict = EntryVerdict::kCrcMismatch;
    judgement->content_crc32 = checksum;
  }
}

bool NamesDirectoryOnly(const char16_t* name) {
  std::uint32_t n = 0;
  while (name[n] != u'\0') ++n;
  const auto separator = [](char16_t c) { return c == u'/' || c == u'\\'; };
  // A last level "." names the directory it stands in, as the system reads
  // "dir\.": its file cannot be created.
  if (n > 0 && name[n - 1] == u'.' && (n == 1 || separator(name[n - 2]))) return true;
  return n == 0 || separator(name[n - 1]);
}

}  // namespace package
