// The further data's extent, found with the setup file read in pieces as
// the module SDK reads it: from the end of the body to the certificate table
// or the end of the file, with the reads it takes to get there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "package/locate_span.h"
#include "tests/support/setup_file_builder.h"

namespace {

using testing_setup::Bytes;
using testing_setup::kImageEnd;
using testing_setup::PackageBytes;
using testing_setup::StandardImage;

// Position of the security directory entry in StandardImage (e_lfanew 64).
constexpr std::size_t kSecurityEntry = 64 + 24 + 128;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) testing_setup::Append(&all, p);
  return all;
}

const Bytes& Package() {
  static const Bytes package = PackageBytes(5, testing_setup::FiveRecordBody());
  return package;
}

// A signed file: further data, then a certificate table of table_bytes that
// the security directory names at table_offset (the end of the data unless
// given).
Bytes Signed(const Bytes& further, std::uint32_t table_bytes, std::uint32_t table_offset = 0) {
  Bytes b = Concat({StandardImage().Build(), Package(), further, Bytes(table_bytes, 0xCC)});
  if (table_offset == 0) table_offset = static_cast<std::uint32_t>(b.size() - table_bytes);
  testing_setup::Put32(&b, kSecurityEntry, table_offset);
  testing_setup::Put32(&b, kSecurityEntry + 4, table_bytes);
  return b;
}

struct Reads {
  const Bytes* file = nullptr;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;  // offset, length
  std::uint32_t fail_at_call = 0xFFFFFFFFu;                    // this call fails
};

bool Read(void* context, std::uint32_t offset, std::uint8_t* out, std::uint32_t length) {
  Reads& reads = *static_cast<Reads*>(context);
  const auto call = static_cast<std::uint32_t>(reads.seen.size());
  reads.seen.emplace_back(offset, length);
  if (call == reads.fail_at_call) return false;
  const Bytes& file = *reads.file;
  if (offset > file.size() || file.size() - offset < length) return false;
  std::copy(file.begin() + offset, file.begin() + offset + length, out);
  return true;
}

struct Case {
  const char* description;
  std::function<Bytes()> build;
  package::FurtherDataStatus status;
  std::uint64_t further_bytes;  // when kOk
  std::uint32_t head_bytes = 0xFFFFFFFFu;  // the head given: at most this many
  std::uint32_t fail_at_call = 0xFFFFFFFFu;
  std::uint32_t package_at = kImageEnd;
};

TEST(LocateFurtherData, ExtentFromTheBodysEndToTheCertificateTableOrTheEnd) {
  using S = package::FurtherDataStatus;
  const Case cases[] = {
      {"no further data", [] { return Concat({StandardImage().Build(), Package()}); }, S::kOk, 0},
      {"further data to the end of the file",
       [] { return Concat({StandardImage().Build(), Package(), Bytes(1000, 0xEE)}); }, S::kOk, 1000},
      {"package found through TimeDateStamp after a gap",
       [] {
         return Concat({StandardImage(kImageEnd + 16).Build(), Bytes(16, 0), Package(),
                        Bytes(7, 0xEE)});
       },
       S::kOk, 7, 0xFFFFFFFFu, 0xFFFFFFFFu, kImageEnd + 16},
      {"signed: further data up to the certificate table", [] { return Signed(Bytes(300, 0xEE), 64); },
       S::kOk, 300},
      {"signed without further data", [] { return Signed(Bytes{}, 64); }, S::kOk, 0},
      {"certificate table named inside the body: the data runs to the end",
       [] { return Signed(Bytes(10, 0xEE), 64, kImageEnd + 20); }, S::kOk, 10 + 64},
      {"certificate table named past the end of the file: the data runs to the end",
       [] { return Signed(Bytes(10, 0xEE), 64, 0x7FFFFFF0u); }, S::kOk, 10 + 64},
      {"EntryCount 0",
       [] { return Concat({StandardImage().Build(), PackageBytes(0, testing_setup::FiveRecordBody())}); },
       S::kNoPackage, 0},
      {"no magic", [] { return Concat({StandardImage().Build(), Bytes(64, 0)}); }, S::kNoPackage, 0},
      {"nothing behind the image", [] { return StandardImage().Build(); }, S::kNoPackage, 0},
      {"the body cut by the end of the file",
       [] {
         Bytes b = Concat({StandardImage().Build(), Package()});
         b.pop_back();
         return b;
       },
       S::kCutOff, 0},
      {"BodyLength 0xFFFFFFFF",
       [] {
         Bytes b = Concat({StandardImage().Build(), Package(), Bytes(100, 0)});
         testing_setup::Put32(&b, kImageEnd + 8, 0xFFFFFFFFu);
         return b;
       },
       S::kCutOff, 0},
      {"the PackageHeader cut by the end of the file",
       [] { return Concat({StandardImage().Build(), Bytes{'z', 'z', 'd', '.', 1, 0, 0, 0}}); },
       S::kCutOff, 0},
      {"a head that ends before the last section header",
       [] { return Concat({StandardImage().Build(), Package()}); }, S::kNoPackage, 0, 64 + 248},
      {"the read of the PackageHeader fails",
       [] { return Concat({StandardImage().Build(), Package()}); }, S::kReadFailed, 0, 0xFFFFFFFFu,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Bytes file = c.build();
    Bytes head(file.begin(), file.begin() + std::min<std::size_t>(file.size(), c.head_bytes));
    head.shrink_to_fit();
    Reads reads;
    reads.file = &file;
    reads.fail_at_call = c.fail_at_call;
    package::FileInPieces pieces;
    pieces.head = package::ByteSpan{head.data(), static_cast<std::uint32_t>(head.size())};
    pieces.file_size_bytes = static_cast<std::uint32_t>(file.size());
    pieces.read = &Read;
    pieces.context = &reads;
    package::FurtherData extent{12345, 678};
    const package::FurtherDataStatus status = package::LocateFurtherData(pieces, &extent);
    ASSERT_EQ(status, c.status);
    if (status == S::kOk) {
      EXPECT_EQ(extent.offset, c.package_at + Package().size());
      EXPECT_EQ(extent.size_bytes, c.further_bytes);
      EXPECT_LE(extent.offset + extent.size_bytes, file.size());
    } else {
      EXPECT_EQ(extent.offset, 12345u) << "written on failure";
    }
    // Only the magic and the PackageHeader are read, never the body.
    for (const auto& read : reads.seen) {
      EXPECT_LE(read.second, package::kPackageHeaderSize);
    }
    EXPECT_LE(reads.seen.size(), 3u);
  }
}

}  // namespace
