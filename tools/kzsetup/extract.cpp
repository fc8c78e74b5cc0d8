#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "package/entry_judgement.h"
#include "package/entry_name.h"
#include "package/extract.h"
#include "package/format.h"
#include "package/inflate.h"
#include "package/write_target.h"
#include "platform/files_write.h"
#include "platform/host/extraction_root.h"
#include "platform/host/interrupt.h"
#include "tools/kzsetup/commands.h"
#include "tools/kzsetup/input_files.h"
#include "tools/kzsetup/setup_file_checks.h"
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
  // The entry's path beneath the directory as the walk forms it
  // (NormalizeEntryPath), levels separated by slashes: known before the
  // walk for a tracked entry, told by the walk for the others.
  std::string relative;
  // Checked in the directory before the walk and counted after it: an entry
  // that the walk writes by the name its producer meant.
  bool tracked = false;
  bool directory = false;
  // Left out of the walk, and reported: the directory holds no directory
  // where the entry needs one, or Windows creates no file by its name.
  bool blocked = false;
  // Blocked for its last level alone: the levels it stands in are made.
  bool makes_levels = false;
  package::EntryOutcome outcome = package::EntryOutcome::kLeftOut;
  package::EntryJudgement judgement;
  platform::OsError error = 0;  // for kNotCreated: why, when the system said
  bool reported = false;  // the walk told of it
};

