// The certificate table of a PE32 image: where the security entry of the
// optional header's data directory points (a file offset and a size, both 0
// when the image is not signed).
//
// ReadCertificateTable reads that entry; false when the bytes are too short
// to hold it or are not a PE32 image with a 224-byte optional header.
// ClearCertificateTable zeroes the entry in place (the table's bytes behind
// the image are left to the caller) and tells whether there was one; false
// when the image is not PE32 or the entry was already empty.
#ifndef KZ_TOOLS_KZSETUP_PE_IMAGE_H
#define KZ_TOOLS_KZSETUP_PE_IMAGE_H

#include <cstdint>
#include <vector>

#include "package/format.h"

namespace kzsetup {

struct CertificateTable {
  std::uint32_t offset = 0;
  std::uint32_t size_bytes = 0;
  bool present() const { return size_bytes != 0; }
};

bool ReadCertificateTable(package::ByteSpan image, CertificateTable* table);

bool ClearCertificateTable(std::vector<std::uint8_t>* image);

}  // namespace kzsetup

#endif
