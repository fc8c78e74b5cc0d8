#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "package/entry_name.h"
#include "package/extract.h"
#include "package/inflate.h"
#include "package/locate_span.h"
#include "platform/posix/extraction_root.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/files.h"
#include "tools/kzsetup/inspect.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/progress.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

namespace fs = std::filesystem;

namespace {

namespace root = platform::posix;

// An entry the walk will write, and where beneath the directory.
struct Destination {
  std::size_t index = 0;
  std::string relative;  // levels separated by slashes
  std::uint32_t size_bytes = 0;
  bool directory = false;
  bool skipped = false;  // reported already: the walk cannot write it
};

// The record's name as the walk forms it, cut at a NUL, with slashes.
std::string RelativePath(const package::EntryRecord& r) {
  std::string name;
  for (std::uint16_t i = 0; i < r.name_length && r.name[i] != 0; ++i) {
    name += r.name[i] == '\\' ? '/' : static_cast<char>(r.name[i]);
  }
  return name;
}

const char* KindText(root::NodeKind kind) {
  switch (kind) {
    case root::NodeKind::kLink:
      return "a symbolic link";
    case root::NodeKind::kFile:
      return "a file";
    case root::NodeKind::kDirectory:
      return "a directory";
    case root::NodeKind::kOther:
    case root::NodeKind::kMissing:
      break;
  }
  return "something that is no directory";
}

// Holds the extraction root for the walk and releases it on every way out.
class RootHold {
 public:
  RootHold(const std::string& directory, root::ExistingNames existing)
      : error_(root::HoldExtractionRoot(directory, existing)) {}
  ~RootHold() { root::ReleaseExtractionRoot(); }
  RootHold(const RootHold&) = delete;
  RootHold& operator=(const RootHold&) = delete;
  int error() const { return error_; }

