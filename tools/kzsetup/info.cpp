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

}  // namespace kzsetup
