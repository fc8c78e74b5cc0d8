#include <errno.h>
#include "platform/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/unit/scratch_directory.h"

namespace {

namespace fs = std::filesystem;

using kz_test::AsciiToU16;

class PrivateDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.Create("kz_private_dir"));
    root_ = scratch_.path().string();
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  kz_test::ScratchDirectory scratch_;
  std::string root_;
};

TEST_F(PrivateDirectory, CreatesOnlyWhatIsNotThereYet) {
  ASSERT_TRUE(fs::create_directory(Path("dir")));
  { std::FILE* f = std::fopen(Path("file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  ASSERT_EQ(::symlink(Path("dir").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);

  struct Case {
    const char* description;
    std::string path;
    platform::CreateDirectoryResult result;
    platform::OsError error;  // set only for kFailed
  } cases[] = {
      {"a new name", Path("new"), platform::CreateDirectoryResult::kCreated, 0},
      {"a directory of that name", Path("dir"), platform::CreateDirectoryResult::kAlreadyExists, 0},
      {"a file of that name", Path("file"), platform::CreateDirectoryResult::kAlreadyExists, 0},
      {"a link to a directory", Path("link"), platform::CreateDirectoryResult::kAlreadyExists, 0},
      {"a dangling link (never created through)", Path("dangling"), platform::CreateDirectoryResult::kAlreadyExists, 0},
      {"a missing parent", Path("absent/new"), platform::CreateDirectoryResult::kFailed, ENOENT},
      {"under a file", Path("file/new"), platform::CreateDirectoryResult::kFailed, ENOTDIR},
      {"an empty path", "", platform::CreateDirectoryResult::kFailed, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    platform::ScopedDirectoryHold hold;
    platform::OsError error = 0;
    EXPECT_EQ(platform::CreateHeldDirectory(AsciiToU16(c.path).c_str(), &hold, &error), c.result);
    EXPECT_EQ(hold.IsValid(), c.result == platform::CreateDirectoryResult::kCreated);
    EXPECT_EQ(error, c.error);
  }
  struct stat st {};
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

TEST_F(PrivateDirectory, HoldsTheDirectoryItMade) {
  const char* const paths[] = {"plain", "with-separator/"};
  for (const char* name : paths) {
    SCOPED_TRACE(name);
    platform::ScopedDirectoryHold hold;
    ASSERT_EQ(platform::CreateHeldDirectory(AsciiToU16(Path(name)).c_str(), &hold, nullptr),
              platform::CreateDirectoryResult::kCreated);
    ASSERT_TRUE(hold.IsValid());
    struct stat held {}, named {};
    ASSERT_EQ(::fstat(static_cast<int>(hold.Get()), &held), 0);
    ASSERT_EQ(::lstat(Path(name).c_str(), &named), 0);
    EXPECT_TRUE(S_ISDIR(held.st_mode));
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(held.st_dev, named.st_dev);
  }
}

TEST_F(PrivateDirectory, TellsWhetherThePathStillNamesTheHeldDirectory) {
  struct Case {
    const char* description;
    // What happens to root/run (held) before the check.
    void (*change)(const std::string& root);
    bool same;
  } cases[] = {
      {"left alone", [](const std::string&) {}, true},
      {"content added", [](const std::string& root) { fs::create_directory(root + "/run/sub"); }, true},
      {"renamed away", [](const std::string& root) { fs::rename(root + "/run", root + "/moved"); }, false},
      {"replaced by another directory",
       [](const std::string& root) {
         fs::rename(root + "/run", root + "/moved");
         fs::create_directory(root + "/run");
       },
       false},
      {"replaced by a link to itself",
       [](const std::string& root) {
         fs::rename(root + "/run", root + "/moved");
         fs::create_directory_symlink(root + "/moved", root + "/run");
       },
       false},
      {"replaced by a file",
       [](const std::string& root) {
         fs::rename(root + "/run", root + "/moved");
         std::FILE* f = std::fopen((root + "/run").c_str(), "w");
         if (f != nullptr) std::fclose(f);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    fs::remove_all(Path("run"));
    fs::remove_all(Path("moved"));
    platform::ScopedDirectoryHold hold;
    ASSERT_EQ(platform::CreateHeldDirectory(AsciiToU16(Path("run")).c_str(), &hold, nullptr),
              platform::CreateDirectoryResult::kCreated);
    ASSERT_TRUE(hold.IsValid());
    c.change(root_);
    EXPECT_EQ(platform::IsSameDirectory(hold, AsciiToU16(Path("run")).c_str()), c.same);
  }
  EXPECT_FALSE(platform::IsSameDirectory(platform::ScopedDirectoryHold(), AsciiToU16(Path("run")).c_str()));
}

}  // namespace
