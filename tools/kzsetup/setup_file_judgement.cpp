#include "tools/kzsetup/setup_file_judgement.h"

#include <deque>

#include "package/entry_judgement.h"
#include "package/format.h"
#include "package/inflate.h"
#include "package/installer_module.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/setup_file_checks.h"

namespace kzsetup {

namespace {

// What test's first pass learns of an entry, kept for the second pass,
// which tells it: a few bytes an entry, whatever its name and content.
struct Judged {
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
  std::uint32_t offset = 0;  // of its record, in the body
  // kCrcMismatch: the content's CRC-32; a stored entry: its content's.
  std::uint32_t crc32 = 0;
  std::uint32_t earlier = kNoEntry;  // the entry that had its file before it
  std::uint8_t verdict = 0;  // a package::EntryVerdict
  bool directory_only : 1;
  bool writes_file : 1;  // a file by the name meant, which the module may look for
  bool too_large : 1;    // larger than the launcher stages
  bool stored_crc_differs : 1;
  Judged() : directory_only(false), writes_file(false), too_large(false), stored_crc_differs(false) {}
};
static_assert(sizeof(Judged) <= 16, "a few bytes an entry");

// The record at offset in the body, which the walk has read before.
package::EntryRecord RecordAt(const SetupFile& file, std::uint32_t offset) {
  const package::ByteSpan body = file.body();
  package::EntryRecord r;
  package::ReadEntryRecord(package::ByteSpan{body.data + offset, body.size_bytes - offset}, &r);
  return r;
}

// The first problem of an entry as the first pass judged it, or "".
std::string FirstProblem(const package::EntryRecord& r, const Judged& judged) {
  if (judged.too_large) {
    return "an entry of " + std::to_string(r.uncompressed_size) +
           " bytes is larger than the launcher stages: the launcher shows the "
           "incomplete-package notice on most systems";
  }
  package::EntryJudgement j;
  j.verdict = static_cast<package::EntryVerdict>(judged.verdict);
  j.directory_only = judged.directory_only;
  j.content_crc32 = judged.crc32;
  std::string problem = EntryProblem(r, j, kAssumedPrefixUnits);
  if (problem.empty() && judged.stored_crc_differs) {
    problem = "stored content's CRC-32 is " + Hex32(judged.crc32) + ", the record says " +
              Hex32(r.crc32) + " (the launcher writes it unchecked)";
  }
  return problem;
}

}  // namespace

// Two passes over the records: the first decodes and judges every entry and
// learns what needs all of them (names that are one file, a file another
// entry needs as a directory, the installer module, the largest entry); the
// second tells each entry with all its problems as it goes. Between them,
// each entry is held as a Judged.
TestFindings JudgeSetupFile(SetupFile* file, const AuthenticodeVerifier* verifier,
                            bool require_signed, TestListener* listener) {
  const SetupFileLayout& l = file->layout();
  TestFindings findings;
  auto problem = [&](const std::string& line) {
    listener->Problem(line);
    ++findings.problems;
  };
  auto package_problem = [&](const std::string& line) {
    problem(line);
    findings.package_problems.push_back(line);
  };

  // The first pass.
  // In blocks, so that it grows without copying what it holds.
  std::deque<Judged> judged;
  WindowsFileNames written([&](std::size_t i) {
    const package::EntryRecord r = RecordAt(*file, judged[i].offset);
    return std::string(reinterpret_cast<const char*>(r.name), r.name_length);
  });
  static_assert(TestFindings::kNoEntry == Judged::kNoEntry, "one index for no entry");
  std::size_t& module_index = findings.module_index;  // the last one written
  // An entry too large on its own is reported as such; otherwise the
  // whole file, mapped, and the largest entry, staged, must fit beside
  // each other.
  std::size_t largest = Judged::kNoEntry;
  std::uint32_t largest_bytes = 0;
  {
    RecordStream stream(file);
    RecordWalk::Record walked;
    while (stream.Next(&walked)) {
      const std::size_t i = judged.size();
      const package::EntryRecord& r = walked.record;
      const package::EntryJudgement judgement = JudgeWholeEntry(r, kAssumedPrefixUnits);
      Judged j;
      j.offset = walked.offset;
      j.verdict = static_cast<std::uint8_t>(judgement.verdict);
      j.directory_only = judgement.directory_only;
      j.crc32 = judgement.content_crc32;
      const bool judged_content = judgement.verdict == package::EntryVerdict::kWritten ||
                                  judgement.verdict == package::EntryVerdict::kDoesNotDecode ||
                                  judgement.verdict == package::EntryVerdict::kCrcMismatch;
      const bool named_well = EntryProblem(r, judgement, kAssumedPrefixUnits).empty();
      j.writes_file = named_well && judgement.verdict == package::EntryVerdict::kWritten &&
                      !judgement.directory_only;
      if (judged_content && r.uncompressed_size > package::kMaxStagedEntrySize &&
          (named_well || judgement.verdict != package::EntryVerdict::kWritten)) {
        j.writes_file = false;
        j.too_large = true;
      }
      if (named_well && !j.too_large && r.IsStored()) {
        j.crc32 = package::Crc32(r.data, r.compressed_size);
        j.stored_crc_differs = j.crc32 != r.crc32;
      }
      judged.push_back(j);
      if (j.writes_file) {
        const std::size_t earlier = written.Add(i, r.name, r.name_length);
        if (earlier != WindowsFileNames::kNone) {
          judged.back().earlier = static_cast<std::uint32_t>(earlier);
        }
        if (IsInstallerModule(r.name, r.name_length)) module_index = i;
      }
      if (r.uncompressed_size <= package::kMaxStagedEntrySize &&
          (largest == Judged::kNoEntry || r.uncompressed_size > largest_bytes)) {
        largest = i;
        largest_bytes = r.uncompressed_size;
      }
      findings.total_bytes += r.uncompressed_size;
      listener->Walked(r.record_size);
    }
    listener->FirstPassDone();
    for (const std::string& line : PackageProblems(l, stream.Ending())) package_problem(line);
  }
  const std::size_t entries = judged.size();
  findings.entries = entries;
  if (l.verified && module_index == Judged::kNoEntry) {
    package_problem(
        "no KZInstaller.dll at the top level that the launcher would extract: it would show "
        "its incomplete-package notice");
  }
  if (!package::FitsLauncherAddressSpace(l.file_size_bytes, largest_bytes)) {
    package_problem("the setup file (" + std::to_string(l.file_size_bytes) + " bytes)" +
                    (largest_bytes == 0
                         ? std::string()
                         : " and its largest entry, " +
                               EntryLabel(largest, RecordAt(*file, judged[largest].offset)) +
                               " (" + std::to_string(largest_bytes) + " bytes),") +
                    " pass " + std::to_string(package::kMaxMappedAndStagedBytes) +
                    " bytes together: the launcher shows the incomplete-package notice on "
                    "most systems");
  }
  // The setup file's signatures: problems now with require_signed, else
  // warnings once the entries are told.
  SigningFindings file_signing;
  if (verifier != nullptr) {
    findings.file_signatures =
        verifier->Verify(file->bytes(), [&](std::uint64_t end) { file->LetGo(end); });
    file_signing = SigningLines(findings.file_signatures, false);
    if (require_signed) {
      for (const std::string& line : file_signing.problems) package_problem(line);
    }
  }

  // The second pass: each entry told with all its problems.
  auto signing_warning = [&](const std::string& line) {
    listener->Warning(line);
    ++findings.signing_warnings;
  };
  {
    RecordStream stream(file);
    RecordWalk::Record walked;
    std::vector<std::string> own;  // this entry's problems
    for (std::size_t i = 0; i < entries && stream.Next(&walked); ++i) {
      const package::EntryRecord& r = walked.record;
      const Judged& j = judged[i];
      own.clear();
      const std::string first = FirstProblem(r, j);
      if (!first.empty()) own.push_back(first);
      if (j.earlier != Judged::kNoEntry) {
        own.push_back("the same file on Windows as " +
                      EntryLabel(j.earlier, RecordAt(*file, judged[j.earlier].offset)) +
                      ": the later replaces the earlier");
      }
      // A PE image's signatures: problems with require_signed, else
      // warnings after the entry is told.
      ImageSignatures signatures;
      const bool pe_image =
          verifier != nullptr && j.writes_file && EntrySignatures(r, *verifier, &signatures);
      const SigningFindings signing = pe_image ? SigningLines(signatures, true) : SigningFindings{};
      if (require_signed) own.insert(own.end(), signing.problems.begin(), signing.problems.end());
      // A file that this entry needs as a directory, told on the entry
      // that made this one's file first.
      if (j.writes_file && j.earlier == Judged::kNoEntry) {
        for (const std::size_t holder : written.FilesInPath(r.name, r.name_length)) {
          own.push_back("needs " + EntryLabel(holder, RecordAt(*file, judged[holder].offset)) +
                        " as a directory, but it is a file: one of them cannot be written");
        }
      }
      if (l.verified && i == module_index) {
        findings.module_problem = ModuleProblem(r);
        if (!findings.module_problem.empty()) {
          own.push_back(findings.module_problem + kModuleNotRunnable);
        }
      }
      const std::string label = EntryLabel(i, r);
      for (const std::string& line : own) problem(label + ": " + line);
      listener->Entry(i, walked, own, pe_image ? &signatures : nullptr);
      if (!require_signed) {
        for (const std::string& line : signing.problems) signing_warning(label + ": " + line);
      }
      for (const std::string& line : signing.notes) listener->Note(label + ": " + line);
    }
  }
  if (!require_signed) {
    for (const std::string& line : file_signing.problems) signing_warning(line);
  }
  for (const std::string& line : file_signing.notes) listener->Note(line);
  return findings;
}

}  // namespace kzsetup
