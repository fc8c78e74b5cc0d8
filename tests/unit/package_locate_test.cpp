#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "package/locate.h"
#include "package/locate_span.h"
#include "package/setup_file.h"
#include "platform/file.h"
#include "platform/mapped_file.h"
#include "tests/support/setup_file_builder.h"
#include "tests/support/temp_file.h"

namespace {

using testing_setup::Bytes;
using testing_setup::kImageEnd;
using testing_setup::PackageBytes;
using testing_setup::PeImage;
using testing_setup::StandardImage;
using testing_setup::TempFile;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) testing_setup::Append(&all, p);
  return all;
}

Bytes Zeros(std::size_t n) { return Bytes(n, 0); }

const Bytes& Body5() {
  static const Bytes body = testing_setup::FiveRecordBody();
  return body;
}

// A package of the five-record body.
Bytes P5() { return PackageBytes(5, Body5()); }

// Whether any descriptor of this process, or any mapping, refers to path.
bool DescriptorOpenOn(const std::string& path) {
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (path == target) return true;
  }
  return false;
}

bool MappingOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

struct LocateCase {
  const char* description;
  std::function<Bytes()> build;
  std::optional<std::uint32_t> package_offset;  // where the magic is found, if at all
  std::optional<std::uint32_t> body_length;     // what verification yields, if anything
};

