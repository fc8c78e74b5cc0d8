#include "tools/kzsetup/encode.h"

#include <libdeflate.h>

#include "package/write/raw_deflate.h"

namespace kzsetup {

namespace writer = package::writer;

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

  *reason = writer::EntrySizeProblem(content);
  if (!reason->empty()) return false;
  if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(kBestLevel);
  if (compressor_ == nullptr) {
    *reason = "libdeflate could not start compressing";
    return false;
  }
  // Only a stream strictly shorter than the content is of use, so that is
  // all the room the compressor gets: it reports 0 when it does not fit.
  std::vector<std::uint8_t> deflated;
  if (content.size_bytes > 0) {
    deflated.resize(content.size_bytes - 1);
    deflated.resize(libdeflate_deflate_compress(compressor_, content.data, content.size_bytes,
                                                deflated.data(), deflated.size()));
    deflated.shrink_to_fit();
  }
  writer::KeepShorter(content, std::move(deflated), out);
  return true;
}

bool DeflatePart(writer::ByteView content, std::size_t begin, std::size_t end, int level,
                 std::vector<std::uint8_t>* out, std::string* reason) {
  constexpr std::size_t kWindowBytes = 32768;
  const std::size_t history = begin < kWindowBytes ? begin : kWindowBytes;
  return writer::DeflateRaw(content.data + begin - history, history, content.data + begin,
                            end - begin, level, end == content.size_bytes, out, reason);
}

void JoinParts(writer::ByteView content, const std::vector<std::vector<std::uint8_t>>& parts,
               writer::EncodedEntry* out) {
  std::size_t total = 0;
  for (const std::vector<std::uint8_t>& part : parts) total += part.size();
  std::vector<std::uint8_t> joined;
  // Joined only when they can be kept.
  if (total < content.size_bytes) {
    joined.reserve(total);
    for (const std::vector<std::uint8_t>& part : parts) {
      joined.insert(joined.end(), part.begin(), part.end());
    }
  }
  writer::KeepShorter(content, std::move(joined), out);
}

}  // namespace kzsetup
