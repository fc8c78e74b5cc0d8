#include "tools/kzsetup/inspect.h"

#include <cinttypes>
#include <cstdio>
#include <deque>

#include "package/entry_judgement.h"
#include "package/entry_name.h"
#include "package/installer_module.h"
#include "package/pe_layout.h"
#include "package/inflate.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"
#include "tools/kzsetup/presents.h"
#include "tools/kzsetup/progress.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

// Pads with zeros to eight lowercase digits, so 26 gives "0000001a"; a 32-bit value needs no more,
// and the buffer also holds the terminating zero.
std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

// Counts from 1, so index 0 is "entry 1"; EntryDocument numbers entries the same way, which lets
// messages and JSON be matched.
std::string EntryLabel(std::size_t index, const package::EntryRecord& record) {
  return "entry " + std::to_string(index + 1) + " \"" +
         Printable(record.name, record.name_length) + "\"";
}

void OpenFoundPackage(const std::string& path, SetupFile* file, BodyCheck check) {
  std::string reason;
  if (!file->Open(path, &reason, check)) Fail(path, reason);
  if (!file->layout().package_found) Fail(path, "no package: " + file->layout().no_package_reason);
}

OpenedPackage OpenPackage(const std::string& path, SetupFile* file) {
  OpenFoundPackage(path, file);
  OpenedPackage opened;
  opened.walk = WalkRecords(file->body());
  opened.problems = PackageProblems(file->layout(), opened.walk);
  return opened;
}

void RequireUnchanged(const std::string& path, const SetupFile& file) {
  if (!file.Unchanged()) Fail(path, "changed while being read");
}

std::vector<std::string> PackageProblems(const SetupFileLayout& l, const RecordWalk& walk) {
  std::vector<std::string> problems;
  if (!l.header_inside) {
    problems.push_back("the PackageHeader reaches past the end of the file (cut off?)");
    return problems;
  }
  if (l.header.entry_count <= 0) {
    problems.push_back("EntryCount is " + std::to_string(l.header.entry_count) +
                       ": the launcher extracts nothing unless it is above 0");
  }
  if (!l.body_inside()) {
    problems.push_back("the body is " + std::to_string(l.header.body_length) + " bytes long but only " +
                       std::to_string(l.header.body_bytes_present) +
                       " lie in the file (cut off?): the launcher extracts nothing");
    return problems;
  }
  if (l.body_crc32_computed && l.computed_body_crc32 != l.header.body_crc32) {
    problems.push_back("the body's CRC-32 is " + Hex32(l.computed_body_crc32) +
                       ", the PackageHeader says " + Hex32(l.header.body_crc32) +
                       ": the launcher extracts nothing");
  }
  const std::uint32_t left = l.header.body_length - walk.end_offset;
  switch (walk.end) {
    case package::WalkEnd::kAtBodyEnd:
      break;
    case package::WalkEnd::kShortTail:
      problems.push_back("the last " + std::to_string(left) +
                         " bytes of the body are never read: the walk needs more than 30");
      break;
    case package::WalkEnd::kBadSignature:
      problems.push_back("the walk ends at byte " + std::to_string(walk.end_offset) +
                         " of the body, at the unknown signature " + Hex32(walk.signature) +
                         ": the last " + std::to_string(left) + " bytes are never read");
      break;
    case package::WalkEnd::kTooLong:
      problems.push_back("the walk ends at byte " + std::to_string(walk.end_offset) +
                         " of the body, at a record longer than the " + std::to_string(left) +
                         " bytes that remain");
      break;
  }
  return problems;
}

namespace {

// One problem is enough to turn the exit status into kExitBadData; warnings are not passed here
// and do not affect it.
int ReportAll(const std::string& path, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) Report(path, problem);
  return problems.empty() ? kExitOk : kExitBadData;
}

