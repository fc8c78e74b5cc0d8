// The host tool's letter-case fold of file names on Linux: the units Windows
// takes as one name by letter case fold alike, beyond ASCII and Latin-1, and
// those it keeps apart do not. tests/tool/letter_case_agreement.py holds the
// whole BMP to wine's table; these rows hold the fold where wine is absent.
#include "platform/host/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::host::FoldedAsWindows;

struct Pair {
  char16_t first;
  char16_t second;
  bool one_name;
  const char* what;
};

TEST(HostText, FoldsAlikeExactlyTheUnitsThatAreOneNameOnWindows) {
  const Pair pairs[] = {
      {u'a', u'A', true, "ASCII"},
      {0x0101, 0x0100, true, "Latin Extended-A"},
      {0x00FF, 0x0178, true, "Latin-1's y with diaeresis, whose capital is outside it"},
      {0x0561, 0x0531, true, "Armenian"},
      {0x2D00, 0x10A0, true, "Georgian"},
      {0xAB70, 0x13A0, true, "Cherokee"},
      {0xFF41, 0xFF21, true, "fullwidth Latin"},
      {0x01C6, 0x01C4, true, "the small dz with caron and its capital"},
      {0x03C3, 0x03A3, true, "Greek sigma"},
      {0x00DF, 0x1E9E, false, "sharp s and capital sharp s"},
      {0x00B5, 0x039C, false, "micro sign and Greek capital mu"},
      {0x03C2, 0x03A3, false, "final sigma and capital sigma"},
      {0x0131, u'I', false, "dotless i and I"},
      {0x017F, u'S', false, "long s and S"},
      {0x01C5, 0x01C4, false, "the title-case Dz with caron and its capital"},
      {0x1C80, 0x0412, false, "rounded ve and capital ve"},
      {0xD800, 0xDC00, false, "a high and a low surrogate"},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(FoldedAsWindows(p.first) == FoldedAsWindows(p.second), p.one_name) << p.what;
  }
}

TEST(HostText, LeavesSurrogatesAndUncasedUnitsAsTheyAre) {
  for (const char16_t unit : {char16_t{0xD800}, char16_t{0xDBFF}, char16_t{0xDC00}, char16_t{0xDFFF},
                              char16_t{u'1'}, char16_t{u'_'}, char16_t{0x00DF}, char16_t{0x4E2D}}) {
    EXPECT_EQ(FoldedAsWindows(unit), unit) << std::hex << static_cast<unsigned>(unit);
  }
}

TEST(HostText, FoldsTextUnitByUnitAndRefusesWhatIsNotUtf8) {
  std::string folded;
  ASSERT_TRUE(FoldedAsWindows("\xC4\x81" "b/\xD5\xA1\xF0\x9F\x98\x80.txt", &folded));
  EXPECT_EQ(folded, "\xC4\x80" "B/\xD4\xB1\xF0\x9F\x98\x80.TXT");
  EXPECT_FALSE(FoldedAsWindows("a\xFF" "b", &folded));
  EXPECT_TRUE(folded.empty());
}

}  // namespace
