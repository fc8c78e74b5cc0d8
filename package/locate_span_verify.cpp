// VerifyPackageAt lives apart from the rest of locate_span, being its one
// part that needs zlib (for the body's CRC-32): the module SDK finds the
// package and its further data through locate_span.cpp without zlib.
#include <zlib.h>

#include "package/locate_span.h"

namespace package {

bool VerifyPackageAt(ByteSpan file, std::uint32_t header_offset, std::uint32_t* body_length_out) {
  *body_length_out = 0;
  PackageHeader h;
  if (!ReadPackageHeader(file, header_offset, &h)) return false;
  if (h.entry_count <= 0 || !h.BodyInside()) return false;
  const uLong crc = ::crc32(0L, file.data + h.body_offset, static_cast<uInt>(h.body_length));
  if (!PackageAccepted(h, static_cast<std::uint32_t>(crc))) return false;
  *body_length_out = h.body_length;
  return true;
}

}  // namespace package
