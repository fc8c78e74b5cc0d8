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

// A span for the PE reader: the fields it reads lie in the first 4 GiB.
ByteSpan SpanOf(ByteView bytes) {
  return ByteSpan{bytes.data, static_cast<std::uint32_t>(
                                  std::min<std::size_t>(bytes.size_bytes, 0xFFFFFFFFu))};
}

}  // namespace

const char* LauncherImageReason(LauncherImageVerdict verdict) {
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

namespace {

bool Fail(Error* error, ErrorSubject subject, std::size_t index, std::string reason) {
  error->subject = subject;
  error->entry_index = index;
  error->reason = std::move(reason);
  return false;
}

// The 30-byte EntryHeader and the Name of one record.
std::vector<std::uint8_t> RecordHead(const std::string& name, std::uint32_t crc32,
                                     std::uint32_t data_bytes, std::uint32_t content_bytes) {
  std::vector<std::uint8_t> head(kEntryHeaderSize + name.size(), 0);
  std::uint8_t* h = head.data();
  StoreU32(h + kSignatureOffset, kEntrySignature);
  StoreU16(h + kVersionNeededOffset, kWrittenVersionNeeded);
  StoreU16(h + kFlagsOffset, kWrittenFlags);
  StoreU16(h + kMethodOffset, kWrittenMethod);
  StoreU32(h + kCrc32Offset, crc32);
  StoreU32(h + kCompressedSizeOffset, data_bytes);
  StoreU32(h + kUncompressedSizeOffset, content_bytes);
  StoreU16(h + kNameLengthOffset, static_cast<std::uint16_t>(name.size()));
  std::copy(name.begin(), name.end(), h + kEntryHeaderSize);
  return head;
}

// The magic and the PackageHeader.
std::vector<std::uint8_t> HeaderBytes(std::uint32_t records, std::uint32_t body_bytes,
                                      std::uint32_t body_crc32) {
  std::vector<std::uint8_t> header(kMagicSize + kPackageHeaderSize);
  std::copy(kPackageMagic, kPackageMagic + kMagicSize, header.begin());
  StoreU32(header.data() + kMagicSize + kEntryCountOffset, records);
  StoreU32(header.data() + kMagicSize + kBodyLengthOffset, body_bytes);
  StoreU32(header.data() + kMagicSize + kBodyCrc32Offset, body_crc32);
  return header;
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size_bytes) {
  // A null buffer would make crc32 start over, so nothing is left as it is.
  if (size_bytes == 0) return crc;
  uLong value = crc;
  // zlib takes at most 4 GiB - 1 bytes a call.
  while (size_bytes > 0) {
    const std::size_t step = std::min<std::size_t>(size_bytes, std::size_t{1} << 30);
    value = ::crc32(value, data, static_cast<uInt>(step));
    data += step;
    size_bytes -= step;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_combine64(first, second, static_cast<z_off64_t>(second_bytes)));
}

std::uint64_t BodyStream::HeadBytes(std::size_t name_bytes) {
  return std::uint64_t{kEntryHeaderSize} + name_bytes;
}

void BodyStream::AddData(const std::uint8_t* data, std::size_t size_bytes) {
  data_crc32_ = Crc32(data_crc32_, data, size_bytes);
  data_bytes_ += size_bytes;
}

void BodyStream::DropData() {
  data_crc32_ = 0;
  data_bytes_ = 0;
}

std::vector<std::uint8_t> BodyStream::EndRecord(const std::string& name,
                                                std::uint32_t content_crc32,
                                                std::uint32_t content_size_bytes) {
  std::vector<std::uint8_t> head = RecordHead(
      name, content_crc32, static_cast<std::uint32_t>(data_bytes_), content_size_bytes);
  // The body holds the head, then the Data.
  body_crc32_ = Crc32(body_crc32_, head.data(), head.size());
  body_crc32_ = Crc32Combine(body_crc32_, data_crc32_, data_bytes_);
  body_bytes_ += head.size() + data_bytes_;
  ++records_;
  DropData();
  return head;
}

std::vector<std::uint8_t> BodyStream::PackageHeader() const {
  return HeaderBytes(records_, static_cast<std::uint32_t>(body_bytes_), body_crc32_);
}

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
  out->crc32 = Crc32(0, content.data, content.size_bytes);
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

void KeepShorter(std::vector<std::uint8_t>&& content, std::vector<std::uint8_t> deflated,
                 EncodedEntry* out) {
  const ByteView view = ViewOf(content);
  out->crc32 = Crc32(0, view.data, view.size_bytes);
  out->content_size_bytes = static_cast<std::uint32_t>(view.size_bytes);
  out->deflated = !deflated.empty() && deflated.size() < view.size_bytes;
  out->data = out->deflated ? std::move(deflated) : std::move(content);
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
    return Fail(error, ErrorSubject::kLauncher, 0, LauncherImageReason(verdict));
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
  // The heads and the PackageHeader come from the same BodyStream that a
  // streaming pack feeds, so both ways lay a body out alike.
  std::vector<std::vector<std::uint8_t>> heads;
  BodyStream body;
  std::uint64_t body_bytes = 0;
  for (const Record& record : records) {
    body_bytes += RecordBytes(record.name.size(), record.encoded.data.size());
    if (outside + body_bytes > kMaxSetupFileBytes) {
      return Fail(error, ErrorSubject::kSetupFile, 0, kSetupFileTooLarge);
    }
    body.AddData(record.encoded.data.data(), record.encoded.data.size());
    heads.push_back(body.EndRecord(record.name, record.encoded.crc32,
                                   record.encoded.content_size_bytes));
  }
  records_ = std::move(records);
  heads_ = std::move(heads);
  body_ = body;
  size_bytes_ = outside + body_bytes;
  return true;
}

void SetupFileAssembly::WriteLauncher(const Sink& sink) const {
  const std::uint32_t image_end = image_.image_end_offset;
  const std::uint32_t stamp_at = image_.time_date_stamp_offset;
  std::uint8_t stamp[4];
  StoreU32(stamp, image_end);
  // The launcher, with the package offset in TimeDateStamp.
  sink(launcher_.data, stamp_at);
  sink(stamp, sizeof stamp);
  sink(launcher_.data + stamp_at + sizeof stamp, image_end - stamp_at - sizeof stamp);
}

void SetupFileAssembly::Write(const Sink& to) const {
  // Empty pieces (a record's empty Data) are not handed out.
  auto sink = [&to](const std::uint8_t* data, std::size_t size_bytes) {
    if (size_bytes != 0) to(data, size_bytes);
  };
  WriteLauncher(sink);
  const std::vector<std::uint8_t> header = body_.PackageHeader();
  sink(header.data(), header.size());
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
