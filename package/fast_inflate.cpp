#include "package/fast_inflate.h"

#if KZ_FAST_INFLATE
#include <libdeflate.h>
#endif

namespace package {

#if KZ_FAST_INFLATE

bool InflateWhole(std::uint8_t* output, std::uint32_t output_size, const std::uint8_t* input,
                  std::uint32_t input_size) {
  // A decoder of its own for each call: nothing carries over between
  // entries (libdeflate would otherwise keep its static-code tables).
  libdeflate_decompressor* decoder = libdeflate_alloc_decompressor();
  if (decoder == nullptr) return false;
  // With a place for the output count, success means the final block
  // ended; the count must then be exactly the expected size.
  std::size_t produced = 0;
  const libdeflate_result result =
      libdeflate_deflate_decompress(decoder, input, input_size, output, output_size, &produced);
  libdeflate_free_decompressor(decoder);
  return result == LIBDEFLATE_SUCCESS && produced == output_size;
}

#else

// Built without the fast decoder: InflateRaw's zlib path decides alone.
bool InflateWhole(std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t) { return false; }

#endif

}  // namespace package
