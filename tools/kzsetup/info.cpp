#include <cinttypes>
#include <cstdint>
#include <string>
#include <vector>

#include "package/entry_judgement.h"
#include "tools/kzsetup/authenticode.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"
#include "tools/kzsetup/presents.h"
#include "tools/kzsetup/report.h"
#include "tools/kzsetup/setup_file_checks.h"

namespace kzsetup {

namespace {

// The verdicts on the setup file's signatures and its PE entries': one line
// each for the text, as test gives them, and the entries' for the document.
struct InfoSignatures {
  ImageSignatures file;
  std::vector<std::string> lines;
  json::Value entries = json::Value::Array();

  void AddLines(const std::string& label, const ImageSignatures& signatures) {
    const SigningFindings findings = SigningLines(signatures, !label.empty());
    for (const auto* found : {&findings.problems, &findings.notes}) {
      for (const std::string& line : *found) lines.push_back(label + line);
    }
  }
};

// The setup file's signatures, and those of each PE entry that the walk
// writes when the package verifies.
InfoSignatures VerifySignatures(SetupFile* file, const AuthenticodeVerifier& verifier) {
  InfoSignatures found;
  found.file = verifier.Verify(file->bytes(), [&](std::uint64_t end) { file->LetGo(end); });
  found.AddLines("", found.file);
  if (!file->layout().verified) return found;
  RecordStream stream(file);
  RecordWalk::Record walked;
  while (stream.Next(&walked)) {
    const package::EntryRecord& r = walked.record;
    ImageSignatures signatures;
    if (JudgeWholeEntry(r, kAssumedPrefixUnits).verdict != package::EntryVerdict::kWritten ||
        !EntrySignatures(r, verifier, &signatures)) {
      continue;
    }
    found.AddLines(EntryLabel(stream.count() - 1, r) + ": ", signatures);
    json::Value& item = found.entries.Push(json::Value::Object());
    item.Set("index", std::uint64_t{stream.count()});
    json::SetName(&item, r.name, r.name_length);
    item.Set("signature", signatures.Document());
  }
  return found;
}

bool PackageAtImageEnd(const SetupFileLayout& l) {
  return l.package_found && l.image_end_known && l.package_offset == l.image_end_offset;
}

void SetHeaderFields(json::Value* document, const SetupFileLayout& l) {
  document->Set("entry_count", std::int64_t{l.header.entry_count});
  document->Set("body_length", l.header.body_length);
  document->Set("body_crc32", Hex32(l.header.body_crc32));
  document->Set("body_crc32_matches",
                l.body_inside() && l.computed_body_crc32 == l.header.body_crc32);
  document->Set("further_data_length", l.further_data_bytes);
}

void SetInfoFields(json::Value* document, const SetupFileLayout& l, InfoSignatures* signatures) {
  document->Set("file_size", l.file_size_bytes);
  if (l.image_end_known) {
    document->Set("image_end_offset", l.image_end_offset);
    document->Set("time_date_stamp", l.time_date_stamp);
  }
  document->Set("package_found", l.package_found);
  if (l.package_found) {
    document->Set("package_offset", l.package_offset);
    document->Set("package_at_image_end", PackageAtImageEnd(l));
  } else {
    document->Set("no_package_reason", l.no_package_reason);
    // The reason of the exit status 1 that follows.
    document->Set("problems", StringsDocument({"no package: " + l.no_package_reason}));
  }
  if (l.header_inside) SetHeaderFields(document, l);
  if (l.certificate_table_known && l.certificate_table.present()) {
    json::Value& table = document->Set("certificate_table", json::Value::Object());
    table.Set("offset", l.certificate_table.offset);
    table.Set("size", l.certificate_table.size_bytes);
  } else {
    document->Set("certificate_table", json::Value());
  }
  document->Set("signature", signatures->file.Document());
  document->Set("entry_signatures", std::move(signatures->entries));
}

void PrintNumber(const char* label, std::uint64_t value, const char* unit = "") {
  WriteOut(KZSETUP_FORMAT("%-20s %" PRIu64 "%s (%#" PRIx64 ")\n", label, value, unit, value));
}

void PrintHeader(const SetupFileLayout& l) {
  WriteOut(KZSETUP_FORMAT("%-20s %" PRId32 "\n", "entry count:", l.header.entry_count));
  PrintNumber("body length:", l.header.body_length, " bytes");
  WriteOut(KZSETUP_FORMAT("%-20s %s (%s)\n",
                          "body CRC-32:", Hex32(l.header.body_crc32).c_str(),
                          !l.body_inside() ? "the body is cut off"
                          : l.computed_body_crc32 == l.header.body_crc32
                              ? "matches"
                              : ("the body's is " + Hex32(l.computed_body_crc32)).c_str()));
  PrintNumber("further data:", l.further_data_bytes, " bytes");
}

void PrintInfo(const SetupFileLayout& l, const InfoSignatures& signatures) {
  PrintNumber("file size:", l.file_size_bytes, " bytes");
  if (l.image_end_known) {
    PrintNumber("image end offset:", l.image_end_offset);
    PrintNumber("TimeDateStamp:", l.time_date_stamp);
  }
  if (l.package_found) {
    WriteOut(KZSETUP_FORMAT(
        "%-20s %" PRIu32 " (%#" PRIx32 "), %s\n", "package offset:", l.package_offset,
        l.package_offset, PackageAtImageEnd(l) ? "at the image end offset" : "named by TimeDateStamp"));
  } else {
    WriteOut(KZSETUP_FORMAT("%-20s none: %s\n", "package:", l.no_package_reason.c_str()));
  }
  if (l.header_inside) PrintHeader(l);
  const std::string certificate =
      !l.certificate_table_known || !l.certificate_table.present()
          ? "none"
          : std::to_string(l.certificate_table.size_bytes) + " bytes at offset " +
                std::to_string(l.certificate_table.offset);
  WriteOut(KZSETUP_FORMAT("%-20s %s\n", "certificate table:", certificate.c_str()));
  for (const std::string& line : signatures.lines) {
    WriteOut(KZSETUP_FORMAT("%-20s %s\n", "signature:", line.c_str()));
  }
}

}  // namespace

int RunInfo(const ReadArguments& arguments) {
  return json::RunCommand(arguments.json, "info", arguments.setup_file, [&](json::Value* document) {
    const std::string& path = arguments.setup_file;
    const AuthenticodeVerifier verifier(arguments.trust);
    SetupFile file;
    std::string reason;
    if (!file.Open(path, &reason)) Fail(path, reason);
    const SetupFileLayout& l = file.layout();
    InfoSignatures signatures = VerifySignatures(&file, verifier);
    if (document != nullptr) {
      SetInfoFields(document, l, &signatures);
    } else if (!arguments.quiet) {
      PrintInfo(l, signatures);
    }
    if (document != nullptr || !arguments.quiet) DescribePresented(file.bytes(), document);
    RequireUnchanged(path, file);
    if (l.package_found) return kExitOk;
    // Quiet, the reason has no line on stdout: it is the exit code's.
    if (document == nullptr && arguments.quiet) Report(path, "no package: " + l.no_package_reason);
    return kExitBadData;
  });
}

}  // namespace kzsetup