std::vector<LocateCase> LocateCases() {
  const auto body5 = static_cast<std::uint32_t>(Body5().size());
  const auto p5 = static_cast<std::uint32_t>(P5().size());
  std::vector<LocateCase> cases = {
      {"package at the image end, TimeDateStamp naming it",
       [] { return Concat({StandardImage().Build(), P5()}); }, kImageEnd, body5},
      {"package at the image end, TimeDateStamp 0",
       [] { return Concat({StandardImage(0).Build(), P5()}); }, kImageEnd, body5},
      {"package at the image end, TimeDateStamp far past the end of the file",
       [] { return Concat({StandardImage(0xFFFFFFF0u).Build(), P5()}); }, kImageEnd, body5},
      {"package at the image end wins over another one that TimeDateStamp names",
       [p5] {
         return Concat({StandardImage(kImageEnd + p5 + 8).Build(), P5(), Zeros(8),
                        PackageBytes(1, Bytes(7, 'x'))});
       },
       kImageEnd, body5},
      {"package after a gap, found through TimeDateStamp",
       [] { return Concat({StandardImage(kImageEnd + 32).Build(), Zeros(32), P5()}); },
       kImageEnd + 32, body5},
      {"package after a gap, TimeDateStamp 0",
       [] { return Concat({StandardImage(0).Build(), Zeros(32), P5()}); }, std::nullopt,
       std::nullopt},
      {"package after a gap, TimeDateStamp one byte short of it",
       [] { return Concat({StandardImage(kImageEnd + 31).Build(), Zeros(32), P5()}); },
       std::nullopt, std::nullopt},
      {"file ends at the image end although TimeDateStamp names a magic inside the image",
       [] {
         Bytes b = StandardImage(0x300).Build();
         const Bytes p = P5();
         std::copy(p.begin(), p.end(), b.begin() + 0x300);
         return b;
       },
       std::nullopt, std::nullopt},
      {"image end beyond the file: TimeDateStamp is not tried",
       [] {
         PeImage image = StandardImage(0x650);
         image.sections[1].size_of_raw_data = 0x400;  // image end 0x800
         Bytes b = image.Build();
         b.resize(0x700);
         const Bytes p = P5();
         std::copy(p.begin(), p.begin() + 0x700 - 0x650, b.begin() + 0x650);
         return b;
       },
       std::nullopt, std::nullopt},
      {"last section without raw data: its pointer is the image end",
       [] {
         PeImage image = StandardImage(0);
         image.sections.push_back({kImageEnd, 0});
         return Concat({image.Build(), P5()});
       },
       kImageEnd, body5},
      {"EntryCount 0", [] { return Concat({StandardImage().Build(), PackageBytes(0, Body5())}); },
       kImageEnd, std::nullopt},
      {"EntryCount -1", [] { return Concat({StandardImage().Build(), PackageBytes(-1, Body5())}); },
       kImageEnd, std::nullopt},
      {"EntryCount INT32_MIN",
       [] { return Concat({StandardImage().Build(), PackageBytes(INT32_MIN, Body5())}); },
       kImageEnd, std::nullopt},
      {"EntryCount 1 over five records",
       [] { return Concat({StandardImage().Build(), PackageBytes(1, Body5())}); }, kImageEnd,
       body5},
      {"BodyCrc32 changed",
       [] {
         Bytes b = Concat({StandardImage().Build(), P5()});
         b[kImageEnd + 12] ^= 1;
         return b;
       },
       kImageEnd, std::nullopt},
      {"further data and a certificate table after the body",
       [] {
         Bytes b = Concat({StandardImage().Build(), P5(), Bytes(100, 0xEE), Bytes(64, 0xCC)});
         testing_setup::Put32(&b, 64 + 24 + 128, static_cast<std::uint32_t>(b.size() - 64));
         testing_setup::Put32(&b, 64 + 24 + 132, 64);
         return b;
       },
       kImageEnd, body5},
      {"BodyLength 0 with BodyCrc32 0",
       [] { return Concat({StandardImage().Build(), PackageBytes(1, Bytes{})}); }, kImageEnd, 0},
      {"BodyLength one byte past the end of the file",
       [] {
         Bytes b = Concat({StandardImage().Build(), P5()});
         testing_setup::Put32(&b, kImageEnd + 8, static_cast<std::uint32_t>(Body5().size() + 1));
         return b;
       },
       kImageEnd, std::nullopt},
      {"BodyLength 0xFFFFFFFF",
       [] {
         Bytes b = Concat({StandardImage().Build(), P5()});
         testing_setup::Put32(&b, kImageEnd + 8, 0xFFFFFFFFu);
         return b;
       },
       kImageEnd, std::nullopt},
      {"PackageHeader cut short",
       [] { return Concat({StandardImage().Build(), Bytes{'z', 'z', 'd', '.', 1, 0, 0, 0, 0, 0}}); },
       kImageEnd, std::nullopt},
      {"TimeDateStamp at a magic in the last four bytes of the file",
       [] {
         return Concat({StandardImage(kImageEnd + 4).Build(), Zeros(4), Bytes{'z', 'z', 'd', '.'}});
       },
       kImageEnd + 4, std::nullopt},
      {"TimeDateStamp at the last three bytes of the file",
       [] { return Concat({StandardImage(kImageEnd + 4).Build(), Zeros(4), Bytes{'z', 'z', 'd'}}); },
       std::nullopt, std::nullopt},
      {"TimeDateStamp at the end of the file",
       [] { return Concat({StandardImage(kImageEnd + 4).Build(), Zeros(4)}); }, std::nullopt,
       std::nullopt},
      {"NumberOfSections 0",
       [] {
         PeImage image = StandardImage();
         image.override_section_count = true;
         image.section_count = 0;
         return Concat({image.Build(), P5()});
       },
       std::nullopt, std::nullopt},
      {"NumberOfSections 0xFFFF: last section header far outside the file",
       [] {
         PeImage image = StandardImage();
         image.override_section_count = true;
         image.section_count = 0xFFFF;
         return Concat({image.Build(), P5()});
       },
       std::nullopt, std::nullopt},
      {"last section header cut by the end of the file",
       [] {
         // Image end 0x300 with the package there; the PE headers come after
         // it and the file ends four bytes into the only section header.
         PeImage image;
         image.lfanew = 0x440;
         image.sections = {{0x200, 0x100}};
         Bytes b = image.Build();
         const Bytes p = P5();
         std::copy(p.begin(), p.end(), b.begin() + 0x300);
         b.resize(0x440 + 248 + 36);
         return b;
       },
       std::nullopt, std::nullopt},
      {"image end wrapping around 2^32: the 32-bit sum is where the package is",
       [] {
         PeImage image = StandardImage(0);
         image.sections = {{0x200, 0x200}, {0xFFFFFF00u, 0x500}};  // 32-bit sum 0x400
         return Concat({image.Build(), P5()});
       },
       0x400u, body5},
      {"image end wrapping around 2^32 inside the file: TimeDateStamp is tried",
       [] {
         PeImage image = StandardImage(0x400);
         image.sections = {{0x200, 0x200}, {0xFFFFFF00u, 0x200}};  // 32-bit sum 0x100
         return Concat({image.Build(), P5()});
       },
       0x400u, body5},
      {"file shorter than the DOS header", [] { return Bytes(63, 0); }, std::nullopt,
       std::nullopt},
  };

  // e_lfanew pointing outside the file or so close to its end that the
  // headers it leads to are cut.
  struct {
    std::uint32_t lfanew;
    const char* description;
  } const lfanews[] = {
      {0xFFFFFFFCu, "e_lfanew 0xFFFFFFFC"},
      {0x80000000u, "e_lfanew 0x80000000"},
      {0x10000u, "e_lfanew beyond the end of the file"},
      {0x700u, "e_lfanew leading to a section table beyond the end of the file"},
      {0x610u, "e_lfanew leading to a last section header cut by the end of the file"},
  };
  for (const auto& entry : lfanews) {
    const std::uint32_t lfanew = entry.lfanew;
    cases.push_back({entry.description, [lfanew] {
                       Bytes b = Concat({StandardImage().Build(), P5()});
                       testing_setup::Put32(&b, 60, lfanew);
                       return b;
                     },
                     std::nullopt, std::nullopt});
  }
  // One changed byte at the start, in the middle and at the end of the body.
  for (std::uint32_t at : {0u, body5 / 2, body5 - 1}) {
    cases.push_back({"one changed body byte", [at] {
                       Bytes b = Concat({StandardImage().Build(), P5()});
                       b[kImageEnd + 16 + at] ^= 0x40;
                       return b;
                     },
                     kImageEnd, std::nullopt});
  }
  // Four bytes that differ from "zzd." in any one byte, upper case included,
  // at both candidate offsets.
  for (std::uint32_t pos = 0; pos < 4; ++pos) {
    for (std::uint8_t change : {std::uint8_t{0x20}, std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      cases.push_back({"one byte of the magic differs", [pos, change] {
                         Bytes b = Concat({StandardImage().Build(), P5()});
                         b[kImageEnd + pos] ^= change;
                         return b;
                       },
                       std::nullopt, std::nullopt});
    }
  }
  cases.push_back({"magic in upper case", [] {
                     Bytes b = Concat({StandardImage().Build(), P5()});
                     b[kImageEnd] = 'Z';
                     b[kImageEnd + 1] = 'Z';
                     b[kImageEnd + 2] = 'D';
                     return b;
                   },
                   std::nullopt, std::nullopt});
  return cases;
}

// Runs location and verification over an exactly sized heap copy, so that a
// read past the end is caught by the sanitizers, which a page-granular
// mapping would hide.
// A view of another file, standing in the out parameter before a location:
// the location must release it whatever it finds.
platform::ScopedView ViewOfAnotherFile(const TempFile& other) {
  platform::ScopedFile file = platform::OpenFileForRead(other.wide_path().c_str(), nullptr);
  if (!file.IsValid()) return platform::ScopedView();
  const platform::ScopedMapping mapping =
      platform::CreateFileMapping(file.Get(), platform::MapAccess::kReadOnly, nullptr);
  if (!mapping.IsValid()) return platform::ScopedView();
  return platform::MapView(mapping.Get(), 3, platform::MapAccess::kReadOnly, nullptr);
}

void ExpectSpanResult(const Bytes& file, std::optional<std::uint32_t> package_offset,
                      std::optional<std::uint32_t> body_length) {
  Bytes exact(file);
  exact.shrink_to_fit();
  std::uint8_t* data = exact.empty() ? nullptr : exact.data();
  const package::ByteSpan span{data, static_cast<std::uint32_t>(exact.size())};
  std::uint32_t offset = 0xDEADBEEF;
  const bool found = package::FindPackageOffset(span, &offset);
  ASSERT_EQ(found, package_offset.has_value());
  if (!found) {
    EXPECT_EQ(offset, 0xDEADBEEF) << "offset written on failure";
    return;
  }
  EXPECT_EQ(offset, *package_offset);
  std::uint32_t length = 0xDEADBEEF;
  const std::uint8_t* body = package::VerifyPackage(
      data + offset + package::kMagicSize, platform::MappedView{data, span.size_bytes}, &length);
  EXPECT_EQ(body != nullptr, body_length.has_value());
  EXPECT_EQ(length, body_length.value_or(0));
  if (body != nullptr) {
    EXPECT_EQ(body, data + offset + package::kMagicSize + package::kPackageHeaderSize);
  }
}

// The same through a real file and its mapping, checking that nothing of
// the file stays open, and that only a successful location leaves a view.
void ExpectFileResult(const Bytes& file, std::optional<std::uint32_t> package_offset,
                      std::optional<std::uint32_t> body_length) {
  TempFile temp("kz-locate");
  ASSERT_TRUE(temp.Write(file));
  TempFile other("kz-locate-other");
  ASSERT_TRUE(other.Write(Bytes{1, 2, 3}));
  platform::ScopedView view = ViewOfAnotherFile(other);
  ASSERT_TRUE(view.IsValid());
  const std::uint8_t* header = package::LocatePackageInFile(temp.wide_path().c_str(), &view);
  EXPECT_FALSE(DescriptorOpenOn(temp.path())) << "a handle outlived the location";
  EXPECT_FALSE(MappingOf(other.path())) << "the view handed in was kept";
  ASSERT_EQ(header != nullptr, package_offset.has_value());
  if (header == nullptr) {
    EXPECT_FALSE(view.IsValid());
    EXPECT_FALSE(MappingOf(temp.path())) << "the view was left mapped";
    return;
  }
  EXPECT_EQ(view.Get().size_bytes, file.size());
  EXPECT_EQ(header, view.Get().base + *package_offset + package::kMagicSize);
  std::uint32_t length = 0xDEADBEEF;
  const std::uint8_t* body = package::VerifyPackage(header, view.Get(), &length);
  EXPECT_EQ(body != nullptr, body_length.has_value());
  EXPECT_EQ(length, body_length.value_or(0));
  view.Reset();
  EXPECT_FALSE(MappingOf(temp.path()));
}

// The same location with the file read in pieces: the PE fields from a
// head that holds the whole file, the magic through the reader from an
// exactly sized copy of its own.
bool ReadFromBytes(void* context, std::uint32_t offset, std::uint8_t* out, std::uint32_t length) {
  const Bytes& bytes = *static_cast<const Bytes*>(context);
  if (offset > bytes.size() || bytes.size() - offset < length) return false;
  std::copy(bytes.begin() + offset, bytes.begin() + offset + length, out);
  return true;
}

void ExpectPiecesResult(const Bytes& file, std::optional<std::uint32_t> package_offset) {
  Bytes head(file);
  head.shrink_to_fit();
  Bytes rest(file);
  package::FileInPieces pieces;
  pieces.head = package::ByteSpan{head.empty() ? nullptr : head.data(),
                                  static_cast<std::uint32_t>(head.size())};
  pieces.file_size_bytes = static_cast<std::uint32_t>(file.size());
  pieces.read = &ReadFromBytes;
  pieces.context = &rest;
  std::uint32_t offset = 0xDEADBEEF;
  ASSERT_EQ(package::FindPackageOffset(pieces, &offset), package_offset.has_value());
  EXPECT_EQ(offset, package_offset.value_or(0xDEADBEEF));
}

TEST(LocatePackage, CraftedSetupFiles) {
  const std::vector<LocateCase> cases = LocateCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].description);
    const Bytes file = cases[i].build();
    ExpectSpanResult(file, cases[i].package_offset, cases[i].body_length);
    ExpectPiecesResult(file, cases[i].package_offset);
    ExpectFileResult(file, cases[i].package_offset, cases[i].body_length);
  }
}

