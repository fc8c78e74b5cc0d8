#include <gtest/gtest.h>

#include <map>
#include <string>

#include "launcher/run_stages.h"
#include "launcher/text_format.h"
#include "tests/unit_launcher/fake_platform.h"

namespace {

using launcher::FormatArgument;

std::u16string Text(const char16_t* buffer) { return std::u16string(buffer); }

TEST(FormatText, FillsTextAndHexadecimalDirectivesWithinTheBuffer) {
  struct Case {
    const char* description;
    const char16_t* format;
    std::vector<FormatArgument> arguments;
    std::uint32_t capacity;
    bool ok;
    std::u16string text;
  } cases[] = {
      {"texts run together", u"%s%s %s", {FormatArgument::Text(u"ab"), FormatArgument::Text(u"c"), FormatArgument::Text(u"d")}, 260, true, u"abc d"},
      {"hexadecimal 0", u"n%x", {FormatArgument::Number(0)}, 260, true, u"n0"},
      {"hexadecimal lower case, no leading zeros", u"%x", {FormatArgument::Number(0x0ABC)}, 260, true, u"abc"},
      {"hexadecimal of the largest value", u"%x", {FormatArgument::Number(0xFFFFFFFF)}, 260, true, u"ffffffff"},
      {"percent sign", u"100%%", {}, 260, true, u"100%"},
      {"exactly fills the buffer", u"%s", {FormatArgument::Text(u"abc")}, 4, true, u"abc"},
      {"one unit too long", u"%s", {FormatArgument::Text(u"abcd")}, 4, false, u""},
      {"digits too long", u"x%x", {FormatArgument::Number(0x1000)}, 5, false, u""},
      {"unknown directive", u"%d", {FormatArgument::Number(1)}, 260, false, u""},
      {"lone percent at the end", u"abc%", {}, 260, false, u""},
      {"argument missing", u"%s%s", {FormatArgument::Text(u"a")}, 260, false, u""},
      {"argument left over", u"%s", {FormatArgument::Text(u"a"), FormatArgument::Text(u"b")}, 260, false, u""},
      {"number where text is wanted", u"%s", {FormatArgument::Number(1)}, 260, false, u""},
      {"text where a number is wanted", u"%x", {FormatArgument::Text(u"1")}, 260, false, u""},
      {"null text", u"%s", {FormatArgument::Text(nullptr)}, 260, false, u""},
  };
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.description);
    // A guard unit behind the buffer catches a write past its end.
    char16_t buffer[261];
    std::fill(buffer, buffer + 261, u'#');
    EXPECT_EQ(launcher::FormatText(buffer, c.capacity, c.format, c.arguments.data(),
                                   static_cast<std::uint32_t>(c.arguments.size())),
              c.ok);
    EXPECT_EQ(Text(buffer), c.text);
    EXPECT_EQ(buffer[c.capacity], u'#');
  }
  char16_t none = u'#';
  EXPECT_FALSE(launcher::FormatText(&none, 0, u"", nullptr, 0));
  EXPECT_EQ(none, u'#');
}

TEST(RunTexts, DirectoryNameIsTwelveVoAndTheTickInLowerCaseHexadecimal) {
  struct Case {
    std::uint32_t tick;
    std::u16string name;
  } cases[] = {{0, u"12vo0"}, {255, u"12voff"}, {0x10, u"12vo10"}, {0xFFFFFFFF, u"12voffffffff"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tick);
    char16_t name[launcher::kPathUnits];
    ASSERT_TRUE(launcher::FormatDirectoryName(c.tick, name, launcher::kPathUnits));
    EXPECT_EQ(Text(name), c.name);
  }
}

