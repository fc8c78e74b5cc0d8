#include <algorithm>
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
#include "package/entry_judgement.h"
#include "package/format.h"
#include "platform/files_tree.h"
#include "platform/files_write.h"
#include "platform/host/extraction_root.h"
#include "platform/host/interrupt.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/input_files.h"
#include "tools/kzsetup/inspect.h"
#include "tools/kzsetup/json.h"
#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"
#include "tools/kzsetup/progress.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

namespace fs = std::filesystem;

namespace {

// What the messages and the --json document call a path beneath the
// directory: the directory, a separator, then the entry's levels, with the
// system's own separator throughout (backslashes on Windows, where the
// directory comes back from the system with them).
std::string PathBeneath(const std::string& directory, const std::string& relative) {
  return fs::u8path(directory + "/" + relative).make_preferred().u8string();
}

namespace root = platform::host;

// What the tool knows of one record before the walk, and what the walk did
// with it.
struct Entry {
  std::string relative;  // levels separated by slashes
  // Checked in the directory before the walk and counted after it: an entry
  // that the walk writes by the name its producer meant.
  bool tracked = false;
  bool directory = false;
  // Left out of the walk, and reported: the directory holds no directory
  // where the entry needs one, or Windows creates no file by its name.
  bool blocked = false;
  package::EntryOutcome outcome = package::EntryOutcome::kLeftOut;
  package::EntryJudgement judgement;
  platform::OsError error = 0;  // for kNotCreated: why, when the system said
  bool reported = false;  // the walk told of it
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

// The walk's observer (package/extract.h): it leaves out what the directory
// blocks, writes large deflated entries itself (Stage), proves the rest of
// them before the walk stages the size their record claims, and takes down
// what became of every entry. The calls come from the
// core, which is built without exceptions: nothing may be thrown through it.
struct WalkWatch {
  const RecordWalk* walk = nullptr;
  std::vector<Entry>* entries = nullptr;
  Progress* progress = nullptr;
  // The view's pages behind each entry told are let go (SetupFile::LetGo).
  SetupFile* file = nullptr;
  bool out_of_step = false;  // a record the tool's walk did not read there
  // Files the root had put under their names at the last report.
  std::size_t committed = 0;
};

Entry* EntryOf(WalkWatch* watch, const package::EntryReport& report) {
  if (report.index >= watch->entries->size() ||
      watch->walk->records[report.index].offset != report.offset) {
    watch->out_of_step = true;
    return nullptr;
  }
  return &(*watch->entries)[report.index];
}

// What the decoder's sink writes into: the file, and whether a write or an
// interrupt stopped it.
struct StreamedFile {
  platform::NativeHandle file;
  bool write_failed = false;
  bool interrupted = false;
};

bool WriteDecoded(void* context, const std::uint8_t* data, std::uint32_t size_bytes) {
  auto* out = static_cast<StreamedFile*>(context);
  if (root::InterruptWatch::Interrupted()) {
    out->interrupted = true;
    return false;
  }
  if (platform::WriteFile(out->file, data, size_bytes) != size_bytes) {
    out->write_failed = true;
    return false;
  }
  return true;
}

// Decodes a deflated entry straight into its file through StreamInflateRaw's
// window, or writes a stored one from the view, so that neither memory nor
// a scratch file takes the size its record claims. The root writes the file under a temporary name and gives
// it its own only when it is closed; an entry whose data does not decode to
// its size or whose CRC-32 differs is discarded before that, so a failed
// check leaves nothing. False, with nothing written, when the file cannot
// be created: the walk then tells why.
bool StreamEntry(const package::EntryReport& report, Entry* entry) {
  const package::EntryRecord& r = *report.record;
  // The parent levels, as the walk makes them before it writes a file.
  std::u16string parent(report.destination);
  parent.resize(parent.find_last_of(u'\\'));
  if (!platform::PathExists(parent.c_str())) platform::CreateDirectoryTree(parent.c_str());
  platform::ScopedFile file = platform::CreateFileForWrite(report.destination, nullptr);
  if (!file.IsValid()) return false;
  StreamedFile out{file.Get()};
  std::uint32_t checksum = 0;
  bool decoded = true;
  if (r.IsStored()) {
    // Written from the view as it stands, in pieces of the same window.
    for (std::uint32_t done = 0; decoded && done < r.compressed_size;) {
      const std::uint32_t piece = std::min(package::kStreamWindowBytes, r.compressed_size - done);
      decoded = WriteDecoded(&out, r.data + done, piece);
      done += piece;
    }
  } else {
    decoded = package::StreamInflateRaw(r.uncompressed_size, r.data, r.compressed_size,
                                        WriteDecoded, &out, &checksum);
  }
  entry->judgement = report.judgement;
  entry->reported = true;
  if (out.write_failed || out.interrupted) {
    root::DiscardRootFile(file.Get());
    entry->outcome = out.write_failed ? package::EntryOutcome::kLocalFailure
                                      : package::EntryOutcome::kLeftOut;
    return true;
  }
  package::JudgeEntryContent(r, decoded, checksum, &entry->judgement);
  if (entry->judgement.verdict != package::EntryVerdict::kWritten) {
    root::DiscardRootFile(file.Get());
    entry->outcome = package::EntryOutcome::kSkipped;
    return true;
  }
  entry->outcome = package::EntryOutcome::kWritten;
  return true;  // closed here, it takes its name
}

// Up to kScratchFileThreshold bytes the walk stages in heap memory, no more
// than that whatever the record claims, and decodes once. A larger entry
// the tool writes itself (StreamEntry) and leaves out of the walk. One whose
// file cannot be created there, or that names a directory only, goes to the
// walk's scratch file, which takes the size the record claims, so deflated
// data is first decoded through CheckInflateRaw's fixed window: data that
// does not give what its record claims is never staged.
bool Stage(void* context, const package::EntryReport& report) {
  auto* watch = static_cast<WalkWatch*>(context);
  Entry* entry = EntryOf(watch, report);
  // Once interrupted, nothing more is written.
  if (entry == nullptr || entry->blocked || root::InterruptWatch::Interrupted()) return false;
  const package::EntryRecord& r = *report.record;
  if (r.uncompressed_size <= package::kScratchFileThreshold) return true;
  if (!report.judgement.directory_only && StreamEntry(report, entry)) return false;
  if (r.IsStored()) return true;
  std::uint32_t checksum = 0;
  const bool decoded = package::CheckInflateRaw(r.uncompressed_size, r.data, r.compressed_size,
                                                &checksum);
  entry->judgement = report.judgement;
  package::JudgeEntryContent(r, decoded, checksum, &entry->judgement);
  if (entry->judgement.verdict == package::EntryVerdict::kWritten) return true;
  entry->outcome = package::EntryOutcome::kSkipped;
  entry->reported = true;
  return false;
}

void Told(void* context, const package::EntryReport& report) {
  auto* watch = static_cast<WalkWatch*>(context);
  Entry* entry = EntryOf(watch, report);
  if (entry == nullptr) return;
  // A proof that failed in Stage stands for the walk's skip.
  if (!(entry->reported && report.outcome == package::EntryOutcome::kLeftOut)) {
    entry->outcome = report.outcome;
    entry->judgement = report.judgement;
    entry->error = report.error;
    entry->reported = true;
  }
  // Beneath the root a file takes its name when its handle is closed, which
  // the walk has done by now: one that did not take it was not written
  // (its name holds something that stays, such as a directory).
  const std::size_t committed = root::RootFilesCommitted();
  if (entry->outcome == package::EntryOutcome::kWritten && committed == watch->committed) {
    entry->outcome = package::EntryOutcome::kNotCreated;
  }
  watch->committed = committed;
  watch->progress->Add(report.record->record_size);
  watch->progress->Show();
  watch->file->LetGo(std::uint64_t{watch->file->layout().header.body_offset} + report.offset +
                     report.record->record_size);
}

// The entries that were not written, and why, for --json.
struct Skip {
  std::size_t index;
  std::string reason;
};

void WriteSkipped(json::Document* document, const RecordWalk& walk, std::vector<Skip> skipped) {
  std::stable_sort(skipped.begin(), skipped.end(),
                   [](const Skip& a, const Skip& b) { return a.index < b.index; });
  document->BeginArray("skipped");
  for (const Skip& skip : skipped) {
    const package::EntryRecord& r = walk.records[skip.index].record;
    json::Value entry = json::Value::Object();
    entry.Set("index", std::uint64_t{skip.index + 1});
    json::SetName(&entry, r.name, r.name_length);
    entry.Set("reason", skip.reason);
    document->Push(entry);
  }
  document->EndArray();
}

// The directories that create_directories is about to make for absolute,
// the deepest first.
std::vector<fs::path> MissingDirectories(const fs::path& absolute) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path at = absolute; !at.empty() && !fs::exists(fs::symlink_status(at, ec)); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  return missing;
}

int Extract(const ExtractArguments& arguments, json::Document* document) {
  // A caught SIGINT, SIGTERM or SIGHUP (Ctrl-C on Windows) before every
  // entry is written stops the walk: what it wrote is removed, and the
  // process ends by the signal (interrupt.h).
  root::InterruptWatch interrupts;
  std::vector<fs::path> made_directories;
  // Once the walk has run: the files it wrote, each where the walk put it.
  const RecordWalk* walked = nullptr;
  const std::vector<Entry>* walked_entries = nullptr;
  std::u16string walked_directory;
  auto end_interrupted = [&]() {
    for (std::size_t i = 0; walked_entries != nullptr && i < walked_entries->size(); ++i) {
      if ((*walked_entries)[i].outcome != package::EntryOutcome::kWritten) continue;
      // The root removes only a file it wrote itself (extraction_root.h).
      const std::u16string written = walked_directory + u"\\" + ToUtf16(RelativePath(walked->records[i].record));
      platform::RemoveFile(written.c_str());
    }
    root::RemoveMadeDirectories();
    std::error_code ignored;
    for (const fs::path& made : made_directories) fs::remove(made, ignored);  // only when empty
    root::InterruptWatch::EndInterrupted("kzsetup: " + arguments.directory + ": interrupted: nothing extracted\n");
  };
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
    // The tool's paths are UTF-8 on every system: u8path and u8string keep
    // them so on Windows too, where a path's narrow string is the ANSI
    // code page's.
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::u8path(arguments.directory), ec).lexically_normal();
    if (ec) Fail(arguments.directory, ec.message());
    if (absolute == absolute.root_path()) {
      Fail(arguments.directory, "the root directory cannot take the entries");
    }
    if (!absolute.has_filename()) absolute = absolute.parent_path();
    const std::string directory = absolute.u8string();
    // The walk's paths are UTF-16: a path that is not UTF-8 would come back
    // from it as another one, each malformed byte turned into U+FFFD.
    if (!IsValidUtf8(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size())) {
      Fail(Printable(arguments.directory),
           "not valid UTF-8 (" + Printable(directory) +
               "): the walk's paths are Unicode text and would name another directory; nothing "
               "extracted");
    }
    const fs::file_status status = fs::status(absolute, ec);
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

