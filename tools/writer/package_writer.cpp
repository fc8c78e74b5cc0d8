#include "tools/writer/package_writer.h"

#include <zlib.h>

#include <cstring>

#include "package/format.h"
#include "package/locate_span.h"

namespace writer {

namespace {

// Values that every record carries; readers look at none of them.
constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kFlags = 2;
constexpr std::uint16_t kMethod = 9;

// PE32 facts the writer checks so that the launcher reads back what is
// written: the section table must follow a 224-byte optional header,
// because that is where the launcher looks for it.
constexpr std::uint32_t kSizeOfOptionalHeaderOffset = 20;  // from e_lfanew
constexpr std::uint32_t kOptionalHeaderOffset = 24;        // from e_lfanew
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kOptionalHeaderSize = 224;
constexpr std::uint32_t kSecurityDirectoryOffset = 128;    // in the optional header

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Put16(std::vector<std::uint8_t>* out, std::uint16_t v) {
  out->push_back(static_cast<std::uint8_t>(v));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<std::uint8_t>(v >> shift));
}

void Set32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Append(std::vector<std::uint8_t>* out, ByteView bytes) {
  if (bytes.size_bytes != 0) out->insert(out->end(), bytes.data, bytes.data + bytes.size_bytes);
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size_bytes) {
  // Sizes here are below 2^31, so one call covers them.
  return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size_bytes)));
}

bool Fail(Error* error, ErrorSubject subject, std::size_t index, std::string reason) {
  error->subject = subject;
  error->entry_index = index;
  error->reason = std::move(reason);
  return false;
}

}  // namespace

bool ReadImageLayout(ByteView launcher, ImageLayout* layout, std::string* reason) {
  const std::uint8_t* d = launcher.data;
  const std::uint64_t size = launcher.size_bytes;
  if (size < 64 || d[0] != 'M' || d[1] != 'Z') {
    *reason = "not a PE image (no MZ header)";
    return false;
  }
  const std::uint64_t pe = Get32(d + package::kLfanewOffset);
  if (pe + package::kSectionTableOffset > size || std::memcmp(d + pe, "PE\0\0", 4) != 0) {
    *reason = "not a PE image (no PE header)";
    return false;
  }
  if (Get16(d + pe + kSizeOfOptionalHeaderOffset) != kOptionalHeaderSize ||
      Get16(d + pe + kOptionalHeaderOffset) != kPe32Magic) {
    *reason = "not a PE32 image with a 224-byte optional header";
    return false;
  }
  if (Get32(d + pe + kOptionalHeaderOffset + kSecurityDirectoryOffset + 4) != 0) {
    *reason = "the image carries a certificate table, which packing would cut off; sign the "
              "setup file instead";
    return false;
  }
  const std::uint16_t sections = Get16(d + pe + package::kNumberOfSectionsOffset);
  if (sections == 0) {
    *reason = "the image has no sections";
    return false;
  }
  const std::uint64_t table = pe + package::kSectionTableOffset;
  if (table + std::uint64_t{package::kSectionHeaderSize} * sections > size) {
    *reason = "the section table lies beyond the end of the file";
    return false;
  }
  std::uint64_t end = 0;
  std::uint64_t furthest = 0;
  for (std::uint32_t i = 0; i < sections; ++i) {
    const std::uint8_t* header = d + table + std::uint64_t{package::kSectionHeaderSize} * i;
    end = std::uint64_t{Get32(header + package::kPointerToRawDataOffset)} +
          Get32(header + package::kSizeOfRawDataOffset);
    if (Get32(header + package::kSizeOfRawDataOffset) != 0 && end > furthest) furthest = end;
  }
  // The launcher finds its package at the end of the last section header's
  // raw data; anything of the image behind that would be overwritten.
  if (furthest > end) {
    *reason = "section data lies behind the end of the last section";
    return false;
  }
  if (end > size) {
    *reason = "the file is shorter than its image end offset";
    return false;
  }
  if (end < table + std::uint64_t{package::kSectionHeaderSize} * sections) {
    *reason = "the image end offset lies inside the headers";
    return false;
  }
  layout->image_end_offset = static_cast<std::uint32_t>(end);
  layout->time_date_stamp_offset = static_cast<std::uint32_t>(pe + package::kTimeDateStampOffset);
  return true;
}

