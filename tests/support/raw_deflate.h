// Raw deflate streams (RFC 1951, no zlib or gzip wrapper) from zlib, as the
// setup file's deflated entries hold them.
#ifndef KZ_TESTS_SUPPORT_RAW_DEFLATE_H
#define KZ_TESTS_SUPPORT_RAW_DEFLATE_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_setup {

struct DeflateOptions {
  int level = 9;
  int mem_level = 8;
  int strategy = Z_DEFAULT_STRATEGY;
  int flush = Z_FINISH;  // Z_FINISH ends the stream; Z_SYNC_FLUSH and others leave it open
};

// data as a raw deflate stream. *result is deflate()'s result: Z_STREAM_END
// when a Z_FINISH stream is complete; deflateInit2's error, with nothing
// written, when zlib could not start.
std::vector<std::uint8_t> RawDeflateBytes(const void* data, std::size_t size, const DeflateOptions& options,
                                          int* result);

// The same for any contiguous buffer of 8-bit values, returned as that type.
template <typename Buffer>
Buffer RawDeflate(const Buffer& content, int* result, int level = 9, int mem_level = 8,
                  int strategy = Z_DEFAULT_STRATEGY, int flush = Z_FINISH) {
  const std::vector<std::uint8_t> out =
      RawDeflateBytes(content.data(), content.size(), DeflateOptions{level, mem_level, strategy, flush}, result);
  return Buffer(out.begin(), out.end());
}

}  // namespace testing_setup

#endif