    // What the walk will skip by name or size, and where it will write:
    // each entry judged as the walk judges it under this directory before it
    // stages anything (package/entry_judgement.h). A skipped entry is
    // reported and the rest are written, as the launcher writes them; what
    // their data gives, the walk itself tells (Told).
    std::vector<std::string> problems = package_problems;
    std::vector<Skip> skipped;
    std::vector<Entry> entries(walk.records.size());
    for (std::size_t i = 0; i < walk.records.size(); ++i) {
      const package::EntryRecord& r = walk.records[i].record;
      const package::EntryJudgement j = JudgeNameAndSize(r, prefix_units);
      if (j.verdict == package::EntryVerdict::kRefusedName &&
          j.name_verdict == package::EntryNameVerdict::kTooLong) {
        skipped.push_back(Skip{i, "its path would be " +
                                      std::to_string(prefix_units + ToUtf16(std::string(
                                          reinterpret_cast<const char*>(r.name),
                                          r.name_length)).size()) +
                                      " characters long; at most 259 fit"});
        problems.push_back(EntryLabel(i, r) + ": skipped: " + skipped.back().reason);
        continue;
      }
      if (j.verdict != package::EntryVerdict::kWritten) {
        skipped.push_back(Skip{i, EntryProblem(r, j, prefix_units)});
        problems.push_back(EntryLabel(i, r) + ": skipped: " + skipped.back().reason);
        continue;
      }
      const std::string problem = EntryProblem(r, j, prefix_units);
      if (HoldsCharacterWindowsRefuses(r.name, r.name_length)) {
        // The launcher's create fails on Windows: nothing is written there,
        // and nothing here.
        skipped.push_back(Skip{i, problem});
        problems.push_back(EntryLabel(i, r) + ": skipped: " + problem);
        entries[i].blocked = true;
        continue;
      }
      if (!problem.empty()) {
        // Written, but not as the producer meant: a name the system gets
        // wrong, or content that a directory name drops.
        problems.push_back(EntryLabel(i, r) + ": " + problem);
        if (!NameProblem(r.name, r.name_length, prefix_units).empty()) continue;
      }
      entries[i].relative = RelativePath(r);
      entries[i].tracked = true;
      entries[i].directory = j.directory_only;
    }

