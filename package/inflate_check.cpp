#include "package/inflate.h"

#define ZLIB_CONST
#include <zlib.h>

#include "platform/memory.h"

namespace package {

namespace {

bool InflateThroughWindow(std::uint32_t window_bytes, std::uint32_t output_size,
                          const std::uint8_t* input, std::uint32_t input_size, InflateSink sink,
                          void* context, std::uint32_t* checksum) {
  auto* window = static_cast<std::uint8_t*>(platform::AllocateMemory(window_bytes));
  if (window == nullptr) return false;
  z_stream stream{};
  // As in InflateRaw: a failed initialisation makes the first inflate call
  // fail.
  inflateInit2(&stream, -15);
  stream.next_in = input;
  stream.avail_in = input_size;
  uLong crc = crc32(0, nullptr, 0);
  std::uint32_t produced = 0;
  bool decoded = false;
  for (;;) {
    const std::uint32_t left = output_size - produced;
    const std::uint32_t room = left < window_bytes ? left : window_bytes;
    stream.next_out = window;
    stream.avail_out = room;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::uint32_t got = room - stream.avail_out;
    crc = crc32(crc, window, got);
    produced += got;
    const bool going = status == Z_OK || status == Z_STREAM_END;
    if (going && got != 0 && sink != nullptr && !sink(context, window, got)) {
      decoded = false;
      break;
    }
    if (room == left) {
      // The call that may reach output_size: it stops where InflateRaw's
      // single call over the whole output stops, and is judged the same way.
      decoded = going && produced == output_size;
      break;
    }
    // An earlier call: only a full window with the stream still going lets
    // the single call go on too; anything else ends short of output_size.
    if (!going || status == Z_STREAM_END || stream.avail_out != 0) break;
  }
  inflateEnd(&stream);
  platform::FreeMemory(window);
  if (!decoded) return false;
  if (checksum != nullptr) *checksum = static_cast<std::uint32_t>(crc);
  return true;
}

}  // namespace

bool CheckInflateRaw(std::uint32_t output_size, const std::uint8_t* input,
                     std::uint32_t input_size, std::uint32_t* checksum) {
  return InflateThroughWindow(kCheckWindowBytes, output_size, input, input_size, nullptr, nullptr,
                              checksum);
}

bool StreamInflateRaw(std::uint32_t output_size, const std::uint8_t* input,
                      std::uint32_t input_size, InflateSink sink, void* context,
                      std::uint32_t* checksum) {
  return InflateThroughWindow(kStreamWindowBytes, output_size, input, input_size, sink, context,
                              checksum);
}

}  // namespace package
