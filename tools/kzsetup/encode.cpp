#include "tools/kzsetup/encode.h"

#include <libdeflate.h>
#include <zlib.h>

#include "package/format.h"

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

  if (content.size_bytes > package::kMaxEntryBytes) {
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

bool DeflatePart(writer::ByteView content, std::size_t begin, std::size_t end, int level,
                 std::vector<std::uint8_t>* out, std::string* reason) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    *reason = "zlib could not start deflating";
    return false;
  }
  constexpr std::size_t kWindowBytes = 32768;
  const std::size_t history = begin < kWindowBytes ? begin : kWindowBytes;
  if (history != 0 &&
      deflateSetDictionary(&stream, content.data + begin - history,
                           static_cast<uInt>(history)) != Z_OK) {
    deflateEnd(&stream);
    *reason = "zlib could not take the dictionary";
    return false;
  }
  const bool last = end == content.size_bytes;
  const auto size = static_cast<uLong>(end - begin);
  // Room for the stream and the empty stored block that ends a part.
  out->resize(deflateBound(&stream, size) + 16);
  stream.next_in = const_cast<Bytef*>(content.data + begin);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out->data();
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = last ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
  out->resize(stream.total_out);
  deflateEnd(&stream);
  if (!done) {
    *reason = "zlib could not deflate the content";
    return false;
  }
  return true;
}

void JoinParts(writer::ByteView content, const std::vector<std::vector<std::uint8_t>>& parts,
               writer::EncodedEntry* out) {
  std::size_t total = 0;
  for (const std::vector<std::uint8_t>& part : parts) total += part.size();
  out->crc32 = static_cast<std::uint32_t>(
      ::crc32(0L, content.data, static_cast<uInt>(content.size_bytes)));
  out->content_size_bytes = static_cast<std::uint32_t>(content.size_bytes);
  out->deflated = total < content.size_bytes;
  out->data.clear();
  if (!out->deflated) {
    out->data.assign(content.data, content.data + content.size_bytes);
    return;
  }
  out->data.reserve(total);
  for (const std::vector<std::uint8_t>& part : parts) {
    out->data.insert(out->data.end(), part.begin(), part.end());
  }
}

}  // namespace kzsetup
