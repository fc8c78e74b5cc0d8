// What the commands that read setup files (list, info, test, extract) and
// pack share. What they check alike before they go further: the setup file
// opened, its package found, and the problems of the package as a whole (a
// cut-off header or body, EntryCount not above 0, a body whose CRC-32
// differs when it was read for it, a walk that ends before the body does).
// Each problem is one reason, without the file name. Then each entry judged
// and worded as test words it, the installer module's verdict, the
// signatures' lines, and the pieces of the --json documents.
#ifndef KZ_TOOLS_KZSETUP_SETUP_FILE_CHECKS_H
#define KZ_TOOLS_KZSETUP_SETUP_FILE_CHECKS_H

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

// The pieces of the --json documents (docs/json.md) that list, test and
// extract share: an entry as its record has it ("index" counted from 1,
// the name, sizes, method, CRC-32 and its offset in the body), an array of
// strings, and the PackageHeader's fields.
json::Value EntryDocument(std::size_t index, const RecordWalk::Record& walked);
json::Value StringsDocument(const std::vector<std::string>& texts);
void SetPackageFields(json::Document* document, const SetupFileLayout& layout);

}  // namespace kzsetup

#endif
