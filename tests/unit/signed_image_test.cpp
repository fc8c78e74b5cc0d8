#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "package/signed_image.h"
#include "package/write/image_match.h"
#include "tests/support/setup_file_builder.h"

namespace {

using package::ByteRange;
using package::SignedImageVerdict;
using testing_setup::Append32;
using testing_setup::Bytes;
using testing_setup::Put16;
using testing_setup::Put32;
using testing_setup::StandardImage;

constexpr std::uint32_t kPe = 64;  // e_lfanew of the crafted images
constexpr std::uint32_t kOptional = kPe + 24;
constexpr std::uint32_t kCheckSum = kOptional + 64;
constexpr std::uint32_t kSecurityEntry = kOptional + 128;
constexpr std::uint32_t kSizeOfHeaders = 0x200;
constexpr std::uint32_t kImageSize = 0x600;  // two sections, 0x200 bytes each, behind the headers

package::ByteSpan SpanOf(const Bytes& b) {
  return package::ByteSpan{b.data(), static_cast<std::uint32_t>(b.size())};
}

// The crafted PE32 image with its SizeOfHeaders, then further bytes.
Bytes Image(std::uint32_t further_bytes = 0) {
  Bytes b = StandardImage().Build();
  Put32(&b, kOptional + 60, kSizeOfHeaders);
  b.resize(b.size() + further_bytes, 0x5A);
  return b;
}

// A WIN_CERTIFICATE entry: its header with dwLength, then content_bytes
// bytes, then zeros up to padded_bytes.
Bytes Certificate(std::uint32_t length, std::uint32_t content_bytes, std::uint32_t padded_bytes,
                  std::uint16_t revision = 0x0200, std::uint16_t type = 2) {
  Bytes c;
  Append32(&c, length);
  Put16(&c, 4, revision);
  Put16(&c, 6, type);
  c.resize(8 + content_bytes, 0xC3);
  c.resize(padded_bytes, 0);
  return c;
}

// image with table appended and named by the security entry.
Bytes Signed(Bytes image, const Bytes& table) {
  Put32(&image, kSecurityEntry, static_cast<std::uint32_t>(image.size()));
  Put32(&image, kSecurityEntry + 4, static_cast<std::uint32_t>(table.size()));
  image.insert(image.end(), table.begin(), table.end());
  return image;
}

Bytes WithEntry(Bytes b, std::uint32_t offset, std::uint32_t size_bytes) {
  Put32(&b, kSecurityEntry, offset);
  Put32(&b, kSecurityEntry + 4, size_bytes);
  return b;
}

TEST(ReadPeHeaders, PlacesTheFieldsOfPe32AndPe32PlusImages) {
  struct Case {
    const char* description;
    std::uint16_t magic, optional_size;
    std::uint32_t rva_count_offset, rva_count;
    package::PeHeadersStatus status;
    std::uint32_t security_entry;  // 0: none
  } const cases[] = {
      {"PE32", 0x10B, 224, 92, 16, package::PeHeadersStatus::kOk, kOptional + 128},
      {"PE32+", 0x20B, 240, 108, 16, package::PeHeadersStatus::kOk, kOptional + 144},
      {"PE32 with 4 data directories", 0x10B, 224, 92, 4, package::PeHeadersStatus::kOk, 0},
      {"PE32 whose optional header ends inside the security entry", 0x10B, 132, 92, 16,
       package::PeHeadersStatus::kOk, 0},
      {"PE32+ too short for NumberOfRvaAndSizes", 0x20B, 108, 108, 16,
       package::PeHeadersStatus::kUnknownOptionalHeader, 0},
      {"a ROM image", 0x107, 224, 92, 16, package::PeHeadersStatus::kUnknownOptionalHeader, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes b = Image();
    Put16(&b, kOptional, c.magic);
    Put16(&b, kPe + 20, c.optional_size);
    Put32(&b, kOptional + 92, 0);
    Put32(&b, kOptional + c.rva_count_offset, c.rva_count);
    package::PeHeaders headers;
    ASSERT_EQ(package::ReadPeHeaders(SpanOf(b), &headers), c.status);
    if (c.status != package::PeHeadersStatus::kOk) continue;
    EXPECT_EQ(headers.pe32_plus, c.magic == 0x20B);
    EXPECT_EQ(headers.checksum_offset, kCheckSum);
    EXPECT_EQ(headers.security_entry_offset, c.security_entry);
    EXPECT_EQ(headers.section_table_offset, kOptional + c.optional_size);
    EXPECT_EQ(headers.size_of_headers, kSizeOfHeaders);
    EXPECT_EQ(headers.section_count, 2);
  }
}

TEST(ReadSignedImage, NamesEveryBadBoundAndEntryOfTheTable) {
  const Bytes good_table = Certificate(16, 8, 16);
  struct Case {
    const char* description;
    std::function<Bytes()> build;
    SignedImageVerdict verdict;
    std::uint32_t bad_entry_offset;  // for the kCertificate* verdicts
  } const cases[] = {
      {"not signed", [] { return Image(); }, SignedImageVerdict::kNotSigned, 0},
      {"an offset without a size is not signed", [] { return WithEntry(Image(), 0x600, 0); },
       SignedImageVerdict::kNotSigned, 0},
      {"signed", [&] { return Signed(Image(), good_table); }, SignedImageVerdict::kSigned, 0},
      {"an entry padded to 8 bytes", [] { return Signed(Image(), Certificate(13, 5, 16)); },
       SignedImageVerdict::kSigned, 0},
      {"an unpadded last entry", [] { return Signed(Image(), Certificate(13, 5, 13)); },
       SignedImageVerdict::kSigned, 0},
      {"two entries",
       [&] {
         Bytes table = good_table;
         const Bytes second = Certificate(24, 16, 24);
         table.insert(table.end(), second.begin(), second.end());
         return Signed(Image(), table);
       },
       SignedImageVerdict::kSigned, 0},
      {"no PE signature",
       [&] {
         Bytes b = Signed(Image(), good_table);
         Put32(&b, kPe, 0);
         return b;
       },
       SignedImageVerdict::kNoPeHeader, 0},
      {"an unknown optional header magic",
       [] {
         Bytes b = Image();
         Put16(&b, kOptional, 0x107);
         return b;
       },
       SignedImageVerdict::kUnknownOptionalHeader, 0},
      {"an optional header too short for NumberOfRvaAndSizes",
       [] {
         Bytes b = Image();
         Put16(&b, kPe + 20, 92);
         return b;
       },
       SignedImageVerdict::kUnknownOptionalHeader, 0},
      {"NumberOfRvaAndSizes without the security entry",
       [&] {
         Bytes b = Signed(Image(), good_table);
         Put32(&b, kOptional + 92, 4);
         return b;
       },
       SignedImageVerdict::kNotSigned, 0},
      {"a section table past the end",
       [] {
         Bytes b = Image();
         Put16(&b, kPe + 6, 0xFFFF);
         return b;
       },
       SignedImageVerdict::kSectionTableOutside, 0},
      {"SizeOfHeaders before the section table's end",
       [] {
         Bytes b = Image();
         Put32(&b, kOptional + 60, kPe + 248 + 79);
         return b;
       },
       SignedImageVerdict::kHeadersTooShort, 0},
      {"SizeOfHeaders past the end",
       [] {
         Bytes b = Image();
         Put32(&b, kOptional + 60, kImageSize + 1);
         return b;
       },
       SignedImageVerdict::kHeadersOutside, 0},
      {"a section's raw data in the headers",
       [] {
         testing_setup::PeImage pe = StandardImage();
         pe.sections = {{0x1FF, 0x201}, {0x400, 0x200}};
         Bytes b = pe.Build();
         Put32(&b, kOptional + 60, kSizeOfHeaders);
         return b;
       },
       SignedImageVerdict::kSectionInHeaders, 0},
      {"a section's raw data past the end",
       [] {
         Bytes b = Image();
         b.resize(kImageSize - 1);
         return b;
       },
       SignedImageVerdict::kSectionOutside, 0},
      {"at 0xFFFFFFF0, passing 4 GiB", [&] { return WithEntry(Signed(Image(), good_table), 0xFFFFFFF0u, 16); },
       SignedImageVerdict::kTableWrapsAround, 0},
      {"at 0xFFFFFFF0, ending before 4 GiB", [&] { return WithEntry(Signed(Image(), good_table), 0xFFFFFFF0u, 8); },
       SignedImageVerdict::kTablePastEnd, 0},
      {"100 bytes past the end", [&] { return WithEntry(Signed(Image(), good_table), kImageSize + 100, 16); },
       SignedImageVerdict::kTablePastEnd, 0},
      {"in the headers", [&] { return WithEntry(Signed(Image(), good_table), 0x100, 0x510); },
       SignedImageVerdict::kTableInHeaders, 0},
      {"over the last section", [&] { return WithEntry(Signed(Image(), good_table), 0x400, 0x210); },
       SignedImageVerdict::kTableOverlapsSections, 0},
      {"misaligned", [&] { return Signed(Image(4), good_table); }, SignedImageVerdict::kTableMisaligned, 0},
      {"followed by bytes",
       [&] {
         Bytes b = Signed(Image(), good_table);
         b.push_back(0);
         return b;
       },
       SignedImageVerdict::kTableNotLast, 0},
      {"a table too short for an entry's header", [] { return Signed(Image(), Bytes(4, 0)); },
       SignedImageVerdict::kCertificateLengthWrong, kImageSize},
      {"dwLength below 8", [] { return Signed(Image(), Certificate(7, 8, 16)); },
       SignedImageVerdict::kCertificateLengthWrong, kImageSize},
      {"dwLength past the table", [] { return Signed(Image(), Certificate(17, 8, 16)); },
       SignedImageVerdict::kCertificateLengthWrong, kImageSize},
      {"wRevision 0x0100", [] { return Signed(Image(), Certificate(16, 8, 16, 0x0100)); },
       SignedImageVerdict::kCertificateRevisionWrong, kImageSize},
      {"wCertificateType X.509", [] { return Signed(Image(), Certificate(16, 8, 16, 0x0200, 1)); },
       SignedImageVerdict::kCertificateTypeWrong, kImageSize},
      {"a bad second entry",
       [&] {
         Bytes table = good_table;
         const Bytes second = Certificate(0, 8, 16);
         table.insert(table.end(), second.begin(), second.end());
         return Signed(Image(), table);
       },
       SignedImageVerdict::kCertificateLengthWrong, kImageSize + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Bytes file = c.build();
    package::SignedImage image;
    EXPECT_EQ(package::ReadSignedImage(SpanOf(file), &image), c.verdict);
    EXPECT_EQ(image.bad_entry_offset, c.bad_entry_offset);
    if (c.verdict == SignedImageVerdict::kNotSigned) {
      EXPECT_EQ(image.hashed_end, file.size());
    } else if (c.verdict == SignedImageVerdict::kSigned) {
      EXPECT_EQ(image.hashed_end, kImageSize);
    }
  }
}

TEST(NextWinCertificate, WalksTheEntriesByTheirPaddedLengths) {
  Bytes table = Certificate(13, 5, 16);
  const Bytes second = Certificate(20, 12, 20);
  table.insert(table.end(), second.begin(), second.end());
  const Bytes file = Signed(Image(), table);
  package::SignedImage image;
  ASSERT_EQ(package::ReadSignedImage(SpanOf(file), &image), SignedImageVerdict::kSigned);
  std::uint32_t cursor = 0;
  package::WinCertificate c;
  ASSERT_TRUE(package::NextWinCertificate(SpanOf(file), image, &cursor, &c));
  EXPECT_EQ(c.entry_offset, kImageSize);
  EXPECT_EQ(c.content_offset, kImageSize + 8);
  EXPECT_EQ(c.content_size, 5u);
  ASSERT_TRUE(package::NextWinCertificate(SpanOf(file), image, &cursor, &c));
  EXPECT_EQ(c.entry_offset, kImageSize + 16);
  EXPECT_EQ(c.content_size, 12u);
  EXPECT_FALSE(package::NextWinCertificate(SpanOf(file), image, &cursor, &c));
}

TEST(ImageDigestRanges, CoverTheHeadersTheSectionsInFileOrderAndTheTailUpToTheTable) {
  const std::vector<ByteRange> headers = {
      {0, kCheckSum}, {kCheckSum + 4, kSecurityEntry - kCheckSum - 4},
      {kSecurityEntry + 8, kSizeOfHeaders - kSecurityEntry - 8}};
  auto with = [&](std::vector<ByteRange> more) {
    std::vector<ByteRange> all = headers;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  auto sections = [](std::vector<testing_setup::Section> list, std::uint32_t further) {
    testing_setup::PeImage pe = StandardImage();
    pe.sections = std::move(list);
    Bytes b = pe.Build();
    Put32(&b, kOptional + 60, kSizeOfHeaders);
    b.resize(b.size() + further, 0x5A);
    return b;
  };
  struct Case {
    const char* description;
    std::function<Bytes()> build;
    std::vector<ByteRange> ranges;
  } const cases[] = {
      {"not signed: up to the end", [] { return Image(); }, with({{0x200, 0x200}, {0x400, 0x200}})},
      {"not signed, with a package", [] { return Image(0x40); },
       with({{0x200, 0x200}, {0x400, 0x200}, {0x600, 0x40}})},
      {"signed: up to the table", [] { return Signed(Image(0x40), Certificate(16, 8, 16)); },
       with({{0x200, 0x200}, {0x400, 0x200}, {0x600, 0x40}})},
      {"sections in file order, not the table's",
       [&] { return sections({{0x400, 0x200}, {0x200, 0x200}}, 0); },
       with({{0x200, 0x200}, {0x400, 0x200}})},
      {"a section without raw data is left out",
       [&] { return sections({{0x200, 0x200}, {0x0, 0}, {0x400, 0x200}}, 0); },
       with({{0x200, 0x200}, {0x400, 0x200}})},
      {"a gap between sections is not read",
       [&] { return sections({{0x200, 0x100}, {0x400, 0x200}}, 0x10); },
       with({{0x200, 0x100}, {0x400, 0x200}, {0x600, 0x10}})},
      {"no security entry: CheckSum alone is left out",
       [] {
         Bytes b = Image();
         Put32(&b, kOptional + 92, 4);
         return b;
       },
       {{0, kCheckSum}, {kCheckSum + 4, kSizeOfHeaders - kCheckSum - 4}, {0x200, 0x200}, {0x400, 0x200}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Bytes file = c.build();
    package::SignedImage image;
    const SignedImageVerdict verdict = package::ReadSignedImage(SpanOf(file), &image);
    ASSERT_TRUE(verdict == SignedImageVerdict::kSigned || verdict == SignedImageVerdict::kNotSigned);
    const std::vector<ByteRange> ranges = package::DigestRanges(SpanOf(file), image);
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].offset, c.ranges[i].offset) << "range " << i;
      EXPECT_EQ(ranges[i].size_bytes, c.ranges[i].size_bytes) << "range " << i;
    }
  }
}

TEST(SameImageApartFromSignature, AllowsTheFieldsASignerChangesAndNothingElse) {
  const Bytes unsigned_file = Image(0x44);  // an image and a package of 0x44 bytes
  const Bytes table = Certificate(16, 8, 16);
  auto signed_with_padding = [&](Bytes padding) {
    Bytes b = unsigned_file;
    b.insert(b.end(), padding.begin(), padding.end());
    b = Signed(b, table);
    Put32(&b, kCheckSum, 0xC0FFEE);
    return b;
  };
  struct Case {
    const char* description;
    std::function<Bytes()> signed_file;
    std::function<Bytes()> original;
    bool same;
  } const cases[] = {
      {"signed, padded with 4 zeros", [&] { return signed_with_padding(Bytes(4, 0)); },
       [&] { return unsigned_file; }, true},
      {"padding that is not zero", [&] { return signed_with_padding({0, 0, 1, 0}); },
       [&] { return unsigned_file; }, false},
      {"8 bytes of padding", [&] { return signed_with_padding(Bytes(12, 0)); },
       [&] { return unsigned_file; }, false},
      {"a byte of a section changed",
       [&] {
         Bytes b = signed_with_padding(Bytes(4, 0));
         b[0x300] ^= 1;
         return b;
       },
       [&] { return unsigned_file; }, false},
      {"a byte of the package changed",
       [&] {
         Bytes b = signed_with_padding(Bytes(4, 0));
         b[0x640] ^= 1;
         return b;
       },
       [&] { return unsigned_file; }, false},
      {"the signed one lost the original's last bytes",
       [&] {
         Bytes b(unsigned_file.begin(), unsigned_file.end() - 4);
         b = Signed(b, table);
         return b;
       },
       [&] { return unsigned_file; }, false},
      {"not signed", [&] { return unsigned_file; }, [&] { return unsigned_file; }, false},
      {"the original is signed", [&] { return signed_with_padding(Bytes(4, 0)); },
       [&] { return signed_with_padding(Bytes(4, 0)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Bytes signed_file = c.signed_file();
    const Bytes original = c.original();
    EXPECT_EQ(package::SameImageApartFromSignature(SpanOf(signed_file), SpanOf(original)), c.same);
  }
}

}  // namespace
