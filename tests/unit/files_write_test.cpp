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

#include "platform/file.h"
#include "platform/files_tree.h"
#include "platform/files_write.h"
#include "platform/handle.h"
#include "platform/host/extraction_root.h"
#include "platform/posix/fault_injection.h"
#include "tests/unit/scratch_directory.h"

namespace {

namespace fs = std::filesystem;

using kz_test::AsciiToU16;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FilesWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Create("kz_files_write"));
    root_ = scratch_.path();
    std::ofstream(root_ / "existing.txt") << "existing";
    fs::create_directory(root_ / "dir");
    std::ofstream(root_ / "target.txt") << "target";
    fs::create_symlink(root_ / "target.txt", root_ / "link.txt");
    fs::create_symlink(root_ / "absent", root_ / "dangling");
  }
  std::u16string Path(const std::string& rel) const { return AsciiToU16((root_ / rel).string()); }
  // The same path with backslashes, as the core writes them.
  std::u16string BackslashPath(const std::string& rel) const {
    std::u16string p = Path(rel);
    for (char16_t& c : p) if (c == u'/') c = u'\\';
    return p;
  }
  kz_test::ScratchDirectory scratch_;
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
    const platform::ScopedFile file = platform::CreateScratchFile(Path(r.name).c_str(), nullptr);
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
  EXPECT_FALSE(platform::CreateScratchFile(u"", nullptr).IsValid());
}

TEST_F(FilesWriteTest, SetFileLengthTakesASigned32BitPosition) {
  const platform::ScopedFile file = platform::CreateScratchFile(Path("s").c_str(), nullptr);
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
  EXPECT_FALSE(platform::SetFileLength(platform::kInvalidFile, 1));
}

TEST_F(FilesWriteTest, CreateFileForWriteReplacesFilesButNotLinksOrDirectories) {
  struct Row {
    const char* description;
    std::u16string path;
    bool opens;
    std::string written_to;  // relative path that holds "new" afterwards
    platform::OsError error;  // the system's error of a refusal
  };
  const Row rows[] = {
      {"a new file", Path("new.txt"), true, "new.txt", 0},
      {"a new file named with backslashes", BackslashPath("dir/back.txt"), true, "dir/back.txt", 0},
      {"an existing file is truncated", Path("existing.txt"), true, "existing.txt", 0},
      {"a link is not followed", Path("link.txt"), false, "", ELOOP},
      {"a dangling link is not followed", Path("dangling"), false, "", ELOOP},
      {"a directory", Path("dir"), false, "", EISDIR},
      {"a trailing separator", BackslashPath("dir") + u"\\", false, "", EISDIR},
      {"a missing parent", Path("absent/x.txt"), false, "", ENOENT},
      {"an empty path", u"", false, "", ENOENT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    platform::OsError error = 0;
    platform::ScopedFile file = platform::CreateFileForWrite(r.path.c_str(), &error);
    EXPECT_EQ(file.IsValid(), r.opens);
    EXPECT_EQ(error, r.error);
    if (file.IsValid()) {
      EXPECT_EQ(platform::WriteFile(file.Get(), "new", 3), 3u);
      file.Reset();
      EXPECT_EQ(Read(root_ / r.written_to), "new");
    }
    EXPECT_EQ(Read(root_ / "target.txt"), "target");
    EXPECT_FALSE(fs::exists(root_ / "absent"));
  }
  EXPECT_EQ(platform::WriteFile(platform::kInvalidFile, "x", 1), 0u);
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

using platform::host::ExistingNames;
using platform::host::ExtractionRoot;

// Writes content at relative through the root as the walk does, and closes
// the file, keeping it; false when it could not be opened. *named: whether
// it stands under its name afterwards.
bool WriteBeneath(ExtractionRoot* root, const std::u16string& relative, const std::string& content,
                  bool* named = nullptr) {
  const platform::NativeHandle file = root->CreateFileForWrite(relative.c_str(), nullptr);
  if (file == platform::kInvalidFile) return false;
  const auto size = static_cast<std::uint32_t>(content.size());
  EXPECT_EQ(platform::WriteFile(file, content.data(), size), size);
  const bool kept = root->CloseWrittenFile(file, true);
  if (named != nullptr) *named = kept;
  return true;
}

bool HoldsOwnFile(const fs::path& p, const std::string& content) {
  return fs::is_regular_file(fs::symlink_status(p)) && fs::hard_link_count(p) == 1 && Read(p) == content;
}

bool NoTemporaryLeft(const fs::path& directory) {
  for (const auto& e : fs::recursive_directory_iterator(directory)) {
    if (e.path().filename().string().rfind(".kz", 0) == 0) return false;
  }
  return true;
}

TEST_F(FilesWriteTest, BeneathAnExtractionRootNoLinkIsFollowedAndANameIsReplacedWhole) {
  fs::create_directory_symlink(root_ / "dir", root_ / "dirlink");
  fs::create_hard_link(root_ / "target.txt", root_ / "hard.txt");
  ExtractionRoot root(root_.string(), ExistingNames::kReplace);
  ASSERT_EQ(root.error(), 0);
  struct Row {
    const char* description;
    std::u16string relative;
    bool opens;
    bool named;      // the close says it stands under its name
    const char* at;  // where "new" is looked for, beneath the root
  };
  const Row rows[] = {
      {"a new file", u"new.txt", true, true, "new.txt"},
      {"a file of the user's", u"existing.txt", true, true, "existing.txt"},
      {"a link to a file is replaced, its target kept", u"link.txt", true, true, "link.txt"},
      {"a hard link is replaced, the other name kept", u"hard.txt", true, true, "hard.txt"},
      {"a dangling link is replaced, not followed", u"dangling", true, true, "dangling"},
      {"levels separated by a backslash", u"dir\\back.txt", true, true, "dir/back.txt"},
      {"through a link to a directory", u"dirlink\\x.txt", false, false, "dir/x.txt"},
      {"a directory stays a directory", u"dir", true, false, "dir"},
      {"a parent level", u"dir\\..\\up.txt", false, false, "up.txt"},
      {"a parent level out of the root", u"..\\kz_outside.txt", false, false, "../kz_outside.txt"},
      {"a \".\" level, which the walk never forms", u".\\dot.txt", false, false, "dot.txt"},
      {"a missing parent", u"absent\\x.txt", false, false, "absent/x.txt"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    bool named = false;
    EXPECT_EQ(WriteBeneath(&root, r.relative, "new", &named), r.opens);
    EXPECT_EQ(named, r.named);
    EXPECT_EQ(HoldsOwnFile(root_ / r.at, "new"), r.named);
    EXPECT_EQ(Read(root_ / "target.txt"), "target");
    EXPECT_FALSE(fs::exists(root_ / "absent"));
    EXPECT_TRUE(NoTemporaryLeft(root_));
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "dir")));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "x.txt"));

  // Directories: made level by level, never through a link.
  EXPECT_TRUE(root.MakeDirectories(u"a\\b"));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
  EXPECT_TRUE(root.MakeDirectories(u"")) << "the root itself";
  EXPECT_FALSE(root.MakeDirectories(u"dirlink\\sub"));
  EXPECT_FALSE(root.MakeDirectories(u"new.txt\\sub"));
  EXPECT_FALSE(root.MakeDirectories(u"..\\up"));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "sub"));
  EXPECT_FALSE(fs::exists(root_.parent_path() / "up"));

  // Only what the root wrote is removed.
  fs::create_directory(root_ / "mine");
  std::ofstream(root_ / "mine" / "kept.txt") << "kept";
  EXPECT_FALSE(root.RemoveWrittenFile("mine/kept.txt"));
  EXPECT_EQ(Read(root_ / "mine" / "kept.txt"), "kept");
  EXPECT_TRUE(root.RemoveWrittenFile("new.txt"));
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  // What the root made goes when empty; what was there stays.
  root.RemoveMadeDirectories();
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_TRUE(fs::is_directory(root_ / "mine"));
}

