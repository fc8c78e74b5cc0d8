#include "package/extract.h"

#include <cstring>

#include "fsutil/wide_string.h"
#include "package/entry_judgement.h"
#include "package/entry_name.h"
#include "package/entry_record.h"
#include "package/format.h"
#include "package/inflate.h"
#include "package/record_walk.h"
#include "package/scratch.h"
#include "platform/file.h"
#include "platform/files_tree.h"
#include "platform/files_write.h"
#include "platform/mapped_file.h"
#include "platform/memory.h"
#include "platform/path_limits.h"

namespace package {

namespace {

// The memory that receives one entry's whole content: heap memory up to
// kScratchFileThreshold bytes, otherwise a read-write view of a scratch file
// that no other process can open and that the system deletes when its
// handle is closed. Released view or memory first, then the mapping, then
// the file (which deletes it).
class StagingBuffer {
 public:
  StagingBuffer() = default;
  ~StagingBuffer() { Release(); }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;

  bool Acquire(std::uint32_t size_bytes) {
    if (size_bytes <= kScratchFileThreshold) {
      memory_ = static_cast<std::uint8_t*>(platform::AllocateMemory(size_bytes));
      return memory_ != nullptr;
    }
    char16_t scratch_path[platform::kMaxPathUnits] = {};
    // When no path is made the buffer stays empty and the file is not
    // created.
    MakeScratchFilePath(scratch_path);
    file_ = platform::CreateScratchFile(scratch_path, nullptr);
    if (!file_.IsValid()) return false;
    // Not tested by itself: a file that was not sized cannot be mapped.
    platform::SetFileLength(file_.Get(), static_cast<std::int32_t>(size_bytes));
    mapping_ = platform::CreateFileMapping(file_.Get(), platform::MapAccess::kReadWrite, nullptr);
    if (!mapping_.IsValid()) return false;
    view_ = platform::MapView(mapping_.Get(), size_bytes, platform::MapAccess::kReadWrite, nullptr);
    return view_.IsValid();
  }

  std::uint8_t* data() const { return memory_ != nullptr ? memory_ : view_.Get().base; }

  void Release() {
    view_.Reset();
    platform::FreeMemory(memory_);
    memory_ = nullptr;
    mapping_.Reset();
    file_.Reset();
  }

