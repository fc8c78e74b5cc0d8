// What list, test and extract check alike before they go further: the
// setup file opened, its package found, and the problems of the package as
// a whole (a cut-off header or body, EntryCount not above 0, a body whose
// CRC-32 differs when it was read for it, a walk that ends before the body
// does). Each problem is one reason, without the file name.
#ifndef KZ_TOOLS_KZSETUP_INSPECT_H
#define KZ_TOOLS_KZSETUP_INSPECT_H

#include <cstdint>
#include <string>
#include <vector>

#include "package/entry_judgement.h"
#include "tools/kzsetup/authenticode.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/setup_file_reader.h"

namespace kzsetup {

// The records of an opened package, walked as the launcher walks them, and
// the problems of the package as a whole (PackageProblems).
struct OpenedPackage {
  RecordWalk walk;
  std::vector<std::string> problems;
};

// Opens path into *file (reading the body for its CRC-32 or not, as check
// says); fails (report.h) when it cannot be read or holds no package that
// the launcher would find.
void OpenFoundPackage(const std::string& path, SetupFile* file,
                      BodyCheck check = BodyCheck::kCrc32);

// OpenFoundPackage, and the records walked and held.
OpenedPackage OpenPackage(const std::string& path, SetupFile* file);

// Fails with "changed while being read" when the file no longer has the
// inode, size and times it had when it was opened.
void RequireUnchanged(const std::string& path, const SetupFile& file);

std::vector<std::string> PackageProblems(const SetupFileLayout& layout, const RecordWalk& walk);

// "entry 3 "a/b.txt"" (counted from 1).
std::string EntryLabel(std::size_t index, const package::EntryRecord& record);

std::string Hex32(std::uint32_t value);

// One entry judged as the launcher's walk judges it (package/entry_judgement.h)
// under an extraction directory of prefix_units units, its name converted as
// the walk converts it: JudgeEntryBeforeStaging (size and name, nothing
// decoded), or JudgeEntry (all of it, deflated data decoded through a fixed
// window). Throw std::bad_alloc when the name cannot be converted.
package::EntryJudgement JudgeNameAndSize(const package::EntryRecord& record,
                                         std::uint32_t prefix_units);
package::EntryJudgement JudgeWholeEntry(const package::EntryRecord& record,
                                        std::uint32_t prefix_units);

// The problem to report about an entry with this judgement ("" when the
// launcher writes it as the producer meant): why it is skipped, a name the
// launcher gets wrong (names.h), or content that a directory name drops.
std::string EntryProblem(const package::EntryRecord& record,
                         const package::EntryJudgement& judgement, std::uint32_t prefix_units);

// Why the launcher cannot run the installer module held by this record
// (package/installer_module.h), or "" when it can. The record is one that
// the walk writes.
std::string ModuleProblem(const package::EntryRecord& record);

// The same for a module's content as pack reads it from its file: one
// judgement, in the same words, for pack and test.
std::string ModuleContentProblem(package::ByteSpan content);

// What follows the module's problem in test's and pack's message.
inline constexpr char kModuleNotRunnable[] =
    ": the launcher cannot run it and shows its incomplete-package notice";

// The signatures of a record's content, when it is a PE image
// (package/pe_layout.h's IsPeImage: only its headers are decoded to tell),
// as verifier judges them (authenticode.h); false, *signatures untouched,
// for other content. The record is one that decodes to its size.
bool EntrySignatures(const package::EntryRecord& record, const AuthenticodeVerifier& verifier,
                     ImageSignatures* signatures);

// What test and info say about the signatures of the setup file (entry
// false) or of a PE entry: problems (not signed, a bad table or signature,
// a build that cannot verify), which test warns about or, with
// require_signed, reports as problems; and notes about each verified
// signature. An image without a certificate table gives the one problem
// "the setup file has no certificate table (not signed)" or "a PE image
// without a certificate table (not signed)"; the setup file's other lines
// begin with "the setup file: ".
struct SigningFindings {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};
SigningFindings SigningLines(const ImageSignatures& signatures, bool entry);

// What test finds in a setup file whose package was found, in two passes
// over its records that hold a few bytes an entry between them, whatever
// the entries' names and content (the pages read are let go as in
// RecordStream). JudgeSetupFile prints nothing; it tells the listener, in
// this order: each record the first pass has judged (Walked), the end of
// the first pass, every problem as one line as it is found (those about the
// package as a whole first, then each entry's, "entry N "name": ..."), and
// each entry in order with all its problems after they are told (Entry).
// With a verifier, the signatures of the setup file and of each PE entry
// the walk writes are verified (SigningLines): their problems are warnings
// (Warning), or problems with require_signed, and their notes are notes
// (Note), each entry's after its Entry, the setup file's after the last
// entry; Entry is given the entry's signatures when it is a PE image. Without
// one, nothing about signatures is judged or told. test tells what it hears;
// pack asks it about the setup file it has signed.
class TestListener {
 public:
  virtual ~TestListener() = default;
  virtual void Walked(std::uint32_t /*record_size*/) {}
  virtual void FirstPassDone() {}
  virtual void Problem(const std::string& line) = 0;
  // signatures: nullptr unless the entry is a PE image that was verified.
  virtual void Entry(std::size_t /*index*/, const RecordWalk::Record& /*walked*/,
                     const std::vector<std::string>& /*problems*/,
                     const ImageSignatures* /*signatures*/) {}
  virtual void Warning(const std::string& /*line*/) {}
  virtual void Note(const std::string& /*line*/) {}
};

// What is left to tell once the entries are told: the numbers of entries,
// of their uncompressed bytes, of problems and of signing warnings; the
// problems about the package as a whole (they are few); the installer
// module the launcher would run (counted from 0, kNoEntry for none) with
// why it cannot ("" when it can; not judged unless the package verifies);
// and the setup file's signatures (as ImageSignatures has them without a
// verifier).
struct TestFindings {
  static constexpr std::size_t kNoEntry = 0xFFFFFFFF;
  std::size_t entries = 0;
  std::uint64_t total_bytes = 0;
  std::size_t problems = 0;
  std::size_t signing_warnings = 0;
  std::vector<std::string> package_problems;
  std::size_t module_index = kNoEntry;
  std::string module_problem;
  ImageSignatures file_signatures;
};
TestFindings JudgeSetupFile(SetupFile* file, const AuthenticodeVerifier* verifier,
                            bool require_signed, TestListener* listener);

// The pieces of the --json documents (docs/json.md) that list, test and
// extract share: an entry as its record has it ("index" counted from 1,
// the name, sizes, method, CRC-32 and its offset in the body), an array of
// strings, and the PackageHeader's fields.
json::Value EntryDocument(std::size_t index, const RecordWalk::Record& walked);
json::Value StringsDocument(const std::vector<std::string>& texts);
void SetPackageFields(json::Document* document, const SetupFileLayout& layout);

}  // namespace kzsetup

#endif
