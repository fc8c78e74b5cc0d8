#include "tools/kzsetup/setup_file_checks.h"

#include <cinttypes>
#include <cstdio>

#include "package/entry_judgement.h"
#include "package/entry_name.h"
#include "package/inflate.h"
#include "package/installer_module.h"
#include "package/pe_layout.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08" PRIx32, value);
  return text;
}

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
  if (!package::Utf8ToWide(r.name, r.name_length, &wide)) throw std::bad_alloc();
  return package::JudgeEntryBeforeStaging(r, wide.c_str(), prefix_units);
}

package::EntryJudgement JudgeWholeEntry(const package::EntryRecord& r, std::uint32_t prefix_units) {
  fsutil::WideString wide;
  if (!package::Utf8ToWide(r.name, r.name_length, &wide)) throw std::bad_alloc();
  return package::JudgeEntry(r, wide.c_str(), prefix_units);
}

std::string EntryProblem(const package::EntryRecord& r, const package::EntryJudgement& j,
                         std::uint32_t prefix_units) {
  std::string problem;
  switch (j.verdict) {
    case package::EntryVerdict::kWritten:
      // What the launcher does not refuse but gets wrong (names.h).
      problem = NameProblem(r.name, r.name_length, prefix_units);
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

}  // namespace kzsetup
