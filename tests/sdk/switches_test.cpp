// The switch parser's pure part, natively: each block sized by *Bytes and
// allocated exactly that large, so that the sanitizers catch a write past it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <string>

#include "launcher/command_tail.h"
#include "sdk/kzmodule/src/switches_core.h"
#include "tests/sdk/switch_cases.h"

namespace {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<void, Free>;

Block Allocate(size_t bytes) { return Block(std::malloc(bytes)); }

TEST(SwitchSplit, ArgumentsAsCommandLineToArgvWGivesThem) {
  for (const switch_cases::SplitCase& c : switch_cases::SplitCases()) {
    SCOPED_TRACE(c.description);
    Block block = Allocate(kzm::ArgumentsBytes(c.tail));
    size_t count = 12345;
    wchar_t** arguments = kzm::BuildArguments(c.tail, block.get(), &count);
    EXPECT_EQ(switch_cases::Compare(c.arguments, arguments, count), "");
    EXPECT_EQ(arguments[count], nullptr) << "the list is not NULL-terminated";
  }
}

TEST(SwitchParse, InstallerSwitchesKnownAndUnknown) {
  for (const switch_cases::SwitchCase& c : switch_cases::SwitchCases()) {
    SCOPED_TRACE(c.description);
    Block block = Allocate(kzm::SwitchesBytes(c.tail));
    const kzm_switches* parsed =
        kzm::BuildSwitches(c.tail, c.names.data(), c.names.size(), block.get());
    EXPECT_EQ(switch_cases::Compare(c, *parsed), "");
  }
}

// The launcher decides from the tail alone whether a run is silent, in its
// own UTF-16 text: on every row of the switch table it must read /S as the
// parser does.
TEST(SwitchParse, LauncherReadsTheSilentSwitchAsTheParserDoes) {
  for (const switch_cases::SwitchCase& c : switch_cases::SwitchCases()) {
    SCOPED_TRACE(c.description);
    std::u16string tail;
    for (const wchar_t* p = c.tail; *p != 0; ++p) tail.push_back(static_cast<char16_t>(*p));
    EXPECT_EQ(command_tail::HasSilentSwitch(tail.c_str()), c.silent != 0);
  }
}

TEST(SwitchParse, FindGivesTheLastKnownSwitchOfAName) {
  const wchar_t* names[] = {L"lang", L"quiet"};
  const wchar_t* tail = L"/LANG=de --quiet /S /X /lang=fr";
  Block block = Allocate(kzm::SwitchesBytes(tail));
  const kzm_switches* parsed = kzm::BuildSwitches(tail, names, 2, block.get());
  const kzm_switch* lang = kzm_switches_find(parsed, L"Lang");
  ASSERT_NE(lang, nullptr);
  EXPECT_EQ(switch_cases::Show(lang->value), "\"fr\"");
  const kzm_switch* quiet = kzm_switches_find(parsed, L"QUIET");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ(quiet->value, nullptr);
  // Neither a built-in switch nor one not asked for is among the known.
  EXPECT_EQ(kzm_switches_find(parsed, L"S"), nullptr);
  EXPECT_EQ(kzm_switches_find(parsed, L"X"), nullptr);
  EXPECT_EQ(kzm_switches_find(parsed, L"lan"), nullptr);
}

}  // namespace
