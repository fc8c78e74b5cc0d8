#include "tools/kzsetup/encode.h"

#include <libdeflate.h>
#include <zlib.h>

namespace kzsetup {

namespace {

// libdeflate's slowest and strongest level.
constexpr int kBestLevel = 12;

}  // namespace

EntryEncoder::~EntryEncoder() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

bool EntryEncoder::Encode(writer::ByteView content, writer::EncodedEntry* out,
                          std::string* reason) {
  if (!compression_.best) return writer::EncodeEntry(content, compression_.level, out, reason);

  if (content.size_bytes > writer::kMaxEntryBytes) {
    *reason = "entry of 2^31 bytes or more";
    return false;
  }
  if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(kBestLevel);
  if (compressor_ == nullptr) {
    *reason = "libdeflate could not start compressing";
    return false;
  }
  out->crc32 = static_cast<std::uint32_t>(
      ::crc32(0L, content.data, static_cast<uInt>(content.size_bytes)));
  out->content_size_bytes = static_cast<std::uint32_t>(content.size_bytes);
  // Only a stream strictly shorter than the content is of use, so that is
  // all the room the compressor gets: it reports 0 when it does not fit.
  std::size_t deflated_bytes = 0;
  if (content.size_bytes > 0) {
    out->data.resize(content.size_bytes - 1);
    deflated_bytes = libdeflate_deflate_compress(compressor_, content.data, content.size_bytes,
                                                 out->data.data(), out->data.size());
  }
  out->deflated = deflated_bytes != 0;
  if (out->deflated) {
    out->data.resize(deflated_bytes);
    out->data.shrink_to_fit();
  } else {
    out->data.assign(content.data, content.data + content.size_bytes);
  }
  return true;
}

}  // namespace kzsetup
