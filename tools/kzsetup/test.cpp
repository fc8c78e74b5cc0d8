#include <cinttypes>
#include <cstdint>
#include <string>
#include <vector>

#include "package/format.h"
#include "tools/kzsetup/authenticode.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"
#include "tools/kzsetup/progress.h"
#include "tools/kzsetup/report.h"
#include "tools/kzsetup/setup_file_checks.h"
#include "tools/kzsetup/setup_file_judgement.h"

namespace kzsetup {

namespace {

// Every problem is one line on stderr and in "problems" as it is found;
// each entry a line on stdout or an item of "entries", each warning a line
// after it or in "warnings". What was verified: notes in the text; the
// document has each image's signatures instead.
class Teller final : public TestListener {
 public:
  Teller(const ReadArguments& arguments, const SetupFileLayout& layout, json::Document* document)
      : arguments_(arguments),
        layout_(layout),
        document_(document),
        progress_("testing", layout.header.body_bytes_present,
                  !arguments.quiet && StderrIsTerminal()) {}
  void Walked(std::uint32_t record_size) override {
    progress_.Add(record_size);
    progress_.Show();
  }
  void FirstPassDone() override {
    progress_.Show(true);
    progress_.Finish();
    if (document_ != nullptr) {
      SetPackageFields(document_, layout_);
      document_->BeginArray("entries");
    }
  }
  void Problem(const std::string& line) override {
    Report(arguments_.setup_file, line);
    if (document_ != nullptr) document_->AddProblem(line);
  }
  void Entry(std::size_t index, const RecordWalk::Record& walked,
             const std::vector<std::string>& problems,
             const ImageSignatures* signatures) override {
    const package::EntryRecord& r = walked.record;
    if (document_ != nullptr) {
      json::Value entry = EntryDocument(index, walked);
      entry.Set("verdict", problems.empty() ? "ok" : "failed");
      entry.Set("problems", StringsDocument(problems));
      if (signatures != nullptr) entry.Set("signature", signatures->Document());
      document_->Push(entry);
    } else if (!arguments_.quiet) {
      WriteOut(KZSETUP_FORMAT("%s  %s\n", problems.empty() ? "    OK" : "FAILED",
                              Printable(r.name, r.name_length).c_str()));
    }
  }
  void Warning(const std::string& line) override {
    if (document_ != nullptr) {
      document_->AddWarning(line);
    } else {
      WriteOut(KZSETUP_FORMAT("warning: %s\n", line.c_str()));
    }
  }
  void Note(const std::string& line) override {
    if (document_ == nullptr) WriteOut(KZSETUP_FORMAT("note: %s\n", line.c_str()));
  }

 private:
  const ReadArguments& arguments_;
  const SetupFileLayout& layout_;
  json::Document* document_;
  Progress progress_;
};

// A positive EntryCount that is not the number of records walked: a note in
// the text, a warning in the document, never a problem.
void NoteEntryCount(const SetupFileLayout& l, const TestFindings& f, json::Document* document) {
  if (!l.header_inside || l.header.entry_count <= 0 ||
      static_cast<std::size_t>(l.header.entry_count) == f.entries) {
    return;
  }
  const std::string note = "EntryCount is " + std::to_string(l.header.entry_count) +
                           ", the walk reads " + std::to_string(f.entries) + " records";
  if (document != nullptr) {
    document->AddWarning(note);
  } else {
    WriteOut(KZSETUP_FORMAT("note: %s\n", note.c_str()));
  }
}

// The document's "module": null when the package does not verify, else the
// module the launcher would run and whether it can.
json::Value ModuleDocument(const SetupFileLayout& l, const TestFindings& f) {
  if (!l.verified) return json::Value();
  json::Value module = json::Value::Object();
  const bool found = f.module_index != TestFindings::kNoEntry;
  module.Set("index", found ? json::Value(std::uint64_t{f.module_index + 1}) : json::Value());
  module.Set("runnable", found && f.module_problem.empty());
  module.Set("problem", found && f.module_problem.empty()
                            ? json::Value()
                            : json::Value(found ? f.module_problem
                                                : "no " + ToUtf8(package::kInstallerModuleName) +
                                                      " at the top level"));
  return module;
}

// What the document holds after its entries.
void FinishDocument(const SetupFileLayout& l, const TestFindings& f, json::Document* document) {
  document->EndArray();
  document->Set("module", ModuleDocument(l, f));
  json::Value totals = json::Value::Object();
  totals.Set("entries", std::uint64_t{f.entries});
  totals.Set("bytes", f.total_bytes);
  totals.Set("problems", std::uint64_t{f.problems});
  document->Set("totals", totals);
  document->Set("signature", f.file_signatures.Document());
  document->Set("package_problems", StringsDocument(f.package_problems));
}

// The text's last line: no problems (with the count of warnings), or how many.
void PrintSummary(const std::string& path, const TestFindings& f) {
  if (f.problems != 0) {
    WriteOut(KZSETUP_FORMAT("%zu %s found in %s.\n", f.problems,
                            f.problems == 1 ? "problem" : "problems", path.c_str()));
    return;
  }
  const std::string warned =
      f.signing_warnings == 0 ? std::string()
                              : " (" + std::to_string(f.signing_warnings) +
                                    (f.signing_warnings == 1 ? " warning)" : " warnings)");
  WriteOut(KZSETUP_FORMAT("No problems found in %s: %zu %s, %" PRIu64 " bytes%s.\n",
                          path.c_str(), f.entries, f.entries == 1 ? "entry" : "entries",
                          f.total_bytes, warned.c_str()));
}

}  // namespace

int RunTest(const ReadArguments& arguments) {
  return json::RunStreamed(arguments.json, "test", arguments.setup_file, [&](json::Document* document) {
    const std::string& path = arguments.setup_file;
    const AuthenticodeVerifier verifier(arguments.trust);
    SetupFile file;
    OpenFoundPackage(path, &file);
    Teller teller(arguments, file.layout(), document);
    const TestFindings findings = JudgeSetupFile(&file, &verifier, arguments.require_signed, &teller);
    NoteEntryCount(file.layout(), findings, document);
    RequireUnchanged(path, file);
    if (document != nullptr) {
      FinishDocument(file.layout(), findings, document);
    } else {
      PrintSummary(path, findings);
    }
    return findings.problems == 0 ? kExitOk : kExitBadData;
  });
}

}  // namespace kzsetup
