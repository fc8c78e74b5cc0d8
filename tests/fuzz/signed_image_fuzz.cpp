// The certificate table's judgement and the ranges of the Authenticode
// digest over arbitrary bytes.
//
// Property: nothing outside the bytes given is read (the sanitizers watch
// every access); for an image judged signed or not signed, every range lies
// inside the file, none covers CheckSum or the security entry, the first
// ones cover the rest of the headers, and none reaches past where the
// digest ends (the table, or the end of the file); for a signed one the
// table's entries are walked to its end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/format.h"
#include "package/signed_image.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool Covers(const package::ByteRange& r, std::uint32_t at, std::uint32_t length) {
  return at < r.offset + r.size_bytes && r.offset < at + length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  const std::vector<std::uint8_t> bytes(data, data + size);
  const package::ByteSpan file{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
  package::SignedImage image;
  const package::SignedImageVerdict verdict = package::ReadSignedImage(file, &image);
  if (verdict != package::SignedImageVerdict::kSigned &&
      verdict != package::SignedImageVerdict::kNotSigned) {
    return 0;
  }
  std::vector<package::ByteRange> ranges(package::MaxImageDigestRanges(image));
  ranges.resize(package::ImageDigestRanges(file, image, ranges.data()));
  KZ_FUZZ_CHECK(!ranges.empty() && ranges.front().offset == 0);
  const package::PeHeaders& h = image.headers;
  // The headers' ranges come first and cover all of SizeOfHeaders but the
  // two fields; every section's raw data lies behind them.
  std::uint64_t header_bytes = 0;
  bool past_headers = false;
  for (const package::ByteRange& r : ranges) {
    KZ_FUZZ_CHECK(r.size_bytes != 0 && file.Contains(r.offset, r.size_bytes));
    KZ_FUZZ_CHECK(!Covers(r, h.checksum_offset, 4));
    KZ_FUZZ_CHECK(h.security_entry_offset == 0 || !Covers(r, h.security_entry_offset, 8));
    if (r.offset < h.size_of_headers) {
      KZ_FUZZ_CHECK(!past_headers && r.offset + r.size_bytes <= h.size_of_headers);
      header_bytes += r.size_bytes;
    } else {
      past_headers = true;
    }
  }
  KZ_FUZZ_CHECK(header_bytes == h.size_of_headers - 4u - (h.security_entry_offset == 0 ? 0u : 8u));
  const package::ByteRange& last = ranges.back();
  KZ_FUZZ_CHECK(last.offset + last.size_bytes <= image.hashed_end);
  KZ_FUZZ_CHECK(image.hashed_end == (verdict == package::SignedImageVerdict::kSigned
                                         ? image.table_offset
                                         : file.size_bytes));
  if (verdict == package::SignedImageVerdict::kSigned) {
    std::uint32_t cursor = 0;
    package::WinCertificate certificate;
    while (package::NextWinCertificate(file, image, &cursor, &certificate)) {
      KZ_FUZZ_CHECK(file.Contains(certificate.content_offset, certificate.content_size));
    }
    KZ_FUZZ_CHECK(cursor == image.table_size);
  }
  return 0;
}