 private:
  std::uint8_t* memory_ = nullptr;
  platform::ScopedView view_;
  platform::ScopedMapping mapping_;
  platform::ScopedFile file_;
};

// The state of one walk: the destination path whose first prefix_units
// units hold the extraction directory and a backslash, and the result.
struct Walk {
  char16_t destination[platform::kMaxPathUnits] = {};
  std::uint32_t prefix_units = 0;
  ExtractResult result;
};

// "%s\": false when the directory is missing, empty or leaves no room.
bool FormatPrefix(const char16_t* directory, Walk* walk) {
  if (directory == nullptr || directory[0] == u'\0') return false;
  std::uint32_t n = 0;
  for (; directory[n] != u'\0'; ++n) {
    if (n + 2 > kMaxDestinationUnits) return false;
    walk->destination[n] = directory[n];
  }
  walk->destination[n++] = u'\\';
  walk->destination[n] = u'\0';
  walk->prefix_units = n;
  return true;
}

// Writes the name after the prefix and turns every slash of the whole
// path into a backslash. The caller has checked that it fits.
void FormatDestination(const char16_t* name, Walk* walk) {
  std::uint32_t n = walk->prefix_units;
  for (std::uint32_t i = 0; name[i] != u'\0'; ++i) walk->destination[n++] = name[i];
  walk->destination[n] = u'\0';
  for (std::uint32_t i = 0; i < platform::kMaxPathUnits && walk->destination[i] != u'\0'; ++i) {
    if (walk->destination[i] == u'/') walk->destination[i] = u'\\';
  }
}

// Creates the parent directories the name asks for and writes the file
// with one write. A file that cannot be created still counts (nothing is
// written); a failed or short write deletes the file again, does not count
// and marks the walk as locally failed.
EntryOutcome WriteEntry(const std::uint8_t* content, std::uint32_t size_bytes, Walk* walk,
                        platform::OsError* create_error) {
  // The extraction directory is absolute, so every destination under it
  // is: one that is not has lost its prefix, and would name a file beside
  // the process's current directory (the setup file's folder, often). It
  // is not written.
  if (!platform::IsAbsolutePath(walk->destination)) return EntryOutcome::kNotCreated;
  char16_t parent[platform::kMaxPathUnits];
  std::memcpy(parent, walk->destination, sizeof parent);
  RemoveFileSpec(parent);
  if (!platform::PathExists(parent)) platform::CreateDirectoryTree(parent);

  platform::ScopedFile file = platform::CreateFileForWrite(walk->destination, create_error);
  if (!file.IsValid()) {
    ++walk->result.extracted_count;
    return EntryOutcome::kNotCreated;
  }
  const std::uint32_t written = platform::WriteFile(file.Get(), content, size_bytes);
  file.Reset();
  if (written != size_bytes) {
    platform::RemoveFile(walk->destination);
    walk->result.local_failure = true;
    return EntryOutcome::kLocalFailure;
  }
  ++walk->result.extracted_count;
  return EntryOutcome::kWritten;
}

// Judges, stages and writes one entry; report->judgement and
// report->destination are filled on the way.
EntryOutcome ExtractEntry(const EntryRecord& record, Walk* walk, const ExtractObserver* observer,
                          EntryReport* report) {
  // The whole Name is converted by its byte count; the path takes it up to
  // its first NUL unit, which c_str() ends at.
  fsutil::WideString wide_name;
  if (!Utf8ToWide(record.name, record.name_length, &wide_name)) {
    walk->result.local_failure = true;
    return EntryOutcome::kLocalFailure;
  }
  // The size that can be staged and the name (entry_judgement.h).
  EntryJudgement& judgement = report->judgement;
  judgement = JudgeEntryBeforeStaging(record, wide_name.c_str(), walk->prefix_units);
  if (judgement.verdict != EntryVerdict::kWritten) return EntryOutcome::kSkipped;
  FormatDestination(wide_name.c_str(), walk);
  report->destination = walk->destination;
  if (observer != nullptr && observer->stage != nullptr &&
      !observer->stage(observer->context, *report)) {
    return EntryOutcome::kLeftOut;
  }

  StagingBuffer staging;
  if (!staging.Acquire(record.uncompressed_size)) {
    walk->result.local_failure = true;
    return EntryOutcome::kLocalFailure;
  }
  std::uint32_t checksum = 0;
  bool decoded = true;
  if (record.IsStored()) {
    if (record.compressed_size != 0) std::memcpy(staging.data(), record.data, record.compressed_size);
  } else {
    decoded = InflateRaw(staging.data(), record.uncompressed_size, record.data,
                         record.compressed_size, &checksum);
  }
  JudgeEntryContent(record, decoded, checksum, &judgement);
  if (judgement.verdict != EntryVerdict::kWritten) return EntryOutcome::kSkipped;
  const EntryOutcome written =
      WriteEntry(staging.data(), record.uncompressed_size, walk, &report->error);
  if (judgement.directory_only && written != EntryOutcome::kLocalFailure) {
    return EntryOutcome::kDirectoryOnly;
  }
  return written;
}

}  // namespace

ExtractResult ExtractPackage(const std::uint8_t* body, std::uint32_t body_length,
                             const char16_t* extraction_directory, const ExtractObserver* observer) {
  Walk walk;
  const bool have_prefix = FormatPrefix(extraction_directory, &walk);
  if (body == nullptr) return walk.result;
  RecordWalker records(ByteSpan{body, body_length});
  if (records.Exhausted()) return walk.result;
  if (!have_prefix) {
    // Every entry would be lost: no path can be formed under the directory.
    walk.result.local_failure = true;
    return walk.result;
  }
  EntryRecord record;
  while (records.Next(&record)) {
    EntryReport report;
    report.index = records.record_index();
    report.offset = records.record_offset();
    report.record = &record;
    report.outcome = ExtractEntry(record, &walk, observer, &report);
    if (observer != nullptr && observer->report != nullptr) observer->report(observer->context, report);
  }
  return walk.result;
}

}  // namespace package