TEST_F(FilesWriteTest, BeneathAKeepingRootATakenNameStaysUnlessTheRootWroteIt) {
  ExtractionRoot root(root_.string(), ExistingNames::kKeep);
  ASSERT_EQ(root.error(), 0);
  // A name that is taken keeps what it holds, and the close says so; one
  // this root wrote is its own.
  bool named = true;
  EXPECT_TRUE(WriteBeneath(&root, u"existing.txt", "new", &named));
  EXPECT_FALSE(named);
  EXPECT_EQ(Read(root_ / "existing.txt"), "existing");
  EXPECT_TRUE(WriteBeneath(&root, u"link.txt", "new", &named));
  EXPECT_FALSE(named);
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_TRUE(WriteBeneath(&root, u"twice.txt", "new", &named));
  EXPECT_TRUE(named);
  EXPECT_TRUE(WriteBeneath(&root, u"twice.txt", "again", &named));
  EXPECT_TRUE(named);
  EXPECT_EQ(Read(root_ / "twice.txt"), "again");
  EXPECT_TRUE(NoTemporaryLeft(root_));
  EXPECT_EQ(Read(root_ / "target.txt"), "target");
}

TEST_F(FilesWriteTest, BeneathAReplacingRootAFileNotKeptLeavesTheNameAsItWas) {
  std::ofstream(root_ / "dir" / "user.txt") << "user";
  {
    ExtractionRoot root((root_ / "dir").string(), ExistingNames::kReplace);
    ASSERT_EQ(root.error(), 0);
    const platform::NativeHandle file = root.CreateFileForWrite(u"user.txt", nullptr);
    ASSERT_NE(file, platform::kInvalidFile);
    EXPECT_EQ(platform::WriteFile(file, "replacement", 5), 5u);
    EXPECT_FALSE(root.CloseWrittenFile(file, false));
    EXPECT_EQ(Read(root_ / "dir" / "user.txt"), "user");
    // The user's file is not one the root wrote.
    EXPECT_FALSE(root.RemoveWrittenFile("user.txt"));
    EXPECT_EQ(Read(root_ / "dir" / "user.txt"), "user");
    // A file still open when the root goes never takes its name.
    const platform::NativeHandle open = root.CreateFileForWrite(u"user.txt", nullptr);
    ASSERT_NE(open, platform::kInvalidFile);
    EXPECT_EQ(platform::WriteFile(open, "left open", 9), 9u);
  }
  EXPECT_EQ(Read(root_ / "dir" / "user.txt"), "user");
  EXPECT_TRUE(NoTemporaryLeft(root_));
  EXPECT_EQ(ExtractionRoot((root_ / "absent").string(), ExistingNames::kKeep).error(), ENOENT);
  EXPECT_EQ(ExtractionRoot((root_ / "existing.txt").string(), ExistingNames::kKeep).error(), ENOTDIR);
}

}  // namespace
