#include "package/inflate.h"

#define ZLIB_CONST
#include <zlib.h>

#include "package/fast_inflate.h"

namespace package {
namespace {

// Before the fast decoder runs, zlib is made to take the memory its own
// decoding would: the state (taken by inflateInit2) and, with a dictionary
// of no bytes, its 32 KiB window, which inflate would take once it had
// produced output. So a lack of memory fails the call just as zlib would;
// false then, and the stream is left in zlib's memory-error state, which
// its inflate reports. With no history in the window zlib's decoding is
// unchanged when it does run.
bool TakeWindow(z_stream* stream) {
  return inflateSetDictionary(stream, reinterpret_cast<const Bytef*>(""), 0) == Z_OK;
}

}  // namespace

bool InflateRaw(std::uint8_t* output, std::uint32_t output_size, const std::uint8_t* input,
                std::uint32_t input_size, std::uint32_t* checksum) {
  // Every field zero: zlib's default allocator, no opaque pointer.
  z_stream stream{};
  // Window bits -15: raw deflate with a 32 KiB window. A failed
  // initialisation is not tested here: it leaves the stream without state,
  // so the inflate call below reports an error and the decoding fails.
  inflateInit2(&stream, -15);
  bool decoded = false;
  if (kFastInflateBuilt && output_size != 0 && TakeWindow(&stream) &&
      InflateWhole(output, output_size, input, input_size)) {
    // The whole stream decoded to exactly output_size bytes: zlib's inflate
    // below would have reached the same end with the same bytes.
    decoded = true;
  } else {
    stream.next_in = input;
    stream.avail_in = input_size;
    stream.next_out = output;
    stream.avail_out = output_size;
    // One call over everything, without Z_FINISH: success is judged by the
    // byte count, so a stream that fills the output exactly is complete
    // whether or not zlib has seen its end-of-block code yet.
    const int status = inflate(&stream, Z_NO_FLUSH);
    decoded = (status == Z_OK || status == Z_STREAM_END) && stream.total_out == output_size;
  }
  inflateEnd(&stream);
  if (!decoded) return false;
  if (checksum != nullptr) *checksum = Crc32(output, output_size);
  return true;
}

std::uint32_t Crc32(const std::uint8_t* data, std::uint32_t size_bytes) {
  return static_cast<std::uint32_t>(crc32(0, data, size_bytes));
}

}  // namespace package