// The share of the content saved, in whole percent rounded towards zero as
// unzip -l shows it: 579 bytes for 65,536 saved 99 %, not 100 %; data longer
// than its content (another producer's) saves a negative share.
int SavedPercent(std::uint64_t content_bytes, std::uint64_t data_bytes) {
  // Content of no bytes would otherwise divide by zero below.
  if (content_bytes == 0) return 0;
  // Both sizes are made signed before they are subtracted, since an unsigned difference would
  // wrap: 100 bytes held in 120 give (100 - 120) * 100 / 100 = -20.
  const auto content = static_cast<std::int64_t>(content_bytes);
  return static_cast<int>((content - static_cast<std::int64_t>(data_bytes)) * 100 / content);
}

}  // namespace

json::Value EntryDocument(std::size_t index, const RecordWalk::Record& walked) {
  const package::EntryRecord& r = walked.record;
  json::Value entry = json::Value::Object();
  entry.Set("index", std::uint64_t{index + 1});
  json::SetName(&entry, r.name, r.name_length);
  entry.Set("size", r.uncompressed_size);
  entry.Set("compressed_size", r.compressed_size);
  entry.Set("method", r.IsStored() ? "stored" : "deflated");
  entry.Set("crc32", Hex32(r.crc32));
  entry.Set("offset", walked.offset);
  return entry;
}

json::Value StringsDocument(const std::vector<std::string>& texts) {
  json::Value array = json::Value::Array();
  for (const std::string& text : texts) array.Push(text);
  return array;
}

void SetPackageFields(json::Document* document, const SetupFileLayout& l) {
  document->Set("package_offset", l.package_offset);
  document->Set("entry_count", std::int64_t{l.header.entry_count});
  document->Set("body_length", l.header.body_length);
  document->Set("body_crc32", Hex32(l.header.body_crc32));
}

package::EntryJudgement JudgeNameAndSize(const package::EntryRecord& r,
                                         std::uint32_t prefix_units) {
  fsutil::WideString wide;
  // A failed conversion is treated as running out of memory, not as a bad name, so it leaves as an
  // exception and never as a verdict.
  if (!package::Utf8ToWide(r.name, r.name_length, &wide)) throw std::bad_alloc();
  return package::JudgeEntryBeforeStaging(r, wide.c_str(), prefix_units);
}

package::EntryJudgement JudgeWholeEntry(const package::EntryRecord& r, std::uint32_t prefix_units) {
  fsutil::WideString wide;
  if (!package::Utf8ToWide(r.name, r.name_length, &wide)) throw std::bad_alloc();
  return package::JudgeEntry(r, wide.c_str(), prefix_units);
}

// Turns a verdict into words, with "" for an entry that has nothing wrong. A verdict of kWritten
// can still give a problem, so a caller must look at the returned text and not at the verdict
// alone.
std::string EntryProblem(const package::EntryRecord& r, const package::EntryJudgement& j,
                         std::uint32_t prefix_units) {
  std::string problem;
  switch (j.verdict) {
    case package::EntryVerdict::kWritten:
      // What the launcher does not refuse but gets wrong (names.h).
      problem = NameProblem(r.name, r.name_length, prefix_units);
      // Looked at only when the name itself has no problem, so an entry gets one reason. A
      // directory entry of size 0 loses nothing and passes.
      if (problem.empty() && j.directory_only && r.uncompressed_size != 0) {
        problem = "the name makes a directory only, so its " +
                  std::to_string(r.uncompressed_size) + " bytes of content are written nowhere";
      }
      break;
    case package::EntryVerdict::kTooLargeToStage:
      problem = "an entry of 2^31 bytes or more cannot be staged: the launcher skips it";
      break;
    case package::EntryVerdict::kRefusedName:
      problem = NameProblem(r.name, r.name_length, prefix_units);
      // Makes sure that a refused entry has some text even when NameProblem finds nothing to say;
      // an empty string would pass for an entry in order.
      if (problem.empty()) problem = "the launcher refuses the name";
      break;
    case package::EntryVerdict::kDoesNotDecode:
      problem = "the data does not decode to " + std::to_string(r.uncompressed_size) +
                " bytes: the launcher skips it";
      break;
    case package::EntryVerdict::kCrcMismatch:
      problem = "the content's CRC-32 is " + Hex32(j.content_crc32) + ", the record says " +
                Hex32(r.crc32) + ": the launcher skips it";
      break;
  }
  return problem;
}

