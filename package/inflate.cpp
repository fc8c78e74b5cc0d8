#include "package/inflate.h"

#define ZLIB_CONST
#include <zlib.h>

namespace package {

bool InflateRaw(std::uint8_t* output, std::uint32_t output_size, const std::uint8_t* input,
                std::uint32_t input_size, std::uint32_t* checksum) {
  // Every field zero: zlib's default allocator, no opaque pointer.
  z_stream stream{};
  // Window bits -15: raw deflate with a 32 KiB window. A failed
  // initialisation is not tested here: it leaves the stream without state,
  // so the inflate call below reports an error and the decoding fails.
  inflateInit2(&stream, -15);
  stream.next_in = input;
  stream.avail_in = input_size;
  stream.next_out = output;
  stream.avail_out = output_size;
  // One call over everything, without Z_FINISH: success is judged by the
  // byte count, so a stream that fills the output exactly is complete
  // whether or not zlib has seen its end-of-block code yet.
  const int status = inflate(&stream, Z_NO_FLUSH);
  const bool decoded =
      (status == Z_OK || status == Z_STREAM_END) && stream.total_out == output_size;
  inflateEnd(&stream);
  if (!decoded) return false;
  if (checksum != nullptr) *checksum = Crc32(output, output_size);
  return true;
}

std::uint32_t Crc32(const std::uint8_t* data, std::uint32_t size_bytes) {
  return static_cast<std::uint32_t>(crc32(0, data, size_bytes));
}

}  // namespace package