bool EncodeEntry(ByteView content, int deflate_level, EncodedEntry* out, std::string* reason) {
  if (deflate_level < 0 || deflate_level > 9) {
    *reason = "compression level out of range";
    return false;
  }
  if (content.size_bytes > package::kMaxEntryBytes) {
    *reason = "entry of 2^31 bytes or more";
    return false;
  }
  out->crc32 = Crc32(content.data, content.size_bytes);
  out->content_size_bytes = static_cast<std::uint32_t>(content.size_bytes);
  // Nothing is shorter than empty content; and at level 0 zlib's empty
  // stored block is 5 bytes, one more than deflateBound allows for it.
  if (content.size_bytes == 0) {
    out->deflated = false;
    out->data.clear();
    return true;
  }
  z_stream stream{};
  if (deflateInit2(&stream, deflate_level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    *reason = "zlib could not start deflating";
    return false;
  }
  const auto size = static_cast<uLong>(content.size_bytes);
  std::vector<std::uint8_t> deflated(deflateBound(&stream, size));
  stream.next_in = const_cast<Bytef*>(content.data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = deflated.data();
  stream.avail_out = static_cast<uInt>(deflated.size());
  const int result = deflate(&stream, Z_FINISH);
  deflated.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    *reason = "zlib could not deflate the content";
    return false;
  }
  // Equal sizes mean stored to every reader, so a deflated stream is kept
  // only when it is strictly shorter.
  out->deflated = deflated.size() < content.size_bytes;
  if (out->deflated) {
    out->data = std::move(deflated);
  } else {
    out->data.assign(content.data, content.data + content.size_bytes);
  }
  return true;
}

std::vector<std::uint8_t> EncodeRecordHead(const std::string& name, const EncodedEntry& encoded) {
  std::vector<std::uint8_t> head;
  head.reserve(package::kEntryHeaderSize + name.size());
  Put32(&head, package::kEntrySignature);
  Put16(&head, kVersionNeeded);
  Put16(&head, kFlags);
  Put16(&head, kMethod);
  Put16(&head, 0);  // ModTime
  Put16(&head, 0);  // ModDate
  Put32(&head, encoded.crc32);
  Put32(&head, static_cast<std::uint32_t>(encoded.data.size()));
  Put32(&head, encoded.content_size_bytes);
  Put16(&head, static_cast<std::uint16_t>(name.size()));
  Put16(&head, 0);  // ExtraLength
  head.insert(head.end(), name.begin(), name.end());
  return head;
}

std::vector<std::uint8_t> EncodeSetupFileHead(ByteView launcher, const ImageLayout& layout,
                                              std::uint32_t entry_count,
                                              std::uint32_t body_length,
                                              std::uint32_t body_crc32) {
  std::vector<std::uint8_t> head(launcher.data, launcher.data + layout.image_end_offset);
  Set32(head.data() + layout.time_date_stamp_offset, layout.image_end_offset);
  head.insert(head.end(), package::kPackageMagic, package::kPackageMagic + package::kMagicSize);
  Put32(&head, entry_count);
  Put32(&head, body_length);
  Put32(&head, body_crc32);
  return head;
}

bool WriteSetupFile(ByteView launcher, const std::vector<EntrySource>& entries,
                    const Options& options, std::vector<std::uint8_t>* out, Error* error) {
  out->clear();
  ImageLayout layout;
  std::string reason;
  if (!ReadImageLayout(launcher, &layout, &reason)) {
    return Fail(error, ErrorSubject::kLauncher, 0, reason);
  }
  const std::uint64_t package_offset = layout.image_end_offset;
  const std::uint64_t fixed_size =
      package_offset + package::kMagicSize + package::kPackageHeaderSize +
      options.further_data.size_bytes;
  if (fixed_size > package::kMaxSetupFileBytes) {
    return Fail(error, ErrorSubject::kSetupFile, 0, "setup file of 2 GiB or more");
  }

  // EntryCount must be above 0 for the launcher to accept the package.
  if (entries.empty()) {
    return Fail(error, ErrorSubject::kSetupFile, 0,
                "no entries: the launcher refuses a package without records");
  }
  // Names and sizes are checked before anything is deflated.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntrySource& entry = entries[i];
    if (entry.name.empty()) return Fail(error, ErrorSubject::kEntry, i, "empty entry name");
    if (entry.name.size() > package::kMaxNameBytes) {
      return Fail(error, ErrorSubject::kEntry, i, "entry name longer than 65535 bytes");
    }
    if (entry.content.size_bytes > package::kMaxEntryBytes) {
      return Fail(error, ErrorSubject::kEntry, i, "entry of 2^31 bytes or more");
    }
  }

  std::vector<std::uint8_t> body;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntrySource& entry = entries[i];
    EncodedEntry encoded;
    if (!EncodeEntry(entry.content, options.deflate_level, &encoded, &reason)) {
      return Fail(error, ErrorSubject::kEntry, i, reason);
    }
    const std::uint64_t record_size =
        package::kEntryHeaderSize + entry.name.size() + encoded.data.size();
    if (fixed_size + body.size() + record_size > package::kMaxSetupFileBytes) {
      return Fail(error, ErrorSubject::kSetupFile, 0, "setup file of 2 GiB or more");
    }
    const std::vector<std::uint8_t> head = EncodeRecordHead(entry.name, encoded);
    body.insert(body.end(), head.begin(), head.end());
    body.insert(body.end(), encoded.data.begin(), encoded.data.end());
  }

  *out = EncodeSetupFileHead(launcher, layout, static_cast<std::uint32_t>(entries.size()),
                             static_cast<std::uint32_t>(body.size()),
                             Crc32(body.data(), body.size()));
  out->reserve(fixed_size + body.size());
  out->insert(out->end(), body.begin(), body.end());
  Append(out, options.further_data);
  return true;
}

}  // namespace writer