std::string ModuleProblem(const package::EntryRecord& r) {
  if (r.IsStored()) return ModuleContentProblem(package::ByteSpan{r.data, r.compressed_size});
  // The module has passed its judgement, so it decodes to its size.
  std::vector<std::uint8_t> content(r.uncompressed_size + std::size_t{1});
  if (!package::InflateRaw(content.data(), r.uncompressed_size, r.data, r.compressed_size,
                           nullptr)) {
    return "the module does not decode";
  }
  return ModuleContentProblem(package::ByteSpan{content.data(), r.uncompressed_size});
}

std::string ModuleContentProblem(package::ByteSpan content) {
  switch (package::JudgeInstallerModule(content)) {
    case package::ModuleVerdict::kRunnable:
      return "";
    case package::ModuleVerdict::kNotPe:
      return "the module is not a PE file";
    case package::ModuleVerdict::kNotPe32I386:
      return "the module is not a PE32 image for i386 (32-bit x86)";
    case package::ModuleVerdict::kNotDll:
      return "the module is not marked as a DLL";
    case package::ModuleVerdict::kNoExports:
      return "the module has no export directory";
    case package::ModuleVerdict::kNoEntryExport:
      return std::string("the module does not export ") + package::kInstallerModuleExport;
  }
  return "the module cannot be loaded";
}

namespace {

// The first prefix_bytes bytes of a record's content; the record is one
// that decodes to its size, and prefix_bytes is at most that size.
bool ContentPrefix(const package::EntryRecord& r, std::uint32_t prefix_bytes,
                   std::vector<std::uint8_t>* out) {
  if (r.IsStored()) {
    out->assign(r.data, r.data + prefix_bytes);
    return true;
  }
  out->resize(prefix_bytes);
  // Asks for the first prefix_bytes only, and so relies on InflateRaw reporting success once the
  // buffer is full, even when the stream holds more.
  return package::InflateRaw(out->data(), prefix_bytes, r.data, r.compressed_size, nullptr);
}

}  // namespace

bool EntrySignatures(const package::EntryRecord& r, const AuthenticodeVerifier& verifier,
                     ImageSignatures* signatures) {
  const std::uint32_t size = r.uncompressed_size;
  std::vector<std::uint8_t> content;
  if (size < package::kLfanewOffset + 4 || !ContentPrefix(r, package::kLfanewOffset + 4, &content)) {
    return false;
  }
  std::uint32_t pe = 0;
  if (!package::ReadMzHeader(package::ByteSpan{content.data(), package::kLfanewOffset + 4}, &pe)) {
    return false;
  }
  // The signature "PE\0\0" at e_lfanew, or the whole content when it is
  // shorter, tells a PE image; only then is the whole content decoded.
  const std::uint64_t wanted = std::uint64_t{pe} + 4;
  const auto prefix = static_cast<std::uint32_t>(wanted < size ? wanted : size);
  if (!ContentPrefix(r, prefix, &content) ||
      !package::IsPeImage(package::ByteSpan{content.data(), prefix}) ||
      !ContentPrefix(r, size, &content)) {
    return false;
  }
  *signatures = verifier.Verify(package::ByteSpan{content.data(), size});
  return true;
}

SigningFindings SigningLines(const ImageSignatures& signatures, bool entry) {
  SigningFindings findings;
  const std::string head = entry ? "" : "the setup file: ";
  switch (signatures.verdict) {
    case ImageSignatures::Verdict::kNotSigned:
      findings.problems.push_back(entry ? "a PE image without a certificate table (not signed)"
                                        : "the setup file has no certificate table (not signed)");
      return findings;
    case ImageSignatures::Verdict::kVerified:
      for (const std::string& note : signatures.Notes()) findings.notes.push_back(head + note);
      return findings;
    case ImageSignatures::Verdict::kBad:
    case ImageSignatures::Verdict::kCannotVerify:
      for (const std::string& problem : signatures.Problems()) findings.problems.push_back(head + problem);
      return findings;
  }
  return findings;
}

