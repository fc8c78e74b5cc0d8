#include "platform/mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/file.h"
#include "platform/module_path.h"
#include "platform/path_limits.h"
#include "tests/support/setup_file_builder.h"
#include "tests/support/temp_file.h"

namespace {

using testing_setup::Bytes;
using testing_setup::TempFile;

Bytes ReadBack(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A refusal carries the system's error of the call that failed; a file
// that opens leaves the error as it was.
TEST(MappedFile, OpeningForReadTakesRegularFilesOnly) {
  TempFile file("kz-mapped");
  ASSERT_TRUE(file.Write(Bytes{1, 2, 3}));
  const std::string dir = "/tmp";
  struct {
    const char* description;
    std::u16string path;
    bool opens;
    platform::OsError error;
  } const cases[] = {
      {"regular file", file.wide_path(), true, 12345},
      {"missing file", file.wide_path() + u".missing", false, ENOENT},
      {"under a file", file.wide_path() + u"/below", false, ENOTDIR},
      {"directory", std::u16string(dir.begin(), dir.end()), false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    platform::OsError error = 12345;
    const platform::ScopedFile handle = platform::OpenFileForRead(c.path.c_str(), &error);
    EXPECT_EQ(handle.IsValid(), c.opens);
    EXPECT_EQ(error, c.error);
  }
}

// The size's high part is kept: a sparse file of 5 GiB reads as such.
TEST(MappedFile, FileSizeKeepsAllSixtyFourBits) {
  TempFile file("kz-mapped-size");
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x140000000}}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(size)), 0);
    const platform::ScopedFile handle = platform::OpenFileForRead(file.wide_path().c_str(), nullptr);
    std::uint64_t read = 77;
    ASSERT_TRUE(platform::GetFileSize(handle.Get(), &read));
    EXPECT_EQ(read, size);
  }
}

TEST(MappedFile, AnEmptyFileCannotBeMapped) {
  TempFile file("kz-mapped-empty");
  ASSERT_TRUE(file.Write(Bytes{}));
  const platform::ScopedFile handle = platform::OpenFileForRead(file.wide_path().c_str(), nullptr);
  ASSERT_TRUE(handle.IsValid());
  platform::OsError error = 0;
  const platform::ScopedMapping mapping =
      platform::CreateFileMapping(handle.Get(), platform::MapAccess::kReadOnly, &error);
  EXPECT_FALSE(mapping.IsValid());
  EXPECT_EQ(error, static_cast<platform::OsError>(EINVAL));
}

// A read-write view writes through to the file, and stays usable after the
// mapping and the file are closed.
TEST(MappedFile, ReadWriteViewWritesThroughToTheFile) {
  TempFile file("kz-mapped-rw");
  ASSERT_TRUE(file.Write(Bytes(8192, 0)));
  platform::ScopedView view;
  {
    const platform::ScopedFile handle(::open(file.path().c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(handle.IsValid());
    const platform::ScopedMapping mapping =
        platform::CreateFileMapping(handle.Get(), platform::MapAccess::kReadWrite, nullptr);
    ASSERT_TRUE(mapping.IsValid());
    view = platform::MapView(mapping.Get(), 8192, platform::MapAccess::kReadWrite, nullptr);
  }
  ASSERT_TRUE(view.IsValid());
  EXPECT_EQ(view.Get().size_bytes, 8192u);
  std::memcpy(view.Get().base + 4000, "written", 7);
  view.Reset();
  const Bytes bytes = ReadBack(file.path());
  ASSERT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(std::string(bytes.begin() + 4000, bytes.begin() + 4007), "written");
}

TEST(MappedFile, ModulePathNamesTheRunningProgram) {
  char target[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", target, sizeof target - 1), 0);
  const std::string expected(target);
  char16_t buffer[platform::kMaxPathUnits] = {};
  const std::uint32_t n = platform::GetModuleFilePath(nullptr, buffer, platform::kMaxPathUnits);
  ASSERT_EQ(n, expected.size());
  EXPECT_EQ(std::u16string(buffer, n), std::u16string(expected.begin(), expected.end()));
  EXPECT_EQ(buffer[n], u'\0');
  // A buffer too small for the path and its terminator is a failure.
  std::u16string no_room_for_terminator(expected.size(), u'x');
  EXPECT_EQ(platform::GetModuleFilePath(nullptr, no_room_for_terminator.data(),
                                        static_cast<std::uint32_t>(expected.size())),
            0u);
}

}  // namespace
