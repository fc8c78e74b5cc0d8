#include "fsutil/wide_string.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Text(const fsutil::WideString& s) { return std::u16string(s.c_str(), s.size()); }

TEST(WideString, GrowsAcrossManyAppendsAndStaysTerminated) {
  fsutil::WideString s;
  EXPECT_EQ(Text(s), u"");
  std::u16string expected;
  for (int i = 0; i < 1000; ++i) {
    char16_t unit = static_cast<char16_t>(u'a' + i % 26);
    ASSERT_TRUE(s.Append(unit));
    expected.push_back(unit);
  }
  EXPECT_EQ(Text(s), expected);
  EXPECT_EQ(s.c_str()[s.size()], u'\0');
  ASSERT_TRUE(s.Assign(u"C:\\x", 4));
  EXPECT_EQ(Text(s), u"C:\\x");
  ASSERT_TRUE(s.Resize(2));
  EXPECT_EQ(Text(s), u"C:");
}

TEST(WideString, AssignFromItsOwnTextKeepsIt) {
  fsutil::WideString s;
  ASSERT_TRUE(s.Assign(u"abcdef"));
  ASSERT_TRUE(s.Assign(s.c_str() + 2, 3));
  EXPECT_EQ(Text(s), u"cde");
}

// The storage moves when the text grows past its capacity: a text that
// comes from the string itself must be read from where it is afterwards.
TEST(WideString, AppendOfItsOwnTextSurvivesGrowth) {
  fsutil::WideString s;
  ASSERT_TRUE(s.Assign(u"0123456789abcdef"));  // past the first capacity
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(s.Append(s.c_str(), s.size()));
  std::u16string expected = u"0123456789abcdef";
  for (int i = 0; i < 6; ++i) expected += expected;
  EXPECT_EQ(Text(s), expected);
  ASSERT_TRUE(s.Append(s.c_str() + 3, 2));
  EXPECT_EQ(Text(s), expected + u"34");
}

TEST(WideStringList, KeepsOrderAndContentWhileGrowing) {
  fsutil::WideStringList list;
  for (int i = 0; i < 100; ++i) {
    std::u16string name = u"name" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
    ASSERT_TRUE(list.Append(name.c_str()));
  }
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(Text(list[0]), u"name0");
  EXPECT_EQ(Text(list[57]), u"name7");
  list.clear();
  EXPECT_EQ(list.size(), 0u);
}

}  // namespace
