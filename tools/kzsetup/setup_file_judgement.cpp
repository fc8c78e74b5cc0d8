#include "tools/kzsetup/setup_file_judgement.h"

#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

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

// The first pass's judgement of one record, as the walk judges it.
Judged JudgeFirst(const RecordWalk::Record& walked) {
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
  return j;
}

// The directories that the entries make on Windows so far, in the walk's
// order, beside the files so far (WindowsFileNames, filled in the same
// order). Where one entry's path needs a directory and another's is a file
// by that name, the later of the two is the one the launcher cannot write:
// its create fails on what the earlier made. The directories are held by a
// 64-bit hash of their folded names, never the names.
class DirectoriesMade {
 public:
  // What keeps an entry from being made, given the files made so far: the
  // entry that made a file where its path needs a directory, or, for a
  // file, the entry that made a directory by its name.
  struct Clash {
    std::size_t other = WindowsFileNames::kNone;
    bool other_is_file = false;
  };
  Clash Find(const WindowsFileNames& files, const std::uint8_t* name, std::size_t length,
             bool directory_only) const {
    // A directory's own name needs a directory too: looked for as a level.
    const std::string probe = std::string(reinterpret_cast<const char*>(name), length) + "/_";
    const std::vector<std::size_t> in_path =
        directory_only ? files.FilesInPath(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size())
                       : files.FilesInPath(name, length);
    if (!in_path.empty()) return Clash{in_path.front(), true};
    if (!directory_only) {
      const auto directory = made_.find(Hash(FoldedName(name, length)));
      if (directory != made_.end()) return Clash{directory->second, false};
    }
    return Clash{};
  }
  // The directories that entry index makes: its levels, and the whole name
  // for a directory.
  void Add(std::size_t index, const std::uint8_t* name, std::size_t length, bool directory_only) {
    const std::string folded = FoldedName(name, length);
    for (std::size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
      made_.emplace(Hash(folded.substr(0, slash)), static_cast<std::uint32_t>(index));
    }
    if (directory_only && !folded.empty()) made_.emplace(Hash(folded), static_cast<std::uint32_t>(index));
  }

 private:
  static std::uint64_t Hash(const std::string& folded) { return std::hash<std::string>{}(folded); }
  std::unordered_map<std::uint64_t, std::uint32_t> made_;  // the entry that made each first
};

// Two passes over the records: the first decodes and judges every entry and
// learns what needs all of them (names that are one file, a file or a
// directory that an earlier entry made in a later one's way, the installer
// module, the largest entry); the
// second tells each entry with all its problems as it goes. Between them,
// each entry is held as a Judged.
class SetupFileJudge {
 public:
  SetupFileJudge(SetupFile* file, const AuthenticodeVerifier* verifier, bool require_signed,
                 TestListener* listener)
      : file_(file),
        layout_(file->layout()),
        verifier_(verifier),
        require_signed_(require_signed),
        listener_(listener),
        written_([this](std::size_t i) {
          const package::EntryRecord r = Record(i);
          return std::string(reinterpret_cast<const char*>(r.name), r.name_length);
        }) {}

  TestFindings Run() {
    JudgeRecords();
    JudgeWholePackage();
    VerifyFileSignatures();
    TellEntries();
    TellFileSigning();
    return std::move(findings_);
  }

 private:
  static_assert(TestFindings::kNoEntry == Judged::kNoEntry, "one index for no entry");

  package::EntryRecord Record(std::size_t i) const { return RecordAt(*file_, judged_[i].offset); }

  void Problem(const std::string& line) {
    listener_->Problem(line);
    ++findings_.problems;
  }
  void PackageProblem(const std::string& line) {
    Problem(line);
    findings_.package_problems.push_back(line);
  }

