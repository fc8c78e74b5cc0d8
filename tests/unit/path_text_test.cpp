#include "fsutil/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Text(const fsutil::WideString& s) { return std::u16string(s.c_str(), s.size()); }

fsutil::WideString Make(const std::u16string& text) {
  fsutil::WideString s;
  EXPECT_TRUE(s.Assign(text.data(), text.size()));
  return s;
}

// A directory text of exactly units units: "C:\" and then 'a's.
std::u16string OfLength(std::size_t units, char16_t last = u'a') {
  std::u16string text = u"C:\\";
  text.resize(units - 1, u'a');
  text.push_back(last);
  return text;
}

struct NormalizeCase {
  const char* description;
  std::u16string input;
  std::u16string expected;
  bool result;
};

TEST(NormalizePath, GivesOneFormOrRefusesWhatDoesNotFit) {
  const std::u16string refused_long = OfLength(260);
  const std::u16string spaces_past_limit = OfLength(258) + u"    ";
  const NormalizeCase cases[] = {
      {"trailing backslash before spaces", u"C:\\Temp\\12vo1f\\   ", u"C:\\Temp\\12vo1f", true},
      {"trailing slash before spaces", u"C:/Temp/12vo1f/ ", u"C:\\Temp\\12vo1f", true},
      {"spaces at the start", u"   C:\\Temp", u"C:\\Temp", true},
      {"forward slashes become backslashes", u"C:/Temp/a/b", u"C:\\Temp\\a\\b", true},
      {"mixed separators", u"C:\\Temp/a\\b/", u"C:\\Temp\\a\\b", true},
      {"two trailing backslashes lose one", u"C:\\Temp\\\\", u"C:\\Temp\\", true},
      {"two trailing slashes lose one", u"C:/Temp//", u"C:\\Temp\\", true},
      {"separators inside are not collapsed", u"C:\\a//b\\\\c", u"C:\\a\\\\b\\\\c", true},
      {"drive root keeps its backslash", u"C:\\", u"C:\\", true},
      {"drive root written with a slash", u"c:/", u"c:\\", true},
      {"drive root with spaces around", u"  D:\\  ", u"D:\\", true},
      {"drive root with two backslashes", u"C:\\\\", u"C:\\", true},
      {"drive without backslash stays", u"C:", u"C:", true},
      {"lone backslash stays", u"\\", u"\\", true},
      {"lone slash becomes a backslash", u"/", u"\\", true},
      {"lone slash among spaces", u"  /  ", u"\\", true},
      {"two backslashes become one", u"\\\\", u"\\", true},
      {"share loses its trailing backslash", u"\\\\server\\share\\", u"\\\\server\\share", true},
      {"spaces only become empty", u"     ", u"", true},
      {"empty stays empty", u"", u"", true},
      {"spaces inside stay", u" C:\\Program Files\\My App \\ ", u"C:\\Program Files\\My App ", true},
      {"tabs are not blanks", u"\tC:\\a\\\t", u"\tC:\\a\\\t", true},
      {"relative text and dot names untouched", u"a\\..\\.\\B\\", u"a\\..\\.\\B", true},
      {"letters and non-ASCII names kept", u"C:\\\u00dcbung\\\u4e2d\u6587/", u"C:\\\u00dcbung\\\u4e2d\u6587",
       true},
      {"259 units fit the buffer", OfLength(259, u'\\'), OfLength(258), true},
      {"260 units are refused, not cut", refused_long, refused_long, false},
      {"trailing spaces past the limit are refused", spaces_past_limit, spaces_past_limit, false},
      {"a zero unit inside is refused", std::u16string(u"C:\\a\0b\\", 7), std::u16string(u"C:\\a\0b\\", 7),
       false},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const NormalizeCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.description);
    fsutil::WideString text = Make(c.input);
    EXPECT_EQ(fsutil::NormalizePath(&text), c.result);
    EXPECT_EQ(Text(text), c.expected);
    EXPECT_EQ(text.c_str()[text.size()], u'\0');
  }
}

struct JoinCase {
  const char* description;
  std::u16string directory;
  std::u16string name;
  std::u16string expected;
};

TEST(JoinPath, PutsOneSeparatorAtTheSeam) {
  const std::u16string long_directory = OfLength(400);
  const JoinCase cases[] = {
      {"empty directory takes the name", u"", u"name", u"name"},
      {"empty directory keeps the name's backslash", u"", u"\\name", u"\\name"},
      {"empty directory keeps both leading separators", u"", u"//name", u"//name"},
      {"empty name adds no separator", u"C:\\dir", u"", u"C:\\dir"},
      {"empty name keeps a trailing separator", u"C:\\dir\\", u"", u"C:\\dir\\"},
      {"both empty", u"", u"", u""},
      {"plain join adds a backslash", u"C:\\dir", u"name.txt", u"C:\\dir\\name.txt"},
      {"trailing slash is the seam for a backslashed name", u"C:\\dir/", u"\\name", u"C:\\dir/name"},
      {"trailing backslash is the seam for a slashed name", u"C:\\dir\\", u"/name", u"C:\\dir\\name"},
      {"name with two backslashes keeps the second", u"C:\\dir", u"\\\\name", u"C:\\dir\\\\name"},
      {"name with two slashes keeps the second", u"C:\\dir", u"//name", u"C:\\dir\\/name"},
      {"search pattern", u"C:\\dir", u"*", u"C:\\dir\\*"},
      {"separators inside both stay", u"C:/a\\\\b", u"c/d\\e", u"C:/a\\\\b\\c/d\\e"},
      {"a lone separator as name adds nothing after the seam", u"C:\\dir\\", u"\\", u"C:\\dir\\"},
      {"a lone separator as name gives the seam", u"C:\\dir", u"/", u"C:\\dir\\"},
      {"no length limit", long_directory, u"name", long_directory + u"\\name"},
  };
  for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const JoinCase& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.description);
    fsutil::WideString directory = Make(c.directory);
    fsutil::WideString name = Make(c.name);
    EXPECT_TRUE(fsutil::JoinPath(&directory, name));
    EXPECT_EQ(Text(directory), c.expected);
    EXPECT_EQ(Text(name), c.name);
  }
}

}  // namespace