// A path the walk hands its target, with slashes between its levels.
std::string SlashedPath(const char16_t* relative) {
  std::string path = ToUtf8(relative);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The record's name as the walk hands it to its target, with slashes. The
// record is one whose name and size the walk accepts.
std::string RelativePath(const package::EntryRecord& r) {
  const std::u16string name =
      ToUtf16(std::string(reinterpret_cast<const char*>(r.name), r.name_length));
  char16_t relative[platform::kMaxPathUnits];
  package::NormalizeEntryPath(name.c_str(), relative, platform::kMaxPathUnits);
  return SlashedPath(relative);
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

// The walk's write target: the root's operations, so that every file and
// level the walk makes is reached through the root's descriptor or handle.
class RootTarget : public package::WriteTarget {
 public:
  explicit RootTarget(root::ExtractionRoot* held) {
    make_directories = [](void* c, const char16_t* relative) {
      return static_cast<root::ExtractionRoot*>(c)->MakeDirectories(relative);
    };
    create_file = [](void* c, const char16_t* relative, platform::OsError* error) {
      return static_cast<root::ExtractionRoot*>(c)->CreateFileForWrite(relative, error);
    };
    write = [](void*, platform::NativeHandle file, const std::uint8_t* data, std::uint32_t size_bytes) {
      return platform::WriteFile(file, data, size_bytes);
    };
    close = [](void* c, platform::NativeHandle file, bool keep) {
      return static_cast<root::ExtractionRoot*>(c)->CloseWrittenFile(file, keep);
    };
    context = held;
  }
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
  // What the large entries are written through (StreamEntry).
  root::ExtractionRoot* root = nullptr;
  bool out_of_step = false;  // a record the tool's walk did not read there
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

// Writes the entry's content into the open file: a deflated one decoded
// through StreamInflateRaw's window, a stored one from the view in pieces
// of the same window. *checksum: the CRC-32 of what was decoded.
bool WriteContent(const package::EntryRecord& r, StreamedFile* out, std::uint32_t* checksum) {
  if (!r.IsStored()) {
    return package::StreamInflateRaw(r.uncompressed_size, r.data, r.compressed_size, WriteDecoded,
                                     out, checksum);
  }
  bool written = true;
  for (std::uint32_t done = 0; written && done < r.compressed_size;) {
    const std::uint32_t piece = std::min(package::kStreamWindowBytes, r.compressed_size - done);
    written = WriteDecoded(out, r.data + done, piece);
    done += piece;
  }
  return written;
}

// Decodes a deflated entry straight into its file, or writes a stored one
// from the view, so that neither memory nor a scratch file takes the size
// its record claims. The root writes the file under a temporary name and
// gives it its own only when it is closed and kept; an entry whose data
// does not decode to its size or whose CRC-32 differs is not kept, so a
// failed check leaves nothing. False, with nothing written, when the file
// cannot be created: the walk then tells why.
bool StreamEntry(const package::EntryReport& report, root::ExtractionRoot* held, Entry* entry) {
  const package::EntryRecord& r = *report.record;
  // The parent levels, as the walk makes them before it writes a file.
  std::u16string parent(report.relative);
  const std::size_t cut = parent.find_last_of(u'\\');
  parent.resize(cut == std::u16string::npos ? 0 : cut);
  held->MakeDirectories(parent.c_str());
  const platform::NativeHandle file = held->CreateFileForWrite(report.relative, nullptr);
  if (file == platform::kInvalidFile) return false;
  StreamedFile out{file};
  std::uint32_t checksum = 0;
  const bool decoded = WriteContent(r, &out, &checksum);
  entry->judgement = report.judgement;
  entry->reported = true;
  if (out.write_failed || out.interrupted) {
    held->CloseWrittenFile(file, false);
    entry->outcome = out.write_failed ? package::EntryOutcome::kLocalFailure
                                      : package::EntryOutcome::kLeftOut;
    return true;
  }
  package::JudgeEntryContent(r, decoded, checksum, &entry->judgement);
  const bool good = entry->judgement.verdict == package::EntryVerdict::kWritten;
  const bool named = held->CloseWrittenFile(file, good);
  entry->outcome = !good  ? package::EntryOutcome::kSkipped
                   : named ? package::EntryOutcome::kWritten
                           : package::EntryOutcome::kNotCreated;
  return true;
}

// An entry whose last level Windows creates no file by: once its content
// passes, the launcher makes the levels the file stands in, and then its
// create fails. The levels are made here, and no file.
void MakeLevelsOfRefusedFile(const package::EntryReport& report, root::ExtractionRoot* root) {
  const package::EntryRecord& r = *report.record;
  std::uint32_t checksum = 0;
  const bool decoded =
      r.IsStored() || package::CheckInflateRaw(r.uncompressed_size, r.data, r.compressed_size, &checksum);
  package::EntryJudgement judgement = report.judgement;
  package::JudgeEntryContent(r, decoded, checksum, &judgement);
  if (judgement.verdict != package::EntryVerdict::kWritten) return;
  char16_t parent[platform::kMaxPathUnits] = {};
  for (std::uint32_t i = 0; i + 1 < platform::kMaxPathUnits && report.relative[i] != u'\0'; ++i) {
    parent[i] = report.relative[i];
  }
  package::RemoveFileSpec(parent);
  root->MakeDirectories(parent);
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
  if (entry == nullptr || root::InterruptWatch::Interrupted()) return false;
  if (entry->makes_levels) MakeLevelsOfRefusedFile(report, watch->root);
  if (entry->blocked) return false;
  const package::EntryRecord& r = *report.record;
  if (r.uncompressed_size <= package::kScratchFileThreshold) return true;
  if (!report.judgement.directory_only && StreamEntry(report, watch->root, entry)) return false;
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
  // The path the walk wrote by, also for a name that it reads otherwise
  // than its bytes (cut at a NUL, a malformed byte replaced), which the
  // tool does not track: an interrupt takes that file away too.
  if (report.relative != nullptr && entry->relative.empty()) {
    entry->relative = SlashedPath(report.relative);
  }
  // A proof that failed in Stage stands for the walk's skip.
  if (!(entry->reported && report.outcome == package::EntryOutcome::kLeftOut)) {
    entry->outcome = report.outcome;
    entry->judgement = report.judgement;
    entry->error = report.error;
    entry->reported = true;
  }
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

// One run of extract, handed from stage to stage.
struct ExtractRun {
  explicit ExtractRun(const ExtractArguments& a, json::Document* d) : arguments(a), document(d) {}
  const ExtractArguments& arguments;
  json::Document* document;
  SetupFile file;
  OpenedPackage package;
  fs::path absolute;
  std::string directory;  // UTF-8, absolute, no trailing separator
  std::u16string directory16;
  std::uint32_t prefix_units = 0;
  std::vector<std::string> problems;
  std::vector<Skip> skipped;
  std::vector<Entry> entries;
  std::vector<std::pair<std::string, std::string>> in_directory;  // (path, reason)
  // The directories made for DIR itself, the deepest first.
  std::vector<fs::path> made_directories;
  std::unique_ptr<root::ExtractionRoot> root;
  // Once the walk has run: the files it wrote are where the walk put them.
  bool walked = false;
  package::ExtractResult result;
};

// A caught interrupt before every entry is written: what the walk wrote is
// removed, and the process ends by the signal (interrupt.h).
[[noreturn]] void EndInterrupted(const ExtractRun& run) {
  if (run.root != nullptr) {
    for (std::size_t i = 0; run.walked && i < run.entries.size(); ++i) {
      // The root removes only a file it wrote itself (extraction_root.h).
      if (run.entries[i].outcome == package::EntryOutcome::kWritten) {
        run.root->RemoveWrittenFile(run.entries[i].relative);
      }
    }
    run.root->RemoveMadeDirectories();
  }
  std::error_code ignored;
  for (const fs::path& made : run.made_directories) fs::remove(made, ignored);  // only when empty
  root::InterruptWatch::EndInterrupted("kzsetup: " + run.arguments.directory +
                                       ": interrupted: nothing extracted\n");
}

void OpenVerifiedPackage(ExtractRun* run) {
  const std::string& path = run->arguments.setup_file;
  run->package = OpenPackage(path, &run->file);
  if (!run->file.layout().verified) {
    for (const std::string& problem : run->package.problems) Report(path, problem);
    Fail(path, "nothing extracted");
  }
  run->problems = run->package.problems;
}

// The walk wants an absolute directory without a trailing separator. The
// tool's paths are UTF-8 on every system: u8path and u8string keep them so
// on Windows too, where a path's narrow string is the ANSI code page's.
void ChooseDirectory(ExtractRun* run) {
  const std::string& named = run->arguments.directory;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::u8path(named), ec).lexically_normal();
  if (ec) Fail(named, ec.message());
  if (absolute == absolute.root_path()) Fail(named, "the root directory cannot take the entries");
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  const std::string directory = absolute.u8string();
  // The walk's paths are UTF-16: a path that is not UTF-8 would come back
  // from it as another one, each malformed byte turned into U+FFFD.
  if (!IsValidUtf8(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size())) {
    Fail(Printable(named),
         "not valid UTF-8 (" + Printable(directory) +
             "): the walk's paths are Unicode text and would name another directory; nothing "
             "extracted");
  }
  const fs::file_status status = fs::status(absolute, ec);
  if (fs::exists(status) && !fs::is_directory(status)) Fail(named, "exists and is not a directory");
  run->directory16 = ToUtf16(directory);
  const auto directory_units = static_cast<std::uint32_t>(run->directory16.size());
  if (directory_units + 1 > package::kMaxDestinationUnits) {
    Fail(named, "its path is " + std::to_string(directory_units) +
                    " characters long; the walk's paths hold at most " +
                    std::to_string(package::kMaxDestinationUnits) +
                    ", so the directory may have at most " +
                    std::to_string(package::kMaxDestinationUnits - 1));
  }
  run->absolute = absolute;
  run->directory = directory;
  run->prefix_units = directory_units + 1;
}

// Record i judged as the walk judges it under the directory before it
// stages anything (package/entry_judgement.h). A skipped entry is reported
// and the rest are written, as the launcher writes them; what their data
// gives, the walk itself tells (Told).
void JudgeEntry(ExtractRun* run, std::size_t i) {
  const package::EntryRecord& r = run->package.walk.records[i].record;
  const package::EntryJudgement j = JudgeNameAndSize(r, run->prefix_units);
  auto skip = [&](const std::string& reason, const char* how) {
    run->skipped.push_back(Skip{i, reason});
    run->problems.push_back(EntryLabel(i, r) + how + reason);
  };
  if (j.verdict == package::EntryVerdict::kRefusedName &&
      j.name_verdict == package::EntryNameVerdict::kTooLong) {
    const std::size_t units =
        run->prefix_units + ToUtf16(std::string(reinterpret_cast<const char*>(r.name), r.name_length)).size();
    return skip("its path would be " + std::to_string(units) + " characters long; at most " +
                    std::to_string(package::kMaxDestinationUnits) + " fit",
                ": skipped: ");
  }
  if (j.verdict != package::EntryVerdict::kWritten) {
    return skip(EntryProblem(r, j, run->prefix_units), ": skipped: ");
  }
  const std::string problem = EntryProblem(r, j, run->prefix_units);
  if (HoldsCharacterWindowsRefuses(r.name, r.name_length)) {
    // The launcher's create fails on Windows: nothing is written there,
    // and nothing here.
    run->entries[i].blocked = true;
    run->entries[i].makes_levels = RefusedInLastLevelOnly(r.name, r.name_length);
    return skip(problem, ": skipped: ");
  }
  if (!problem.empty()) {
    // Written, but not as the producer meant: a name the system gets
    // wrong, or content that a directory name drops.
    run->problems.push_back(EntryLabel(i, r) + ": " + problem);
    if (!NameProblem(r.name, r.name_length, run->prefix_units).empty()) return;
  }
  Entry& e = run->entries[i];
  e.relative = RelativePath(r);
  e.tracked = true;
  e.directory = j.directory_only;
}

void JudgeEntries(ExtractRun* run) {
  run->entries.resize(run->package.walk.records.size());
  for (std::size_t i = 0; i < run->entries.size(); ++i) JudgeEntry(run, i);
}

// From here on every level beneath the directory is reached through the
// root's descriptor or handle on it, and no link there is followed
// (extraction_root.h). The directory itself, as the user named it, may be
// a link. std::filesystem's error codes carry their own category (errno
// values in libstdc++, on Windows too), so their words come from the code
// itself, not from ErrorText, which reads GetLastError values there.
void HoldDirectory(ExtractRun* run) {
  run->made_directories = MissingDirectories(run->absolute);
  std::error_code ec;
  fs::create_directories(run->absolute, ec);
  if (ec) Fail(run->arguments.directory, "cannot create: " + ec.message());
  run->root = std::make_unique<root::ExtractionRoot>(
      run->directory, run->arguments.overwrite ? root::ExistingNames::kReplace : root::ExistingNames::kKeep);
  if (run->root->error() != 0) Fail(run->arguments.directory, CannotOpen(run->root->error()));
}

// Leaves entry i out of the walk: where stands what blocks it.
void Block(ExtractRun* run, std::size_t i, const std::string& where, const std::string& what) {
  run->in_directory.emplace_back(where, what + " that entry is skipped");
  run->skipped.push_back(Skip{i, where + " is " + what.substr(0, what.size() - 1)});
  run->entries[i].blocked = true;
}

// What the directory holds already at entry i's path: a level that is no
// directory where the entry needs one, which skips it, or a name that is
// taken, which is added to *existing (replaced only with --overwrite).
void CheckEntryPath(ExtractRun* run, std::size_t i, std::vector<std::string>* existing) {
  const Entry& e = run->entries[i];
  root::RootPathState state;
  if (!e.tracked || !run->root->Inspect(e.relative, &state)) return;
  const std::string label = EntryLabel(i, run->package.walk.records[i].record);
  const std::string needs = " where " + label + " needs a directory:";
  if (!state.blocked_by.empty()) {
    return Block(run, i, PathBeneath(run->directory, state.blocked_by), KindText(state.blocked_kind) + needs);
  }
  const std::string target = PathBeneath(run->directory, e.relative);
  if (e.directory) {
    if (state.kind != root::NodeKind::kMissing && state.kind != root::NodeKind::kDirectory) {
      Block(run, i, target, KindText(state.kind) + needs);
    }
    return;
  }
  if (state.kind == root::NodeKind::kMissing) return;
  if (!run->arguments.overwrite) {
    Report(target, "exists; --overwrite replaces it");
    existing->push_back(target);
  } else if (state.kind == root::NodeKind::kDirectory) {
    Block(run, i, target, "a directory where " + label + " needs a file:");
  }
}

void CheckDirectoryHoldings(ExtractRun* run) {
  std::vector<std::string> existing;
  for (std::size_t i = 0; i < run->entries.size(); ++i) CheckEntryPath(run, i, &existing);
  if (existing.empty()) return;
  if (run->document != nullptr) {
    run->document->SetBytes("directory", run->directory);
    run->document->BeginArray("existing");
    for (const std::string& target : existing) run->document->Push(target);
    run->document->EndArray();
  }
  Fail(run->arguments.directory, "nothing extracted");
}

// The launcher's walk over the view already open, which is mapped once,
// writing through the root.
void RunWalk(ExtractRun* run, root::InterruptWatch* interrupts) {
  const package::ByteSpan body = run->file.body();
  Progress progress("extracting", body.size_bytes, !run->arguments.quiet && StderrIsTerminal());
  WalkWatch watch{&run->package.walk, &run->entries, &progress, &run->file, run->root.get()};
  const package::ExtractObserver observer{Stage, Told, &watch};
  RootTarget target(run->root.get());
  run->result = package::ExtractPackage(body.data, body.size_bytes, run->directory16.c_str(), target,
                                        &observer);
  progress.Finish();
  // The files are in place: an interrupt from here on ends the process
  // without taking them away.
  run->walked = true;
  if (interrupts->Finish()) EndInterrupted(*run);
  RequireUnchanged(run->arguments.setup_file, run->file);
  if (watch.out_of_step) Fail(run->arguments.setup_file, "changed while being read");
}

// What became of entry i, as the walk told it, among the skips and the
// problems. A skip by name or size is there already.
void TallyOutcome(ExtractRun* run, std::size_t i) {
  const Entry& e = run->entries[i];
  const package::EntryRecord& r = run->package.walk.records[i].record;
  auto not_extracted = [&](const std::string& reason) {
    run->skipped.push_back(Skip{i, reason});
    run->problems.push_back(EntryLabel(i, r) + ": not extracted: " + reason);
  };
  switch (e.outcome) {
    case package::EntryOutcome::kWritten:
    case package::EntryOutcome::kDirectoryOnly:
    case package::EntryOutcome::kLeftOut:
      break;
    case package::EntryOutcome::kSkipped:
      if (e.judgement.verdict == package::EntryVerdict::kDoesNotDecode ||
          e.judgement.verdict == package::EntryVerdict::kCrcMismatch) {
        not_extracted(EntryProblem(r, e.judgement, run->prefix_units));
      }
      break;
    case package::EntryOutcome::kNotCreated:
      not_extracted("its file could not be created" + (e.error != 0 ? ": " + root::ErrorText(e.error) : std::string()));
      break;
    case package::EntryOutcome::kLocalFailure:
      not_extracted("it could not be written (no memory, no scratch file, or a failed or short write)");
      break;
  }
}

// The entries whose files are on disk, by index: a file counts once, for
// the last entry of its name, as Windows compares names, that wrote it. A
// later entry of that name that wrote nothing (skipped, not created, a
// failed write) leaves the earlier one's file as it was.
std::vector<std::size_t> TallyOutcomes(ExtractRun* run) {
  std::map<std::string, std::size_t> last_of_path;
  for (std::size_t i = 0; i < run->entries.size(); ++i) {
    const package::EntryRecord& r = run->package.walk.records[i].record;
    const Entry& e = run->entries[i];
    if (e.tracked && !e.directory && e.outcome == package::EntryOutcome::kWritten) {
      last_of_path[FoldedName(r.name, r.name_length)] = i;
    }
    TallyOutcome(run, i);
  }
  if (run->result.local_failure &&
      std::none_of(run->entries.begin(), run->entries.end(), [](const Entry& e) {
        return e.outcome == package::EntryOutcome::kLocalFailure;
      })) {
    run->problems.push_back("an entry could not be written into " + run->directory);
  }
  std::vector<std::size_t> written;
  for (const auto& [relative, index] : last_of_path) written.push_back(index);
  std::sort(written.begin(), written.end());
  return written;
}

void WriteDocument(ExtractRun* run, const std::vector<std::size_t>& written) {
  json::Document* document = run->document;
  document->SetBytes("directory", run->directory);
  document->BeginArray("written");
  for (const std::size_t index : written) {
    const package::EntryRecord& r = run->package.walk.records[index].record;
    json::Value entry = json::Value::Object();
    entry.Set("index", std::uint64_t{index + 1});
    json::SetName(&entry, r.name, r.name_length);
    // The file's path on disk: each level found without regard to case
    // keeps the spelling it was made with (extraction_root.h).
    json::SetBytes(&entry, "path", PathBeneath(run->directory, run->root->Spelled(run->entries[index].relative)));
    entry.Set("size", r.uncompressed_size);
    document->Push(entry);
  }
  document->EndArray();
  WriteSkipped(document, run->package.walk, run->skipped);
  document->BeginArray("in_directory");
  for (const auto& [where, reason] : run->in_directory) {
    json::Value item = json::Value::Object();
    json::SetBytes(&item, "path", where);
    item.Set("reason", reason);
    document->Push(item);
  }
  document->EndArray();
  document->Set("files", std::uint64_t{written.size()});
  for (const std::string& problem : run->problems) document->AddProblem(problem);
}

int ReportResult(ExtractRun* run) {
  const std::vector<std::size_t> written = TallyOutcomes(run);
  const std::size_t files = written.size();
  if (run->document != nullptr) {
    WriteDocument(run, written);
  } else if (!run->arguments.quiet) {
    WriteOut(KZSETUP_FORMAT("%zu %s extracted into %s\n", files, files == 1 ? "file" : "files",
                            run->directory.c_str()));
  }
  for (const auto& [where, reason] : run->in_directory) Report(where, reason);
  for (const std::string& problem : run->problems) Report(run->arguments.setup_file, problem);
  return run->problems.empty() && run->in_directory.empty() ? kExitOk : kExitBadData;
}

int Extract(const ExtractArguments& arguments, json::Document* document) {
  // A caught SIGINT, SIGTERM or SIGHUP (Ctrl-C on Windows) before every
  // entry is written stops the walk (EndInterrupted).
  root::InterruptWatch interrupts;
  ExtractRun run(arguments, document);
  try {
    OpenVerifiedPackage(&run);
    ChooseDirectory(&run);
    JudgeEntries(&run);
    HoldDirectory(&run);
    CheckDirectoryHoldings(&run);
    RunWalk(&run, &interrupts);
    return ReportResult(&run);
  } catch (const Failure&) {
    // Interrupted on the way to a failure: nothing was written but the
    // directories made for DIR.
    run.walked = false;
    if (interrupts.Finish()) EndInterrupted(run);
    return kExitBadData;
  }
}
}  // namespace

int RunExtract(const ExtractArguments& arguments) {
  return json::RunStreamed(arguments.json, "extract", arguments.setup_file,
                           [&](json::Document* document) { return Extract(arguments, document); });
}

}  // namespace kzsetup