  // The first pass, and the problems of the package as a whole that the
  // walk's ending shows.
  void JudgeRecords() {
    RecordStream stream(file_);
    RecordWalk::Record walked;
    while (stream.Next(&walked)) {
      const std::size_t i = judged_.size();
      const package::EntryRecord& r = walked.record;
      judged_.push_back(JudgeFirst(walked));
      KeepOutClash(i, r);
      if (judged_.back().writes_file) RememberWritten(i, r);
      // An entry too large on its own is reported as such; otherwise the
      // whole file, mapped, and the largest entry, staged, must fit beside
      // each other.
      if (r.uncompressed_size <= package::kMaxStagedEntrySize &&
          (largest_ == Judged::kNoEntry || r.uncompressed_size > largest_bytes_)) {
        largest_ = i;
        largest_bytes_ = r.uncompressed_size;
      }
      findings_.total_bytes += r.uncompressed_size;
      listener_->Walked(r.record_size);
    }
    listener_->FirstPassDone();
    for (const std::string& line : PackageProblems(layout_, stream.Ending())) PackageProblem(line);
    findings_.entries = judged_.size();
  }

  // A file or a directory that an earlier entry made in this one's way
  // keeps it out: the launcher's create fails on it. What an entry makes
  // is kept for those after it.
  void KeepOutClash(std::size_t i, const package::EntryRecord& r) {
    Judged& j = judged_.back();
    const bool makes_directory = j.directory_only &&
                                 j.verdict == static_cast<std::uint8_t>(package::EntryVerdict::kWritten) &&
                                 NameProblem(r.name, r.name_length, kAssumedPrefixUnits).empty();
    if (!j.writes_file && !makes_directory) {
      if (j.verdict == static_cast<std::uint8_t>(package::EntryVerdict::kWritten) && !j.too_large &&
          !j.directory_only && RefusedInLastLevelOnly(r.name, r.name_length) &&
          !directories_.Find(written_, r.name, r.name_length, false).other_is_file) {
        // Its file is not made, but the directories it stands in are.
        directories_.Add(i, r.name, r.name_length, false);
      }
      return;
    }
    const DirectoriesMade::Clash clash = directories_.Find(written_, r.name, r.name_length, !j.writes_file);
    if (clash.other == WindowsFileNames::kNone) {
      directories_.Add(i, r.name, r.name_length, !j.writes_file);
    } else if (j.writes_file) {
      clashes_.emplace(i, clash);
      j.writes_file = false;
    }
  }

  // A file the walk writes: the entry that had its file before it, and
  // whether it is the installer module (the last one written is run).
  void RememberWritten(std::size_t i, const package::EntryRecord& r) {
    const std::size_t earlier = written_.Add(i, r.name, r.name_length);
    if (earlier != WindowsFileNames::kNone) judged_.back().earlier = static_cast<std::uint32_t>(earlier);
    if (IsInstallerModule(r.name, r.name_length)) findings_.module_index = i;
  }

  // What needs all the entries: an installer module, and room for the
  // mapped file beside the largest entry staged.
  void JudgeWholePackage() {
    if (layout_.verified && findings_.module_index == Judged::kNoEntry) {
      PackageProblem("no " + ToUtf8(package::kInstallerModuleName) +
                     " at the top level that the launcher would extract: it would show its "
                     "incomplete-package notice");
    }
    if (package::FitsLauncherAddressSpace(layout_.file_size_bytes, largest_bytes_)) return;
    PackageProblem("the setup file (" + std::to_string(layout_.file_size_bytes) + " bytes)" +
                   (largest_bytes_ == 0
                        ? std::string()
                        : " and its largest entry, " + EntryLabel(largest_, Record(largest_)) +
                              " (" + std::to_string(largest_bytes_) + " bytes),") +
                   " pass " + std::to_string(package::kMaxMappedAndStagedBytes) +
                   " bytes together: the launcher shows the incomplete-package notice on "
                   "most systems");
  }

  // The setup file's signatures: problems now with require_signed, else
  // warnings once the entries are told.
  void VerifyFileSignatures() {
    if (verifier_ == nullptr) return;
    findings_.file_signatures =
        verifier_->Verify(file_->bytes(), [this](std::uint64_t end) { file_->LetGo(end); });
    file_signing_ = SigningLines(findings_.file_signatures, false);
    if (require_signed_) {
      for (const std::string& line : file_signing_.problems) PackageProblem(line);
    }
  }

