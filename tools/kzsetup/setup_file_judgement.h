// Test's judgement of a whole setup file, which pack also asks about the
// setup file it has signed.
#ifndef KZ_TOOLS_KZSETUP_SETUP_FILE_JUDGEMENT_H
#define KZ_TOOLS_KZSETUP_SETUP_FILE_JUDGEMENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kzsetup/authenticode.h"
#include "tools/kzsetup/setup_file_reader.h"

namespace kzsetup {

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

}  // namespace kzsetup

#endif
