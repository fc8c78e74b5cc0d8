#include "package/entry_name.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/parent_path_cases.h"

namespace {

using package::EntryNameVerdict;

const char* VerdictName(EntryNameVerdict v) {
  switch (v) {
    case EntryNameVerdict::kAccepted: return "accepted";
    case EntryNameVerdict::kParentComponent: return "parent component";
    case EntryNameVerdict::kColon: return "colon";
    case EntryNameVerdict::kControlCharacter: return "control character";
    case EntryNameVerdict::kTrailingDotOrBlank: return "trailing dot or blank";
    case EntryNameVerdict::kDeviceName: return "device name";
    case EntryNameVerdict::kTooLong: return "too long";
  }
  return "?";
}

TEST(CheckEntryName, RefusesNamesThatLeaveTheDirectoryOrAliasAnother) {
  struct Row {
    std::u16string name;
    EntryNameVerdict verdict;
  };
  const Row rows[] = {
      // Accepted, with the walk's usual behaviour.
      {u"KZInstaller.dll", EntryNameVerdict::kAccepted},
      {u"", EntryNameVerdict::kAccepted},
      {u"sub/", EntryNameVerdict::kAccepted},
      {u"sub\\", EntryNameVerdict::kAccepted},
      {u"/lead.txt", EntryNameVerdict::kAccepted},
      {u"\\lead.txt", EntryNameVerdict::kAccepted},
      {u"a//b", EntryNameVerdict::kAccepted},
      {u"./a", EntryNameVerdict::kAccepted},
      {u"a/./b", EntryNameVerdict::kAccepted},
      {u".", EntryNameVerdict::kAccepted},
      {u".hidden", EntryNameVerdict::kAccepted},
      {u"..hidden", EntryNameVerdict::kAccepted},
      {u"a..b", EntryNameVerdict::kAccepted},
      {u"name with blanks.txt", EntryNameVerdict::kAccepted},
      {u"\x4E2D\x6587/\xD83D\xDE00.txt", EntryNameVerdict::kAccepted},
      {u"\xFFFD", EntryNameVerdict::kAccepted},
      {u"CONFIG.SYS", EntryNameVerdict::kAccepted},
      {u"console", EntryNameVerdict::kAccepted},
      {u"COM10", EntryNameVerdict::kAccepted},
      {u"COM00", EntryNameVerdict::kAccepted},
      {u"CONIN", EntryNameVerdict::kAccepted},
      {u"CONOUT$x", EntryNameVerdict::kAccepted},
      {u"xCLOCK$", EntryNameVerdict::kAccepted},
      {u"LPT", EntryNameVerdict::kAccepted},
      {u"nul_file", EntryNameVerdict::kAccepted},
      {u"xnul", EntryNameVerdict::kAccepted},
      {u"sub.d/file", EntryNameVerdict::kAccepted},
      {u"\x007F", EntryNameVerdict::kAccepted},
      // Parent components, with either separator and anywhere.
      {u"..", EntryNameVerdict::kParentComponent},
      {u"../x", EntryNameVerdict::kParentComponent},
      {u"..\\x", EntryNameVerdict::kParentComponent},
      {u"a/../b", EntryNameVerdict::kParentComponent},
      {u"a\\..\\..\\b", EntryNameVerdict::kParentComponent},
      {u"a/..", EntryNameVerdict::kParentComponent},
      {u"a/../", EntryNameVerdict::kParentComponent},
      {u"/..", EntryNameVerdict::kParentComponent},
      // Colons: drives, streams, device paths.
      {u"C:x", EntryNameVerdict::kColon},
      {u"C:\\Windows\\x.dll", EntryNameVerdict::kColon},
      {u"file.txt:stream", EntryNameVerdict::kColon},
      {u"file.txt::$DATA", EntryNameVerdict::kColon},
      {u"\\\\?\\C:\\x", EntryNameVerdict::kColon},
      {u":", EntryNameVerdict::kColon},
      // Control characters 1 to 31.
      {u"a\x0001" u"b", EntryNameVerdict::kControlCharacter},
      {u"tab\tname", EntryNameVerdict::kControlCharacter},
      {u"line\n", EntryNameVerdict::kControlCharacter},
      {u"x\x001F", EntryNameVerdict::kControlCharacter},
      // Components ending in a dot or a blank (the system strips them).
      {u"x.", EntryNameVerdict::kTrailingDotOrBlank},
      {u"x ", EntryNameVerdict::kTrailingDotOrBlank},
      {u"dir./file", EntryNameVerdict::kTrailingDotOrBlank},
      {u"dir /file", EntryNameVerdict::kTrailingDotOrBlank},
      {u"...", EntryNameVerdict::kTrailingDotOrBlank},
      {u" ", EntryNameVerdict::kTrailingDotOrBlank},
      {u"a/ /b", EntryNameVerdict::kTrailingDotOrBlank},
      {u"sub\\x.\\", EntryNameVerdict::kTrailingDotOrBlank},
      // Device names, any case, with an extension, in any component.
      {u"CON", EntryNameVerdict::kDeviceName},
      {u"con", EntryNameVerdict::kDeviceName},
      {u"Prn", EntryNameVerdict::kDeviceName},
      {u"aux.h", EntryNameVerdict::kDeviceName},
      {u"NUL.txt", EntryNameVerdict::kDeviceName},
      {u"nul.tar.gz", EntryNameVerdict::kDeviceName},
      {u"NUL .txt", EntryNameVerdict::kDeviceName},
      {u"COM1", EntryNameVerdict::kDeviceName},
      {u"com9.log", EntryNameVerdict::kDeviceName},
      {u"LPT1", EntryNameVerdict::kDeviceName},
      {u"lpt9", EntryNameVerdict::kDeviceName},
      {u"COM\x00B9", EntryNameVerdict::kDeviceName},
      {u"lpt\x00B3.txt", EntryNameVerdict::kDeviceName},
      {u"COM0", EntryNameVerdict::kDeviceName},
      {u"lpt0.txt", EntryNameVerdict::kDeviceName},
      {u"CONIN$", EntryNameVerdict::kDeviceName},
      {u"conout$", EntryNameVerdict::kDeviceName},
      {u"ConOut$.log", EntryNameVerdict::kDeviceName},
      {u"CLOCK$", EntryNameVerdict::kDeviceName},
      {u"clock$ .txt", EntryNameVerdict::kDeviceName},
      {u"sub/CONIN$/file", EntryNameVerdict::kDeviceName},
      {u"sub/con/file", EntryNameVerdict::kDeviceName},
      {u"sub\\CON", EntryNameVerdict::kDeviceName},
      {u"CON/", EntryNameVerdict::kDeviceName},
  };
  int row = 0;
  for (const Row& r : rows) {
    const EntryNameVerdict got = package::CheckEntryName(r.name.c_str(), 20);
    EXPECT_EQ(got, r.verdict) << "row " << row << ": got " << VerdictName(got) << ", expected "
                              << VerdictName(r.verdict);
    ++row;
  }
}

TEST(CheckEntryName, RefusesADestinationPathLongerThan259Units) {
  struct Row {
    const char* description;
    std::uint32_t prefix_units;
    std::size_t name_units;
    EntryNameVerdict verdict;
  };
  const Row rows[] = {
      {"259 units in all", 30, 229, EntryNameVerdict::kAccepted},
      {"260 units in all", 30, 230, EntryNameVerdict::kTooLong},
      {"a prefix of 259 and an empty name", 259, 0, EntryNameVerdict::kAccepted},
      {"a prefix of 259 and one unit", 259, 1, EntryNameVerdict::kTooLong},
      {"a prefix of 260", 260, 0, EntryNameVerdict::kTooLong},
      {"a name of 65535 units", 10, 65535, EntryNameVerdict::kTooLong},
  };
  for (const Row& r : rows) {
    const std::u16string name(r.name_units, u'n');
    EXPECT_EQ(package::CheckEntryName(name.c_str(), r.prefix_units), r.verdict) << r.description;
  }
}

// The same rows are checked against the shell's PathRemoveFileSpecW under
// wine.
TEST(RemoveFileSpec, CutsTheLastComponentAsTheShellDoes) {
  int row = 0;
  for (const parent_path_cases::Case& c : parent_path_cases::kCases) {
    char16_t buffer[64] = {};
    std::copy(c.path.begin(), c.path.end(), buffer);
    package::RemoveFileSpec(buffer);
    EXPECT_EQ(std::u16string(buffer), std::u16string(c.expected)) << "row " << row;
    ++row;
  }
}

TEST(Utf8ToWide, ConvertsByTheByteCountKeepingNulUnits) {
  struct Row {
    const char* description;
    std::string utf8;
    std::u16string wide;
  };
  using namespace std::string_literals;
  const Row rows[] = {
      {"empty", "", u""},
      {"ASCII", "a/b.txt", u"a/b.txt"},
      {"a NUL byte becomes a NUL unit and the rest follows", "ab\0cd"s, u"ab\0cd"s},
      {"a trailing NUL byte", "ab\0"s, u"ab\0"s},
      {"malformed bytes become U+FFFD", "x\xFFy", u"x\xFFFDy"},
  };
  for (const Row& r : rows) {
    fsutil::WideString wide;
    ASSERT_TRUE(wide.Assign(u"previous content"));
    ASSERT_TRUE(package::Utf8ToWide(reinterpret_cast<const std::uint8_t*>(r.utf8.data()),
                                    static_cast<std::uint32_t>(r.utf8.size()), &wide));
    EXPECT_EQ(std::u16string(wide.c_str(), wide.size()), r.wide) << r.description;
  }
}

}  // namespace
