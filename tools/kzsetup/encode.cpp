#include "tools/kzsetup/encode.h"

#include <libdeflate.h>

#include "package/write/raw_deflate.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

namespace writer = package::writer;

namespace {

// libdeflate's slowest and strongest level.
constexpr int kBestLevel = 12;

}  // namespace

EntryEncoder::~EntryEncoder() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

bool EntryEncoder::Encode(std::vector<std::uint8_t> content, writer::EncodedEntry* out,
                          std::string* reason) {
  const writer::ByteView view = writer::ViewOf(content);
  *reason = writer::EntrySizeProblem(view);
  if (!reason->empty()) return false;
  std::vector<std::uint8_t> deflated;
  if (!compression_.best) {
    if (compression_.level < 0 || compression_.level > 9) {
      *reason = "compression level out of range";
      return false;
    }
    // Nothing is shorter than empty content; and at level 0 zlib only
    // copies the content into stored blocks, each 5 bytes longer than what
    // it holds.
    if (view.size_bytes != 0 && compression_.level != 0 &&
        !writer::DeflateRaw(nullptr, 0, view.data, view.size_bytes, compression_.level, true,
                            &deflated, reason)) {
      return false;
    }
    writer::KeepShorter(std::move(content), std::move(deflated), out);
    return true;
  }
  if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(kBestLevel);
  if (compressor_ == nullptr) {
    *reason = kOutOfMemory;  // the level is one libdeflate takes
    return false;
  }
  // Only a stream strictly shorter than the content is of use, so that is
  // all the room the compressor gets: it reports 0 when it does not fit.
  if (view.size_bytes > 0) {
    deflated.resize(view.size_bytes - 1);
    deflated.resize(libdeflate_deflate_compress(compressor_, view.data, view.size_bytes,
                                                deflated.data(), deflated.size()));
  }
  writer::KeepShorter(std::move(content), std::move(deflated), out);
  return true;
}

bool DeflatePart(writer::ByteView history, writer::ByteView part, bool last, int level,
                 std::vector<std::uint8_t>* out, std::string* reason) {
  return writer::DeflateRaw(history.data, history.size_bytes, part.data, part.size_bytes, level,
                            last, out, reason);
}

}  // namespace kzsetup
