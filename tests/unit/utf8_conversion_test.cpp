#include <gtest/gtest.h>

#include <string>

#include "platform/environment.h"
#include "tests/unit/utf8_cases.h"

namespace {

std::u16string Convert(std::string_view utf8, std::uint32_t* needed) {
  const auto size = static_cast<std::uint32_t>(utf8.size());
  *needed = platform::Utf8ToUtf16(utf8.data(), size, nullptr, 0);
  std::u16string out(*needed, u'\0');
  if (*needed != 0) out.resize(platform::Utf8ToUtf16(utf8.data(), size, out.data(), *needed));
  return out;
}

// The same rows are checked against the system's own conversion under wine.
TEST(Utf8ToUtf16, GivesTheSystemsOutputForEveryRowOfTheTable) {
  int row = 0;
  for (const utf8_cases::Case& c : utf8_cases::kCases) {
    SCOPED_TRACE(testing::Message() << "row " << row++ << ": " << c.description);
    std::uint32_t needed = 0;
    std::u16string got = Convert(c.utf8, &needed);
    EXPECT_EQ(needed, c.utf16.size());
    EXPECT_EQ(got, std::u16string(c.utf16));
  }
}

TEST(Utf8ToUtf16, FailsWithoutWritingPastTheCapacity) {
  struct Row {
    const char* description;
    std::string_view utf8;
    std::uint32_t capacity;
    std::uint32_t result;
  };
  const Row rows[] = {
      {"exact fit", "abc", 3, 3},
      {"one unit short", "abc", 2, 0},
      {"surrogate pair with room for one unit", "\xF0\x9F\x98\x80", 1, 0},
      {"replacement character with no room", "\x80", 0, 0},
      {"empty input", "", 4, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.description);
    char16_t buffer[8];
    for (char16_t& u : buffer) u = u'#';
    EXPECT_EQ(platform::Utf8ToUtf16(r.utf8.data(), static_cast<std::uint32_t>(r.utf8.size()),
                                    buffer, r.capacity),
              r.result);
    for (std::uint32_t i = r.capacity; i < 8; ++i) EXPECT_EQ(buffer[i], u'#') << "unit " << i;
  }
}

}  // namespace