// The PE fields behind both rules, and why they cannot be had. The host tool
// names these reasons; location itself only fails on them.
TEST(ReadImageEnd, ReportsTheImageEndOrWhatStopsIt) {
  using package::ImageEndStatus;
  struct Case {
    const char* description;
    std::function<Bytes()> build;
    ImageEndStatus status;
    std::uint64_t image_end;
    std::uint32_t stamp;
  } cases[] = {
      {"standard image", [] { return StandardImage(0x1234).Build(); }, ImageEndStatus::kOk, kImageEnd,
       0x1234},
      {"a sum past 4 GiB wraps to the 32-bit sum",
       [] {
         PeImage image = StandardImage(7);
         image.sections = {{0x200, 0x200}, {0xFFFFFF00u, 0x500}};
         return image.Build();
       },
       ImageEndStatus::kOk, 0x400u, 7},
      {"file shorter than e_lfanew's field", [] { return Bytes(63, 0); }, ImageEndStatus::kHeadersOutside,
       0, 0},
      {"e_lfanew past the end",
       [] {
         Bytes b = StandardImage().Build();
         testing_setup::Put32(&b, 60, 0xFFFFFFF0u);
         return b;
       },
       ImageEndStatus::kHeadersOutside, 0, 0},
      {"NumberOfSections 0",
       [] {
         PeImage image = StandardImage();
         image.override_section_count = true;
         image.section_count = 0;
         return image.Build();
       },
       ImageEndStatus::kNoSections, 0, 0},
      {"last section header cut by the end of the file",
       [] {
         Bytes b = StandardImage().Build();
         b.resize(64 + 248 + 40 + 39);
         return b;
       },
       ImageEndStatus::kSectionTableOutside, 0, 0},
  };
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].description);
    const Bytes file = cases[i].build();
    std::uint64_t image_end = 0;
    std::uint32_t stamp = 0;
    EXPECT_EQ(package::ReadImageEnd(package::ByteSpan{file.data(), static_cast<std::uint32_t>(file.size())},
                                    &image_end, &stamp),
              cases[i].status);
    EXPECT_EQ(image_end, cases[i].image_end);
    EXPECT_EQ(stamp, cases[i].stamp);
  }
}