int RunList(const ReadArguments& arguments) {
  return json::RunStreamed(arguments.json, "list", arguments.setup_file, [&](json::Document* document) {
    // The records alone, as unzip -l reads a zip's directory: the body's
    // CRC-32 would read every byte of the file, and is test's to check.
    SetupFile file;
    OpenFoundPackage(arguments.setup_file, &file, BodyCheck::kNone);
    const SetupFileLayout& l = file.layout();
    RecordStream stream(&file);
    RecordWalk::Record walked;
    if (document != nullptr) {
      SetPackageFields(document, l);
      document->BeginArray("entries");
      while (stream.Next(&walked)) document->Push(EntryDocument(stream.count() - 1, walked));
      document->EndArray();
    } else {
      // quiet: the entries' lines alone, for scripts.
      const bool framed = !arguments.quiet;
      if (framed) {
        WriteOut(KZSETUP_FORMAT("%10s  %10s  %-8s %5s  %-8s  %s\n", "Length", "Size", "Method",
                                "Cmpr", "CRC-32", "Name"));
        WriteOut(KZSETUP_FORMAT("----------  ----------  -------- -----  --------  ----\n"));
      }
      std::uint64_t total = 0;
      std::uint64_t total_compressed = 0;
      while (stream.Next(&walked)) {
        const package::EntryRecord& r = walked.record;
        WriteOut(KZSETUP_FORMAT("%10" PRIu32 "  %10" PRIu32 "  %-8s %4d%%  %s  %s\n",
                                r.uncompressed_size, r.compressed_size,
                                r.IsStored() ? "Stored" : "Deflated",
                                SavedPercent(r.uncompressed_size, r.compressed_size),
                                Hex32(r.crc32).c_str(), Printable(r.name, r.name_length).c_str()));
        total += r.uncompressed_size;
        total_compressed += r.compressed_size;
      }
      if (framed) {
        WriteOut(KZSETUP_FORMAT("----------  ----------  -------- -----  --------  ----\n"));
        WriteOut(KZSETUP_FORMAT("%10" PRIu64 "  %10" PRIu64 "           %4d%%            %zu %s\n",
                                total, total_compressed, SavedPercent(total, total_compressed),
                                stream.count(), stream.count() == 1 ? "entry" : "entries"));
      }
    }
    const std::vector<std::string> problems = PackageProblems(l, stream.Ending());
    if (document != nullptr) {
      for (const std::string& problem : problems) document->AddProblem(problem);
    }
    RequireUnchanged(arguments.setup_file, file);
    return ReportAll(arguments.setup_file, problems);
  });
}

