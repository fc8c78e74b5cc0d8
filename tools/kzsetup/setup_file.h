// Reading a setup file for list, test, info and extract: the file mapped
// read-only through the platform layer, the package found with the
// launcher's own rules (package/locate_span.h), and the records walked with
// the launcher's own record reader (package/entry_record.h) under the
// walk's rules: a record is read only while more than 30 bytes remain, and
// an unknown signature or a record longer than what remains ends the walk.
//
// SetupFile::Open opens the file once, without following a link, refuses
// anything but a regular file (a FIFO, a device), maps it and lays it out; it
// fails (with the reason, the system's among it) only when the file cannot
// be opened, is not a regular file or cannot be mapped. Whether a package was found and why not
// is in the layout. The view lives as long as the SetupFile; should the file
// shrink under it, a read of a lost page ends the tool with "FILE: changed
// while being read" and exit code 1. Unchanged tells whether the file still
// has the inode, size and times it had when it was opened.
#ifndef KZ_TOOLS_KZSETUP_SETUP_FILE_H
#define KZ_TOOLS_KZSETUP_SETUP_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "package/entry_record.h"
#include "package/format.h"
#include "platform/mapped_file.h"
#include "platform/posix/host_files.h"
#include "tools/kzsetup/pe_image.h"

namespace kzsetup {

struct SetupFileLayout {
  std::uint64_t file_size_bytes = 0;
  bool image_end_known = false;   // the PE headers could be read
  std::uint32_t image_end_offset = 0;
  std::uint32_t time_date_stamp = 0;
  bool certificate_table_known = false;
  CertificateTable certificate_table;

  bool package_found = false;
  std::string no_package_reason;  // when not found
  std::uint32_t package_offset = 0;

  bool header_inside = false;     // the whole PackageHeader lies in the file
  std::int32_t entry_count = 0;
  std::uint32_t body_length = 0;
  std::uint32_t body_crc32 = 0;
  // Bytes of the body that lie inside the file (all of them unless cut off).
  std::uint32_t body_bytes_present = 0;
  bool body_inside() const { return header_inside && body_bytes_present == body_length; }
  std::uint32_t computed_body_crc32 = 0;  // over the bytes present
  bool verified = false;          // VerifyPackageAt accepts the package
  // From the end of the body to the certificate table, or to the end.
  std::uint64_t further_data_bytes = 0;
};

// The records that the walk reads, and how it ends.
struct RecordWalk {
  struct Record {
    std::uint32_t offset = 0;  // in the body
    package::EntryRecord record;
  };
  enum class End {
    kAtBodyEnd,      // the last record ends exactly at the end of the body
    kShortTail,      // 1 to 30 bytes remain: never read
    kBadSignature,   // a record with an unknown signature
    kTooLong,        // a record longer than what remains
  };
  std::vector<Record> records;
  End end = End::kAtBodyEnd;
  std::uint32_t end_offset = 0;   // in the body, where the walk stopped
  std::uint32_t signature = 0;    // for kBadSignature
};

RecordWalk WalkRecords(package::ByteSpan body);

class SetupFile {
 public:
  SetupFile() = default;
  ~SetupFile();
  SetupFile(const SetupFile&) = delete;
  SetupFile& operator=(const SetupFile&) = delete;

  bool Open(const std::string& path, std::string* reason);
  bool Unchanged() const;

  const SetupFileLayout& layout() const { return layout_; }
  package::ByteSpan bytes() const { return package::ByteSpan{view_.Get().base, view_.Get().size_bytes}; }
  // The part of the body that lies inside the file.
  package::ByteSpan body() const;

 private:
  void Lay();

  platform::posix::Input input_;
  platform::ScopedView view_;
  SetupFileLayout layout_;
};

}  // namespace kzsetup

#endif