TEST(LocatePackage, MissingAndEmptyFilesGiveNoPackage) {
  TempFile temp("kz-locate-empty");
  ASSERT_TRUE(temp.Write(Bytes{}));
  const std::u16string missing = temp.wide_path() + u".missing";
  TempFile other("kz-locate-other");
  ASSERT_TRUE(other.Write(Bytes{1, 2, 3}));
  for (const std::u16string& path : {temp.wide_path(), missing}) {
    platform::ScopedView view = ViewOfAnotherFile(other);
    ASSERT_TRUE(view.IsValid());
    EXPECT_EQ(package::LocatePackageInFile(path.c_str(), &view), nullptr);
    EXPECT_FALSE(view.IsValid());
    EXPECT_EQ(view.Get().size_bytes, 0u);
    EXPECT_FALSE(MappingOf(other.path())) << "the view handed in was kept";
  }
  EXPECT_FALSE(DescriptorOpenOn(temp.path()));
}

// A setup file whose length (made sparse) is at or above 2 GiB holds no
// package, although one stands at its image end offset.
TEST(LocatePackage, FilesOfTwoGiBOrMoreHoldNoPackage) {
  const Bytes setup = Concat({StandardImage().Build(), P5()});
  struct {
    std::uint64_t size_bytes;
    bool found;
  } const cases[] = {
      {0x7FFFFFFFull, true},
      {0x80000000ull, false},
      {0x100000000ull + setup.size(), false},  // the low 32 bits alone would fit the setup
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size_bytes);
    TempFile temp("kz-locate-large");
    ASSERT_TRUE(temp.Write(setup));
    ASSERT_EQ(::truncate(temp.path().c_str(), static_cast<off_t>(c.size_bytes)), 0);
    platform::ScopedView view;
    const std::uint8_t* header = package::LocatePackageInFile(temp.wide_path().c_str(), &view);
    EXPECT_EQ(header != nullptr, c.found);
    EXPECT_EQ(view.IsValid(), c.found);
    if (header != nullptr) {
      std::uint32_t length = 0;
      EXPECT_NE(package::VerifyPackage(header, view.Get(), &length), nullptr);
      EXPECT_EQ(length, Body5().size());
    }
  }
}

