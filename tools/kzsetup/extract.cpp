#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "package/entry_name.h"
#include "package/extract.h"
#include "package/locate_span.h"
#include "platform/mapped_file.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/inspect.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/progress.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

namespace fs = std::filesystem;

namespace {

// An entry the walk will write, and where.
struct Destination {
  std::size_t index = 0;
  fs::path path;
  std::uint32_t size_bytes = 0;
  bool directory = false;
};

// The record's name as the walk forms it, cut at a NUL, in native form.
fs::path NativePath(const std::string& directory, const package::EntryRecord& r) {
  std::string name;
  for (std::uint16_t i = 0; i < r.name_length && r.name[i] != 0; ++i) {
    name += r.name[i] == '\\' ? '/' : static_cast<char>(r.name[i]);
  }
  return fs::path(directory + "/" + name);
}

// Runs the launcher's walk over the body. With a progress line, the walk
// is run over consecutive slices of whole records, which it treats exactly
// as the whole body: every slice but the last ends after a record longer
// than 30 bytes (so the walk reads that record, as it would with more bytes
// behind it), and the last slice runs to the end of the body.
package::ExtractResult Walk(const std::uint8_t* body, std::uint32_t body_length,
                            const RecordWalk& walk, const char16_t* directory,
                            Progress* progress) {
  if (!progress->enabled()) return package::ExtractPackage(body, body_length, directory);
  package::ExtractResult total;
  std::uint32_t start = 0;
  for (std::size_t i = 0; i < walk.records.size(); ++i) {
    const RecordWalk::Record& walked = walk.records[i];
    const std::uint32_t end = walked.offset + walked.record.record_size;
    const bool last = i + 1 == walk.records.size();
    if (!last && walked.record.record_size <= package::kEntryHeaderSize) continue;
    const std::uint32_t slice_end = last ? body_length : end;
    const package::ExtractResult part =
        package::ExtractPackage(body + start, slice_end - start, directory);
    total.extracted_count += part.extracted_count;
    total.local_failure = total.local_failure || part.local_failure;
    progress->Add(slice_end - start);
    progress->Show();
    start = slice_end;
  }
  return total;
}

}  // namespace

int RunExtract(const ExtractArguments& arguments) {
  try {
    const std::string& path = arguments.setup_file;
    SetupFile file;
    const auto [walk, package_problems] = OpenPackage(path, &file);
    const SetupFileLayout& l = file.layout();
    if (!l.verified) {
      for (const std::string& problem : package_problems) Report(path, problem);
      Fail(path, "nothing extracted");
    }

    // The walk wants an absolute directory without a trailing separator.
    std::error_code ec;
    std::string directory = fs::absolute(arguments.directory, ec).lexically_normal().string();
    if (ec) Fail(arguments.directory, ec.message());
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    if (directory == "/") Fail(arguments.directory, "the root directory cannot take the entries");
    const fs::file_status status = fs::status(directory, ec);
    if (fs::exists(status) && !fs::is_directory(status)) {
      Fail(arguments.directory, "exists and is not a directory");
    }
    const std::u16string directory16 = ToUtf16(directory);
    const auto directory_units = static_cast<std::uint32_t>(directory16.size());
    if (directory_units + 1 > package::kMaxDestinationUnits) {
      Fail(arguments.directory,
           "its path is " + std::to_string(directory_units) +
               " characters long; the walk's paths hold at most 259, so the directory may have "
               "at most 258");
    }
    const std::uint32_t prefix_units = directory_units + 1;

    // What the walk will skip, and where it will write.
    std::vector<std::string> problems = package_problems;
    std::vector<std::string> too_long;
    std::vector<Destination> destinations;
    for (std::size_t i = 0; i < walk.records.size(); ++i) {
      const package::EntryRecord& r = walk.records[i].record;
      const std::string problem = NameProblem(r.name, r.name_length, prefix_units);
      if (!problem.empty()) {
        const std::string fits = NameProblem(r.name, r.name_length, 1);
        if (fits.empty()) {
          too_long.push_back(EntryLabel(i, r) + ": its path would be " +
                             std::to_string(prefix_units + ToUtf16(std::string(
                                 reinterpret_cast<const char*>(r.name), r.name_length)).size()) +
                             " characters long; at most 259 fit");
        } else {
          problems.push_back(EntryLabel(i, r) + ": skipped: " + problem);
        }
        continue;
      }
      if (r.uncompressed_size > 0x7FFFFFFFu) {
        problems.push_back(EntryLabel(i, r) + ": skipped: an entry of 2^31 bytes or more");
        continue;
      }
      destinations.push_back(Destination{i, NativePath(directory, r), r.uncompressed_size,
                                         NamesDirectory(r.name, r.name_length)});
    }
    if (!too_long.empty()) {
      for (const std::string& problem : too_long) Report(arguments.directory, problem);
      Fail(arguments.directory,
           "too long for the walk's paths of at most 259 characters: nothing extracted");
    }
    if (!arguments.overwrite) {
      bool exists = false;
      for (const Destination& d : destinations) {
        if (d.directory) continue;
        const fs::file_status s = fs::symlink_status(d.path, ec);
        if (s.type() != fs::file_type::not_found && s.type() != fs::file_type::none) {
          Report(d.path.string(), "exists; --overwrite replaces it");
          exists = true;
        }
      }
      if (exists) Fail(arguments.directory, "nothing extracted");
    }

    // The walk runs over the view already open, so the file is opened once.
    const package::ByteSpan bytes = file.bytes();
    const std::uint32_t header_offset = l.package_offset + package::kMagicSize;
    std::uint32_t body_length = 0;
    if (!package::VerifyPackageAt(bytes, header_offset, &body_length)) {
      Fail(path, "changed while being read: nothing extracted");
    }
    const std::uint8_t* body = bytes.data + header_offset + package::kPackageHeaderSize;
    std::uint64_t total = body_length;
    Progress progress("extracting", total, !arguments.quiet && StderrIsTerminal());
    const package::ExtractResult result =
        Walk(body, body_length, walk, directory16.c_str(), &progress);
    progress.Finish();
    RequireUnchanged(path, file);

    if (result.local_failure) {
      problems.push_back("an entry could not be written into " + directory +
                         " (no memory, no scratch file, or a failed or short write)");
    }
    // Each file the walk was to write, as its last entry of that name left it.
    std::map<fs::path, const Destination*> last_of_path;
    for (const Destination& d : destinations) {
      if (!d.directory) last_of_path[d.path.lexically_normal()] = &d;
    }
    std::size_t files = 0;
    for (const auto& [destination, d] : last_of_path) {
      const std::uintmax_t size = fs::file_size(d->path, ec);
      if (ec || size != d->size_bytes) {
        problems.push_back(EntryLabel(d->index, walk.records[d->index].record) +
                           ": not extracted: it does not decode, fails its CRC-32 or its file "
                           "could not be created");
      } else {
        ++files;
      }
    }
    if (!arguments.quiet) {
      std::printf("%zu %s extracted into %s\n", files, files == 1 ? "file" : "files",
                  directory.c_str());
      std::fflush(stdout);
    }
    for (const std::string& problem : problems) Report(path, problem);
    return problems.empty() ? kExitOk : kExitBadData;
  } catch (const Failure&) {
    return kExitBadData;
  }
}

}  // namespace kzsetup
