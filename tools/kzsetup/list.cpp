#include <cinttypes>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"
#include "tools/kzsetup/report.h"
#include "tools/kzsetup/setup_file_checks.h"

namespace kzsetup {

namespace {

int ReportAll(const std::string& path, const std::vector<std::string>& problems) {
  for (const std::string& problem : problems) Report(path, problem);
  return problems.empty() ? kExitOk : kExitBadData;
}

// The share of the content saved, in whole percent rounded towards zero as
// unzip -l shows it: 579 bytes for 65,536 saved 99 %, not 100 %; data longer
// than its content (another producer's) saves a negative share.
int SavedPercent(std::uint64_t content_bytes, std::uint64_t data_bytes) {
  if (content_bytes == 0) return 0;
  const auto content = static_cast<std::int64_t>(content_bytes);
  return static_cast<int>((content - static_cast<std::int64_t>(data_bytes)) * 100 / content);
}

// The entries' items of the document, after the PackageHeader's fields.
void ListAsDocument(const SetupFileLayout& l, RecordStream* stream, json::Document* document) {
  RecordWalk::Record walked;
  SetPackageFields(document, l);
  document->BeginArray("entries");
  while (stream->Next(&walked)) document->Push(EntryDocument(stream->count() - 1, walked));
  document->EndArray();
}

// A line an entry; framed (not quiet) by a heading and the totals.
void ListAsText(bool framed, RecordStream* stream) {
  if (framed) {
    WriteOut(KZSETUP_FORMAT("%10s  %10s  %-8s %5s  %-8s  %s\n", "Length", "Size", "Method",
                            "Cmpr", "CRC-32", "Name"));
    WriteOut(KZSETUP_FORMAT("----------  ----------  -------- -----  --------  ----\n"));
  }
  std::uint64_t total = 0;
  std::uint64_t total_compressed = 0;
  RecordWalk::Record walked;
  while (stream->Next(&walked)) {
    const package::EntryRecord& r = walked.record;
    WriteOut(KZSETUP_FORMAT("%10" PRIu32 "  %10" PRIu32 "  %-8s %4d%%  %s  %s\n",
                            r.uncompressed_size, r.compressed_size,
                            r.IsStored() ? "Stored" : "Deflated",
                            SavedPercent(r.uncompressed_size, r.compressed_size),
                            Hex32(r.crc32).c_str(), Printable(r.name, r.name_length).c_str()));
    total += r.uncompressed_size;
    total_compressed += r.compressed_size;
  }
  if (!framed) return;
  WriteOut(KZSETUP_FORMAT("----------  ----------  -------- -----  --------  ----\n"));
  WriteOut(KZSETUP_FORMAT("%10" PRIu64 "  %10" PRIu64 "           %4d%%            %zu %s\n",
                          total, total_compressed, SavedPercent(total, total_compressed),
                          stream->count(), stream->count() == 1 ? "entry" : "entries"));
}

}  // namespace

int RunList(const ReadArguments& arguments) {
  return json::RunStreamed(arguments.json, "list", arguments.setup_file, [&](json::Document* document) {
    // The records alone, as unzip -l reads a zip's directory: the body's
    // CRC-32 would read every byte of the file, and is test's to check.
    SetupFile file;
    OpenFoundPackage(arguments.setup_file, &file, BodyCheck::kNone);
    RecordStream stream(&file);
    if (document != nullptr) {
      ListAsDocument(file.layout(), &stream, document);
    } else {
      // quiet: the entries' lines alone, for scripts.
      ListAsText(!arguments.quiet, &stream);
    }
    const std::vector<std::string> problems = PackageProblems(file.layout(), stream.Ending());
    if (document != nullptr) {
      for (const std::string& problem : problems) document->AddProblem(problem);
    }
    RequireUnchanged(arguments.setup_file, file);
    return ReportAll(arguments.setup_file, problems);
  });
}

}  // namespace kzsetup
