#include "launcher/run_launcher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TailCase {
  const char* description;
  std::u16string command_line;
  std::u16string tail;
};

// The same lines were given to mingw-w64's start-up code under wine: it
// handed wWinMain these same tails.
TEST(CommandLineTail, SkipsTheProgramNameAndTheBlanksAfterIt) {
  const TailCase cases[] = {
      {"name only", u"setup.exe", u""},
      {"name and one blank", u"setup.exe ", u""},
      {"blanks between name and arguments go, inner blanks stay", u"setup.exe   a  b ", u"a  b "},
      {"quoted name", u"\"C:\\My Files\\setup.exe\" /S", u"/S"},
      {"quote in the middle of the name switches a quoted stretch", u"C:\\\"My Files\"\\setup.exe  /S", u"/S"},
      {"text right after a closing quote still belongs to the name", u"\"pro be.exe\"x  y", u"y"},
      {"two quoted stretches in the name", u"a\"b c\"d\"e f\"g h", u"h"},
      {"unclosed quote: the whole line is the name", u"\"setup.exe /S", u""},
      {"tabs are blanks", u"setup.exe\t\t/S\targ", u"/S\targ"},
      {"control codes 1 to 31 are blanks", u"setup.exe\x01\x1f/S", u"/S"},
      {"code 33 is no blank", u"setup.exe!x y", u"y"},
      {"quotes and blanks in the arguments are handed on", u"setup.exe \"a b\"  \"\" c", u"\"a b\"  \"\" c"},
      {"blanks inside a quoted stretch of the name", u"\"a\tb\x01\" c", u"c"},
      {"arguments beyond the basic plane pass", u"setup.exe \U0001F600 \u5b89\u88c5", u"\U0001F600 \u5b89\u88c5"},
      {"empty line", u"", u""},
      {"blanks only", u"   ", u""},
      {"leading blank: the name is empty", u" /S", u"/S"},
  };
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const TailCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.description);
    const char16_t* tail = launcher::CommandLineTail(c.command_line.c_str());
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(std::u16string(tail), c.tail);
    // A pointer into the line itself, so the tail is the line's own text.
    EXPECT_EQ(tail, c.command_line.c_str() + (c.command_line.size() - c.tail.size()));
  }
  ASSERT_NE(launcher::CommandLineTail(nullptr), nullptr);
  EXPECT_EQ(std::u16string(launcher::CommandLineTail(nullptr)), u"");
}

}  // namespace
