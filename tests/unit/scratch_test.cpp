#include "package/scratch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text != u'\0'; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

TEST(FormatGuid, WritesTheThirdGroupInLowerCaseAndTheRestInUpperCase) {
  struct Row {
    platform::Guid guid;
    const char* text;
  };
  const Row rows[] = {
      {{0x0123ABCD, 0xBEEF, 0xCAFE, {0xDE, 0xAD, 0x0A, 0xB0, 0xC0, 0xD0, 0xE0, 0xF1}},
       "{0123ABCD-BEEF-cafe-DEAD-0AB0C0D0E0F1}"},
      {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
      {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
       "{FFFFFFFF-FFFF-ffff-FFFF-FFFFFFFFFFFF}"},
      {{0x0000000A, 0x000B, 0x000C, {0x0D, 0x0E, 0x0F, 0x01, 0x02, 0x03, 0x04, 0x05}},
       "{0000000A-000B-000c-0D0E-0F0102030405}"},
  };
  for (const Row& r : rows) {
    char16_t text[package::kGuidTextUnits];
    for (char16_t& u : text) u = u'#';
    package::FormatGuid(r.guid, text);
    EXPECT_EQ(Narrow(text), r.text);
    EXPECT_EQ(text[39], u'#') << "wrote past the 38 characters and terminator";
  }
}

class MakeScratchFilePathTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
  }
  void TearDown() override {
    if (had_) setenv("TMPDIR", old_.c_str(), 1); else unsetenv("TMPDIR");
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(MakeScratchFilePathTest, JoinsTheTemporaryDirectoryAndANewGuid) {
  struct Row {
    const char* tmpdir;
    const char* prefix;
  };
  const Row rows[] = {
      {"/var/kz-temp", "/var/kz-temp/"},
      {"/var/kz-temp/", "/var/kz-temp/"},
  };
  const std::regex guid_text("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  for (const Row& r : rows) {
    setenv("TMPDIR", r.tmpdir, 1);
    char16_t first[260] = {};
    char16_t second[260] = {};
    ASSERT_TRUE(package::MakeScratchFilePath(first));
    ASSERT_TRUE(package::MakeScratchFilePath(second));
    const std::string a = Narrow(first);
    const std::string prefix = r.prefix;
    ASSERT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
    EXPECT_TRUE(std::regex_match(a.substr(prefix.size()), guid_text)) << a;
    EXPECT_NE(a, Narrow(second)) << "two paths alike";
  }
}

TEST_F(MakeScratchFilePathTest, LeavesThePathEmptyWhenItDoesNotFitAndRefusesNoBuffer) {
  setenv("TMPDIR", ("/" + std::string(230, 'd')).c_str(), 1);
  char16_t path[260];
  for (char16_t& u : path) u = u'#';
  EXPECT_TRUE(package::MakeScratchFilePath(path));
  EXPECT_EQ(path[0], u'\0');
  EXPECT_FALSE(package::MakeScratchFilePath(nullptr));
}

}  // namespace
