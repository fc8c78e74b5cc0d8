// The posix backend's file writing and directory creation on a scratch
// directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/handle.h"

namespace {

namespace fs = std::filesystem;

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kz_files_write_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::ofstream(root_ / "existing.txt") << "existing";
    fs::create_directory(root_ / "dir");
    std::ofstream(root_ / "target.txt") << "target";
    fs::create_symlink(root_ / "target.txt", root_ / "link.txt");
    fs::create_symlink(root_ / "absent", root_ / "dangling");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::u16string Path(const std::string& rel) const { return U16((root_ / rel).string()); }
  // The same path with backslashes, as the core writes them.
  std::u16string BackslashPath(const std::string& rel) const {
    std::u16string p = Path(rel);
    for (char16_t& c : p) if (c == u'/') c = u'\\';
    return p;
  }
  fs::path root_;
};

TEST_F(FilesWriteTest, ScratchFileIsNewUnlinkedAndNeverAnExistingName) {
  struct Row {
    const char* description;
    std::string name;
    bool opens;
  };
  const Row rows[] = {
      {"a new name", "{GUID}", true},
      {"an existing file", "existing.txt", false},
      {"a link to a file", "link.txt", false},
      {"a dangling link", "dangling", false},
      {"a directory", "dir", false},
      {"in a directory that does not exist", "absent/{GUID}", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    platform::ScopedHandle file(platform::CreateScratchFile(Path(r.name).c_str()));
    EXPECT_EQ(file.IsValid(), r.opens);
    EXPECT_EQ(Read(root_ / "existing.txt"), "existing");
    EXPECT_EQ(Read(root_ / "target.txt"), "target");
    if (file.IsValid()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / r.name))) << "still in the directory";
      ASSERT_TRUE(platform::SetFileLength(file.Get(), 1048577));
      struct stat st {};
      ASSERT_EQ(fstat(static_cast<int>(file.Get()), &st), 0);
      EXPECT_EQ(st.st_size, 1048577);
      EXPECT_EQ(st.st_nlink, 0u);
    }
  }
  EXPECT_EQ(platform::CreateScratchFile(u""), platform::kInvalidHandle);
}

TEST_F(FilesWriteTest, SetFileLengthTakesASigned32BitPosition) {
  platform::ScopedHandle file(platform::CreateScratchFile(Path("s").c_str()));
  ASSERT_TRUE(file.IsValid());
  struct Row {
    std::int32_t distance;
    bool ok;
    off_t size;
  };
  const Row rows[] = {{0, true, 0}, {5, true, 5}, {0x7FFFFFFF, true, 0x7FFFFFFF}, {-1, false, 0x7FFFFFFF},
                      {3, true, 3}};
  for (const Row& r : rows) {
    EXPECT_EQ(platform::SetFileLength(file.Get(), r.distance), r.ok) << r.distance;
    struct stat st {};
    ASSERT_EQ(fstat(static_cast<int>(file.Get()), &st), 0);
    EXPECT_EQ(st.st_size, r.size) << r.distance;
  }
  EXPECT_FALSE(platform::SetFileLength(platform::kInvalidHandle, 1));
}

TEST_F(FilesWriteTest, CreateFileForWriteReplacesFilesButNotLinksOrDirectories) {
  struct Row {
    const char* description;
    std::u16string path;
    bool opens;
    std::string written_to;  // relative path that holds "new" afterwards
  };
  const Row rows[] = {
      {"a new file", Path("new.txt"), true, "new.txt"},
      {"a new file named with backslashes", BackslashPath("dir/back.txt"), true, "dir/back.txt"},
      {"an existing file is truncated", Path("existing.txt"), true, "existing.txt"},
      {"a link is not followed", Path("link.txt"), false, ""},
      {"a dangling link is not followed", Path("dangling"), false, ""},
      {"a directory", Path("dir"), false, ""},
      {"a trailing separator", BackslashPath("dir") + u"\\", false, ""},
      {"a missing parent", Path("absent/x.txt"), false, ""},
      {"an empty path", u"", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    platform::ScopedHandle file(platform::CreateFileForWrite(r.path.c_str()));
    EXPECT_EQ(file.IsValid(), r.opens);
    if (file.IsValid()) {
      EXPECT_EQ(platform::WriteFile(file.Get(), "new", 3), 3u);
      file.Release();
      EXPECT_EQ(Read(root_ / r.written_to), "new");
    }
    EXPECT_EQ(Read(root_ / "target.txt"), "target");
    EXPECT_FALSE(fs::exists(root_ / "absent"));
  }
  EXPECT_EQ(platform::WriteFile(platform::kInvalidHandle, "x", 1), 0u);
}

TEST_F(FilesWriteTest, PathExistsSeesFilesDirectoriesAndLinks) {
  struct Row {
    std::u16string path;
    bool exists;
  };
  const Row rows[] = {
      {Path("existing.txt"), true}, {Path("dir"), true},         {BackslashPath("dir") + u"\\", true},
      {Path("dangling"), true},     {Path("missing"), false},    {Path("dir/missing"), false},
      {u"", false},
  };
  int row = 0;
  for (const Row& r : rows) EXPECT_EQ(platform::PathExists(r.path.c_str()), r.exists) << "row " << row++;
}

TEST_F(FilesWriteTest, CreateDirectoryTreeMakesEveryMissingLevel) {
  struct Row {
    const char* description;
    std::u16string path;
    bool ok;
    std::string directory;  // relative; must be a directory afterwards when ok
  };
  const Row rows[] = {
      {"one new level", Path("one"), true, "one"},
      {"several new levels", Path("a/b/c"), true, "a/b/c"},
      {"with backslashes and a trailing one", BackslashPath("d/e") + u"\\", true, "d/e"},
      {"with doubled separators", Path("f") + u"//g", true, "f/g"},
      {"already there", Path("dir"), true, "dir"},
      {"a file in the way", Path("existing.txt/x"), false, ""},
      {"the path is a file", Path("existing.txt"), false, ""},
      {"empty", u"", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    EXPECT_EQ(platform::CreateDirectoryTree(r.path.c_str()), r.ok);
    if (r.ok) {
      EXPECT_TRUE(fs::is_directory(root_ / r.directory));
    }
  }
  EXPECT_EQ(Read(root_ / "existing.txt"), "existing");
}

}  // namespace
