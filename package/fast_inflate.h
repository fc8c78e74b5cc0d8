// The fast decoder that InflateRaw tries first: libdeflate's whole-buffer
// decompressor, built from a source patched to refuse every stream that
// zlib's inflate refuses (see cmake/libdeflate-strict.patch).
//
// InflateWhole decodes the raw deflate stream input[0, input_size) into
// output[0, output_size) and returns true only when the stream ended, with
// its final block's end-of-block code, inside the input and had produced
// exactly output_size bytes. Such a stream is one that zlib's inflate also
// decodes to its end, to the same bytes. It returns false in every other
// case: a damaged or refused stream, one that ends early or would produce
// more, input that runs out, no memory for the decoder (about 11 KiB, taken
// and given back within the call), or a build without the fast decoder
// (kFastInflateBuilt false). output then holds unspecified bytes.
#ifndef KZ_PACKAGE_FAST_INFLATE_H
#define KZ_PACKAGE_FAST_INFLATE_H

#include <cstdint>

namespace package {

#if KZ_FAST_INFLATE
inline constexpr bool kFastInflateBuilt = true;
#else
inline constexpr bool kFastInflateBuilt = false;
#endif

bool InflateWhole(std::uint8_t* output, std::uint32_t output_size, const std::uint8_t* input,
                  std::uint32_t input_size);

}  // namespace package

#endif
