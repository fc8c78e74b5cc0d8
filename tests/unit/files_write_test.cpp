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

// Holds an extraction root on a directory for one test and releases it.
class RootGuard {
 public:
  RootGuard(const fs::path& directory, platform::host::ExistingNames existing)
      : error_(platform::host::HoldExtractionRoot(directory.string(), existing)) {}
  ~RootGuard() { platform::host::ReleaseExtractionRoot(); }
  int error() const { return error_; }

 private:
  int error_;
};

// Writes "new" to path through the backend and closes it; false when it
// could not be opened.
bool WriteNew(const std::u16string& path) {
  platform::ScopedFile file = platform::CreateFileForWrite(path.c_str(), nullptr);
  if (!file.IsValid()) return false;
  EXPECT_EQ(platform::WriteFile(file.Get(), "new", 3), 3u);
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
  RootGuard root(root_, platform::host::ExistingNames::kReplace);
  ASSERT_EQ(root.error(), 0);
  struct Row {
    const char* description;
    std::string name;
    bool opens;
    bool holds_new;  // the name holds "new" in a file of its own afterwards
  };
  const Row rows[] = {
      {"a new file", "new.txt", true, true},
      {"a file of the user's", "existing.txt", true, true},
      {"a link to a file is replaced, its target kept", "link.txt", true, true},
      {"a hard link is replaced, the other name kept", "hard.txt", true, true},
      {"a dangling link is replaced, not followed", "dangling", true, true},
      {"through a link to a directory", "dirlink/x.txt", false, false},
      {"a directory stays a directory", "dir", true, false},
      {"a trailing separator", "dir/", false, false},
      {"a parent level", "dir/../up.txt", false, false},
      {"a missing parent", "absent/x.txt", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    EXPECT_EQ(WriteNew(Path(r.name)), r.opens);
    EXPECT_EQ(HoldsOwnFile(root_ / r.name, "new"), r.holds_new);
    EXPECT_EQ(Read(root_ / "target.txt"), "target");
    EXPECT_FALSE(fs::exists(root_ / "dir" / "x.txt"));
    EXPECT_FALSE(fs::exists(root_ / "absent"));
    EXPECT_TRUE(NoTemporaryLeft(root_));
  }
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "dir")));

  // Directories: made level by level, never through a link.
  EXPECT_TRUE(platform::CreateDirectoryTree(BackslashPath("a/b").c_str()));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
  EXPECT_FALSE(platform::CreateDirectoryTree(Path("dirlink/sub").c_str()));
  EXPECT_FALSE(platform::CreateDirectoryTree(Path("new.txt/sub").c_str()));
  EXPECT_FALSE(fs::exists(root_ / "dir" / "sub"));
  EXPECT_TRUE(platform::PathExists(Path("dirlink").c_str()));
  EXPECT_FALSE(platform::PathExists(Path("dirlink/x.txt").c_str()));
  EXPECT_TRUE(platform::PathExists(AsciiToU16(root_.string()).c_str()));

  // Only what the root wrote is removed; nothing outside it is touched.
  fs::create_directory(root_ / "mine");
  std::ofstream(root_ / "mine" / "kept.txt") << "kept";
  EXPECT_FALSE(platform::RemoveFile(Path("mine/kept.txt").c_str()));
  EXPECT_EQ(Read(root_ / "mine" / "kept.txt"), "kept");
  EXPECT_TRUE(platform::RemoveFile(Path("new.txt").c_str()));
  EXPECT_FALSE(fs::exists(root_ / "new.txt"));
  const std::u16string outside = AsciiToU16((root_.parent_path() / "kz_outside.txt").string());
  platform::OsError error = 0;
  EXPECT_FALSE(platform::CreateFileForWrite(outside.c_str(), &error).IsValid());
  EXPECT_EQ(error, static_cast<platform::OsError>(EPERM)) << "a path not beneath the root";
  EXPECT_FALSE(fs::exists(root_.parent_path() / "kz_outside.txt"));
}

TEST_F(FilesWriteTest, BeneathAKeepingRootATakenNameStaysUnlessTheRootWroteIt) {
  RootGuard root(root_, platform::host::ExistingNames::kKeep);
  ASSERT_EQ(root.error(), 0);
  // A name that is taken keeps what it holds; one this root wrote is its own.
  EXPECT_TRUE(WriteNew(Path("existing.txt")));
  EXPECT_EQ(Read(root_ / "existing.txt"), "existing");
  EXPECT_TRUE(WriteNew(Path("link.txt")));
  EXPECT_TRUE(fs::is_symlink(root_ / "link.txt"));
  EXPECT_TRUE(WriteNew(Path("twice.txt")));
  {
    platform::ScopedFile file = platform::CreateFileForWrite(Path("twice.txt").c_str(), nullptr);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(platform::WriteFile(file.Get(), "again", 5), 5u);
  }
  EXPECT_EQ(Read(root_ / "twice.txt"), "again");
  EXPECT_TRUE(NoTemporaryLeft(root_));
  EXPECT_EQ(Read(root_ / "target.txt"), "target");
}

TEST_F(FilesWriteTest, BeneathAReplacingRootAFailedWriteLeavesTheNameAsItWas) {
  std::ofstream(root_ / "dir" / "user.txt") << "user";
  {
    RootGuard root(root_ / "dir", platform::host::ExistingNames::kReplace);
    ASSERT_EQ(root.error(), 0);
    platform::posix::FaultPlan plan;
    plan.short_write = 1;
    platform::posix::SetFaultPlan(plan);
    {
      platform::ScopedFile file = platform::CreateFileForWrite(Path("dir/user.txt").c_str(), nullptr);
      ASSERT_TRUE(file.IsValid());
      EXPECT_EQ(platform::WriteFile(file.Get(), "replacement", 11), 5u);
    }
    platform::posix::ClearFaultPlan();
    EXPECT_EQ(Read(root_ / "dir" / "user.txt"), "user");
    // The walk deletes a file written short; the user's file is not one.
    EXPECT_FALSE(platform::RemoveFile(Path("dir/user.txt").c_str()));
    EXPECT_EQ(Read(root_ / "dir" / "user.txt"), "user");
    EXPECT_TRUE(NoTemporaryLeft(root_));
  }
  EXPECT_EQ(RootGuard(root_ / "absent", platform::host::ExistingNames::kKeep).error(), ENOENT);
  EXPECT_EQ(RootGuard(root_ / "existing.txt", platform::host::ExistingNames::kKeep).error(), ENOTDIR);
}

}  // namespace