TEST(LocatePackage, ViewStaysReadableAfterBothHandlesAreClosed) {
  const Bytes setup = Concat({StandardImage().Build(), P5(), Bytes(5000, 0x5A)});
  TempFile temp("kz-locate-view");
  ASSERT_TRUE(temp.Write(setup));
  platform::ScopedView view;
  const std::uint8_t* header = package::LocatePackageInFile(temp.wide_path().c_str(), &view);
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(DescriptorOpenOn(temp.path()));
  // Even with the file's name gone, the view holds the whole file.
  ASSERT_EQ(std::remove(temp.path().c_str()), 0);
  ASSERT_EQ(view.Get().size_bytes, setup.size());
  EXPECT_TRUE(std::equal(setup.begin(), setup.end(), view.Get().base));
  std::uint32_t length = 0;
  const std::uint8_t* body = package::VerifyPackage(header, view.Get(), &length);
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(std::equal(Body5().begin(), Body5().end(), body));
}

TEST(VerifyPackage, HeaderOutsideTheViewYieldsNoBody) {
  Bytes setup = Concat({StandardImage().Build(), P5()});
  setup.shrink_to_fit();
  const platform::MappedView view{setup.data(), static_cast<std::uint32_t>(setup.size())};
  const platform::MappedView shorter{setup.data(), kImageEnd + 4 + 11};
  const std::uint8_t* good = setup.data() + kImageEnd + 4;
  struct {
    const char* description;
    const std::uint8_t* header;
    platform::MappedView view;
    bool body;
  } const cases[] = {
      {"header inside the view", good, view, true},
      {"null header", nullptr, view, false},
      {"no view", good, platform::MappedView{}, false},
      {"view ending inside the PackageHeader", good, shorter, false},
      {"header before the view", setup.data(), platform::MappedView{setup.data() + 1, 100}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    std::uint32_t length = 0xDEADBEEF;
    EXPECT_EQ(package::VerifyPackage(c.header, c.view, &length) != nullptr, c.body);
    EXPECT_EQ(length, c.body ? Body5().size() : 0u);
  }
}

// A download cut off anywhere: every length short of the end of the body
// yields no body, the full length does, and nothing reads past the end.
TEST(LocatePackage, TruncatedSetupFileYieldsABodyOnlyWhenWhole) {
  const Bytes setup = Concat({StandardImage().Build(), P5()});
  const std::size_t body_end = setup.size();
  TempFile temp("kz-locate-cut");
  for (std::size_t length = 0; length <= body_end; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    const bool whole = length == body_end;
    // Exactly sized heap copy: the sanitizers see any read past its end.
    Bytes cut(setup.begin(), setup.begin() + static_cast<std::ptrdiff_t>(length));
    cut.shrink_to_fit();
    std::uint8_t* data = cut.empty() ? nullptr : cut.data();
    const package::ByteSpan span{data, static_cast<std::uint32_t>(length)};
    std::uint32_t offset = 0;
    std::uint32_t body_length = 0;
    const std::uint8_t* body = nullptr;
    if (package::FindPackageOffset(span, &offset)) {
      body = package::VerifyPackage(data + offset + package::kMagicSize,
                                    platform::MappedView{data, span.size_bytes}, &body_length);
    }
    ASSERT_EQ(body != nullptr, whole);

    // And through the file.
    ASSERT_TRUE(temp.Write(setup, length));
    platform::ScopedView view;
    const std::uint8_t* header = package::LocatePackageInFile(temp.wide_path().c_str(), &view);
    const std::uint8_t* file_body =
        header == nullptr ? nullptr : package::VerifyPackage(header, view.Get(), &body_length);
    ASSERT_EQ(file_body != nullptr, whole);
  }
}

// The PackageHeader's fields as they stand, and how much of the body lies
// behind them in the file; nothing is read or written when the header
// itself does not lie wholly inside.
TEST(ReadPackageHeader, ReadsTheFieldsAndHowMuchOfTheBodyLiesInside) {
  const Bytes body = Body5();
  const auto n = static_cast<std::uint32_t>(body.size());
  struct Case {
    const char* description;
    Bytes file;
    std::uint32_t header_offset;
    bool inside;
    std::int32_t entry_count;
    std::uint32_t body_bytes_present;
  };
  const Bytes whole = PackageBytes(5, body);
  Bytes negative = PackageBytes(-3, body);
  Bytes cut = whole;
  cut.resize(cut.size() - 7);
  const Case cases[] = {
      {"whole package", whole, 4, true, 5, n},
      {"EntryCount read as signed", negative, 4, true, -3, n},
      {"body cut short by 7 bytes", cut, 4, true, 5, n - 7},
      {"nothing after the header", Bytes(whole.begin(), whole.begin() + 16), 4, true, 5, 0},
      {"header cut by one byte", Bytes(whole.begin(), whole.begin() + 15), 4, false, 0, 0},
      {"header offset at the end", whole, static_cast<std::uint32_t>(whole.size()), false, 0, 0},
      {"header offset near 2^32", whole, 0xFFFFFFF8u, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Bytes exact(c.file);
    exact.shrink_to_fit();
    const package::ByteSpan span{exact.data(), static_cast<std::uint32_t>(exact.size())};
    package::PackageHeader header;
    header.body_length = 0xDEADBEEF;
    ASSERT_EQ(package::ReadPackageHeader(span, c.header_offset, &header), c.inside);
    if (!c.inside) {
      EXPECT_EQ(header.body_length, 0xDEADBEEF) << "header written on failure";
      continue;
    }
    EXPECT_EQ(header.entry_count, c.entry_count);
    EXPECT_EQ(header.body_length, n);
    EXPECT_EQ(header.body_crc32, testing_setup::Crc(body));
    EXPECT_EQ(header.body_offset, c.header_offset + package::kPackageHeaderSize);
    EXPECT_EQ(header.body_bytes_present, c.body_bytes_present);
    EXPECT_EQ(header.BodyInside(), c.body_bytes_present == n);
  }
}

// What MapSetupFile gives for each kind of file, whether it maps it, and
// that it calls before_reading once with the view before it looks for the
// package. The file handle stays the caller's; the view goes with its owner.
TEST(MapSetupFile, MapsTheWholeFileAndFindsThePackageOrSaysWhyNot) {
  const Bytes setup = Concat({StandardImage().Build(), P5()});
  struct Case {
    const char* description;
    Bytes file;
    std::uint64_t sparse_size;  // 0: the file as it is
    package::SetupFileStatus status;
    bool mapped;
  };
  const Case cases[] = {
      {"a setup file", setup, 0, package::SetupFileStatus::kPackageFound, true},
      {"an image without a package", StandardImage().Build(), 0, package::SetupFileStatus::kNoPackage,
       true},
      {"not a PE file", Bytes(100, 0x41), 0, package::SetupFileStatus::kNoPackage, true},
      {"an empty file", Bytes{}, 0, package::SetupFileStatus::kEmpty, false},
      {"a file of 2 GiB", setup, 0x80000000ull, package::SetupFileStatus::kTooLarge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    TempFile temp("kz-map-setup");
    ASSERT_TRUE(temp.Write(c.file));
    if (c.sparse_size != 0) {
      ASSERT_EQ(::truncate(temp.path().c_str(), static_cast<off_t>(c.sparse_size)), 0);
    }
    const std::uint64_t size = c.sparse_size != 0 ? c.sparse_size : c.file.size();
    const platform::ScopedFile file = platform::OpenFileForRead(temp.wide_path().c_str(), nullptr);
    ASSERT_TRUE(file.IsValid());
    struct Seen {
      int calls = 0;
      platform::MappedView view;
    } seen;
    {
      package::MappedSetupFile mapped;
      const package::SetupFileStatus status = package::MapSetupFile(
          file.Get(), &mapped,
          [](void* context, platform::MappedView view) {
            auto* s = static_cast<Seen*>(context);
            ++s->calls;
            s->view = view;
          },
          &seen);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(mapped.size_bytes, size);
      EXPECT_EQ(mapped.view.IsValid(), c.mapped);
      EXPECT_EQ(MappingOf(temp.path()), c.mapped);
      EXPECT_EQ(seen.calls, c.mapped ? 1 : 0);
      if (c.mapped) {
        EXPECT_EQ(seen.view.base, mapped.view.Get().base);
        EXPECT_EQ(mapped.bytes().size_bytes, size);
        EXPECT_TRUE(std::equal(c.file.begin(), c.file.end(), mapped.bytes().data));
      }
      if (status == package::SetupFileStatus::kPackageFound) {
        EXPECT_EQ(mapped.package_offset, kImageEnd);
      }
    }
    EXPECT_FALSE(MappingOf(temp.path())) << "the owner left the view mapped";
    EXPECT_TRUE(DescriptorOpenOn(temp.path())) << "the caller's handle was closed";
  }
}

}  // namespace
