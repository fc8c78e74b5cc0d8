#include "package/write/image_match.h"

#include <algorithm>
#include <cstring>

namespace package {

std::vector<ByteRange> DigestRanges(ByteSpan file, const SignedImage& image) {
  std::vector<ByteRange> ranges(MaxImageDigestRanges(image));
  ranges.resize(ImageDigestRanges(file, image, ranges.data()));
  return ranges;
}

namespace {

// Reads the bytes of a range list in order, piece by piece.
class DigestReader {
 public:
  DigestReader(ByteSpan file, std::vector<ByteRange> ranges)
      : file_(file), ranges_(std::move(ranges)) {}

  // The next range's bytes; size 0 at the end.
  ByteSpan Next() {
    if (index_ == ranges_.size()) return ByteSpan{};
    const ByteRange& r = ranges_[index_];
    ++index_;
    return ByteSpan{file_.data + r.offset, r.size_bytes};
  }

 private:
  ByteSpan file_;
  std::vector<ByteRange> ranges_;
  std::size_t index_ = 0;
};

}  // namespace

bool SameImageApartFromSignature(ByteSpan signed_file, ByteSpan unsigned_file) {
  SignedImage signed_image;
  SignedImage unsigned_image;
  if (ReadSignedImage(signed_file, &signed_image) != SignedImageVerdict::kSigned ||
      ReadSignedImage(unsigned_file, &unsigned_image) != SignedImageVerdict::kNotSigned) {
    return false;
  }
  DigestReader from_signed(signed_file, DigestRanges(signed_file, signed_image));
  DigestReader from_unsigned(unsigned_file, DigestRanges(unsigned_file, unsigned_image));
  ByteSpan a = from_signed.Next();
  ByteSpan b = from_unsigned.Next();
  while (b.size_bytes != 0) {
    if (a.size_bytes == 0) return false;  // the signed image is shorter
    const std::uint32_t n = std::min(a.size_bytes, b.size_bytes);
    if (std::memcmp(a.data, b.data, n) != 0) return false;
    a = ByteSpan{a.data + n, a.size_bytes - n};
    b = ByteSpan{b.data + n, b.size_bytes - n};
    if (a.size_bytes == 0) a = from_signed.Next();
    if (b.size_bytes == 0) b = from_unsigned.Next();
  }
  // What the signed image reads beyond: the alignment padding, zeros.
  std::uint32_t padding = 0;
  for (; a.size_bytes != 0; a = from_signed.Next()) {
    padding += a.size_bytes;
    if (padding >= kCertificateTableAlignment) return false;
    for (std::uint32_t i = 0; i < a.size_bytes; ++i) {
      if (a.data[i] != 0) return false;
    }
  }
  return true;
}

}  // namespace package