  // The second pass: each entry told with all its problems.
  void TellEntries() {
    RecordStream stream(file_);
    RecordWalk::Record walked;
    for (std::size_t i = 0; i < findings_.entries && stream.Next(&walked); ++i) TellEntry(i, walked);
  }

  void TellEntry(std::size_t i, const RecordWalk::Record& walked) {
    const package::EntryRecord& r = walked.record;
    const Judged& j = judged_[i];
    std::vector<std::string> own = OwnProblems(i, r);
    // A PE image's signatures: problems with require_signed, else warnings
    // after the entry is told.
    ImageSignatures signatures;
    const bool pe_image =
        verifier_ != nullptr && j.writes_file && EntrySignatures(r, *verifier_, &signatures);
    const SigningFindings signing = pe_image ? SigningLines(signatures, true) : SigningFindings{};
    if (require_signed_) own.insert(own.end(), signing.problems.begin(), signing.problems.end());
    AddClashesAndModule(i, r, &own);
    const std::string label = EntryLabel(i, r);
    for (const std::string& line : own) Problem(label + ": " + line);
    listener_->Entry(i, walked, own, pe_image ? &signatures : nullptr);
    if (!require_signed_) {
      for (const std::string& line : signing.problems) SigningWarning(label + ": " + line);
    }
    for (const std::string& line : signing.notes) listener_->Note(label + ": " + line);
  }

  // The entry's own problem as the first pass judged it, and the earlier
  // entry whose file it replaces.
  std::vector<std::string> OwnProblems(std::size_t i, const package::EntryRecord& r) const {
    const Judged& j = judged_[i];
    std::vector<std::string> own;
    const std::string first = FirstProblem(r, j);
    if (!first.empty()) own.push_back(first);
    if (j.earlier != Judged::kNoEntry) {
      own.push_back("the same file on Windows as " + EntryLabel(j.earlier, Record(j.earlier)) +
                    ": the later replaces the earlier");
    }
    return own;
  }

  // A file or a directory that an earlier entry made in this one's way;
  // and the installer module's problem.
  void AddClashesAndModule(std::size_t i, const package::EntryRecord& r,
                           std::vector<std::string>* own) {
    const auto clash = clashes_.find(i);
    if (clash != clashes_.end()) {
      const std::string other = EntryLabel(clash->second.other, Record(clash->second.other));
      own->push_back(clash->second.other_is_file
                         ? "needs " + other + " as a directory, but it is a file: the launcher cannot write it"
                         : "its file is the directory that " + other + " made: the launcher cannot write it");
    }
    if (layout_.verified && i == findings_.module_index) {
      findings_.module_problem = ModuleProblem(r);
      if (!findings_.module_problem.empty()) {
        own->push_back(findings_.module_problem + kModuleNotRunnable);
      }
    }
  }

  void SigningWarning(const std::string& line) {
    listener_->Warning(line);
    ++findings_.signing_warnings;
  }

  void TellFileSigning() {
    if (!require_signed_) {
      for (const std::string& line : file_signing_.problems) SigningWarning(line);
    }
    for (const std::string& line : file_signing_.notes) listener_->Note(line);
  }

  SetupFile* file_;
  const SetupFileLayout& layout_;
  const AuthenticodeVerifier* verifier_;
  const bool require_signed_;
  TestListener* listener_;
  TestFindings findings_;
  // In blocks, so that it grows without copying what it holds.
  std::deque<Judged> judged_;
  WindowsFileNames written_;
  DirectoriesMade directories_;
  std::unordered_map<std::size_t, DirectoriesMade::Clash> clashes_;  // by the entry kept out
  std::size_t largest_ = Judged::kNoEntry;
  std::uint32_t largest_bytes_ = 0;
  SigningFindings file_signing_;
};

}  // namespace

TestFindings JudgeSetupFile(SetupFile* file, const AuthenticodeVerifier* verifier,
                            bool require_signed, TestListener* listener) {
  return SetupFileJudge(file, verifier, require_signed, listener).Run();
}

}  // namespace kzsetup
