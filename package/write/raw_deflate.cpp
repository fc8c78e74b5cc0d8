#include "package/write/raw_deflate.h"

#include <zlib.h>

namespace package::writer {

namespace {

constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 9;
// Room beyond deflateBound: the empty stored block of a sync flush, and the
// header of a stored block that zlib may write at level 0.
constexpr std::size_t kExtraRoomBytes = 16;

}  // namespace

bool DeflateRaw(const std::uint8_t* history, std::size_t history_bytes, const std::uint8_t* data,
                std::size_t size_bytes, int level, bool finish, std::vector<std::uint8_t>* out,
                std::string* reason) {
  z_stream stream{};
  const int started =
      deflateInit2(&stream, level, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (started != Z_OK) {
    // The tool's words when memory runs out, whatever ran out of it.
    *reason = started == Z_MEM_ERROR ? "out of memory" : "zlib could not start deflating";
    return false;
  }
  if (history != nullptr && history_bytes != 0 &&
      deflateSetDictionary(&stream, history, static_cast<uInt>(history_bytes)) != Z_OK) {
    deflateEnd(&stream);
    *reason = "zlib could not take the dictionary";
    return false;
  }
  const auto size = static_cast<uLong>(size_bytes);
  out->resize(deflateBound(&stream, size) + kExtraRoomBytes);
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out->data();
  stream.avail_out = static_cast<uInt>(out->size());
  const int result = deflate(&stream, finish ? Z_FINISH : Z_SYNC_FLUSH);
  const bool done = finish ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0;
  out->resize(stream.total_out);
  deflateEnd(&stream);
  if (!done) {
    *reason = "zlib could not deflate the content";
    return false;
  }
  return true;
}

}  // namespace package::writer