int RunInfo(const ReadArguments& arguments) {
  return json::RunCommand(arguments.json, "info", arguments.setup_file, [&](json::Value* document) {
    const AuthenticodeVerifier verifier(arguments.trust);
    SetupFile file;
    std::string reason;
    if (!file.Open(arguments.setup_file, &reason)) Fail(arguments.setup_file, reason);
    const SetupFileLayout& l = file.layout();
    // The verdicts on the setup file's signatures and its PE entries', one
    // line each, as test gives them.
    std::vector<std::string> signing_lines;
    auto signing = [&](const std::string& label, const ImageSignatures& signatures) {
      const SigningFindings findings = SigningLines(signatures, !label.empty());
      for (const auto* lines : {&findings.problems, &findings.notes}) {
        for (const std::string& line : *lines) signing_lines.push_back(label + line);
      }
    };
    const ImageSignatures file_signatures = verifier.Verify(file.bytes(), [&](std::uint64_t end) { file.LetGo(end); });
    signing("", file_signatures);
    json::Value entry_signatures = json::Value::Array();
    if (l.verified) {
      RecordStream stream(&file);
      RecordWalk::Record walked;
      while (stream.Next(&walked)) {
        const package::EntryRecord& r = walked.record;
        ImageSignatures signatures;
        if (JudgeWholeEntry(r, kAssumedPrefixUnits).verdict == package::EntryVerdict::kWritten &&
            EntrySignatures(r, verifier, &signatures)) {
          signing(EntryLabel(stream.count() - 1, r) + ": ", signatures);
          if (document != nullptr) {
            json::Value& item = entry_signatures.Push(json::Value::Object());
            item.Set("index", std::uint64_t{stream.count()});
            json::SetName(&item, r.name, r.name_length);
            item.Set("signature", signatures.Document());
          }
        }
      }
    }
    const bool at_image_end = l.package_found && l.image_end_known &&
                              l.package_offset == l.image_end_offset;
    const std::string certificate =
        !l.certificate_table_known || !l.certificate_table.present()
            ? "none"
            : std::to_string(l.certificate_table.size_bytes) + " bytes at offset " +
                  std::to_string(l.certificate_table.offset);
    if (document != nullptr) {
      document->Set("file_size", l.file_size_bytes);
      if (l.image_end_known) {
        document->Set("image_end_offset", l.image_end_offset);
        document->Set("time_date_stamp", l.time_date_stamp);
      }
      document->Set("package_found", l.package_found);
      if (l.package_found) {
        document->Set("package_offset", l.package_offset);
        document->Set("package_at_image_end", at_image_end);
      } else {
        document->Set("no_package_reason", l.no_package_reason);
        // The reason of the exit status 1 that follows.
        document->Set("problems", StringsDocument({"no package: " + l.no_package_reason}));
      }
      if (l.header_inside) {
        document->Set("entry_count", std::int64_t{l.header.entry_count});
        document->Set("body_length", l.header.body_length);
        document->Set("body_crc32", Hex32(l.header.body_crc32));
        document->Set("body_crc32_matches",
                      l.body_inside() && l.computed_body_crc32 == l.header.body_crc32);
        document->Set("further_data_length", l.further_data_bytes);
      }
      if (l.certificate_table_known && l.certificate_table.present()) {
        json::Value& table = document->Set("certificate_table", json::Value::Object());
        table.Set("offset", l.certificate_table.offset);
        table.Set("size", l.certificate_table.size_bytes);
      } else {
        document->Set("certificate_table", json::Value());
      }
      document->Set("signature", file_signatures.Document());
      document->Set("entry_signatures", std::move(entry_signatures));
    } else if (!arguments.quiet) {
      auto number = [](const char* label, std::uint64_t value, const char* unit = "") {
        WriteOut(KZSETUP_FORMAT("%-20s %" PRIu64 "%s (%#" PRIx64 ")\n", label, value, unit, value));
      };
      number("file size:", l.file_size_bytes, " bytes");
      if (l.image_end_known) {
        number("image end offset:", l.image_end_offset);
        number("TimeDateStamp:", l.time_date_stamp);
      }
      if (l.package_found) {
        WriteOut(KZSETUP_FORMAT(
            "%-20s %" PRIu32 " (%#" PRIx32 "), %s\n", "package offset:", l.package_offset,
            l.package_offset, at_image_end ? "at the image end offset" : "named by TimeDateStamp"));
      } else {
        WriteOut(KZSETUP_FORMAT("%-20s none: %s\n", "package:", l.no_package_reason.c_str()));
      }
      if (l.header_inside) {
        WriteOut(KZSETUP_FORMAT("%-20s %" PRId32 "\n", "entry count:", l.header.entry_count));
        number("body length:", l.header.body_length, " bytes");
        WriteOut(KZSETUP_FORMAT("%-20s %s (%s)\n",
                                "body CRC-32:", Hex32(l.header.body_crc32).c_str(),
                                !l.body_inside() ? "the body is cut off"
                                : l.computed_body_crc32 == l.header.body_crc32
                                    ? "matches"
                                    : ("the body's is " + Hex32(l.computed_body_crc32)).c_str()));
        number("further data:", l.further_data_bytes, " bytes");
      }
      WriteOut(KZSETUP_FORMAT("%-20s %s\n", "certificate table:", certificate.c_str()));
      for (const std::string& line : signing_lines) {
        WriteOut(KZSETUP_FORMAT("%-20s %s\n", "signature:", line.c_str()));
      }
    }
    if (document != nullptr || !arguments.quiet) DescribePresented(file.bytes(), document);
    RequireUnchanged(arguments.setup_file, file);
    if (!l.package_found) {
      // Quiet, the reason has no line on stdout: it is the exit code's.
      if (document == nullptr && arguments.quiet) {
        Report(arguments.setup_file, "no package: " + l.no_package_reason);
      }
      return kExitBadData;
    }
    return kExitOk;
  });
}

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

