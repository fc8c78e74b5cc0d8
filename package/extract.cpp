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

// The state of one walk: what it writes through, the length of the
// directory prefix its names are judged under (the directory and one
// separator), the path beneath the directory of the entry in hand, and the
// result.
struct Walk {
  const WriteTarget* target = nullptr;
  std::uint32_t prefix_units = 0;
  char16_t relative[platform::kMaxPathUnits] = {};
  ExtractResult result;
};

// False when the directory is missing, empty or leaves no room for "%s\".
bool MeasurePrefix(const char16_t* directory, Walk* walk) {
  if (directory == nullptr || directory[0] == u'\0') return false;
  std::uint32_t n = 0;
  while (directory[n] != u'\0') {
    if (++n + 1 > kMaxDestinationUnits) return false;
  }
  walk->prefix_units = n + 1;
  return true;
}

// Makes the directories the entry's path asks for and writes its file with
// one write. A name that is empty or ends in a separator makes its
// directory only. A file that cannot be created, or whose name keeps what
// it held (the target says so when it closes it), still counts, with
// nothing written; a failed or short write deletes the file again, does not
// count and marks the walk as locally failed.
EntryOutcome WriteEntry(const std::uint8_t* content, std::uint32_t size_bytes, bool directory_only,
                        Walk* walk, platform::OsError* create_error) {
  const WriteTarget& target = *walk->target;
  ++walk->result.extracted_count;
  if (directory_only) {
    target.make_directories(target.context, walk->relative);
    return EntryOutcome::kDirectoryOnly;
  }
  char16_t parent[platform::kMaxPathUnits];
  std::memcpy(parent, walk->relative, sizeof parent);
  RemoveFileSpec(parent);
  target.make_directories(target.context, parent);

  const platform::NativeHandle file = target.create_file(target.context, walk->relative, create_error);
  if (file == platform::kInvalidFile) return EntryOutcome::kNotCreated;
  const bool whole = target.write(target.context, file, content, size_bytes) == size_bytes;
  if (target.close(target.context, file, whole)) return EntryOutcome::kWritten;
  if (whole) return EntryOutcome::kNotCreated;
  --walk->result.extracted_count;
  walk->result.local_failure = true;
  return EntryOutcome::kLocalFailure;
}

// Judges, stages and writes one entry; report->judgement and
// report->relative are filled on the way.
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
  NormalizeEntryPath(wide_name.c_str(), walk->relative, platform::kMaxPathUnits);
  report->relative = walk->relative;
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
  return WriteEntry(staging.data(), record.uncompressed_size, judgement.directory_only, walk,
                    &report->error);
}

}  // namespace

ExtractResult ExtractPackage(const std::uint8_t* body, std::uint32_t body_length,
                             const char16_t* extraction_directory, const WriteTarget& target,
                             const ExtractObserver* observer) {
  Walk walk;
  walk.target = &target;
  const bool have_prefix = MeasurePrefix(extraction_directory, &walk);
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

ExtractResult ExtractPackageDirectly(const std::uint8_t* body, std::uint32_t body_length,
                                     const char16_t* extraction_directory, const ExtractObserver* observer) {
  DirectWriteTarget target(extraction_directory);
  return ExtractPackage(body, body_length, extraction_directory, target, observer);
}

}  // namespace package
