#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "package/pe_layout.h"
#include "tests/support/setup_file_builder.h"

namespace {

using package::ImageEndStatus;
using package::LauncherImageVerdict;
using testing_setup::Bytes;
using testing_setup::kImageEnd;
using testing_setup::PeImage;
using testing_setup::Put16;
using testing_setup::Put32;
using testing_setup::StandardImage;

constexpr std::uint32_t kPe = 64;  // e_lfanew of the crafted images
constexpr std::uint32_t kSecurityEntry = kPe + 24 + 128;

package::ByteSpan SpanOf(const Bytes& b) {
  return package::ByteSpan{b.data(), static_cast<std::uint32_t>(b.size())};
}

Bytes Patched(std::size_t at, std::uint32_t value, int width) {
  Bytes b = StandardImage().Build();
  if (width == 2) {
    Put16(&b, at, static_cast<std::uint16_t>(value));
  } else {
    Put32(&b, at, value);
  }
  return b;
}

Bytes WithSections(std::vector<testing_setup::Section> sections) {
  PeImage image = StandardImage();
  image.sections = std::move(sections);
  return image.Build();
}

// What a writer demands of a launcher, beside what the launcher itself
// reads of the same image: the launcher's rules stay looser (no signature,
// no SizeOfOptionalHeader, a 32-bit sum) whatever the writer refuses.
TEST(CheckLauncherImage, GivesTheFirstVerdictThatAppliesBesideWhatTheLauncherReads) {
  struct Case {
    const char* description;
    std::function<Bytes()> build;
    LauncherImageVerdict verdict;
    std::uint32_t image_end;       // the writer's, on kOk
    ImageEndStatus launcher_reads;
    std::uint64_t launcher_end;    // on kOk
  } const cases[] = {
      {"standard image", [] { return StandardImage().Build(); }, LauncherImageVerdict::kOk,
       kImageEnd, ImageEndStatus::kOk, kImageEnd},
      {"last section without raw data",
       [] { return WithSections({{0x200, 0x200}, {0x400, 0x200}, {kImageEnd, 0}}); },
       LauncherImageVerdict::kOk, kImageEnd, ImageEndStatus::kOk, kImageEnd},
      {"a security entry with an offset but no size", [] { return Patched(kSecurityEntry, 0x600, 4); },
       LauncherImageVerdict::kOk, kImageEnd, ImageEndStatus::kOk, kImageEnd},
      {"63 bytes", [] { return Bytes(63, 0); }, LauncherImageVerdict::kNoMzHeader, 0,
       ImageEndStatus::kHeadersOutside, 0},
      {"no MZ", [] { return Patched(0, 0, 2); }, LauncherImageVerdict::kNoMzHeader, 0,
       ImageEndStatus::kOk, kImageEnd},
      {"e_lfanew leaves no room for the section table",
       [] {
         Bytes b = StandardImage().Build();
         Put32(&b, 60, static_cast<std::uint32_t>(b.size()) - 247);
         return b;
       },
       LauncherImageVerdict::kNoPeHeader, 0, ImageEndStatus::kSectionTableOutside, 0},
      {"no PE signature", [] { return Patched(kPe, 0, 4); }, LauncherImageVerdict::kNoPeHeader, 0,
       ImageEndStatus::kOk, kImageEnd},
      {"optional header of 240 bytes", [] { return Patched(kPe + 20, 240, 2); },
       LauncherImageVerdict::kNotPe32, 0, ImageEndStatus::kOk, kImageEnd},
      {"PE32+ magic", [] { return Patched(kPe + 24, 0x20B, 2); }, LauncherImageVerdict::kNotPe32, 0,
       ImageEndStatus::kOk, kImageEnd},
      {"a certificate table", [] { return Patched(kSecurityEntry + 4, 8, 4); },
       LauncherImageVerdict::kCertificateTable, 0, ImageEndStatus::kOk, kImageEnd},
      {"no sections",
       [] {
         PeImage image = StandardImage();
         image.override_section_count = true;
         return image.Build();
       },
       LauncherImageVerdict::kNoSections, 0, ImageEndStatus::kNoSections, 0},
      {"65535 sections",
       [] {
         PeImage image = StandardImage();
         image.override_section_count = true;
         image.section_count = 0xFFFF;
         return image.Build();
       },
       LauncherImageVerdict::kSectionTableOutside, 0, ImageEndStatus::kSectionTableOutside, 0},
      {"raw data behind the last section's",
       [] { return WithSections({{0x400, 0x200}, {0x200, 0x200}}); },
       LauncherImageVerdict::kDataBehindLastSection, 0, ImageEndStatus::kOk, 0x400},
      {"file one byte shorter than the image end",
       [] {
         Bytes b = StandardImage().Build();
         b.resize(kImageEnd - 1);
         return b;
       },
       LauncherImageVerdict::kShorterThanImageEnd, 0, ImageEndStatus::kOk, kImageEnd},
      {"a sum past 4 GiB: the launcher's 32-bit sum is no image end to a writer",
       [] { return WithSections({{0x200, 0x200}, {0xFFFFFF00u, 0x500}}); },
       LauncherImageVerdict::kShorterThanImageEnd, 0, ImageEndStatus::kOk, 0x400},
      {"image end inside the section table", [] { return WithSections({{0x100, 0x10}}); },
       LauncherImageVerdict::kImageEndInsideHeaders, 0, ImageEndStatus::kOk, 0x110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Bytes file = c.build();
    package::LauncherImage image;
    image.image_end_offset = 0xDEAD;
    EXPECT_EQ(package::CheckLauncherImage(SpanOf(file), &image), c.verdict);
    if (c.verdict == LauncherImageVerdict::kOk) {
      EXPECT_EQ(image.image_end_offset, c.image_end);
      EXPECT_EQ(image.time_date_stamp_offset, kPe + 8);
    } else {
      EXPECT_EQ(image.image_end_offset, 0xDEADu) << "written on a refusal";
    }
    std::uint64_t launcher_end = 0;
    std::uint32_t stamp = 0;
    EXPECT_EQ(package::ReadImageEnd(SpanOf(file), &launcher_end, &stamp), c.launcher_reads);
    EXPECT_EQ(launcher_end, c.launcher_end);
  }
}

// The security entry as two readers find it: ReadCertificateTable, what a
// writer checks of a launcher, in a PE32 image with a 224-byte optional
// header only; ReadSigningFields, where signing writes, in either kind of
// image whose optional header holds the entry (CheckSum 64 bytes into the
// optional header, the entry 128 bytes in for PE32, 144 for PE32+).
TEST(SecurityEntry, IsReadFromPe32AloneForPackingAndFromEitherKindForSigning) {
  constexpr std::uint32_t kOptional = kPe + 24;
  struct Table {
    bool read;
    std::uint32_t entry_offset, offset, size_bytes;
  };
  constexpr Table kNotRead = {false, 0, 0, 0};
  struct Case {
    const char* description;
    std::function<Bytes()> build;
    Table certificate;  // ReadCertificateTable
    Table signing;      // ReadSigningFields
  } const cases[] = {
      {"PE32, unsigned", [] { return StandardImage().Build(); }, {true, kSecurityEntry, 0, 0},
       {true, kSecurityEntry, 0, 0}},
      {"PE32, signed",
       [] {
         Bytes b = Patched(kSecurityEntry, 0x600, 4);
         Put32(&b, kSecurityEntry + 4, 0x48);
         return b;
       },
       {true, kSecurityEntry, 0x600, 0x48}, {true, kSecurityEntry, 0x600, 0x48}},
      {"PE32 with an optional header of 240 bytes", [] { return Patched(kPe + 20, 240, 2); },
       kNotRead, {true, kSecurityEntry, 0, 0}},
      {"PE32+ magic in a 224-byte optional header", [] { return Patched(kOptional, 0x20B, 2); },
       kNotRead, {true, kOptional + 144, 0, 0}},
      {"PE32+, signed",
       [] {
         Bytes b = Patched(kOptional, 0x20B, 2);
         Put16(&b, kPe + 20, 240);
         Put32(&b, kOptional + 144, 0x600);
         Put32(&b, kOptional + 148, 0x30);
         return b;
       },
       kNotRead, {true, kOptional + 144, 0x600, 0x30}},
      {"PE32+ whose optional header ends before the security entry",
       [] {
         Bytes b = Patched(kOptional, 0x20B, 2);
         Put16(&b, kPe + 20, 144 + 7);
         return b;
       },
       kNotRead, kNotRead},
      {"a ROM image's magic", [] { return Patched(kOptional, 0x107, 2); }, kNotRead, kNotRead},
      {"no PE signature", [] { return Patched(kPe, 0, 4); }, kNotRead, kNotRead},
      {"entry cut by the end of the file",
       [] {
         Bytes b = StandardImage().Build();
         b.resize(kSecurityEntry + 7);
         return b;
       },
       kNotRead, kNotRead},
      {"e_lfanew near 4 GiB", [] { return Patched(60, 0xFFFFFFF0u, 4); }, kNotRead, kNotRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Bytes file = c.build();
    package::CertificateTable table;
    table.offset = 1;
    ASSERT_EQ(package::ReadCertificateTable(SpanOf(file), &table), c.certificate.read);
    if (c.certificate.read) {
      EXPECT_EQ(table.entry_offset, c.certificate.entry_offset);
      EXPECT_EQ(table.offset, c.certificate.offset);
      EXPECT_EQ(table.size_bytes, c.certificate.size_bytes);
      EXPECT_EQ(table.present(), c.certificate.size_bytes != 0);
    } else {
      EXPECT_EQ(table.offset, 1u) << "written when nothing was read";
    }

    package::SigningFields fields;
    fields.check_sum_offset = 1;
    ASSERT_EQ(package::ReadSigningFields(SpanOf(file), &fields), c.signing.read);
    if (c.signing.read) {
      EXPECT_EQ(fields.check_sum_offset, kOptional + 64);
      EXPECT_EQ(fields.table.entry_offset, c.signing.entry_offset);
      EXPECT_EQ(fields.table.offset, c.signing.offset);
      EXPECT_EQ(fields.table.size_bytes, c.signing.size_bytes);
    } else {
      EXPECT_EQ(fields.check_sum_offset, 1u) << "written when nothing was read";
    }
  }
}

}  // namespace
