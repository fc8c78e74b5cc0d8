// Telling a signed PE image from the image it was made of, on the host's
// side (it allocates the ranges' list).
//
// DigestRanges lists the ranges of file that its Authenticode digest reads
// (package/signed_image.h), in order. SameImageApartFromSignature is true
// when signed_file is signed and, read as its digest reads it, gives the
// bytes of unsigned_file read the same way (an image not signed), followed
// by at most 7 zero bytes: the padding a signer puts before the certificate
// table to align it. CheckSum, the security entry and the table itself may
// differ, and nothing else. False when either is no PE image, signed_file
// is not judged kSigned or unsigned_file is not judged kNotSigned.
#ifndef KZ_PACKAGE_WRITE_IMAGE_MATCH_H
#define KZ_PACKAGE_WRITE_IMAGE_MATCH_H

#include <vector>

#include "package/format.h"
#include "package/signed_image.h"

namespace package {

std::vector<ByteRange> DigestRanges(ByteSpan file, const SignedImage& image);

bool SameImageApartFromSignature(ByteSpan signed_file, ByteSpan unsigned_file);

}  // namespace package

#endif
