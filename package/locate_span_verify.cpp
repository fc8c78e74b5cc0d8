// VerifyPackageAt lives apart from the rest of locate_span, being its one
// part that needs the CRC-32 (package::Crc32, on zlib): the module SDK finds
// the package and its further data through locate_span.cpp without zlib.
#include "package/inflate.h"
#include "package/locate_span.h"

namespace package {

bool VerifyPackageAt(ByteSpan file, std::uint32_t header_offset, std::uint32_t* body_length_out) {
  *body_length_out = 0;
  PackageHeader h;
  if (!ReadPackageHeader(file, header_offset, &h)) return false;
  if (h.entry_count <= 0 || !h.BodyInside()) return false;
  if (!PackageAccepted(h, Crc32(file.data + h.body_offset, h.body_length))) return false;
  *body_length_out = h.body_length;
  return true;
}

}  // namespace package