    // From here on every level beneath the directory is reached through a
    // descriptor on it, and no link there is followed (extraction_root.h).
    // The directory itself, as the user named it, may be a link.
    // std::filesystem's error codes carry their own category (errno values
    // in libstdc++, on Windows too), so their words come from the code
    // itself, not from ErrorText, which reads GetLastError values there.
    made_directories = MissingDirectories(absolute);
    fs::create_directories(absolute, ec);
    if (ec) Fail(arguments.directory, "cannot create: " + ec.message());
    RootHold hold(directory, arguments.overwrite ? root::ExistingNames::kReplace
                                                 : root::ExistingNames::kKeep);
    if (hold.error() != 0) Fail(arguments.directory, CannotOpen(hold.error()));

    // What the directory holds already: a name that is taken (replaced only
    // with --overwrite), and a level that is no directory where an entry
    // needs one, which skips that entry.
    std::vector<std::pair<std::string, std::string>> in_directory;  // (path, reason)
    auto blocked = [&](std::size_t i, const std::string& where, const std::string& what) {
      in_directory.emplace_back(where, what + " that entry is skipped");
      skipped.push_back(Skip{i, where + " is " + what.substr(0, what.size() - 1)});
      entries[i].blocked = true;
    };
    std::vector<std::string> existing;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Entry& e = entries[i];
      if (!e.tracked) continue;
      root::RootPathState state;
      if (!root::InspectBeneathRoot(e.relative, &state)) continue;
      const std::string label = EntryLabel(i, walk.records[i].record);
      if (!state.blocked_by.empty()) {
        blocked(i, PathBeneath(directory, state.blocked_by),
                std::string(KindText(state.blocked_kind)) + " where " + label +
                    " needs a directory:");
        continue;
      }
      const std::string target = PathBeneath(directory, e.relative);
      if (e.directory) {
        if (state.kind != root::NodeKind::kMissing && state.kind != root::NodeKind::kDirectory) {
          blocked(i, target,
                  std::string(KindText(state.kind)) + " where " + label + " needs a directory:");
        }
        continue;
      }
      if (state.kind == root::NodeKind::kMissing) continue;
      if (!arguments.overwrite) {
        Report(target, "exists; --overwrite replaces it");
        existing.push_back(target);
      } else if (state.kind == root::NodeKind::kDirectory) {
        blocked(i, target, "a directory where " + label + " needs a file:");
      }
    }
    if (!existing.empty()) {
      if (document != nullptr) {
        document->SetBytes("directory", directory);
        document->BeginArray("existing");
        for (const std::string& target : existing) document->Push(target);
        document->EndArray();
      }
      Fail(arguments.directory, "nothing extracted");
    }

    // The launcher's walk over the view already open, which is mapped once.
    const package::ByteSpan body = file.body();
    Progress progress("extracting", body.size_bytes, !arguments.quiet && StderrIsTerminal());
    WalkWatch watch{&walk, &entries, &progress, &file};
    const package::ExtractObserver observer{Stage, Told, &watch};
    const package::ExtractResult result =
        package::ExtractPackage(body.data, body.size_bytes, directory16.c_str(), &observer);
    progress.Finish();
    // The files are in place: an interrupt from here on ends the process
    // without taking them away.
    walked = &walk;
    walked_entries = &entries;
    walked_directory = directory16;
    if (interrupts.Finish()) end_interrupted();
    RequireUnchanged(path, file);
    if (watch.out_of_step) Fail(path, "changed while being read");

    // What became of each entry, as the walk told it; a file counts once,
    // when the last entry of its name, as Windows compares names, wrote it.
    std::map<std::string, std::size_t> last_of_path;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      const package::EntryRecord& r = walk.records[i].record;
      if (e.tracked && !e.directory) last_of_path[FoldedName(r.name, r.name_length)] = i;
      switch (e.outcome) {
        case package::EntryOutcome::kWritten:
        case package::EntryOutcome::kDirectoryOnly:
        case package::EntryOutcome::kLeftOut:
          break;
        case package::EntryOutcome::kSkipped:
          // A skip by name or size is reported above already.
          if (e.judgement.verdict == package::EntryVerdict::kDoesNotDecode ||
              e.judgement.verdict == package::EntryVerdict::kCrcMismatch) {
            skipped.push_back(Skip{i, EntryProblem(r, e.judgement, prefix_units)});
            problems.push_back(EntryLabel(i, r) + ": not extracted: " + skipped.back().reason);
          }
          break;
        case package::EntryOutcome::kNotCreated:
          skipped.push_back(Skip{i, "its file could not be created" +
                                        (e.error != 0 ? ": " + std::string(platform::host::ErrorText(
                                                                   static_cast<int>(e.error)))
                                                      : std::string())});
          problems.push_back(EntryLabel(i, r) + ": not extracted: " + skipped.back().reason);
          break;
        case package::EntryOutcome::kLocalFailure:
          skipped.push_back(Skip{i, "it could not be written (no memory, no scratch file, or a "
                                    "failed or short write)"});
          problems.push_back(EntryLabel(i, r) + ": not extracted: " + skipped.back().reason);
          break;
      }
    }
    if (result.local_failure &&
        std::none_of(entries.begin(), entries.end(), [](const Entry& e) {
          return e.outcome == package::EntryOutcome::kLocalFailure;
        })) {
      problems.push_back("an entry could not be written into " + directory);
    }
    std::size_t files = 0;
    for (const auto& [relative, index] : last_of_path) {
      if (entries[index].outcome == package::EntryOutcome::kWritten) ++files;
    }
    if (document != nullptr) {
      document->SetBytes("directory", directory);
      std::vector<std::size_t> written;
      for (const auto& [relative, index] : last_of_path) {
        if (entries[index].outcome == package::EntryOutcome::kWritten) written.push_back(index);
      }
      std::sort(written.begin(), written.end());
      document->BeginArray("written");
      for (const std::size_t index : written) {
        const package::EntryRecord& r = walk.records[index].record;
        json::Value entry = json::Value::Object();
        entry.Set("index", std::uint64_t{index + 1});
        json::SetName(&entry, r.name, r.name_length);
        // The file's path on disk: each level found without regard to
        // case keeps the spelling it was made with (extraction_root.h).
        json::SetBytes(&entry, "path", PathBeneath(directory, root::SpelledBeneathRoot(entries[index].relative)));
        entry.Set("size", r.uncompressed_size);
        document->Push(entry);
      }
      document->EndArray();
      WriteSkipped(document, walk, skipped);
      document->BeginArray("in_directory");
      for (const auto& [where, reason] : in_directory) {
        json::Value item = json::Value::Object();
        json::SetBytes(&item, "path", where);
        item.Set("reason", reason);
        document->Push(item);
      }
      document->EndArray();
      document->Set("files", std::uint64_t{files});
      for (const std::string& problem : problems) document->AddProblem(problem);
    } else if (!arguments.quiet) {
      WriteOut(KZSETUP_FORMAT("%zu %s extracted into %s\n", files, files == 1 ? "file" : "files",
                              directory.c_str()));
    }
    for (const auto& [where, reason] : in_directory) Report(where, reason);
    for (const std::string& problem : problems) Report(path, problem);
    return problems.empty() && in_directory.empty() ? kExitOk : kExitBadData;
  } catch (const Failure&) {
    // Interrupted on the way to a failure: nothing was written but the
    // directories made for DIR.
    walked_entries = nullptr;
    if (interrupts.Finish()) end_interrupted();
    return kExitBadData;
  }
}

}  // namespace

int RunExtract(const ExtractArguments& arguments) {
  return json::RunStreamed(arguments.json, "extract", arguments.setup_file,
                           [&](json::Document* document) { return Extract(arguments, document); });
}

}  // namespace kzsetup