 private:
  int error_;
};

// Runs the launcher's walk over the body, in consecutive slices of whole
// records, which it treats exactly as the whole body: every slice but the
// last ends after a record longer than 30 bytes (so the walk reads that
// record, as it would with more bytes behind it), and the last slice runs
// to the end of the body. A record in leave_out is not handed to the walk
// (the walk would skip it too) where the slice before it can end there.
// With a progress line, the slices are also cut at every record.
package::ExtractResult Walk(const std::uint8_t* body, std::uint32_t body_length,
                            const RecordWalk& walk, const std::vector<bool>& leave_out,
                            const char16_t* directory, Progress* progress) {
  package::ExtractResult total;
  auto run = [&](std::uint32_t from, std::uint32_t to) {
    if (to <= from) return;
    const package::ExtractResult part = package::ExtractPackage(body + from, to - from, directory);
    total.extracted_count += part.extracted_count;
    total.local_failure = total.local_failure || part.local_failure;
    progress->Add(to - from);
    progress->Show();
  };
  std::uint32_t start = 0;
  for (std::size_t i = 0; i < walk.records.size(); ++i) {
    const RecordWalk::Record& walked = walk.records[i];
    const std::uint32_t end = walked.offset + walked.record.record_size;
    const bool ends_readably =
        walked.offset == start || walk.records[i - 1].record.record_size > package::kEntryHeaderSize;
    if (leave_out[i] && ends_readably) {
      run(start, walked.offset);
      progress->Add(walked.record.record_size);
      start = end;
    } else if (progress->enabled() && i + 1 < walk.records.size() &&
               walked.record.record_size > package::kEntryHeaderSize) {
      run(start, end);
      start = end;
    }
  }
  run(start, body_length);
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
    // The walk's paths are UTF-16: a path that is not UTF-8 would come back
    // from it as another one, each malformed byte turned into U+FFFD.
    if (!IsValidUtf8(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size())) {
      Fail(Printable(arguments.directory),
           "not valid UTF-8 (" + Printable(directory) +
               "): the walk's paths are Unicode text and would name another directory; nothing "
               "extracted");
    }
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

    // What the walk will skip, and where it will write: each entry judged as
    // the walk judges it under this directory (package/entry_judgement.h).
    // A skipped entry is reported and the rest are written, as the launcher
    // writes them.
    std::vector<std::string> problems = package_problems;
    std::vector<Destination> destinations;
    std::vector<std::string> undecodable(walk.records.size());
    for (std::size_t i = 0; i < walk.records.size(); ++i) {
      const package::EntryRecord& r = walk.records[i].record;
      const EntryFindings found = JudgeForTest(r, prefix_units);
      const package::EntryJudgement& j = found.judgement;
      if (j.verdict == package::EntryVerdict::kDoesNotDecode ||
          j.verdict == package::EntryVerdict::kCrcMismatch) {
        // Left out of the walk below, which would skip it after staging the
        // size it claims; reported once the walk is done.
        undecodable[i] = found.problem;
      } else if (j.verdict == package::EntryVerdict::kRefusedName &&
                 j.name_verdict == package::EntryNameVerdict::kTooLong) {
        problems.push_back(EntryLabel(i, r) + ": skipped: its path would be " +
                           std::to_string(prefix_units + ToUtf16(std::string(
                               reinterpret_cast<const char*>(r.name), r.name_length)).size()) +
                           " characters long; at most 259 fit");
        continue;
      } else if (j.verdict != package::EntryVerdict::kWritten) {
        problems.push_back(EntryLabel(i, r) + ": skipped: " + found.problem);
        continue;
      } else if (!found.problem.empty()) {
        // Written, but not as the producer meant: a name the system gets
        // wrong, or content that a directory name drops.
        problems.push_back(EntryLabel(i, r) + ": " + found.problem);
        if (!NameProblem(r.name, r.name_length, prefix_units).empty()) continue;
      }
      destinations.push_back(Destination{i, RelativePath(r), r.uncompressed_size,
                                         j.directory_only});
    }

    // From here on every level beneath the directory is reached through a
    // descriptor on it, and no link there is followed (extraction_root.h).
    // The directory itself, as the user named it, may be a link.
    fs::create_directories(directory, ec);
    if (ec) Fail(arguments.directory, CannotCreate(ec.value()));
    RootHold hold(directory, arguments.overwrite ? root::ExistingNames::kReplace
                                                 : root::ExistingNames::kKeep);
    if (hold.error() != 0) Fail(arguments.directory, CannotOpen(hold.error()));

    // What the directory holds already: a name that is taken (replaced only
    // with --overwrite), and a level that is no directory where an entry
    // needs one, which skips that entry.
    std::vector<std::pair<std::string, std::string>> in_directory;  // (path, reason)
    bool exists = false;
    for (Destination& d : destinations) {
      root::RootPathState state;
      if (!root::InspectBeneathRoot(d.relative, &state)) continue;
      const std::string label = EntryLabel(d.index, walk.records[d.index].record);
      if (!state.blocked_by.empty()) {
        in_directory.emplace_back(directory + "/" + state.blocked_by,
                                  std::string(KindText(state.blocked_kind)) + " where " + label +
                                      " needs a directory: that entry is skipped");
        d.skipped = true;
        continue;
      }
      const std::string target = directory + "/" + d.relative;
      if (d.directory) {
        if (state.kind != root::NodeKind::kMissing && state.kind != root::NodeKind::kDirectory) {
          in_directory.emplace_back(target, std::string(KindText(state.kind)) + " where " + label +
                                                " needs a directory: that entry is skipped");
          d.skipped = true;
        }
        continue;
      }
      if (state.kind == root::NodeKind::kMissing) continue;
      if (!arguments.overwrite) {
        Report(target, "exists; --overwrite replaces it");
        exists = true;
      } else if (state.kind == root::NodeKind::kDirectory) {
        in_directory.emplace_back(target, "a directory where " + label +
                                              " needs a file: that entry is skipped");
        d.skipped = true;
      }
    }
    if (exists) Fail(arguments.directory, "nothing extracted");

    // A deflated entry whose data does not give what its record claims is
    // never handed to the walk, which would skip it after staging the size
    // it claims.
    std::vector<bool> leave_out(walk.records.size(), false);
    for (const Destination& d : destinations) {
      if (d.skipped || !undecodable[d.index].empty()) leave_out[d.index] = true;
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
        Walk(body, body_length, walk, leave_out, directory16.c_str(), &progress);
    progress.Finish();
    RequireUnchanged(path, file);

    if (result.local_failure) {
      problems.push_back("an entry could not be written into " + directory +
                         " (no memory, no scratch file, or a failed or short write)");
    }
    // Each file the walk was to write, as its last entry of that name left
    // it, judged by what the name now holds, reached as the walk reached it.
    std::map<std::string, const Destination*> last_of_path;
    for (const Destination& d : destinations) {
      if (!d.directory) last_of_path[fs::path(d.relative).lexically_normal().string()] = &d;
    }
    std::size_t files = 0;
    for (const auto& [relative, d] : last_of_path) {
      if (d->skipped) continue;
      const std::string label = EntryLabel(d->index, walk.records[d->index].record);
      if (!undecodable[d->index].empty()) {
        problems.push_back(label + ": not extracted: " + undecodable[d->index]);
        continue;
      }
      root::RootPathState state;
      const bool found = root::InspectBeneathRoot(d->relative, &state);
      if (!found || state.kind != root::NodeKind::kFile || state.size_bytes != d->size_bytes) {
        problems.push_back(label + ": not extracted: its file could not be written");
      } else {
        ++files;
      }
    }
    if (!arguments.quiet) {
      std::printf("%zu %s extracted into %s\n", files, files == 1 ? "file" : "files",
                  directory.c_str());
      std::fflush(stdout);
    }
    for (const auto& [where, reason] : in_directory) Report(where, reason);
    for (const std::string& problem : problems) Report(path, problem);
    return problems.empty() && in_directory.empty() ? kExitOk : kExitBadData;
  } catch (const Failure&) {
    return kExitBadData;
  }
}

}  // namespace kzsetup
