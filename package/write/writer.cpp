#include "package/write/writer.h"

#include <zlib.h>

#include <algorithm>

#include "package/format.h"
#include "package/write/raw_deflate.h"

namespace package::writer {

namespace {

void StoreU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void StoreU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size_bytes) {
  // Entries are below 2^31 bytes, so one call covers them.
  return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size_bytes)));
}

// A span for the PE reader: the fields it reads lie in the first 4 GiB.
ByteSpan SpanOf(ByteView bytes) {
  return ByteSpan{bytes.data, static_cast<std::uint32_t>(
                                  std::min<std::size_t>(bytes.size_bytes, 0xFFFFFFFFu))};
}

const char* LauncherReason(LauncherImageVerdict verdict) {
  switch (verdict) {
    case LauncherImageVerdict::kOk:
      break;
    case LauncherImageVerdict::kNoMzHeader:
      return "not a PE image (no MZ header)";
    case LauncherImageVerdict::kNoPeHeader:
      return "not a PE image (no PE header)";
    case LauncherImageVerdict::kNotPe32:
      return "not a PE32 image with a 224-byte optional header";
    case LauncherImageVerdict::kCertificateTable:
      return "the image carries a certificate table, which packing would cut off; sign the "
             "setup file instead";
    case LauncherImageVerdict::kNoSections:
      return "the image has no sections";
    case LauncherImageVerdict::kSectionTableOutside:
      return "the section table lies beyond the end of the file";
    case LauncherImageVerdict::kDataBehindLastSection:
      return "section data lies behind the end of the last section";
    case LauncherImageVerdict::kShorterThanImageEnd:
      return "the file is shorter than its image end offset";
    case LauncherImageVerdict::kImageEndInsideHeaders:
      return "the image end offset lies inside the headers";
  }
  return "";
}

bool Fail(Error* error, ErrorSubject subject, std::size_t index, std::string reason) {
  error->subject = subject;
  error->entry_index = index;
  error->reason = std::move(reason);
  return false;
}

// The 30-byte EntryHeader and the Name of one record.
std::vector<std::uint8_t> RecordHead(const Record& record) {
  std::vector<std::uint8_t> head(kEntryHeaderSize + record.name.size(), 0);
  std::uint8_t* h = head.data();
  StoreU32(h + kSignatureOffset, kEntrySignature);
  StoreU16(h + kVersionNeededOffset, kWrittenVersionNeeded);
  StoreU16(h + kFlagsOffset, kWrittenFlags);
  StoreU16(h + kMethodOffset, kWrittenMethod);
  StoreU32(h + kCrc32Offset, record.encoded.crc32);
  StoreU32(h + kCompressedSizeOffset, static_cast<std::uint32_t>(record.encoded.data.size()));
  StoreU32(h + kUncompressedSizeOffset, record.encoded.content_size_bytes);
  StoreU16(h + kNameLengthOffset, static_cast<std::uint16_t>(record.name.size()));
  std::copy(record.name.begin(), record.name.end(), h + kEntryHeaderSize);
  return head;
}

}  // namespace

bool ClearCertificateTable(std::vector<std::uint8_t>* launcher) {
  CertificateTable table;
  if (!ReadCertificateTable(SpanOf(ViewOf(*launcher)), &table) ||
      (table.offset == 0 && table.size_bytes == 0)) {
    return false;
  }
  std::fill_n(launcher->begin() + table.entry_offset, kDataDirectoryEntrySize, 0);
  return true;
}

std::string EntrySizeProblem(ByteView content) {
  if (content.size_bytes > kMaxEntryBytes) return "entry of 2^31 bytes or more";
  return "";
}

void KeepShorter(ByteView content, std::vector<std::uint8_t> deflated, EncodedEntry* out) {
  out->crc32 = Crc32(content.data, content.size_bytes);
  out->content_size_bytes = static_cast<std::uint32_t>(content.size_bytes);
  // Equal sizes mean stored to every reader. No deflate stream is empty.
  out->deflated = !deflated.empty() && deflated.size() < content.size_bytes;
  if (out->deflated) {
    out->data = std::move(deflated);
  } else if (content.size_bytes != 0) {
    out->data.assign(content.data, content.data + content.size_bytes);
  } else {
    out->data.clear();
  }
}

bool EncodeEntry(ByteView content, int deflate_level, EncodedEntry* out, std::string* reason) {
  if (deflate_level < 0 || deflate_level > 9) {
    *reason = "compression level out of range";
    return false;
  }
  *reason = EntrySizeProblem(content);
  if (!reason->empty()) return false;
  std::vector<std::uint8_t> deflated;
  // Nothing is shorter than empty content; and at level 0 zlib only copies
  // the content into stored blocks, each 5 bytes longer than what it holds.
  if (content.size_bytes != 0 && deflate_level != 0 &&
      !DeflateRaw(nullptr, 0, content.data, content.size_bytes, deflate_level, true, &deflated,
                  reason)) {
    return false;
  }
  KeepShorter(content, std::move(deflated), out);
  return true;
}

