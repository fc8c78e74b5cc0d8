// Reading a setup file for list, test, info and extract: the file mapped
// and its package found as the launcher maps it and finds it
// (package::MapSetupFile), its PackageHeader read by package::ReadPackageHeader,
// and the records walked by the launcher's own walker (package/record_walk.h).
//
// SetupFile::Open opens the file once, without following a link, refuses
// anything but a regular file (a FIFO, a device), maps it and lays it out
// (the second form takes an input that is already open instead); it fails
// (with the reason, the system's among it) only when the file cannot be
// opened, is not a regular file or cannot be mapped. Whether a package was found and why not
// is in the layout. The view lives as long as the SetupFile; should the file
// shrink under it, a read of a lost page ends the tool with "FILE: changed
// while being read" and exit code 1. Unchanged tells whether the file still
// has the inode, size and times it had when it was opened.
//
// Open reads the whole body for its CRC-32 (BodyCheck::kCrc32), as the
// launcher does before it extracts anything, or leaves the body to the
// caller (kNone): a reader of the records alone, such as list, then touches
// only the headers and the records it walks, whatever the file's size.
#ifndef KZ_TOOLS_KZSETUP_SETUP_FILE_READER_H
#define KZ_TOOLS_KZSETUP_SETUP_FILE_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "package/entry_record.h"
#include "package/format.h"
#include "package/locate_span.h"
#include "package/pe_layout.h"
#include "package/record_walk.h"
#include "package/setup_file.h"
#include "platform/host/files.h"

namespace kzsetup {

struct SetupFileLayout {
  std::uint64_t file_size_bytes = 0;
  bool image_end_known = false;   // the PE headers could be read
  std::uint32_t image_end_offset = 0;
  std::uint32_t time_date_stamp = 0;
  bool certificate_table_known = false;
  package::CertificateTable certificate_table;

  bool package_found = false;
  std::string no_package_reason;  // when not found
  std::uint32_t package_offset = 0;

  bool header_inside = false;     // the whole PackageHeader lies in the file
  package::PackageHeader header;  // when header_inside
  bool body_inside() const { return header_inside && header.BodyInside(); }
  bool body_crc32_computed = false;       // Open was asked for it (kCrc32)
  std::uint32_t computed_body_crc32 = 0;  // over the bytes present, when computed
  bool verified = false;          // VerifyPackageAt accepts the package (when computed)
  // From the end of the body to the certificate table, or to the end.
  std::uint64_t further_data_bytes = 0;
};

// The records that package::RecordWalker reads, and how the walk ends.
struct RecordWalk {
  struct Record {
    std::uint32_t offset = 0;  // in the body
    package::EntryRecord record;
  };
  std::vector<Record> records;
  package::WalkEnd end = package::WalkEnd::kAtBodyEnd;
  std::uint32_t end_offset = 0;   // in the body, where the walk stopped
  std::uint32_t signature = 0;    // for kBadSignature
};

RecordWalk WalkRecords(package::ByteSpan body);

enum class BodyCheck { kCrc32, kNone };

class SetupFile {
 public:
  SetupFile() = default;
  ~SetupFile();
  SetupFile(const SetupFile&) = delete;
  SetupFile& operator=(const SetupFile&) = delete;

  bool Open(const std::string& path, std::string* reason, BodyCheck check = BodyCheck::kCrc32);
  // The same on a file already open (path names it in messages).
  bool Open(platform::host::Input input, const std::string& path, std::string* reason,
            BodyCheck check = BodyCheck::kCrc32);
  bool Unchanged() const;
  const platform::host::Input& input() const { return input_; }

  const SetupFileLayout& layout() const { return layout_; }
  package::ByteSpan bytes() const { return mapped_.bytes(); }
  // The part of the body that lies inside the file.
  package::ByteSpan body() const;

  // Lets the view's pages before file offset end go from memory, in steps
  // of kLetGoBytes, for a reader that has passed them: the resident memory
  // of a read from start to end stays bounded whatever the file's size. A
  // later read of them reads the file again. An end before the last one
  // begins a new read.
  void LetGo(std::uint64_t end);
  static constexpr std::uint64_t kLetGoBytes = std::uint64_t{4} << 20;

 private:
  void Lay(BodyCheck check);

  platform::host::Input input_;
  std::string changed_message_;  // what the guard of the view writes
  package::MappedSetupFile mapped_;
  SetupFileLayout layout_;
  std::uint64_t let_go_ = 0;  // the pages before it were let go
};

// The records one at a time, as WalkRecords reads them, for a reader whose
// memory must not grow with the records; the pages behind the record given
// last are let go (SetupFile::LetGo).
class RecordStream {
 public:
  explicit RecordStream(SetupFile* file);
  bool Next(RecordWalk::Record* record);
  // The records read so far.
  std::size_t count() const { return walker_.records_read(); }
  // Once Next has returned false: how the walk ended (no records held).
  RecordWalk Ending() const;

 private:
  SetupFile* file_;
  package::RecordWalker walker_;
};

}  // namespace kzsetup

#endif
