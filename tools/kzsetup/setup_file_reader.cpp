#include "tools/kzsetup/setup_file_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "package/inflate.h"
#include "package/locate_span.h"
#include "package/pe_layout.h"
#include "package/write/writer.h"
#include "tools/kzsetup/input_files.h"
#include "tools/kzsetup/names.h"

namespace kzsetup {

namespace {

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%#x", value);
  return text;
}

// The image end offset as the launcher forms it (package/pe_layout.h), or
// false with the reason when it cannot be formed.
bool ReadImageEnd(package::ByteSpan file, std::uint32_t* image_end, std::uint32_t* stamp,
                  std::string* reason) {
  std::uint64_t end = 0;
  switch (package::ReadImageEnd(file, &end, stamp)) {
    case package::ImageEndStatus::kOk:
      break;
    case package::ImageEndStatus::kHeadersOutside:
      *reason = "not a PE image: its headers lie outside the file";
      return false;
    case package::ImageEndStatus::kNoSections:
      *reason = "the image has no sections";
      return false;
    case package::ImageEndStatus::kSectionTableOutside:
      *reason = "not a PE image: its section table lies outside the file";
      return false;
  }
  *image_end = static_cast<std::uint32_t>(end);  // the 32-bit sum, never above 2^32 - 1
  return true;
}

}  // namespace

RecordWalk WalkRecords(package::ByteSpan body) {
  RecordWalk walk;
  package::RecordWalker walker(body);
  package::EntryRecord record;
  while (walker.Next(&record)) walk.records.push_back(RecordWalk::Record{walker.record_offset(), record});
  walk.end = walker.end();
  walk.end_offset = walker.end_offset();
  walk.signature = walker.signature();
  return walk;
}

RecordStream::RecordStream(SetupFile* file) : file_(file), walker_(file->body()) {}

bool RecordStream::Next(RecordWalk::Record* walked) {
  if (!walker_.Next(&walked->record)) return false;
  walked->offset = walker_.record_offset();
  file_->LetGo(std::uint64_t{file_->layout().header.body_offset} + walked->offset);
  return true;
}

RecordWalk RecordStream::Ending() const {
  RecordWalk walk;
  walk.end = walker_.end();
  walk.end_offset = walker_.end_offset();
  walk.signature = walker_.signature();
  return walk;
}

void SetupFile::LetGo(std::uint64_t end) {
  if (end > bytes().size_bytes) return;
  if (end < let_go_) let_go_ = end;  // a reader that begins again
  if (end < let_go_ + kLetGoBytes) return;
  platform::host::ReleaseMappedPages(bytes().data + let_go_, end - let_go_);
  let_go_ = end;
}

SetupFile::~SetupFile() {
  // Before the view is unmapped, as the member's destructor does next.
  if (mapped_.view.IsValid()) platform::host::ReleaseMappedInputGuard();
}

package::ByteSpan SetupFile::body() const {
  if (!layout_.header_inside) return package::ByteSpan{};
  return package::ByteSpan{bytes().data + layout_.header.body_offset,
                           layout_.header.body_bytes_present};
}

namespace {

// A file cut short while it is mapped makes every later read of its lost
// pages a SIGBUS. The reads are everywhere (the package search, the layout,
// the walk, the core's decoding and extraction), so instead of checking each
// one, the fault itself is turned into the tool's message: the handler sees
// that the address lies in this view and ends the tool with exit code 1. It
// does not return into the interrupted read, which cannot go on. A file
// rewritten in place without shrinking is caught by Unchanged, which the
// commands ask before they report success.
void GuardView(void* message, platform::MappedView view) {
  platform::host::GuardMappedInput(view.base, view.size_bytes,
                                    *static_cast<const std::string*>(message));
}

}  // namespace

bool SetupFile::Open(const std::string& path, std::string* reason, BodyCheck check) {
  // A link named on the command line is the user's choice and is followed;
  // what it leads to must still be a regular file.
  return Open(platform::host::OpenInput(path, true), path, reason, check);
}

bool SetupFile::Open(platform::host::Input input, const std::string& path, std::string* reason,
                     BodyCheck check) {
  input_ = std::move(input);
  const std::string refusal = InputRefusal(input_, "");
  if (!refusal.empty()) {
    *reason = refusal;
    return false;
  }
  layout_.file_size_bytes = input_.identity.size_bytes;
  changed_message_ = "kzsetup: " + path + ": changed while being read\n";
  switch (package::MapSetupFile(input_.handle.Get(), &mapped_, GuardView, &changed_message_)) {
    case package::SetupFileStatus::kEmpty:
      layout_.no_package_reason = "the file is empty";
      return true;
    case package::SetupFileStatus::kTooLarge:
      layout_.no_package_reason = "the file is 2 GiB or larger: the launcher finds no package in it";
      return true;
    case package::SetupFileStatus::kNoSize:
    case package::SetupFileStatus::kCannotMap:
      *reason = "cannot map into memory: " + platform::host::ErrorText(mapped_.error);
      return false;
    case package::SetupFileStatus::kNoPackage:
      break;
    case package::SetupFileStatus::kPackageFound:
      layout_.package_found = true;
      layout_.package_offset = mapped_.package_offset;
      break;
  }
  layout_.file_size_bytes = mapped_.size_bytes;
  Lay(check);
  return true;
}

bool SetupFile::Unchanged() const {
  if (!input_.handle.IsValid()) return true;
  platform::host::FileIdentity now;
  return platform::host::IdentityOf(input_.handle.Get(), &now) && now == input_.identity;
}

void SetupFile::Lay(BodyCheck check) {
  SetupFileLayout& l = layout_;
  const package::ByteSpan file = bytes();
  std::string pe_reason;
  l.image_end_known = ReadImageEnd(file, &l.image_end_offset, &l.time_date_stamp, &pe_reason);
  l.certificate_table_known = package::ReadCertificateTable(file, &l.certificate_table);

  if (!l.package_found) {
    if (!l.image_end_known) {
      l.no_package_reason = pe_reason;
    } else if (l.image_end_offset >= file.size_bytes) {
      l.no_package_reason = "the file ends at or before its image end offset " +
                            Hex(l.image_end_offset) + ": nothing follows the image";
    } else {
      l.no_package_reason = "no package magic \"zzd.\" at the image end offset " +
                            Hex(l.image_end_offset) + " or at the offset in TimeDateStamp " +
                            Hex(l.time_date_stamp);
    }
    return;
  }
  const std::uint32_t header = l.package_offset + package::kMagicSize;
  l.header_inside = package::ReadPackageHeader(file, header, &l.header);
  if (!l.header_inside) return;
  const std::uint64_t body_end = std::uint64_t{l.header.body_offset} + l.header.body_bytes_present;
  l.further_data_bytes =
      package::FurtherDataExtent(body_end, file.size_bytes,
                                 l.certificate_table_known ? &l.certificate_table : nullptr)
          .size_bytes;
  if (check == BodyCheck::kNone) return;
  // The CRC-32 piece by piece, each piece let go once it is summed.
  std::uint32_t crc = 0;
  for (std::uint64_t done = 0; done < l.header.body_bytes_present;) {
    const std::uint64_t piece = std::min<std::uint64_t>(kLetGoBytes, l.header.body_bytes_present - done);
    crc = package::writer::Crc32(crc, file.data + l.header.body_offset + done,
                                 static_cast<std::size_t>(piece));
    done += piece;
    LetGo(l.header.body_offset + done);
  }
  l.body_crc32_computed = true;
  l.computed_body_crc32 = crc;
  l.verified = package::PackageAccepted(l.header, crc);
}

}  // namespace kzsetup
