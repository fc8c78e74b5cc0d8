#include "platform/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class PrivateDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kz_private_dir_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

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
  } cases[] = {
      {"a new name", Path("new"), platform::CreateDirectoryResult::kCreated},
      {"a directory of that name", Path("dir"), platform::CreateDirectoryResult::kAlreadyExists},
      {"a file of that name", Path("file"), platform::CreateDirectoryResult::kAlreadyExists},
      {"a link to a directory", Path("link"), platform::CreateDirectoryResult::kAlreadyExists},
      {"a dangling link (never created through)", Path("dangling"), platform::CreateDirectoryResult::kAlreadyExists},
      {"a missing parent", Path("absent/new"), platform::CreateDirectoryResult::kFailed},
      {"an empty path", "", platform::CreateDirectoryResult::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(platform::CreatePrivateDirectory(Wide(c.path).c_str()), c.result);
  }
  struct stat st {};
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

TEST_F(PrivateDirectory, HoldsOnlyARealDirectory) {
  ASSERT_TRUE(fs::create_directory(Path("dir")));
  { std::FILE* f = std::fopen(Path("file").c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  ASSERT_EQ(::symlink(Path("dir").c_str(), Path("link").c_str()), 0);
  struct Case {
    const char* description;
    std::string path;
    bool held;
  } cases[] = {
      {"a directory", Path("dir"), true},
      {"a directory named with a trailing separator", Path("dir/"), true},
      {"a link to a directory", Path("link"), false},
      {"a file", Path("file"), false},
      {"nothing", Path("absent"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    platform::ScopedHandle hold(platform::OpenDirectoryHold(Wide(c.path).c_str()));
    EXPECT_EQ(hold.IsValid(), c.held);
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
    ASSERT_EQ(platform::CreatePrivateDirectory(Wide(Path("run")).c_str()), platform::CreateDirectoryResult::kCreated);
    platform::ScopedHandle hold(platform::OpenDirectoryHold(Wide(Path("run")).c_str()));
    ASSERT_TRUE(hold.IsValid());
    c.change(root_);
    EXPECT_EQ(platform::IsSameDirectory(hold.Get(), Wide(Path("run")).c_str()), c.same);
  }
  EXPECT_FALSE(platform::IsSameDirectory(platform::kInvalidHandle, Wide(Path("run")).c_str()));
}

}  // namespace
