// Decoding one deflated entry, and its CRC-32.
//
// InflateRaw decodes the raw deflate stream input[0, input_size) (RFC 1951,
// no zlib or gzip wrapper) straight into output[0, output_size) with one
// zlib inflate call over the whole input and output. It returns true when
// exactly output_size bytes were produced without error, whether or not the
// stream's end was reached: input after the end of the stream is ignored,
// and a stream that would give more than output_size bytes succeeds with
// its first output_size bytes. On success *checksum (when not null) receives
// zlib's crc32(0, output, output_size). It returns false for a damaged
// stream, one that ends or runs out of input too early, or a decoder that
// could not get its memory; *checksum is then untouched and output holds
// whatever was decoded before the failure. Neither buffer is copied; the
// decoder's state lives only during the call.
//
// With the fast decoder built in (KZ_FAST_INFLATE, package/fast_inflate.h),
// libdeflate decodes first and its result is kept only when it decoded the
// whole stream into exactly output_size bytes, which zlib's call decodes the
// same way; every other case goes to the zlib call, so the results above
// are unchanged. Its decoder memory (about 11 KiB) is also taken and given
// back within the call.
#ifndef KZ_PACKAGE_INFLATE_H
#define KZ_PACKAGE_INFLATE_H

#include <cstdint>

namespace package {

bool InflateRaw(std::uint8_t* output, std::uint32_t output_size, const std::uint8_t* input,
                std::uint32_t input_size, std::uint32_t* checksum);

// The same judgement as InflateRaw with an output of output_size bytes, the
// same result and the same *checksum, without the output: zlib decodes the
// stream through a window of kCheckWindowBytes, and the CRC-32 and the byte
// count run along. So what it costs follows the data: a stream that ends
// early stops there, whatever output_size claims, and the memory taken is
// the window and zlib's state (about 40 KiB), taken and given back within
// the call. False also when the window cannot be had.
inline constexpr std::uint32_t kCheckWindowBytes = 65536;
bool CheckInflateRaw(std::uint32_t output_size, const std::uint8_t* input,
                     std::uint32_t input_size, std::uint32_t* checksum);

// CheckInflateRaw that hands each window's bytes to sink as they are
// decoded, in order, through a window of kStreamWindowBytes: the same
// judgement, the same *checksum, and memory that does not grow with the
// output. A sink that returns false stops the decoding, which then fails.
// What the sink was given is the stream's output so far whether or not the
// whole stream decodes: the caller judges it by the result.
inline constexpr std::uint32_t kStreamWindowBytes = 1048576;
using InflateSink = bool (*)(void* context, const std::uint8_t* data, std::uint32_t size_bytes);
bool StreamInflateRaw(std::uint32_t output_size, const std::uint8_t* input,
                      std::uint32_t input_size, InflateSink sink, void* context,
                      std::uint32_t* checksum);

// zlib's crc32 started from 0 over size_bytes bytes.
std::uint32_t Crc32(const std::uint8_t* data, std::uint32_t size_bytes);

}  // namespace package

#endif