int RunTest(const ReadArguments& arguments) {
  return json::RunStreamed(arguments.json, "test", arguments.setup_file, [&](json::Document* document) {
    const std::string& path = arguments.setup_file;
    const AuthenticodeVerifier verifier(arguments.trust);
    SetupFile file;
    OpenFoundPackage(path, &file);
    const SetupFileLayout& l = file.layout();

    // Every problem is one line on stderr and in "problems" as it is found;
    // each entry a line on stdout or an item of "entries", each warning a
    // line after it or in "warnings". What was verified: notes in the text;
    // the document has each image's signatures instead.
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
    Teller teller(arguments, l, document);
    const TestFindings f = JudgeSetupFile(&file, &verifier, arguments.require_signed, &teller);

    if (l.header_inside && l.header.entry_count > 0 &&
        static_cast<std::size_t>(l.header.entry_count) != f.entries) {
      const std::string note = "EntryCount is " + std::to_string(l.header.entry_count) +
                               ", the walk reads " + std::to_string(f.entries) + " records";
      if (document != nullptr) {
        document->AddWarning(note);
      } else {
        WriteOut(KZSETUP_FORMAT("note: %s\n", note.c_str()));
      }
    }
    RequireUnchanged(path, file);
    if (document != nullptr) {
      document->EndArray();
      if (!l.verified) {
        document->Set("module", json::Value());
      } else {
        json::Value module = json::Value::Object();
        const bool found = f.module_index != TestFindings::kNoEntry;
        module.Set("index", found ? json::Value(std::uint64_t{f.module_index + 1}) : json::Value());
        module.Set("runnable", found && f.module_problem.empty());
        module.Set("problem", found && f.module_problem.empty()
                                  ? json::Value()
                                  : json::Value(found ? f.module_problem
                                                      : "no KZInstaller.dll at the top level"));
        document->Set("module", module);
      }
      json::Value totals = json::Value::Object();
      totals.Set("entries", std::uint64_t{f.entries});
      totals.Set("bytes", f.total_bytes);
      totals.Set("problems", std::uint64_t{f.problems});
      document->Set("totals", totals);
      document->Set("signature", f.file_signatures.Document());
      document->Set("package_problems", StringsDocument(f.package_problems));
    } else if (f.problems == 0) {
      const std::string warned =
          f.signing_warnings == 0 ? std::string()
                                  : " (" + std::to_string(f.signing_warnings) +
                                        (f.signing_warnings == 1 ? " warning)" : " warnings)");
      WriteOut(KZSETUP_FORMAT("No problems found in %s: %zu %s, %" PRIu64 " bytes%s.\n",
                              path.c_str(), f.entries, f.entries == 1 ? "entry" : "entries",
                              f.total_bytes, warned.c_str()));
    } else {
      WriteOut(KZSETUP_FORMAT("%zu %s found in %s.\n", f.problems,
                              f.problems == 1 ? "problem" : "problems", path.c_str()));
    }
    return f.problems == 0 ? kExitOk : kExitBadData;
  });
}

}  // namespace kzsetup