std::uint64_t RecordBytes(std::uint64_t name_bytes, std::uint64_t data_bytes) {
  return kEntryHeaderSize + name_bytes + data_bytes;
}

bool SetupFileAssembly::SetLauncher(ByteView launcher, Error* error) {
  const LauncherImageVerdict verdict = CheckLauncherImage(SpanOf(launcher), &image_);
  if (verdict != LauncherImageVerdict::kOk) {
    return Fail(error, ErrorSubject::kLauncher, 0, LauncherReason(verdict));
  }
  launcher_ = launcher;
  return true;
}

std::uint64_t SetupFileAssembly::OutsideBodyBytes(std::uint64_t further_data_bytes) const {
  return std::uint64_t{image_.image_end_offset} + kMagicSize + kPackageHeaderSize +
         further_data_bytes;
}

bool SetupFileAssembly::Lay(std::vector<Record> records, std::uint64_t further_data_bytes,
                            Error* error) {
  const std::uint64_t outside = OutsideBodyBytes(further_data_bytes);
  if (outside > kMaxSetupFileBytes) return Fail(error, ErrorSubject::kSetupFile, 0, kSetupFileTooLarge);
  if (records.empty()) {
    return Fail(error, ErrorSubject::kSetupFile, 0,
                "no entries: the launcher refuses a package without records");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].name.empty()) return Fail(error, ErrorSubject::kEntry, i, "empty entry name");
    if (records[i].name.size() > kMaxNameBytes) {
      return Fail(error, ErrorSubject::kEntry, i, "entry name longer than 65535 bytes");
    }
  }
  std::vector<std::vector<std::uint8_t>> heads;
  std::uint64_t body_bytes = 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (const Record& record : records) {
    heads.push_back(RecordHead(record));
    body_bytes += heads.back().size() + record.encoded.data.size();
    if (outside + body_bytes > kMaxSetupFileBytes) {
      return Fail(error, ErrorSubject::kSetupFile, 0, kSetupFileTooLarge);
    }
    crc = ::crc32(crc, heads.back().data(), static_cast<uInt>(heads.back().size()));
    // A null buffer would make crc32 start over, so empty data is left out.
    if (!record.encoded.data.empty()) {
      crc = ::crc32(crc, record.encoded.data.data(),
                    static_cast<uInt>(record.encoded.data.size()));
    }
  }
  records_ = std::move(records);
  heads_ = std::move(heads);
  body_bytes_ = static_cast<std::uint32_t>(body_bytes);
  body_crc32_ = static_cast<std::uint32_t>(crc);
  size_bytes_ = outside + body_bytes;
  return true;
}

void SetupFileAssembly::Write(const Sink& to) const {
  // Empty pieces (a record's empty Data) are not handed out.
  auto sink = [&to](const std::uint8_t* data, std::size_t size_bytes) {
    if (size_bytes != 0) to(data, size_bytes);
  };
  const std::uint32_t image_end = image_.image_end_offset;
  const std::uint32_t stamp_at = image_.time_date_stamp_offset;
  std::uint8_t stamp[4];
  StoreU32(stamp, image_end);
  // The launcher, with the package offset in TimeDateStamp.
  sink(launcher_.data, stamp_at);
  sink(stamp, sizeof stamp);
  sink(launcher_.data + stamp_at + sizeof stamp, image_end - stamp_at - sizeof stamp);

  std::uint8_t header[kMagicSize + kPackageHeaderSize];
  std::copy(kPackageMagic, kPackageMagic + kMagicSize, header);
  StoreU32(header + kMagicSize + kEntryCountOffset, static_cast<std::uint32_t>(records_.size()));
  StoreU32(header + kMagicSize + kBodyLengthOffset, body_bytes_);
  StoreU32(header + kMagicSize + kBodyCrc32Offset, body_crc32_);
  sink(header, sizeof header);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    sink(heads_[i].data(), heads_[i].size());
    sink(records_[i].encoded.data.data(), records_[i].encoded.data.size());
  }
}

bool WriteSetupFile(ByteView launcher, const std::vector<EntrySource>& entries,
                    const Options& options, std::vector<std::uint8_t>* out, Error* error) {
  out->clear();
  SetupFileAssembly assembly;
  if (!assembly.SetLauncher(launcher, error)) return false;
  std::vector<Record> records(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    records[i].name = entries[i].name;
    std::string reason;
    if (!EncodeEntry(entries[i].content, options.deflate_level, &records[i].encoded, &reason)) {
      return Fail(error, ErrorSubject::kEntry, i, reason);
    }
  }
  if (!assembly.Lay(std::move(records), options.further_data.size_bytes, error)) return false;
  out->reserve(assembly.size_bytes());
  assembly.Write([out](const std::uint8_t* data, std::size_t size_bytes) {
    out->insert(out->end(), data, data + size_bytes);
  });
  const ByteView further = options.further_data;
  if (further.size_bytes != 0) out->insert(out->end(), further.data, further.data + further.size_bytes);
  return true;
}

}  // namespace package::writer