TEST(RunTexts, ExtractionDirectoryIsTheNameDirectlyInsideTheTemporaryPath) {
  const std::u16string t231 = u"C:\\" + std::u16string(227, u'a') + u"\\";
  const std::u16string t232 = u"C:\\" + std::u16string(228, u'a') + u"\\";
  struct Case {
    const char* description;
    std::u16string temp;
    std::uint32_t tick;
    bool ok;
    std::u16string directory;
  } cases[] = {
      {"no second separator", u"C:\\Users\\me\\AppData\\Local\\Temp\\", 0x2a, true,
       u"C:\\Users\\me\\AppData\\Local\\Temp\\12vo2a"},
      {"a forward slash also separates", u"/tmp/", 1, true, u"/tmp/12vo1"},
      {"231 units with the longest name", t231, 0xFFFFFFFF, true, t231 + u"12voffffffff"},
      {"232 units, even with a short name", t232, 0, false, u""},
      {"no trailing separator", u"C:\\Temp", 1, false, u""},
      {"empty", u"", 1, false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    char16_t directory[launcher::kPathUnits];
    EXPECT_EQ(launcher::BuildExtractionDirectory(c.temp.c_str(), c.tick, directory, launcher::kPathUnits), c.ok);
    EXPECT_EQ(Text(directory), c.directory);
  }
}

TEST(RunTexts, ModulePathAddsOneBackslashAndTheModuleNameWithin259Units) {
  const std::u16string d243 = u"C:\\" + std::u16string(240, u'a');
  struct Case {
    const char* description;
    std::u16string directory;
    bool ok;
    std::u16string path;
  } cases[] = {
      {"plain", u"C:\\T\\12vo1a", true, u"C:\\T\\12vo1a\\KZInstaller.dll"},
      {"exactly 259 units", d243, true, d243 + u"\\KZInstaller.dll"},
      {"260 units do not fit", d243 + u"b", false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    char16_t path[launcher::kPathUnits];
    EXPECT_EQ(launcher::BuildModulePath(c.directory.c_str(), path, launcher::kPathUnits), c.ok);
    EXPECT_EQ(Text(path), c.path);
  }
}

TEST(RunTexts, NoticeCaptionRunsProductAndVersionTogether) {
  char16_t caption[launcher::kPathUnits];
  ASSERT_TRUE(launcher::BuildNoticeCaption(caption, launcher::kPathUnits));
  EXPECT_EQ(Text(caption), u"Nivra浏览器8.0.2 安装");
}

// The notice's texts come from the launcher's own strings (1 the caption,
// 2 the text), each missing or empty one replaced by the built-in one.
TEST(RunTexts, NoticeTakesEachTextFromTheStringTableOrFallsBack) {
  const std::string builtin_text = "您下载的安装包不完整，请重新下载。";
  const std::string builtin_caption = "Nivra浏览器8.0.2 安装";
  const std::u16string long_caption(300, u'c');
  const struct Case {
    const char* description;
    std::map<std::uint16_t, std::u16string> strings;
    std::string text;
    std::string caption;
  } cases[] = {
      {"no strings", {}, builtin_text, builtin_caption},
      {"both", {{1, u"Setup"}, {2, u"Incomplete."}}, "Incomplete.", "Setup"},
      {"the caption only", {{1, u"Setup"}}, builtin_text, "Setup"},
      {"the text only", {{2, u"Incomplete."}}, "Incomplete.", builtin_caption},
      {"an empty caption", {{1, u""}, {2, u"Incomplete."}}, "Incomplete.", builtin_caption},
      {"other strings only", {{0, u"zero"}, {3, u"three"}}, builtin_text, builtin_caption},
      {"a caption of 300 units, cut to the 259 the box takes", {{1, long_caption}}, builtin_text,
       std::string(259, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    fake::World& world = fake::Reset({});
    world.own_strings = c.strings;
    launcher::ShowIncompleteNotice();
    ASSERT_EQ(world.log.size(), 1u);
    EXPECT_EQ(world.log[0], "ShowMessageBox " + c.text + " | " + c.caption + " | 0x40 modules=0");
  }
}

}  // namespace
