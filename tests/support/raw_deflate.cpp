#include "tests/support/raw_deflate.h"

namespace testing_setup {

std::vector<std::uint8_t> RawDeflateBytes(const void* data, std::size_t size, const DeflateOptions& options,
                                          int* result) {
  z_stream s{};
  *result = deflateInit2(&s, options.level, Z_DEFLATED, -15, options.mem_level, options.strategy);
  if (*result != Z_OK) return {};
  // Room for the markers a flush other than Z_FINISH leaves.
  std::vector<std::uint8_t> out(deflateBound(&s, static_cast<uLong>(size)) + 64, 0);
  s.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data));
  s.avail_in = static_cast<uInt>(size);
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  *result = deflate(&s, options.flush);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace testing_setup
