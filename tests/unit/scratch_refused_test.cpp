// A scratch file that the system itself refuses, on the posix backend: the
// temporary directory on a read-only tmpfs, or on a tmpfs with no inode
// left. Unlike the fault seam's refusal (extract_test.cpp), these go
// through the real open(): the large entry must be a local failure, the walk
// must go on with the next entry, and nothing may be left in the temporary
// directory. Needs the right to mount a tmpfs (root); skipped otherwise.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "package/extract.h"
#include "package/format.h"
#include "tests/support/setup_file_builder.h"
#include "tests/unit/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// One stored record.
Bytes Record(const std::string& name, const Bytes& content) {
  Bytes out;
  testing_setup::AppendRecord(&out, name, content, static_cast<std::uint32_t>(content.size()),
                              testing_setup::Crc32(content));
  return out;
}

using kz_test::AsciiToU16;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ScratchFileRefused, ByTheSystemIsALocalFailureAndTheWalkGoesOn) {
  struct Row {
    const char* description;
    const char* options;  // of the tmpfs that holds the temporary directory
    bool remount_read_only;
  };
  const Row rows[] = {
      {"temporary directory on a read-only file system", "size=4m", true},
      // The root inode and one more: the filler below takes it.
      {"no inode left in the temporary directory", "size=4m,nr_inodes=2", false},
  };
  char pattern[] = "/tmp/kz_scratch_refused_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const char* old = getenv("TMPDIR");
  const std::string old_tmpdir = old != nullptr ? old : "";
  int row = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "row " << row << ": " << r.description);
    const fs::path temp = root / ("temp" + std::to_string(row));
    fs::create_directory(temp);
    if (mount("tmpfs", temp.c_str(), "tmpfs", 0, r.options) != 0) {
      fs::remove_all(root);
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    std::ofstream(temp / "filler") << "x";
    if (r.remount_read_only) {
      ASSERT_EQ(mount("tmpfs", temp.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, r.options), 0);
    }
    setenv("TMPDIR", temp.c_str(), 1);
    const Bytes large(package::kScratchFileThreshold + 1, 'L');
    const Bytes body = Record("large.bin", large) + Record("after.txt", "after");
    const fs::path dir = root / ("12vo" + std::to_string(row));
    fs::create_directory(dir);
    const package::ExtractResult result = package::ExtractPackageDirectly(
        reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<std::uint32_t>(body.size()),
        AsciiToU16(dir.string()).c_str());
    EXPECT_TRUE(result.local_failure);
    EXPECT_EQ(result.extracted_count, 1u);
    EXPECT_FALSE(fs::exists(dir / "large.bin"));
    EXPECT_EQ(ReadFile(dir / "after.txt"), "after") << "the walk did not go on";
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(temp)) entries += e.path().filename() != "filler" ? 1 : 0;
    EXPECT_EQ(entries, 0u) << "something was left in the temporary directory";
    EXPECT_EQ(umount(temp.c_str()), 0);
    ++row;
  }
  if (old != nullptr) setenv("TMPDIR", old_tmpdir.c_str(), 1); else unsetenv("TMPDIR");
  fs::remove_all(root);
}

}  // namespace
